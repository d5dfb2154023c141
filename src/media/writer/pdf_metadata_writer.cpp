/*
 * Turns one book record into two separate descriptions of a PDF and saves both in one pass. The
 * Info side is a list of edits, so an entry with neither a value nor a clear flag is passed over,
 * while the XMP side is a complete packet built from the record alone, in which a missing value is
 * left out. Both are ready before the save to the temporary file starts, and the original is
 * replaced only after that save has returned.
 */
#include "media/writer/pdf_metadata_writer.hpp"

#include "platform/text/utf8.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "media/pdf/pdf_metadata_update.hpp"
#include "media/xmp/xmp.hpp"
#include "platform/text/xml_text.hpp"

namespace folioark::media::writer {
namespace {

constexpr std::string_view rdf_namespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view xmp_dc_namespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view calibre_namespace = "http://calibre-ebook.com/xmp-namespace";
// Our own elements: the bare root of our domain, by which the XMP reader knows them (EPUB
// package documents bind the same prefix to a URI with a path).
constexpr std::string_view own_namespace = "http://folioark.app/";
// Stops the build if the URI written here no longer contains the domain constant. Without the
// check a changed URI would still compile, and our own elements would go unrecognised when the
// packet is read.
static_assert(own_namespace.find(xmp_own_namespace_domain) != std::string_view::npos);

// Only the three characters that would end or start markup are replaced; quotes stay (the
// packet's texts are all element content).
std::string escape(std::string_view value) { return text::xml_escaped(value, text::XmlQuotes::None); }

// The shortest text that reads back as the same number, never with an exponent:
// 3 for 3.0, 2.5 for 2.5.
std::string number_text(double value) {
    // In fixed notation the largest double takes 309 digits and the smallest about 326 characters,
    // so 400 bytes hold any finite value and the error code of to_chars need not be looked at.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return {buffer, result.ptr};
}

// Two digits after the point, ties to the even digit of the exact binary value.
std::string rating_text(double value) {
    // 4 becomes 4.00, and 4.125, which binary holds exactly, is a true tie and becomes 4.12.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return {buffer, result.ptr};
}

// Collects the packet line by line in one string. Values are escaped in simple, alt and bag;
// element names and whatever is handed straight to line go in as they are, so they must already be
// valid markup.
class Packet {
public:
    Packet() { text_.reserve(2048); }

    // The line break goes before every line but the first, so the packet begins directly with the
    // XML declaration, as XML demands, and ends without a trailing break.
    void line(int indent, std::string_view content) {
        if (!text_.empty()) text_ += '\n';
        text_.append(static_cast<std::size_t>(indent), ' ');
        text_ += content;
    }
    void simple(std::string_view name, std::string_view value) {
        line(6, "<" + std::string(name) + ">" + escape(value) + "</" + std::string(name) + ">");
    }
    // XMP keeps titles and descriptions as language alternatives, hence the rdf:Alt with a single
    // x-default entry even though there is only one text.
    void alt(std::string_view name, std::string_view value) {
        line(6, "<" + std::string(name) + ">");
        line(8, "<rdf:Alt>");
        line(10, "<rdf:li xml:lang=\"x-default\">" + escape(value) + "</rdf:li>");
        line(8, "</rdf:Alt>");
        line(6, "</" + std::string(name) + ">");
    }
    // An empty list would still give an empty rdf:Bag, so callers test for presence first.
    void bag(std::string_view name, const std::vector<std::string>& items) {
        line(6, "<" + std::string(name) + ">");
        line(8, "<rdf:Bag>");
        for (const auto& item : items) line(10, "<rdf:li>" + escape(item) + "</rdf:li>");
        line(8, "</rdf:Bag>");
        line(6, "</" + std::string(name) + ">");
    }

    // Gives the text away by move, so this has to be the last call on a packet.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Tests only whether the value is set: a text that is set but empty still gives an empty element.
// The formatter runs only on a value that is there.
template <class T, class Format>
void simple_if(Packet& packet, std::string_view name, const std::optional<T>& value, Format format) {
    if (value) packet.simple(name, format(*value));
}

const auto as_text = [](const std::string& value) { return value; };
const auto as_integer = [](std::int32_t value) { return std::to_string(value); };

// Code points of valid UTF-8 (invalid sequences were already replaced).
std::vector<char32_t> code_points(std::string_view utf8) {
    // The lead byte gives the sequence length and its payload bits, and each following byte adds
    // six more. For C3 A9 the length is 2, the lead leaves 3, and (3 << 6) | 0x29 is 0xE9. Nothing
    // is validated here: a stray continuation byte would be taken for a two-byte lead, so the
    // input must be repaired beforehand.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (int k = 1; k < length && i + static_cast<std::size_t>(k) < utf8.size(); ++k) {
            value = (value << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        }
        out.push_back(value);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool plain_ascii(std::string_view text) {
    for (char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and slip past the upper bound.
        const auto byte = static_cast<unsigned char>(c);
        // Control characters mean other things in PDFDocEncoding; tab and line ends do not.
        if (byte >= 0x7F || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) return false;
    }
    return true;
}

std::vector<pdf::PdfInfoChange> info_changes(const MetadataForWrite& input) {
    const auto& row = input.metadata;
    const auto& clear = input.clear_flags;
    std::vector<pdf::PdfInfoChange> changes;
    // A clear flag wins over a value, so a field that is both cleared and filled goes out as a
    // change without a value.
    auto entry = [&](const char* key, bool cleared, const std::optional<std::string>& value) {
        if (cleared) {
            changes.push_back({key, std::nullopt});
        } else if (value) {
            changes.push_back({key, pdf_text_string(*value)});
        }
        // Otherwise the file keeps whatever it had.
    };
    // The title is a plain string, so being empty is its only way of being absent. The optional
    // texts below count as present even when empty, and then write an empty string.
    entry("Title", clear.title, row.title.empty() ? std::nullopt : std::optional(row.title));
    // The Info dictionary has one string per key, so lists are flattened: authors with commas,
    // categories with semicolons, as in "Fiction; Space". The XMP packet keeps the same lists as
    // separate items.
    entry("Author", clear.authors, present(input.authors) ? std::optional(join(input.authors, ", ")) : std::nullopt);
    entry("Subject", clear.description, row.description);
    entry("Keywords", clear.categories,
          present(input.categories) ? std::optional(join(input.categories, "; ")) : std::nullopt);
    entry("Publisher", clear.publisher, row.publisher);
    return changes;
}

}  // namespace

std::string pdf_text_string(std::string_view text) {
    if (plain_ascii(text)) return std::string(text);
    // PDF readers take a string for PDFDocEncoding unless it starts with a byte-order mark;
    // UTF-16BE behind FE FF is the form every one of them decodes.
    std::string out = "\xFE\xFF";
    // Writes one 16-bit unit, high byte first to match the byte-order mark. It drops anything
    // above 0xFFFF, which is why larger code points are split before they get here.
    auto unit = [&out](char32_t value) {
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
        out.push_back(static_cast<char>(value & 0xFF));
    };
    // Invalid UTF-8 is replaced first because code_points relies on well-formed sequences.
    for (char32_t c : code_points(text::utf8_lossy(text))) {
        if (c >= 0x10000) {
            // UTF-16 carries these as a surrogate pair, ten bits in each half. U+1F600 less
            // 0x10000 is 0xF600; its upper bits give D83D and its lower ten DE00, so the output is
            // FE FF D8 3D DE 00.
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::string pdf_xmp_packet(const MetadataForWrite& input) {
    const auto& row = input.metadata;
    const auto& clear = input.clear_flags;
    Packet packet;
    packet.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    packet.line(0, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
    packet.line(2, "<rdf:RDF xmlns:rdf=\"" + std::string(rdf_namespace) + "\">");
    // The prefixes are bound on this one element, so each dc, calibre and folioark element has to
    // be written before it is closed.
    packet.line(4, "<rdf:Description");
    packet.line(6, "xmlns:dc=\"" + std::string(xmp_dc_namespace) + "\"");
    packet.line(6, "xmlns:calibre=\"" + std::string(calibre_namespace) + "\"");
    packet.line(6, "xmlns:folioark=\"" + std::string(own_namespace) + "\">");

    // In this block a set clear flag keeps the element out even when the record still has a value.
    if (!row.title.empty() && !clear.title) packet.alt("dc:title", row.title);
    if (row.description && !clear.description) packet.alt("dc:description", *row.description);
    if (present(input.authors) && !clear.authors) packet.bag("dc:creator", input.authors);
    if (row.publisher && !clear.publisher) packet.bag("dc:publisher", {*row.publisher});
    if (row.language && !clear.language) packet.bag("dc:language", {*row.language});
    if (row.published_date && !clear.published_date) packet.simple("dc:date", *row.published_date);
    if (present(input.categories) && !clear.categories) packet.bag("dc:subject", input.categories);
    if (row.series_name) {
        // calibre's elements and ours travel together, and a number means nothing without
        // the series it belongs to.
        packet.simple("calibre:series", *row.series_name);
        // number_text keeps fractional positions and drops needless zeros: 2.5 stays 2.5 and 3.0
        // becomes 3.
        simple_if(packet, "calibre:series_index", row.series_number, number_text);
        packet.simple("folioark:series", *row.series_name);
        simple_if(packet, "folioark:seriesNumber", row.series_number, number_text);
    }
    simple_if(packet, "folioark:subtitle", row.subtitle, as_text);
    if (!clear.isbn_13) simple_if(packet, "folioark:isbn13", row.isbn_13, as_text);
    if (!clear.isbn_10) simple_if(packet, "folioark:isbn10", row.isbn_10, as_text);
    simple_if(packet, "folioark:asin", row.asin, as_text);
    simple_if(packet, "folioark:pageCount", row.page_count, as_integer);
    simple_if(packet, "folioark:seriesTotal", row.series_total, as_integer);
    // Moods and tags each become one joined text, unlike the categories, which are a bag of items.
    if (present(input.moods)) packet.simple("folioark:moods", join(input.moods, "; "));
    if (present(input.tags)) packet.simple("folioark:tags", join(input.tags, "; "));
    simple_if(packet, "folioark:amazonRating", row.amazon_rating, rating_text);
    simple_if(packet, "folioark:goodreadsRating", row.goodreads_rating, rating_text);
    simple_if(packet, "folioark:hardcoverRating", row.hardcover_rating, rating_text);
    simple_if(packet, "folioark:lubimyczytacRating", row.lubimyczytac_rating, rating_text);
    simple_if(packet, "folioark:ranobedbRating", row.ranobedb_rating, rating_text);
    simple_if(packet, "folioark:goodreadsId", row.goodreads_id, as_text);
    simple_if(packet, "folioark:hardcoverId", row.hardcover_id, as_text);
    simple_if(packet, "folioark:googleId", row.google_id, as_text);
    simple_if(packet, "folioark:comicvineId", row.comicvine_id, as_text);
    simple_if(packet, "folioark:audibleId", row.audible_id, as_text);
    simple_if(packet, "folioark:lubimyczytacId", row.lubimyczytac_id, as_text);
    simple_if(packet, "folioark:ranobedbId", row.ranobedb_id, as_text);

    packet.line(4, "</rdf:Description>");
    packet.line(2, "</rdf:RDF>");
    packet.line(0, "</x:xmpmeta>");
    return packet.take();
}

void PdfMetadataWriter::write_metadata(const std::string& path, const MetadataForWrite& metadata) const {
    // For book.pdf this is book.pdf.tmp in the same directory, so the final move can normally be a
    // plain rename.
    const auto temporary = temporary_path_for(path, "pdf.tmp");
    pdf::save_with_metadata(path, info_changes(metadata), pdf_xmp_packet(metadata), temporary);
    replace_with(temporary, path);
}

}  // namespace folioark::media::writer
