/*
 * Writes OPDS catalogue feeds as indented XML text. OpdsFeedWriter appends tags and escaped text
 * to one buffer, tracking the nesting depth and whether text was written last, and the feed
 * functions compose its calls into headers, links and entries. A feed is written in order:
 * start_feed, then header, counts, links and entries, then finish_feed, which closes the root
 * element and hands over the text. The writer doesn't check that tags match, so every start_tag
 * needs its own end_tag with the same name.
 */
#include "api/opds/feed.hpp"

#include "core/models/enums.hpp"
#include "platform/json/text_util.hpp"
#include "platform/text/xml_text.hpp"
#include "service/content/streaming.hpp"

#include <fmt/format.h>

#include <chrono>

namespace folioark::api::opds {

namespace {

constexpr std::string_view kAtomNs = "http://www.w3.org/2005/Atom";
constexpr std::string_view kDcTermsNs = "http://purl.org/dc/terms/";
constexpr std::string_view kOpenSearchNs = "http://a9.com/-/spec/opensearch/1.1/";
constexpr std::string_view kOpdsNs = "http://opds-spec.org/2010/catalog";
// The series metadata is the EPUB package's own meta element. Atom allows no element of its
// own namespace but its own, so the element carries the package namespace, where readers look
// for "belongs-to-collection" and "group-position".
constexpr std::string_view kOpfNs = "http://www.idpf.org/2007/opf";
constexpr std::string_view kAcquisitionRel = "http://opds-spec.org/acquisition";
constexpr std::string_view kImageRel = "http://opds-spec.org/image";
constexpr std::string_view kThumbnailRel = "http://opds-spec.org/image/thumbnail";

}  // namespace

OpdsFeedWriter::OpdsFeedWriter() { buffer_.reserve(16 * 1024); }

// Starts at a given depth, so the first tag is already indented by that many levels.
OpdsFeedWriter::OpdsFeedWriter(std::size_t depth) : depth_(depth) {}

void OpdsFeedWriter::declaration() { buffer_ += R"(<?xml version="1.0" encoding="UTF-8"?>)"; }

// The line break comes before a tag, not after it, so that text can follow its start tag directly.
// Depth 2 gives four spaces.
void OpdsFeedWriter::open_line() {
    buffer_ += '\n';
    buffer_.append(depth_ * 2, ' ');
}

// Only values are escaped. Names are written as they are and must be valid XML names.
void OpdsFeedWriter::attributes(std::initializer_list<Attribute> attributes) {
    for (const auto& [name, value] : attributes) {
        buffer_ += ' ';
        buffer_ += name;
        buffer_ += "=\"";
        text::append_xml_escaped(buffer_, value);
        buffer_ += '"';
    }
}

void OpdsFeedWriter::start_tag(std::string_view name, std::initializer_list<Attribute> attrs) {
    open_line();
    buffer_ += '<';
    buffer_ += name;
    attributes(attrs);
    buffer_ += '>';
    // Raised after the tag is written, so the tag stands at its parent's level and its children
    // one step deeper.
    ++depth_;
    after_text_ = false;
}

void OpdsFeedWriter::empty_tag(std::string_view name, std::initializer_list<Attribute> attrs) {
    open_line();
    buffer_ += '<';
    buffer_ += name;
    attributes(attrs);
    buffer_ += "/>";
    after_text_ = false;
}

void OpdsFeedWriter::text(std::string_view content) {
    text::append_xml_escaped(buffer_, content);
    // Tells end_tag to stay on this line. A break and indentation there would become part of the
    // element's text.
    after_text_ = true;
}

void OpdsFeedWriter::end_tag(std::string_view name) {
    // Lowered before the line is opened, so the closing tag lines up with its start tag. The check
    // keeps the depth from going below zero.
    if (depth_ > 0) --depth_;
    if (!after_text_) open_line();
    buffer_ += "</";
    buffer_ += name;
    buffer_ += '>';
    after_text_ = false;
}

// Keeps the unreserved URL characters and writes each other byte as "%" and two hex digits. It
// works on bytes, not characters: a space gives "%20", a "/" gives "%2F", and an "é" in UTF-8
// gives "%C3%A9".
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // A plain char may be negative for bytes from 0x80 up, and the shift below would then
        // index outside kHex.
        const auto byte = static_cast<unsigned char>(ch);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string rfc3339_now() {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Flooring splits the time into whole seconds and a remainder of 0 to 999999999 nanoseconds.
    // The seconds are split the same way into a date and a time of day.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanos = (now - seconds).count();
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
    const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(day.year()),
                                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), time.hours().count(),
                                  time.minutes().count(), time.seconds().count());
    // The fraction gets the fewest groups of three digits that lose nothing: half a second is
    // ".500", 250000 ns is ".000250", 1500 ns is ".000001500", and a whole second has none.
    if (nanos != 0) {
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    // The system clock counts in UTC, so the offset is fixed.
    out += "+00:00";
    return out;
}

std::string mime_type_for_file(std::string_view file_name) { return service::content::content_type_for_file(file_name); }

std::string series_number_text(double value) {
    std::string out = json::shortest_text(value);
    // Whole numbers lose their ending, so 3.0 becomes "3" while 2.5 stays as it is.
    if (out.ends_with(".0")) out.resize(out.size() - 2);
    return out;
}

namespace feed {

void text_element(OpdsFeedWriter& w, std::string_view name, std::string_view text) {
    w.start_tag(name);
    w.text(text);
    w.end_tag(name);
}

// Leaves the feed element open for what follows. The prefixes used in later element names, such as
// "dc:" and "opensearch:", are declared here, and without that the XML would not be
// namespace-valid.
void start_feed(OpdsFeedWriter& w) {
    w.declaration();
    w.start_tag("feed", {{"xmlns", kAtomNs}, {"xmlns:dc", kDcTermsNs}, {"xmlns:opensearch", kOpenSearchNs}, {"xmlns:opds", kOpdsNs}});
}

// Atom requires an id, a title and an updated time in each feed, so this belongs in all of them,
// before the entries.
void feed_header(OpdsFeedWriter& w, std::string_view id, std::string_view title, std::string_view self_href,
                 std::string_view updated) {
    text_element(w, "id", id);
    text_element(w, "title", title);
    text_element(w, "updated", updated);
    w.empty_tag("link", {{"rel", "self"}, {"href", self_href}, {"type", navigation_type}});
    w.empty_tag("link", {{"rel", "start"}, {"href", "/api/v1/opds"}, {"type", navigation_type}});
}

void opensearch_counts(OpdsFeedWriter& w, std::int64_t total, std::int64_t start_index, std::int64_t items_per_page) {
    text_element(w, "opensearch:totalResults", std::to_string(total));
    text_element(w, "opensearch:startIndex", std::to_string(start_index));
    text_element(w, "opensearch:itemsPerPage", std::to_string(items_per_page));
}

void paging_link(OpdsFeedWriter& w, std::string_view rel, std::string_view base_href, std::int64_t page,
                 std::int64_t size, std::string_view type) {
    // A base that already has a query is extended: "/a?q=x" becomes "/a?q=x&page=2&size=20", and
    // "/a" becomes "/a?page=2&size=20". The "&" is escaped when the attribute is written, so
    // base_href must come without XML escaping.
    const char joiner = base_href.find('?') == std::string_view::npos ? '?' : '&';
    const std::string href = fmt::format("{}{}page={}&size={}", base_href, joiner, page, size);
    w.empty_tag("link", {{"rel", rel}, {"href", href}, {"type", type}});
}

void navigation_entry(OpdsFeedWriter& w, std::string_view title, std::string_view id, std::string_view href,
                      std::string_view content, std::string_view updated) {
    w.start_tag("entry");
    text_element(w, "title", title);
    text_element(w, "id", id);
    text_element(w, "updated", updated);
    // The link announces an acquisition feed, so href should lead to a list of books rather than
    // to further navigation.
    w.empty_tag("link", {{"rel", "subsection"}, {"href", href}, {"type", acquisition_type}});
    w.start_tag("content", {{"type", "text"}});
    w.text(content);
    w.end_tag("content");
    w.end_tag("entry");
}

// Writes one book with its metadata, a download link per file and its cover links. Absent optional
// fields leave out their element entirely. The views and file pointers are only read during the
// call, and the pointers must not be null.
void acquisition_entry(OpdsFeedWriter& w, std::int64_t book_id, const core::repository::book_metadata::BookMetadataRow& m,
                       const std::vector<std::string_view>& authors, const std::vector<std::string_view>& categories,
                       const std::vector<const core::repository::book_file::BookFileRow*>& files,
                       std::string_view updated, bool has_cover) {
    w.start_tag("entry");
    text_element(w, "title", m.title);
    text_element(w, "id", fmt::format("urn:folioark:book:{}", book_id));
    text_element(w, "updated", updated);
    for (const auto name : authors) {
        w.start_tag("author");
        text_element(w, "name", name);
        w.end_tag("author");
    }
    if (m.publisher) text_element(w, "dc:publisher", *m.publisher);
    if (m.language) text_element(w, "dc:language", *m.language);
    for (const auto name : categories) w.empty_tag("category", {{"term", name}});
    if (m.description) text_element(w, "summary", *m.description);
    // One identifier at most is written, and the ISBN-10 wins when both are present.
    if (m.isbn_10) text_element(w, "dc:identifier", "urn:isbn:" + *m.isbn_10);
    else if (m.isbn_13) text_element(w, "dc:identifier", "urn:isbn:" + *m.isbn_13);
    if (m.series_name) {
        // The xmlns attribute changes the default namespace for this element alone, so the
        // elements after it are Atom again. The id is what "#series" in the next meta points to,
        // which is why the number is written only along with a name.
        w.start_tag("meta", {{"xmlns", kOpfNs}, {"property", "belongs-to-collection"}, {"id", "series"}});
        w.text(*m.series_name);
        w.end_tag("meta");
        if (m.series_number) {
            w.start_tag("meta", {{"xmlns", kOpfNs}, {"property", "group-position"}, {"refines", "#series"}});
            w.text(series_number_text(*m.series_number));
            w.end_tag("meta");
        }
    }
    for (const auto* file : files) {
        const std::string href = fmt::format("/api/v1/opds/{}/download?fileId={}", book_id, file->id);
        // The enum value serves as the index, so the table of texts must keep the order of the
        // enum.
        const std::string_view type_name = core::models::enums::json_enum_texts(file->book_type)[static_cast<std::size_t>(file->book_type)];
        const std::string mime = mime_type_for_file(file->file_name);
        // Files that are not the book itself share the same link relation, so their type name is
        // added as a title to tell them apart.
        if (file->is_book) {
            w.empty_tag("link", {{"href", href}, {"rel", kAcquisitionRel}, {"type", mime}});
        } else {
            w.empty_tag("link", {{"href", href}, {"rel", kAcquisitionRel}, {"type", mime}, {"title", type_name}});
        }
    }
    // Reading apps fetch every picture link they are given: a book without a picture gets none,
    // where a link would only answer 404.
    if (has_cover) {
        // The version only makes the address change with the cover; it is a stored date-time
        // text, so it is encoded to stay one clean query component.
        const std::string cover_href =
            fmt::format("/api/v1/opds/{}/cover?{}", book_id, percent_encode(m.cover_updated_on.value_or("0")));
        // Both relations lead to the same picture. A cover without a stored date gets "0" as its
        // version, and a ":" in a stored one becomes "%3A".
        w.empty_tag("link", {{"rel", kImageRel}, {"href", cover_href}, {"type", "image/jpeg"}});
        w.empty_tag("link", {{"rel", kThumbnailRel}, {"href", cover_href}, {"type", "image/jpeg"}});
    }
    w.end_tag("entry");
}

// Counterpart of start_feed. All entries must be closed by now, and nothing more belongs in the
// feed after it.
std::string finish_feed(OpdsFeedWriter& w) {
    w.end_tag("feed");
    return w.finish();
}

std::string opensearch_description() {
    OpdsFeedWriter w;
    w.declaration();
    w.start_tag("OpenSearchDescription", {{"xmlns", kOpenSearchNs}});
    text_element(w, "ShortName", "Folioark");
    text_element(w, "Description", "Search Folioark catalog");
    // {searchTerms} is the OpenSearch placeholder that the client replaces with the user's words,
    // so it has to reach the output literally, braces included.
    w.empty_tag("Url", {{"type", acquisition_type}, {"template", "/api/v1/opds/catalog?q={searchTerms}"}});
    w.end_tag("OpenSearchDescription");
    return w.finish();
}

}  // namespace feed

}  // namespace folioark::api::opds
