/*
 * Holds the readers' data and its JSON form side by side: a static json_record() in each struct
 * ties the JSON keys to the members. The key strings are the format seen outside, so a member can
 * be renamed freely but a key cannot. Larger records nest smaller ones: PdfInfoDto holds outline
 * items, which hold further items through PdfOutlineItemCodec, and AudiobookInfo holds chapters
 * and tracks.
 */
#pragma once
// The records the in-browser readers load: comic page lists, the PDF page count and outline,
// and the audiobook's facts, chapters and tracks. The EPUB package description is declared
// with its reader (media/readers/epub_package.hpp).

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::readers {

struct CbxPageInfo {
    // As wide as the pageNumber path parameter, which require_reader_path_params also parses as an
    // unsigned 64-bit integer.
    std::uint64_t page_number = 0;
    std::string display_name;

    static constexpr auto json_record() {
        using S = CbxPageInfo;
        using namespace json;
        return record("CbxPageInfo", required("pageNumber", &S::page_number), required("displayName", &S::display_name));
    }
};

// Declared ahead because the codec has to name the type before the struct itself can be complete.
struct PdfOutlineItemDto;

// Entries nest in entries: the nested entry's codec is spelled out (and defined with the PDF
// handlers) so that the record's declaration does not depend on itself.
struct PdfOutlineItemCodec {
    using value_type = PdfOutlineItemDto;
    // References to an incomplete type are allowed in these declarations; the bodies need the full
    // struct, so they cannot be written at this point.
    void read(json::TextReader& r, PdfOutlineItemDto& out) const;
    void write(json::Writer& w, const PdfOutlineItemDto& value) const;
};

struct PdfOutlineItemDto {
    std::string title;
    // Empty means the entry has no page number, which stays distinct from page 0.
    std::optional<std::uint32_t> page;
    // A vector of the enclosing, still incomplete type is allowed as a member, as long as the
    // struct is complete before the vector is used.
    std::vector<PdfOutlineItemDto> children;

    static constexpr auto json_record() {
        using S = PdfOutlineItemDto;
        using namespace json;
        // json_record() has a deduced return type, so it cannot be asked for again while it is
        // being worked out; the explicit codec for children avoids that.
        return record("PdfOutlineItem", required("title", &S::title), optional("page", &S::page),
                      required("children", &S::children, PdfOutlineItemCodec{}));
    }
};

struct PdfInfoDto {
    std::uint32_t page_count = 0;
    std::vector<PdfOutlineItemDto> outline;

    static constexpr auto json_record() {
        using S = PdfInfoDto;
        using namespace json;
        return record("PdfInfo", required("pageCount", &S::page_count), required("outline", &S::outline));
    }
};

struct PdfPage {
    // Same width as PdfInfoDto::page_count, so a number up to that count fits.
    std::uint32_t page_number = 0;

    static constexpr auto json_record() {
        return json::record("PdfPage", json::required("pageNumber", &PdfPage::page_number));
    }
};

// One chapter as stored in chapters_json: the times under their camelCase or snake_case keys.
struct ChapterInfo {
    std::int32_t index = 0;
    std::string title;
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    // A value of its own: the record does not derive it from the start and end times.
    std::int64_t duration_ms = 0;

    static constexpr auto json_record() {
        using S = ChapterInfo;
        using namespace json;
        return record("ChapterInfo", required("index", &S::index), required("title", &S::title),
                      required("startTimeMs", &S::start_time_ms).alias("start_time_ms"),
                      required("endTimeMs", &S::end_time_ms).alias("end_time_ms"),
                      required("durationMs", &S::duration_ms).alias("duration_ms"));
    }
};

struct TrackInfo {
    std::int32_t index = 0;
    std::string file_name;
    std::string title;
    std::int64_t duration_ms = 0;
    std::int64_t file_size_bytes = 0;
    std::int64_t cumulative_start_ms = 0;

    static constexpr auto json_record() {
        using S = TrackInfo;
        using namespace json;
        return record("TrackInfo", required("index", &S::index), required("fileName", &S::file_name),
                      required("title", &S::title), required("durationMs", &S::duration_ms),
                      required("fileSizeBytes", &S::file_size_bytes),
                      required("cumulativeStartMs", &S::cumulative_start_ms));
    }
};

struct AudiobookInfo {
    std::int64_t book_id = 0;
    std::int64_t book_file_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::string> narrator;
    // The audio facts are optional so that an unknown one can be told from a real zero.
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int32_t> bitrate;
    std::optional<std::string> codec;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    bool folder_based = false;
    // Neither list is optional: a book without chapters or tracks has an empty list here.
    std::vector<ChapterInfo> chapters;
    std::vector<TrackInfo> tracks;

    static constexpr auto json_record() {
        using S = AudiobookInfo;
        using namespace json;
        return record("AudiobookInfo", required("bookId", &S::book_id), required("bookFileId", &S::book_file_id),
                      optional("title", &S::title), optional("author", &S::author), optional("narrator", &S::narrator),
                      optional("durationMs", &S::duration_ms), optional("bitrate", &S::bitrate),
                      optional("codec", &S::codec), optional("sampleRate", &S::sample_rate),
                      optional("channels", &S::channels), required("folderBased", &S::folder_based),
                      required("chapters", &S::chapters), required("tracks", &S::tracks));
    }
};

}  // namespace folioark::api::readers
