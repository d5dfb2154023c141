#include "media/writer/epub_metadata_writer.hpp"

#include "media/opf/opf.hpp"
#include "media/processor/epub_processor.hpp"
#include "media/writer/zip_rewrite.hpp"
#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace folioark::media::writer {

namespace epub {
namespace {

constexpr std::string_view opf_namespace = "http://www.idpf.org/2007/opf";
constexpr std::string_view dc_namespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view own_prefix = "folioark";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The package document as it is written: no indentation, attributes in the order given, the
// five predefined entities for the characters XML reserves.
class XmlOut {
public:
    void declaration() { out_ += R"(<?xml version="1.0" encoding="UTF-8"?>)"; }
    void start(std::string_view name, const Attributes& attributes = {}) {
        open_tag(name, attributes);
        out_ += '>';
    }
    void empty(std::string_view name, const Attributes& attributes) {
        open_tag(name, attributes);
        out_ += "/>";
    }
    void end(std::string_view name) {
        out_ += "</";
        out_ += name;
        out_ += '>';
    }
    void text(std::string_view text) { escaped(text); }
    std::string take() { return std::move(out_); }

private:
    void open_tag(std::string_view name, const Attributes& attributes) {
        out_ += '<';
        out_ += name;
        for (const auto& [key, value] : attributes) {
            out_ += ' ';
            out_ += key;
            out_ += "=\"";
            escaped(value);
            out_ += '"';
        }
    }
    void escaped(std::string_view text) { append_xml_escaped(out_, text, true); }

    std::string out_;
};

void write_text_element(XmlOut& out, std::string_view name, std::string_view text) {
    out.start(name);
    out.text(text);
    out.end(name);
}

void write_property_meta(XmlOut& out, std::string_view property, std::string_view text) {
    out.start("meta", {{"property", std::string(property)}});
    out.text(text);
    out.end("meta");
}

void write_named_meta(XmlOut& out, std::string_view name, std::string_view content) {
    out.empty("meta", {{"name", std::string(name)}, {"content", std::string(content)}});
}

// The shortest plain decimal that reads back as the same value; whole numbers without a
// fractional part.
std::string format_number(double value) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) return std::to_string(value);
    return std::string(buffer, result.ptr);
}

std::string format_rating(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

void write_rating_meta(XmlOut& out, std::string_view property, const std::optional<double>& value) {
    if (value) write_property_meta(out, property, format_rating(*value));
}

bool is_blank(std::string_view text) { return xml::trim(text).empty(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_dc_element(const pugi::xml_node& node, std::string_view local) {
    if (node.type() != pugi::node_element || xml::local_name(node) != local) return false;
    const auto uri = xml::namespace_uri(node);
    return uri && *uri == dc_namespace;
}

// The prefixed namespaces declared on `element` and its ancestors, the nearest declaration
// of a prefix winning.
std::map<std::string, std::string> namespaces_in_scope(pugi::xml_node element) {
    std::map<std::string, std::string> scope;
    for (; element && element.type() == pugi::node_element; element = element.parent()) {
        for (const auto& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (starts_with(name, "xmlns:")) scope.emplace(std::string(name.substr(6)), attribute.value());
        }
    }
    return scope;
}

// Copies a source element and what it holds under local names only. Namespace declarations
// are not attributes here: the prefixed namespaces in scope are declared on every copied
// element instead, so a prefix its attribute values use stays bound. The walk keeps its own
// stack: the element comes from outside and may be nested arbitrarily deep.
void write_node(XmlOut& out, const pugi::xml_node& root) {
    std::vector<std::map<std::string, std::string>> scopes{namespaces_in_scope(root.parent())};
    // Writes the start (or empty) tag; true when the element has children to follow.
    auto open = [&](const pugi::xml_node& element) {
        auto scope = scopes.back();
        for (const auto& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (starts_with(name, "xmlns:")) scope[std::string(name.substr(6))] = attribute.value();
        }
        Attributes attributes;
        std::set<std::string, std::less<>> written;
        for (const auto& attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (name == "xmlns" || starts_with(name, "xmlns:")) continue;
            // The xml prefix is bound in every document, so xml:lang keeps its meaning as it
            // stands; a bare "lang" is not an attribute the package vocabulary knows.
            std::string key(starts_with(name, "xml:") ? name : xml::local_name(attribute));
            // Two attributes can share a local name (opf:scheme beside scheme): the first one
            // wins, a repeated attribute would make the document unreadable.
            if (!written.insert(key).second) continue;
            attributes.emplace_back(std::move(key), attribute.value());
        }
        for (const auto& [prefix, uri] : scope) {
            if (prefix == "xml" || uri.empty()) continue;
            attributes.emplace_back("xmlns:" + prefix, uri);
        }
        const std::string_view name = xml::local_name(element);
        if (!element.first_child()) {
            out.empty(name, attributes);
            return false;
        }
        out.start(name, attributes);
        scopes.push_back(std::move(scope));
        return true;
    };

    if (!open(root)) return;
    std::vector<pugi::xml_node> stack{root};
    pugi::xml_node node = root.first_child();
    while (!stack.empty()) {
        if (!node) {
            const pugi::xml_node finished = stack.back();
            stack.pop_back();
            scopes.pop_back();
            out.end(xml::local_name(finished));
            node = finished.next_sibling();
            continue;
        }
        if (node.type() == pugi::node_element) {
            if (open(node)) {
                stack.push_back(node);
                node = node.first_child();
                continue;
            }
        } else if (xml::is_text(node)) {
            out.text(node.value());
        }
        node = node.next_sibling();
    }
}

// An identifier that carries an ISBN, in any of the forms the reader takes one from. Each is
// replaced by the ISBN-13 of the record: one left beside it would be read back in its place,
// since the reader keeps the last ISBN it meets.
bool is_isbn_identifier(const pugi::xml_node& node, std::string_view text) {
    // "urn:isbn:…" and the "ISBN:…" that calibre writes, in any letter case.
    const std::string head = text::ascii_lower(text.substr(0, 9));
    if (starts_with(head, "urn:isbn:") || starts_with(head, "isbn:")) return true;
    const std::string scheme = text::ascii_lower(xml::attribute_ns(node, opf_namespace, "scheme").value());
    if (scheme == "isbn" || scheme == "isbn10" || scheme == "isbn13") return true;
    std::string digits;
    for (const char c : text) {
        if (c != '-') digits += c;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.size() == 10) {
        return std::all_of(digits.begin(), digits.begin() + 9, is_digit);
    }
    if (digits.size() == 13) {
        return starts_with(digits, "978") && std::all_of(digits.begin(), digits.end(), is_digit);
    }
    return false;
}

bool is_kept_identifier(const pugi::xml_node& node) {
    if (!is_dc_element(node, "identifier")) return false;
    const auto text = xml::first_child_text(node);
    return text && !is_isbn_identifier(node, *text);
}

// The first element named "metadata", the package itself included.
pugi::xml_node find_metadata(const pugi::xml_node& package) {
    if (xml::local_name(package) == "metadata") return package;
    pugi::xml_node found;
    xml::for_each_element(package, [&](const pugi::xml_node& node) {
        if (!found && xml::local_name(node) == "metadata") found = node;
    });
    return found;
}

// The text of the first Dublin Core element of this name in the old metadata that says
// anything.
std::optional<std::string> source_dc_text(const pugi::xml_node& metadata, std::string_view local) {
    std::optional<std::string> found;
    if (!metadata) return found;
    xml::for_each_element(metadata, [&](const pugi::xml_node& node) {
        if (found || !is_dc_element(node, local)) return;
        auto text = xml::first_child_text(node);
        if (text && !is_blank(*text)) found = std::move(text);
    });
    return found;
}

// The package's prefix attribute with our own prefix bound to our namespace: the prefixes
// the book already declares stay, since kept refinements and manifest properties use them.
std::string package_prefixes(const pugi::xml_node& package) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const auto attribute = xml::attribute(package, "prefix")) {
        std::vector<std::string> tokens;
        std::string_view rest = attribute.value();
        while (true) {
            const auto begin = rest.find_first_not_of(" \t\r\n");
            if (begin == std::string_view::npos) break;
            rest.remove_prefix(begin);
            const auto stop = std::min(rest.find_first_of(" \t\r\n"), rest.size());
            tokens.emplace_back(rest.substr(0, stop));
            rest.remove_prefix(stop);
        }
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            const std::string& token = tokens[i];
            if (token.size() < 2 || token.back() != ':') continue;
            std::string prefix = token.substr(0, token.size() - 1);
            if (prefix != own_prefix) pairs.emplace_back(std::move(prefix), tokens[i + 1]);
            ++i;
        }
    }
    pairs.emplace_back(std::string(own_prefix), std::string(own_namespace_uri));
    std::string out;
    for (const auto& [prefix, uri] : pairs) {
        if (!out.empty()) out += ' ';
        out += prefix + ": " + uri;
    }
    return out;
}

// EPUB 2 knows only `meta` elements with a name and a content: there the series is carried by
// the named entries alone and our own values become named entries too.
void write_series(XmlOut& out, const core::repository::book_metadata::BookMetadataRow& row, bool epub3) {
    if (!row.series_name) return;
    if (epub3) {
        write_property_meta(out, "belongs-to-collection", *row.series_name);
        if (row.series_number) write_property_meta(out, "group-position", format_number(*row.series_number));
    }
    write_named_meta(out, "calibre:series", *row.series_name);
    if (row.series_number) write_named_meta(out, "calibre:series_index", format_number(*row.series_number));
}

void write_extension_metas(XmlOut& out, const MetadataForWrite& record, bool epub3) {
    const auto& row = record.metadata;
    auto meta = [&](std::string_view property, std::string_view value) {
        if (epub3) write_property_meta(out, property, value);
        else write_named_meta(out, property, value);
    };
    auto text = [&](std::string_view property, const std::optional<std::string>& value) {
        if (value) meta(property, *value);
    };
    auto integer = [&](std::string_view property, const std::optional<std::int32_t>& value) {
        if (value) meta(property, std::to_string(*value));
    };
    auto list = [&](std::string_view property, const std::vector<std::string>& values) {
        if (!values.empty()) meta(property, join(values, "; "));
    };
    auto rating = [&](std::string_view property, const std::optional<double>& value) {
        if (!value) return;
        if (epub3) write_rating_meta(out, property, value);
        else write_named_meta(out, property, format_rating(*value));
    };
    text("folioark:subtitle", row.subtitle);
    text("folioark:ISBN10", row.isbn_10);
    integer("folioark:pageCount", row.page_count);
    text("folioark:asin", row.asin);
    integer("folioark:seriesTotal", row.series_total);
    list("folioark:moods", record.moods);
    list("folioark:tags", record.tags);
    rating("folioark:amazonRating", row.amazon_rating);
    rating("folioark:goodreadsRating", row.goodreads_rating);
    rating("folioark:hardcoverRating", row.hardcover_rating);
    rating("folioark:lubimyczytacRating", row.lubimyczytac_rating);
    rating("folioark:ranobedbRating", row.ranobedb_rating);
    text("folioark:goodreadsId", row.goodreads_id);
    text("folioark:hardcoverId", row.hardcover_id);
    text("folioark:googleId", row.google_id);
    text("folioark:comicvineId", row.comicvine_id);
    text("folioark:audibleId", row.audible_id);
    text("folioark:lubimyczytacId", row.lubimyczytac_id);
    text("folioark:ranobedbId", row.ranobedb_id);
}

struct IdentifierResult {
    std::vector<std::string> kept_ids;  // non-blank ids of the identifiers written
    bool unique_written = false;
};

void write_identifier(XmlOut& out, const pugi::xml_node& node, const std::string& text, IdentifierResult& result,
                      std::string_view unique_id) {
    const pugi::xml_attribute id = xml::attribute(node, "id");
    Attributes attributes;
    if (id) attributes.emplace_back("id", id.value());
    out.start("dc:identifier", attributes);
    out.text(text);
    out.end("dc:identifier");
    if (id && !is_blank(id.value())) result.kept_ids.emplace_back(id.value());
    if (id && unique_id == id.value()) result.unique_written = true;
}

// The identifier the package's unique-identifier names stays whatever it holds: an ISBN often
// is the publication's identifier, and dropping it would leave the package pointing at
// nothing. It goes ahead of the ISBN-13 we write, so that readers taking the last ISBN they
// meet find the record's.
void copy_unique_isbn(XmlOut& out, const pugi::xml_document& document, std::string_view unique_id,
                      bool isbn13_written, IdentifierResult& result) {
    if (isbn13_written && unique_id == "isbn13") return;  // ours, written anew
    bool done = false;
    xml::for_each_element(document, [&](const pugi::xml_node& node) {
        if (done || !is_dc_element(node, "identifier")) return;
        if (unique_id != xml::attribute(node, "id").value()) return;
        const auto text = xml::first_child_text(node);
        if (!text) return;
        done = true;
        // One that is kept anyway comes in its place among the kept identifiers.
        if (!is_kept_identifier(node)) write_identifier(out, node, *text, result, unique_id);
    });
}

// Copies the identifiers worth keeping, in document order.
void copy_kept_identifiers(XmlOut& out, const pugi::xml_document& document, std::string_view unique_id,
                           bool isbn13_written, IdentifierResult& result) {
    if (isbn13_written && unique_id == "isbn13") result.unique_written = true;
    xml::for_each_element(document, [&](const pugi::xml_node& node) {
        if (!is_kept_identifier(node)) return;
        // The ISBN-13 we write carries this id already; a second element with it would be a
        // duplicate id.
        const pugi::xml_attribute id = xml::attribute(node, "id");
        if (id && isbn13_written && std::string_view(id.value()) == "isbn13") return;
        write_identifier(out, node, *xml::first_child_text(node), result, unique_id);
    });
}

void copy_refinements(XmlOut& out, const pugi::xml_node& package, bool isbn13_written,
                      const std::vector<std::string>& kept_identifier_ids) {
    const pugi::xml_node metadata = find_metadata(package);
    if (!metadata) return;
    std::vector<pugi::xml_node> candidates;
    xml::for_each_element(metadata, [&](const pugi::xml_node& node) {
        if (xml::local_name(node) != "meta") return;
        const std::string_view refines = xml::attribute(node, "refines").value();
        if (!refines.empty() && refines.front() == '#') candidates.push_back(node);
    });
    if (candidates.empty()) return;

    std::set<std::string, std::less<>> live;
    auto add_live = [&](std::string_view id) {
        if (!is_blank(id)) live.emplace(id);
    };
    if (isbn13_written) live.emplace("isbn13");
    for (const auto& id : kept_identifier_ids) add_live(id);
    for (const auto& child : package.children()) {
        if (child.type() != pugi::node_element || xml::local_name(child) == "metadata") continue;
        add_live(xml::attribute(child, "id").value());
        xml::for_each_element(child, [&](const pugi::xml_node& node) { add_live(xml::attribute(node, "id").value()); });
    }

    std::vector<bool> selected(candidates.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (selected[i]) continue;
            const std::string_view target = std::string_view(xml::attribute(candidates[i], "refines").value()).substr(1);
            if (!live.contains(target)) continue;
            selected[i] = true;
            changed = true;
            add_live(xml::attribute(candidates[i], "id").value());
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (selected[i]) write_node(out, candidates[i]);
    }
}

// Global properties the rendering depends on: a fixed-layout book must stay fixed-layout, and
// a book with media overlays keeps its total duration.
void copy_rendering_metas(XmlOut& out, const pugi::xml_node& metadata) {
    if (!metadata) return;
    xml::for_each_element(metadata, [&](const pugi::xml_node& node) {
        if (xml::local_name(node) != "meta") return;
        if (const auto refines = xml::attribute(node, "refines"); refines && *refines.value() != '\0') return;
        const std::string_view property = xml::attribute(node, "property").value();
        if (starts_with(property, "rendition:") || starts_with(property, "media:")) write_node(out, node);
    });
}

// The EPUB 2 cover pointer, which readers follow to find the cover image.
void copy_cover_meta(XmlOut& out, const pugi::xml_node& metadata) {
    if (!metadata) return;
    bool done = false;
    xml::for_each_element(metadata, [&](const pugi::xml_node& node) {
        if (done || xml::local_name(node) != "meta") return;
        if (std::string_view(xml::attribute(node, "name").value()) != "cover") return;
        const std::string_view content = xml::attribute(node, "content").value();
        if (is_blank(content)) return;
        write_named_meta(out, "cover", content);
        done = true;
    });
}

void copy_package_children(XmlOut& out, const pugi::xml_node& package) {
    for (const auto& child : package.children()) {
        if (child.type() == pugi::node_element && xml::local_name(child) != "metadata") write_node(out, child);
    }
}

}  // namespace

std::string rebuild_package_document(std::string_view package_text, const MetadataForWrite& record,
                                     std::string_view modified) {
    std::unique_ptr<pugi::xml_document> document;
    try {
        // The package comes out of the book's own archive, already read whole under the entry cap.
        auto budget = core::budget::WorkBudget::for_size(package_text.size(), "EPUB");
        document = xml::parse(package_text, budget);
    } catch (const xml::ParseError& e) {
        throw MediaError::parse(std::string("Invalid OPF XML: ") + e.what());
    }
    const pugi::xml_node package = document->document_element();
    if (!package) throw MediaError::parse("Invalid OPF XML: no root element");

    const auto version_attribute = xml::attribute(package, "version");
    const std::string version = version_attribute ? version_attribute.value() : "3.0";
    const auto unique_attribute = xml::attribute(package, "unique-identifier");
    const std::string unique_id = unique_attribute ? unique_attribute.value() : "bookid";
    const bool epub3 = starts_with(version, "3");
    const pugi::xml_node source_metadata = find_metadata(package);

    const auto& row = record.metadata;
    const auto& clear = record.clear_flags;
    XmlOut out;
    out.declaration();
    Attributes package_attributes{{"xmlns", std::string(opf_namespace)},
                                  {"xmlns:dc", std::string(dc_namespace)},
                                  {"xmlns:folioark", std::string(own_namespace_uri)},
                                  {"version", version},
                                  {"unique-identifier", unique_id}};
    // EPUB 3 wants every prefix a property uses declared; EPUB 2 has no such attribute.
    if (epub3) package_attributes.emplace_back("prefix", package_prefixes(package));
    out.start("package", package_attributes);
    out.start("metadata");

    // A package needs a title and a language: when the record gives none (cleared, empty),
    // the book's own stay.
    if (!clear.title && !row.title.empty()) {
        write_text_element(out, "dc:title", row.title);
    } else {
        write_text_element(out, "dc:title", source_dc_text(source_metadata, "title").value_or("Untitled"));
    }
    if (!clear.authors) {
        for (const auto& author : record.authors) write_text_element(out, "dc:creator", author);
    }
    if (!clear.publisher && row.publisher) write_text_element(out, "dc:publisher", *row.publisher);
    if (!clear.language && row.language && !is_blank(*row.language)) {
        write_text_element(out, "dc:language", *row.language);
    } else if (auto language = source_dc_text(source_metadata, "language")) {
        write_text_element(out, "dc:language", *language);
    }
    if (!clear.description && row.description) write_text_element(out, "dc:description", *row.description);
    if (!clear.published_date && row.published_date) write_text_element(out, "dc:date", *row.published_date);
    if (!clear.categories) {
        for (const auto& category : record.categories) write_text_element(out, "dc:subject", category);
    }
    const bool isbn13_written = !clear.isbn_13 && row.isbn_13.has_value();
    IdentifierResult identifiers;
    copy_unique_isbn(out, *document, unique_id, isbn13_written, identifiers);
    if (isbn13_written) {
        out.start("dc:identifier", {{"id", "isbn13"}});
        out.text("urn:isbn:" + *row.isbn_13);
        out.end("dc:identifier");
    }
    write_series(out, row, epub3);
    write_extension_metas(out, record, epub3);
    copy_kept_identifiers(out, *document, unique_id, isbn13_written, identifiers);
    if (!identifiers.unique_written) {
        // The package names an identifier it does not have: give it one, which later writes keep.
        out.start("dc:identifier", {{"id", unique_id}});
        out.text("urn:uuid:" + crypto::uuid_v4());
        out.end("dc:identifier");
    }
    copy_refinements(out, package, isbn13_written, identifiers.kept_ids);
    copy_rendering_metas(out, source_metadata);
    copy_cover_meta(out, source_metadata);
    if (epub3) write_property_meta(out, "dcterms:modified", modified);

    out.end("metadata");
    copy_package_children(out, package);
    out.end("package");
    return out.take();
}

}  // namespace epub

namespace {

std::string iso_utc(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

}  // namespace

void EpubMetadataWriter::write_metadata(const std::string& path, const MetadataForWrite& metadata) const {
    std::optional<zip::ZipArchive> archive;
    archive.emplace(open_source_archive(path, "EPUB"));
    auto budget = core::budget::WorkBudget::for_file(path, "EPUB");
    const std::string package_path = opf::find_package_path(*archive, budget);
    const std::string package_text = opf::strip_doctype(processor::epub::read_entry_text(*archive, package_path, budget));
    std::string document = epub::rebuild_package_document(package_text, metadata, iso_utc(std::time(nullptr)));
    if (auto error = text::utf8_error(document)) throw MediaError::parse("UTF-8 error: " + *error);

    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    const std::string temporary = temporary_path_for(path, "epub.tmp");
    ZipRewriter output(temporary, uncompressed_budget_for(size_error ? 0 : size));
    output.set_time(std::time(nullptr));
    output.add_bytes("mimetype", "application/epub+zip", EntryCompression::Stored);
    output.set_time(std::time(nullptr));
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const zip::EntryInfo info = archive->entry(i);
        if (info.name == "mimetype") continue;
        if (info.name == package_path) {
            output.add_bytes(info.name, document, EntryCompression::Deflated);
        } else {
            output.add_copy(*archive, i, info.name);
        }
    }
    output.finish();
    replace_with(temporary, path);
}

}  // namespace folioark::media::writer
