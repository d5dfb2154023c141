/*
 * Turns an EPUB archive into the ordered list of its spine documents and brings hrefs into a form
 * that can be compared with entry names. find_opf_path reads the container to locate the package
 * document, and read_spine takes that document's text together with the same path, because
 * manifest hrefs are relative to its folder. No state is kept between calls. Parse errors and
 * failed entry reads surface as EpubUtilError, while an absent entry is an empty optional that the
 * caller must check.
 */
#include "service/kobo/epub_util.hpp"

#include "media/xml/xml_document.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace folioark::service::kobo::epub_util {

namespace {

namespace xml = media::xml;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text counts as blank too.
bool blank(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// Package and container documents may name a document type; only an internal subset (the
// place where entities are declared) is refused.
std::unique_ptr<pugi::xml_document> parse_document(std::string_view text, std::string_view what) {
    try {
        auto budget = core::budget::WorkBudget::for_size(text.size(), "EPUB");
        return xml::parse_allowing_plain_doctype(text, budget);
    } catch (const xml::ParseError& e) {
        // Only ParseError is translated here; other exceptions pass through unchanged.
        throw EpubUtilError(fmt::format("Failed to parse {}: {}", what, e.what()));
    }
}

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "a//b" gives
// "a", "", "b" and empty input gives one empty part; read_spine filters them out.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> read_zip_entry_text(const media::zip::ZipArchive& archive, std::string_view name) {
    const auto index = archive.find(name);
    if (!index) return std::nullopt;
    try {
        const auto bytes = archive.read_entry(*index);
        return text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception& e) {
        throw EpubUtilError(fmt::format("Failed to read zip entry {}: {}", name, e.what()));
    }
}

std::string find_opf_path(const media::zip::ZipArchive& archive) {
    const auto container = read_zip_entry_text(archive, "META-INF/container.xml");
    if (!container) throw EpubUtilError("No META-INF/container.xml in archive");
    const auto doc = parse_document(*container, "container.xml");
    pugi::xml_node rootfile;
    xml::for_each_element(*doc, [&](const pugi::xml_node& element) {
        // The walk goes on after a match, so the `!rootfile` test is what makes the first rootfile
        // win. If that one has no full-path, the function throws even when a later one has it.
        if (!rootfile && xml::local_name(element) == "rootfile") rootfile = element;
    });
    if (rootfile) {
        const auto full_path = xml::attribute(rootfile, "full-path");
        if (full_path && *full_path.value() != '\0') return full_path.value();
    }
    throw EpubUtilError("No rootfile full-path in container.xml");
}

std::vector<SpineItem> read_spine(std::string_view opf_text, std::string_view opf_path) {
    const std::size_t last_slash = opf_path.rfind('/');
    // Keeps the trailing slash: "OEBPS/content.opf" gives "OEBPS/", and a package at the archive
    // root gives an empty folder.
    const std::string_view folder = last_slash == std::string_view::npos ? std::string_view{} : opf_path.substr(0, last_slash + 1);
    const auto doc = parse_document(opf_text, "OPF");

    // Items and itemrefs are gathered in one walk and joined afterwards, so their order in the
    // document does not matter.
    std::unordered_map<std::string, std::string> manifest;
    std::vector<std::string> idrefs;
    xml::for_each_element(*doc, [&](const pugi::xml_node& element) {
        const auto name = xml::local_name(element);
        if (name == "item") {
            const auto id = xml::attribute(element, "id");
            const auto href = xml::attribute(element, "href");
            // With duplicate ids the last item wins.
            if (id && href && !blank(id.value()) && !blank(href.value())) manifest[id.value()] = href.value();
        } else if (name == "itemref") {
            const auto idref = xml::attribute(element, "idref");
            if (idref && *idref.value() != '\0') idrefs.emplace_back(idref.value());
        }
    });

    std::vector<SpineItem> spine;
    for (const auto& idref : idrefs) {
        const auto found = manifest.find(idref);
        // An itemref without a usable manifest item takes no place in the result, so the items
        // after it move up.
        if (found == manifest.end()) continue;
        SpineItem item;
        item.href = normalize_href(found->second);
        if (!item.href.empty() && item.href.front() == '/') {
            item.path = item.href.substr(1);
        } else {
            // These views point into `opf_path` and `item.href`, so the path must be joined before
            // `item` is moved into the spine.
            std::vector<std::string_view> kept;
            for (auto segment : split(folder)) {
                if (!segment.empty()) kept.push_back(segment);
            }
            for (auto segment : split(item.href)) {
                if (segment.empty() || segment == ".") continue;
                if (segment == "..") {
                    // A ".." beyond the archive root is ignored. From "OEBPS/content.opf",
                    // "../Text/a%20b.xhtml#n1" drops "OEBPS" and yields "Text/a b.xhtml".
                    if (!kept.empty()) kept.pop_back();
                    continue;
                }
                kept.push_back(segment);
            }
            for (std::size_t i = 0; i < kept.size(); ++i) {
                if (i > 0) item.path += '/';
                item.path += kept[i];
            }
        }
        spine.push_back(std::move(item));
    }
    return spine;
}

std::string normalize_href(std::string_view href) {
    // The fragment is cut before decoding, so an encoded "%23" survives as a literal "#" in the
    // name.
    const std::string_view cut = href.substr(0, href.find('#'));
    std::string slashed(cut);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    std::string decoded;
    decoded.reserve(slashed.size());
    bool any = false;
    for (std::size_t i = 0; i < slashed.size(); ++i) {
        if (slashed[i] == '%' && i + 2 < slashed.size()) {
            const int hi = hex_value(slashed[i + 1]);
            const int lo = hex_value(slashed[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%20" gives 2 * 16 + 0 = 32, a space. A "%" without two hex digits after it is
                // copied as it stands.
                decoded += static_cast<char>(hi * 16 + lo);
                i += 2;
                any = true;
                continue;
            }
        }
        decoded += slashed[i];
    }
    // Escapes that decode to invalid UTF-8 are all left undecoded: "caf%E9" comes back as
    // "caf%E9".
    if (!any || text::is_valid_utf8(decoded)) return decoded;
    return slashed;
}

// Strips every leading slash, and an href of slashes alone becomes empty. Unlike the paths built
// by read_spine, "." and ".." segments stay in place.
std::string normalize_entry_path(std::string_view href) {
    std::string normalized = normalize_href(href);
    const std::size_t first = normalized.find_first_not_of('/');
    return first == std::string::npos ? std::string{} : normalized.substr(first);
}

}  // namespace folioark::service::kobo::epub_util
