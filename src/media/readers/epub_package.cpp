/*
 * Reads an EPUB's structure by following one chain: ZIP archive, container document, package
 * document, then whatever the package names. parse_epub drives it, building a manifest table by id
 * that the spine and cover steps look things up in, so that table has to be complete before either
 * runs. A failure in the archive, container or package text ends the parse with EpubParseError,
 * while an entry missing from the table of contents, metadata or cover merely leaves that part
 * empty. One work budget is shared by the entry reads and XML parses of a call. Single resources
 * take a separate path, through a name check and a streaming reader.
 */
#include "media/readers/epub_package.hpp"

#include "core/blob/content_type.hpp"
#include "media/readers/epub_entry_reader.hpp"
#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>
#include <variant>

namespace folioark::media::readers {
namespace {

using media::zip::ZipArchive;

// What "not found" reads as when the archive has no such name (libzip's own wording).
constexpr std::string_view kNoSuchEntry = "No such file";

// The manifest table's value, keyed by item id. The href has no root path in front, so users of
// the table add it. The position indexes EpubInfo::manifest and stays valid because that list is
// only appended to.
struct ManifestEntry {
    std::string href;  // as written
    std::optional<std::string> media_type;
    std::vector<std::string> properties;
    std::size_t position = 0;  // in the manifest list
};

// Splits on runs of white space, so no empty tokens come out: "nav  scripted" gives two, and a
// blank text gives an empty list.
std::vector<std::string> split_white_space(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > begin) out.emplace_back(text.substr(begin, i - begin));
    }
    return out;
}

// Carries a ready-worded reason as a value, so that the caller decides whether it is fatal:
// read_required throws it, read_optional discards it.
struct ReadFailure {
    std::string message;
};

// The entry as UTF-8 text (a leading byte order mark dropped), or why it cannot be had.
std::variant<std::string, ReadFailure> read_entry_text(const ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget) {
    const auto index = archive.find(name);
    if (!index) return ReadFailure{fmt::format("Entry '{}' not found: {}", name, kNoSuchEntry)};
    std::vector<std::uint8_t> bytes;
    try {
        bytes = archive.read_entry(*index);
        // Charged with the inflated size, which is taken from the bytes actually read rather than
        // from what the entry declares.
        budget.inflate(bytes.size());
    } catch (const zip::EntryTooLarge& e) {
        return ReadFailure{fmt::format("Failed to read '{}': {}", name, e.what())};
    } catch (const zip::ZipError& e) {
        // Opening and reading fail alike in the ZIP reader; an entry that cannot even be opened
        // (encrypted, unknown method) names the opening.
        try {
            (void)archive.open_entry(*index);
        } catch (const zip::ZipError& open_failure) {
            return ReadFailure{fmt::format("Entry '{}' not found: {}", name, open_failure.what())};
        }
        return ReadFailure{fmt::format("Failed to read '{}': {}", name, e.what())};
    }
    std::string text(bytes.begin(), bytes.end());
    // The check runs on the whole entry before any XML parsing, so a document stored as UTF-16,
    // for example, ends here as a read failure.
    if (auto bad = text::utf8_error(text)) return ReadFailure{fmt::format("Failed to read '{}': {}", name, *bad)};
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// For the container and package documents, without which there is nothing to show: the failure's
// message becomes the text of the EpubParseError.
std::string read_required(const ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget) {
    auto read = read_entry_text(archive, name, budget);
    if (auto* failed = std::get_if<ReadFailure>(&read)) throw EpubParseError(failed->message);
    return std::get<std::string>(std::move(read));
}

// Makes no difference between an absent, damaged, oversized or wrongly encoded entry; read_toc
// moves on to its next candidate in each case.
std::optional<std::string> read_optional(const ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget) {
    auto read = read_entry_text(archive, name, budget);
    if (std::holds_alternative<ReadFailure>(read)) return std::nullopt;
    return std::get<std::string>(std::move(read));
}

// The view points into the pugixml document, so it must not outlive it. An absent attribute reads
// as an empty text, the same as one written empty; has_attr tells the two apart.
std::string_view attr(const pugi::xml_node& element, std::string_view name) {
    return xml::attribute(element, name).value();
}

// In pugixml empty() on an attribute asks whether the handle is null, not whether the value is
// blank, so href="" counts as present.
bool has_attr(const pugi::xml_node& element, std::string_view name) { return !xml::attribute(element, name).empty(); }

// The first element with this local name below `root`, in document order.
pugi::xml_node first_element(const pugi::xml_node& root, std::string_view local) {
    pugi::xml_node found;
    xml::for_each_element(root, [&](const pugi::xml_node& e) {
        // The callback has no way to end the walk here, so the test on found is what keeps the
        // first match from being overwritten by later ones.
        if (!found && xml::local_name(e) == local) found = e;
    });
    return found;
}

// Looks at direct children only, unlike first_element. With no match it returns a null node, which
// tests false in the callers' conditions.
pugi::xml_node first_child_element(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && xml::local_name(child) == local) return child;
    }
    return {};
}

std::string element_text(const pugi::xml_node& element) { return xml::first_child_text(element).value_or(""); }

// Navigation lists nest as deep as the document does; the walk stops far below anything a
// book uses, so a hostile document cannot exhaust the stack.
constexpr int kMaxTocDepth = 64;

// Turns one ol element into entries, calling itself for an ol nested in an li. An li without a
// direct link or without a label is dropped together with anything nested in it.
std::vector<TocItem> parse_nav_list(const pugi::xml_node& list, const std::string& root_path, int depth) {
    std::vector<TocItem> out;
    // The top list has depth 0, so depths 0 to 64 are read, 65 levels in all. A deeper list comes
    // back empty and its parent entry simply has no children.
    if (depth > kMaxTocDepth) return out;
    for (pugi::xml_node li = list.first_child(); li; li = li.next_sibling()) {
        if (li.type() != pugi::node_element || xml::local_name(li) != "li") continue;
        const pugi::xml_node link = first_child_element(li, "a");
        if (!link) continue;
        std::string label;
        // The label is put together from the link's direct parts in document order, with nothing
        // added between them; a child element contributes the text element_text finds for it.
        for (pugi::xml_node part = link.first_child(); part; part = part.next_sibling()) {
            if (xml::is_text(part) || part.type() == pugi::node_comment) label += part.value();
            else if (part.type() == pugi::node_element) label += element_text(part);
        }
        if (label.empty()) continue;
        // A link without an href still makes an entry, whose href is then the root path alone.
        TocItem item{std::move(label), root_path + std::string(attr(link, "href")), std::nullopt};
        if (const pugi::xml_node nested = first_child_element(li, "ol")) {
            auto children = parse_nav_list(nested, root_path, depth + 1);
            // Left unset rather than set to an empty list when the nested list yields nothing.
            if (!children.empty()) item.children = std::move(children);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// The NCX counterpart of parse_nav_list, with the same depth limit. Here points nest directly
// inside points, with no list element between, so the recursion passes the point itself as the
// parent.
std::vector<TocItem> parse_ncx_points(const pugi::xml_node& parent, const std::string& root_path, int depth) {
    std::vector<TocItem> out;
    if (depth > kMaxTocDepth) return out;
    for (pugi::xml_node point = parent.first_child(); point; point = point.next_sibling()) {
        if (point.type() != pugi::node_element || xml::local_name(point) != "navPoint") continue;
        std::string label;
        if (const pugi::xml_node nav_label = first_child_element(point, "navLabel")) {
            if (const pugi::xml_node text = first_child_element(nav_label, "text")) label = element_text(text);
        }
        // Skipping an unlabelled point also skips the points nested in it, since the recursion
        // comes further down.
        if (label.empty()) continue;
        std::string href = root_path;
        if (const pugi::xml_node content = first_child_element(point, "content")) href += attr(content, "src");
        TocItem item{std::move(label), std::move(href), std::nullopt};
        auto children = parse_ncx_points(point, root_path, depth + 1);
        if (!children.empty()) item.children = std::move(children);
        out.push_back(std::move(item));
    }
    return out;
}

// An empty result stands for every way of having no contents here: unparsable text, spent budget,
// no toc nav or no list. read_toc relies on that to fall back to the NCX.
std::vector<TocItem> toc_from_nav(std::string_view text, const std::string& root_path, core::budget::WorkBudget& budget) {
    std::unique_ptr<pugi::xml_document> doc;
    try {
        doc = xml::parse_allowing_plain_doctype(text, budget);
    } catch (const xml::ParseError&) {
        return {};
    } catch (const core::budget::BudgetExceeded&) {
        // The table of contents is the one optional part: the book opens without it.
        return {};
    }
    pugi::xml_node toc_nav;
    xml::for_each_element(*doc, [&](const pugi::xml_node& e) {
        if (toc_nav || xml::local_name(e) != "nav") return;
        // EPUB writes this attribute with a prefix, as in epub:type="toc", so it is looked up by
        // its local name in any namespace.
        const pugi::xml_attribute type = xml::attribute_any_ns(e, "type");
        if (!type.empty() && std::string_view(type.value()) == "toc") toc_nav = e;
    });
    if (!toc_nav) return {};
    const pugi::xml_node list = first_child_element(toc_nav, "ol");
    if (!list) return {};
    return parse_nav_list(list, root_path, 0);
}

// Works as toc_from_nav does, with an empty list for any failure, but starts at the first navMap
// found at any depth.
std::vector<TocItem> toc_from_ncx(std::string_view text, const std::string& root_path, core::budget::WorkBudget& budget) {
    std::unique_ptr<pugi::xml_document> doc;
    try {
        doc = xml::parse_allowing_plain_doctype(text, budget);
    } catch (const xml::ParseError&) {
        return {};
    } catch (const core::budget::BudgetExceeded&) {
        // The table of contents is the one optional part: the book opens without it.
        return {};
    }
    const pugi::xml_node nav_map = first_element(*doc, "navMap");
    if (!nav_map) return {};
    return parse_ncx_points(nav_map, root_path, 0);
}

// The first readable candidate decides; a navigation document that yields no entry (one that
// does not parse, has no toc nav or an empty list) gives way to the NCX, so such a book still
// shows its table of contents.
std::vector<TocItem> read_toc(const ZipArchive& archive, const pugi::xml_document& opf, const std::string& root_path,
                              core::budget::WorkBudget& budget) {
    std::vector<std::string> nav_hrefs;
    std::vector<std::string> ncx_hrefs;
    xml::for_each_element(opf, [&](const pugi::xml_node& e) {
        if (xml::local_name(e) != "item" || !has_attr(e, "href")) return;
        if (attr(e, "properties").find("nav") != std::string_view::npos) nav_hrefs.emplace_back(attr(e, "href"));
        if (attr(e, "media-type") == "application/x-dtbncx+xml") ncx_hrefs.emplace_back(attr(e, "href"));
    });
    for (const auto& href : nav_hrefs) {
        // The name asked for is plain concatenation: root path "OEBPS/" and href "nav.xhtml" look
        // up "OEBPS/nav.xhtml".
        auto text = read_optional(archive, root_path + href, budget);
        if (!text) continue;
        auto entries = toc_from_nav(*text, root_path, budget);
        if (!entries.empty()) return entries;
        break;
    }
    for (const auto& href : ncx_hrefs) {
        auto text = read_optional(archive, root_path + href, budget);
        if (!text) continue;
        // The first NCX that can be read is final, even when it gives no entries, because no
        // further source follows it.
        return toc_from_ncx(*text, root_path, budget);
    }
    return {};
}

// Compared with local names, so dc:title matches "title" whatever its prefix. The same words
// become the keys of EpubInfo::metadata.
constexpr std::array<std::string_view, 6> kMetadataKeys = {"title", "creator", "language",
                                                           "publisher", "identifier", "description"};

}  // namespace

// The record of TocItem names this codec for its children, so reading and writing come back
// through here once for each level of nesting.
void TocItemCodec::read(json::TextReader& r, TocItem& out) const { json::RecordCodec<TocItem>{}.read(r, out); }
void TocItemCodec::write(json::Writer& w, const TocItem& value) const { json::RecordCodec<TocItem>{}.write(w, value); }

// The order of the steps matters: entry sizes are gathered before the manifest uses them, and the
// manifest is finished before the spine and the cover are resolved against it.
EpubInfo parse_epub(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "EPUB");
    {
        // Opening the file plainly first lets a missing or unreadable file be reported with the
        // system's reason instead of as an invalid ZIP. The inner block closes this stream before
        // the archive is opened.
        std::ifstream probe(path, std::ios::binary);
        if (!probe) throw EpubParseError(fmt::format("Cannot open EPUB: {}", std::strerror(errno)));
    }
    // Optional only so that the archive can be constructed inside the try block and still live
    // until the end of the function.
    std::optional<ZipArchive> opened;
    try {
        opened.emplace(ZipArchive::open(path));
    } catch (const zip::ZipError& e) {
        throw EpubParseError(fmt::format("Invalid ZIP: {}", e.what()));
    }
    const ZipArchive& archive = *opened;

    // Sizes by exact stored name, so that each manifest item needs one hash lookup. Entries that
    // fail to open are left out, and their items keep size 0.
    std::unordered_map<std::string, std::uint64_t> entry_sizes;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        try {
            (void)archive.open_entry(i);
            auto info = archive.entry(i);
            entry_sizes[std::move(info.name)] = info.size;
        } catch (const zip::ZipError&) {
            // Encrypted, unknown method or a damaged header: the entry has no usable size.
        }
    }

    std::unique_ptr<pugi::xml_document> container;
    try {
        // A container that cannot be read raises EpubParseError in read_required, which passes the
        // handler below with its own wording; only a parse error is reworded there.
        container = xml::parse(read_required(archive, "META-INF/container.xml", budget), budget);
    } catch (const xml::ParseError& e) {
        throw EpubParseError(fmt::format("container.xml parse error: {}", e.what()));
    }
    EpubInfo info;
    bool found_root = false;
    xml::for_each_element(*container, [&](const pugi::xml_node& e) {
        // The first rootfile with a full-path decides; any further ones are ignored.
        if (found_root || xml::local_name(e) != "rootfile" || !has_attr(e, "full-path")) return;
        info.container_path = attr(e, "full-path");
        found_root = true;
    });
    if (!found_root) throw EpubParseError("No rootfile found in container.xml");
    // The directory keeps its slash so that hrefs can be appended directly: "OEBPS/content.opf"
    // has its last slash at 5 and gives "OEBPS/", while "content.opf" has none and gives an empty
    // root.
    const auto slash = info.container_path.rfind('/');
    info.root_path = slash == std::string::npos ? std::string() : info.container_path.substr(0, slash + 1);

    std::unique_ptr<pugi::xml_document> opf;
    {
        const std::string text = read_required(archive, info.container_path, budget);
        try {
            opf = xml::parse(text, budget);
        } catch (const xml::ParseError& e) {
            throw EpubParseError(fmt::format("OPF parse error: {}", e.what()));
        }
    }

    std::unordered_map<std::string, ManifestEntry> manifest;
    xml::for_each_element(*opf, [&](const pugi::xml_node& e) {
        // An item needs both id and href to be listed, though read_toc, which walks the package
        // itself, asks only for the href.
        if (xml::local_name(e) != "item" || !has_attr(e, "id") || !has_attr(e, "href")) return;
        ManifestItem item;
        item.id = attr(e, "id");
        item.href = info.root_path + std::string(attr(e, "href"));
        if (has_attr(e, "media-type")) item.media_type = std::string(attr(e, "media-type"));
        if (has_attr(e, "properties")) item.properties = split_white_space(attr(e, "properties"));
        if (auto size = entry_sizes.find(item.href); size != entry_sizes.end()) item.size = size->second;
        // The position is the list's size before the push below, so the third item gets 2; pushing
        // first would shift every position by one. With a repeated id the table keeps the later
        // item, while the list keeps both.
        manifest[item.id] = ManifestEntry{std::string(attr(e, "href")), item.media_type,
                                          item.properties.value_or(std::vector<std::string>{}), info.manifest.size()};
        info.manifest.push_back(std::move(item));
    });

    xml::for_each_element(*opf, [&](const pugi::xml_node& e) {
        if (xml::local_name(e) != "itemref" || !has_attr(e, "idref")) return;
        const auto entry = manifest.find(std::string(attr(e, "idref")));
        // An itemref naming an unknown id is left out, so the spine can be shorter than the list
        // in the package.
        if (entry == manifest.end()) return;
        // Only the exact value "no" takes an item out of the linear order; an absent attribute or
        // another value leaves it in.
        const bool linear = !(has_attr(e, "linear") && attr(e, "linear") == "no");
        info.spine.push_back({entry->first, info.root_path + entry->second.href, entry->second.media_type, linear});
    });

    if (auto entries = read_toc(archive, *opf, info.root_path, budget); !entries.empty()) info.toc.children = std::move(entries);

    xml::for_each_element(*opf, [&](const pugi::xml_node& e) {
        const std::string_view name = xml::local_name(e);
        for (const auto key : kMetadataKeys) {
            // A key is taken only once a non-blank text is stored, so a blank title followed by
            // "Walden" gives "Walden", and a third title changes nothing.
            if (name != key || info.metadata.contains(std::string(key))) continue;
            const auto text = xml::first_child_text(e);
            if (!text) continue;
            const std::string_view trimmed = text::trim(*text);
            if (!trimmed.empty()) info.metadata.emplace(std::string(key), std::string(trimmed));
        }
    });

    // Document order among the items the manifest table holds (the later of two with one id);
    // a cover-image property wins over an id that merely says "cover", which often names the
    // cover page rather than its image.
    const auto is_current = [&](const ManifestItem& item) {
        const auto entry = manifest.find(item.id);
        // Compares addresses, so the argument must be an element of info.manifest itself, not a
        // copy. With the id "cover" at positions 1 and 4 the table holds 4, and the item at 1 is
        // passed over.
        return entry != manifest.end() && &info.manifest[entry->second.position] == &item;
    };
    for (const auto& item : info.manifest) {
        if (!is_current(item) || !item.properties) continue;
        if (std::find(item.properties->begin(), item.properties->end(), "cover-image") != item.properties->end()) {
            // The index operator would insert a missing id, but is_current has just shown that
            // this one is in the table.
            info.cover_path = info.root_path + manifest[item.id].href;
            break;
        }
    }
    if (!info.cover_path) {
        for (const auto& item : info.manifest) {
            // Neither id outranks the other: whichever comes first in the document is taken.
            if (is_current(item) && (item.id == "cover-image" || item.id == "cover")) {
                info.cover_path = info.root_path + manifest[item.id].href;
                break;
            }
        }
    }
    // Last resort, the EPUB 2 form: a meta named "cover" whose content is a manifest id, not a
    // path. An unknown id leaves the cover unset, so a later meta can still supply it.
    if (!info.cover_path) {
        xml::for_each_element(*opf, [&](const pugi::xml_node& e) {
            if (info.cover_path || xml::local_name(e) != "meta" || attr(e, "name") != "cover" || !has_attr(e, "content")) return;
            if (auto entry = manifest.find(std::string(attr(e, "content"))); entry != manifest.end()) {
                info.cover_path = info.root_path + entry->second.href;
            }
        });
    }
    return info;
}

namespace {

// Returns 0 to 15, or -1 for anything that is not a hex digit, which the decoder takes as a sign
// to leave the '%' alone.
int entry_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One round of percent-decoding; a '%' not followed by two hex digits stays as it is.
std::string entry_name_decoded_once(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" of length 3 passes at index 0, while a
        // trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = entry_hex_digit(text[i + 1]);
            const int lo = entry_hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the slash. The index then skips the two digits,
                // and the loop's own step passes the '%'. Decoded output is not looked at again in
                // this round, so "%2541" becomes "%41".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

bool is_safe_entry_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    // A name may hold a '%' of its own, but no layer that decodes it again may find a climb,
    // a root, a separator or a NUL in it: every decoded form must pass the same rules.
    if (path.find('%') != std::string_view::npos) {
        const std::string decoded = entry_name_decoded_once(path);
        // The recursion ends because each decoded escape shortens the text by two characters, and
        // a text that decodes to itself, such as "100%.html", is not checked again. For
        // "%252e%252e/x" the rounds give "%2e%2e/x" and then "../x", which the segment loop
        // refuses.
        if (decoded != path && !is_safe_entry_path(decoded)) return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
        // An empty segment also covers a doubled slash and a trailing one: "a//b" and "a/" are
        // both refused.
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Collects the streaming reader's pieces, so both ways of serving an entry share one lookup and
// one set of errors. A throw partway discards what was gathered: the caller gets the whole entry
// or an exception.
EpubEntry read_epub_entry(const std::filesystem::path& path, std::string_view entry_path) {
    auto reader = open_epub_entry(path, entry_path);
    EpubEntry out;
    for (;;) {
        auto piece = reader.next(256 * 1024);
        // An empty piece is the reader's only sign of the end, so an entry of no bytes gives an
        // empty result that still has its content type.
        if (piece.empty()) break;
        out.bytes += piece;
    }
    out.content_type = reader.content_type();
    return out;
}

}  // namespace folioark::media::readers
