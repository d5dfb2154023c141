#pragma once
// What the in-browser EPUB reader needs to know of a book before it shows a page: where the
// package document lives, the reading order, every resource with its type and size, the
// table of contents, a few bibliographic fields and the cover; and single resources of the
// archive by their exact stored name.
//
// Texts are taken from the documents as written: hrefs are the package directory followed by
// the attribute, with no percent-decoding and no resolution of "." or "..". The reader joins
// them itself and asks for the entries by name.

#include "platform/json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::readers {

struct SpineItem {
    std::string idref;
    std::string href;
    std::optional<std::string> media_type;
    bool linear = true;

    static constexpr auto json_record() {
        using S = SpineItem;
        using namespace json;
        return record("SpineItem", required("idref", &S::idref), required("href", &S::href),
                      optional("mediaType", &S::media_type), required("linear", &S::linear));
    }
};

struct ManifestItem {
    std::string id;
    std::string href;
    std::optional<std::string> media_type;
    // Absent when the item has no properties attribute; empty when it is blank.
    std::optional<std::vector<std::string>> properties;
    // Uncompressed size of the entry named href; 0 when there is none or it cannot be opened.
    std::uint64_t size = 0;

    static constexpr auto json_record() {
        using S = ManifestItem;
        using namespace json;
        return record("ManifestItem", required("id", &S::id), required("href", &S::href),
                      optional("mediaType", &S::media_type), optional("properties", &S::properties).omit_when_empty(),
                      required("size", &S::size));
    }
};

struct TocItem;

// Entries nest in entries: the codec of a nested entry is spelled out here (and defined with
// the reader) so that the record's declaration does not depend on itself.
struct TocItemCodec {
    using value_type = TocItem;
    void read(json::TextReader& r, TocItem& out) const;
    void write(json::Writer& w, const TocItem& value) const;
};

struct TocItem {
    std::string label;
    std::string href;
    // Written only when there are children.
    std::optional<std::vector<TocItem>> children;

    static constexpr auto json_record() {
        using S = TocItem;
        using namespace json;
        return record("TocItem", required("label", &S::label), required("href", &S::href),
                      optional("children", &S::children, TocItemCodec{}).omit_when_empty());
    }
};

struct EpubInfo {
    std::string container_path;
    std::string root_path;
    std::vector<SpineItem> spine;
    std::vector<ManifestItem> manifest;
    // The root: empty label and href, the top-level entries as children.
    TocItem toc;
    // title, creator, language, publisher, identifier, description: the first non-blank one each.
    std::map<std::string, std::string> metadata;
    std::optional<std::string> cover_path;

    static constexpr auto json_record() {
        using S = EpubInfo;
        using namespace json;
        return record("EpubInfo", required("containerPath", &S::container_path), required("rootPath", &S::root_path),
                      required("spine", &S::spine), required("manifest", &S::manifest), required("toc", &S::toc),
                      required("metadata", &S::metadata), optional("coverPath", &S::cover_path));
    }
};

// The first fatal failure of a parse, worded for the log ("Invalid ZIP: ...",
// "OPF parse error: ...").
class EpubParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the package of the EPUB at `path`. Only the container document, the package
// document and the first readable navigation document or NCX are read whole (each under the
// ZIP reader's cap); content documents are never opened. Blocking.
EpubInfo parse_epub(const std::filesystem::path& path);

// Why one resource could not be served.
class EpubEntryError : public std::runtime_error {
public:
    // TooLarge: the entry declares more than the whole-entry cap; nothing was inflated.
    enum class Kind { NotFound, Unreadable, TooLarge };
    EpubEntryError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct EpubEntry {
    std::string bytes;
    std::string content_type;
};

// Whether a requested resource path may be looked up at all: no empty, absolute, "." or ".."
// segments, no backslash and no NUL, neither as given (after the router's decoding) nor in any
// form that decoding its percent escapes again gives. A literal '%' in a name is fine.
bool is_safe_entry_path(std::string_view path);

// The entry stored under exactly this name (case-sensitive, nothing decoded or resolved),
// read whole under the ZIP reader's cap, with the content type of its extension. Throws
// EpubEntryError: NotFound "Entry '{}' not found in EPUB", Unreadable "cannot open EPUB: ...",
// "invalid ZIP: ...", "entry '{}': ...", "failed to read '{}': ...". Blocking.
EpubEntry read_epub_entry(const std::filesystem::path& path, std::string_view entry_path);

}  // namespace folioark::media::readers
