#pragma once
// The span map of a KEPUB sent to a Kobo: for each chapter in reading order its share of the
// book and the relative position of every koboSpan anchor in it. The device speaks of
// positions as anchor ids; the server keeps percentages; the map translates between them.
// Stored once per book file, tied to the file's content hash.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::span_map {

inline constexpr std::string_view kTarget = "folioark_api::kobo::span_map";

struct SpanMarker {
    std::string id;
    double progression = 0;

    bool operator==(const SpanMarker&) const = default;
    static constexpr auto json_record() {
        using S = SpanMarker;
        using namespace json;
        return record("SpanMarker", required("id", &S::id), required("progression", &S::progression));
    }
};

struct SpanMapChapter {
    std::string source_href;
    std::string normalized_href;
    std::uint64_t spine_index = 0;
    double global_start_progress = 0;
    double global_end_progress = 0;
    std::vector<SpanMarker> spans;

    bool operator==(const SpanMapChapter&) const = default;
    static constexpr auto json_record() {
        using S = SpanMapChapter;
        using namespace json;
        return record("SpanMapChapter", required("sourceHref", &S::source_href),
                      required("normalizedHref", &S::normalized_href), required("spineIndex", &S::spine_index),
                      required("globalStartProgress", &S::global_start_progress),
                      required("globalEndProgress", &S::global_end_progress), defaulted("spans", &S::spans));
    }
};

struct KoboSpanMap {
    std::vector<SpanMapChapter> chapters;

    bool operator==(const KoboSpanMap&) const = default;
    static constexpr auto json_record() {
        using S = KoboSpanMap;
        using namespace json;
        return record("KoboSpanMap", defaulted("chapters", &S::chapters));
    }
};

// Compact JSON, keys in declaration order.
std::string to_json(const KoboSpanMap& map);
// Nothing when the text does not read as a map (unknown keys are skipped).
std::optional<KoboSpanMap> from_json(std::string_view text);

// The value of the attribute `name` (lower case) in an opening tag's text without "<" and ">".
std::optional<std::string> find_attribute_value(std::string_view tag, std::string_view name);

// The koboSpan anchors of one chapter text, progression relative to `weight`.
std::vector<SpanMarker> scan_spans(std::string_view text, double weight);

// The archive entry an href names: an exact match, else the shortest entry ending in
// "/" + href (the first in directory order among equals).
std::optional<std::string> find_zip_entry(const media::zip::ZipArchive& archive, std::string_view href);

// Blocking. ApiError BadRequest "Invalid KEPUB file: {}", Internal "Failed to open KEPUB: {}",
// "Failed to read KEPUB archive: {}", "OPF entry missing: {}", or the container/spine error.
std::vector<SpanMapChapter> build_span_map(const std::filesystem::path& kepub);

// Builds and stores the map of `kepub` for the book file unless the stored one matches the
// file's current hash. ApiError on failure; the caller only logs it.
runtime::Task<void> ensure_span_map(const db::Database& db, const repository::book_file::BookFileRow& file,
                                    std::filesystem::path kepub);

}  // namespace folioark::service::kobo::span_map
