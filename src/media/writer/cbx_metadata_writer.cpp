/*
 * Builds a ComicInfo.xml from the record and swaps it into a ZIP comic. The XML text is made
 * completely from the record, so nothing of an old ComicInfo.xml is carried over, while the other
 * entries are copied under their own names. Control runs from opening the archive, through
 * building the text and choosing its entry name, to writing a temporary archive that replaces the
 * source as the last step. Until that step the source is only read, and it has to stay open
 * because the copies are taken from it.
 */
#include "media/writer/cbx_metadata_writer.hpp"

#include "media/cbx/cbx_archive.hpp"
#include "media/cbx/comic_book.hpp"
#include "media/writer/zip_rewrite.hpp"
#include "media/zip/zip_archive.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace folioark::media::writer {

namespace cbx_writer {
namespace {

// Whole values print without a fraction, 3.0 as "3", and others in plain decimal without an
// exponent, 2.5 as "2.5". NaN fails the first test and takes the decimal path; an infinity equals
// its own truncation and is clamped as a whole number.
std::string format_series_number(double value) {
    if (!std::isnan(value) && value == std::trunc(value)) {
        // Whole numbers as a signed 64-bit integer, clamped to its range.
        constexpr double top = 9223372036854775808.0;  // 2^63
        std::int64_t whole = 0;
        // The bounds are tested before the cast because converting an out-of-range double to an
        // integer is undefined. 2^63 itself does not fit, hence ">=", while -2^63 does, hence "<"
        // below.
        if (value >= top) whole = std::numeric_limits<std::int64_t>::max();
        else if (value < -top) whole = std::numeric_limits<std::int64_t>::min();
        else whole = static_cast<std::int64_t>(value);
        return std::to_string(whole);
    }
    // Fixed notation can be long: the largest doubles have 309 digits before the point and the
    // smallest need over 300 places after it.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) return std::to_string(value);
    return std::string(buffer, result.ptr);
}

// An unsigned 32-bit number: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: from_chars stops at the first non-digit without an error, so "09T10"
    // would otherwise pass as 9. A minus sign is refused for an unsigned type.
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits at each dash: "2021-05-09" gives Year 2021, Month 5 and Day 9, the leading zeros going
// with the number conversion. The year is written as text, unparsed; a month or day that does not
// parse is left out without affecting the others.
void write_date(std::string& buffer, std::string_view date) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto dash = date.find('-', start);
        pieces.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // The loop pushes a piece before it can stop, so pieces[0] exists even for an empty date.
    xml_element(buffer, "Year", pieces[0]);
    if (pieces.size() > 1) {
        if (auto month = parse_u32(pieces[1])) xml_element(buffer, "Month", std::to_string(*month));
    }
    if (pieces.size() > 2) {
        if (auto day = parse_u32(pieces[2])) xml_element(buffer, "Day", std::to_string(*day));
    }
}

}  // namespace

// Only the value is escaped; the name goes in as given and must already be a valid element name.
void xml_element(std::string& buffer, std::string_view name, std::string_view value) {
    buffer += "  <";
    buffer += name;
    buffer += '>';
    append_xml_escaped(buffer, value, false, " in " + std::string(name));
    buffer += "</";
    buffer += name;
    buffer += ">\n";
}

// A field that is absent or flagged as cleared yields no element at all. Series, number, count,
// tags and page count consult no clear flag here, so their presence in the record alone decides.
std::string comic_info_xml(const MetadataForWrite& record) {
    const auto& row = record.metadata;
    const auto& clear = record.clear_flags;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ComicInfo>\n";
    if (!clear.title && !row.title.empty()) xml_element(xml, "Title", row.title);
    if (row.series_name) xml_element(xml, "Series", *row.series_name);
    if (row.series_number) xml_element(xml, "Number", format_series_number(*row.series_number));
    if (!clear.publisher && row.publisher) xml_element(xml, "Publisher", *row.publisher);
    if (!clear.published_date && row.published_date) write_date(xml, *row.published_date);
    if (!clear.description && row.description) xml_element(xml, "Summary", *row.description);
    if (!clear.authors && !record.authors.empty()) xml_element(xml, "Writer", join(record.authors, ", "));
    if (!clear.categories && !record.categories.empty()) xml_element(xml, "Genre", join(record.categories, ", "));
    if (!record.tags.empty()) xml_element(xml, "Tags", join(record.tags, "; "));
    if (!clear.language && row.language) xml_element(xml, "LanguageISO", *row.language);
    if (row.page_count) xml_element(xml, "PageCount", std::to_string(*row.page_count));
    if (!clear.isbn_13 && row.isbn_13) xml_element(xml, "GTIN", *row.isbn_13);
    if (row.series_total) xml_element(xml, "Count", std::to_string(*row.series_total));
    xml += "</ComicInfo>";
    return xml;
}

}  // namespace cbx_writer

bool CbxMetadataWriter::can_write(const std::string& path, const core::models::FormatSettings& settings) const {
    // The shared test comes first, so the file's leading bytes are examined only when it passes.
    if (!MetadataWriter::can_write(path, settings)) return false;
    try {
        return cbx_archive::sniff_archive_magic(path) == cbx_archive::ArchiveKind::Zip;
    } catch (const std::exception&) {
        return false;  // unreadable: refused, as the shared test refuses a file it cannot examine
    }
}

void CbxMetadataWriter::write_metadata(const std::string& path, const MetadataForWrite& metadata) const {
    std::optional<zip::ZipArchive> archive;
    archive.emplace(open_source_archive(path, "CBZ"));
    // Built before the temporary archive is started, so a failure here leaves no output behind.
    std::string comic_info = cbx_writer::comic_info_xml(metadata);

    // The new file takes the name of the first ComicInfo.xml that can be opened, so one kept
    // in a folder or written in other letters stays where readers found it.
    std::string comic_info_name = "ComicInfo.xml";
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const zip::EntryInfo info = archive->entry(i);
        if (!cbx::is_comic_info_entry(info.name)) continue;
        try {
            // Opened only as a probe, the result being dropped; a ZipError moves the search on to
            // the next candidate, and with none left the default name stands.
            archive->open_entry(i);
        } catch (const zip::ZipError&) {
            continue;
        }
        comic_info_name = info.name;
        break;
    }

    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    const std::string temporary = temporary_path_for(path, "cbz.tmp");
    ZipRewriter output(temporary, uncompressed_budget_for(size_error ? 0 : size));
    output.set_time(std::time(nullptr));
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const zip::EntryInfo info = archive->entry(i);
        // Skips every matching entry, including those that could not be opened, so the new archive
        // ends up with exactly one.
        if (cbx::is_comic_info_entry(info.name)) continue;
        output.add_copy(*archive, i, info.name);
    }
    output.add_bytes(comic_info_name, std::move(comic_info), EntryCompression::Deflated);
    output.finish();
    // Comes after finish() so that only a completed archive takes the place of the source.
    replace_with(temporary, path);
}

}  // namespace folioark::media::writer
