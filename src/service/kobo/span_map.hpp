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
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/kobo/kobo_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::kobo::span_map {

inline constexpr std::string_view kTarget = "folioark_api::kobo::span_map";

// The records are the ones the sync and the reading state read (one shape, one reader).
using SpanMarker = kobo::SpanMarker;
using SpanMapChapter = kobo::SpanMapChapter;
using KoboSpanMap = kobo::KoboSpanPositionMap;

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
// file's current hash. The build is file work of the requester (the Kobo device's user), so it
// throws runtime::FileWorkBusy past their share and runtime::Cancelled once their client is
// gone. ApiError on failure; the caller only logs it.
runtime::Task<void> ensure_span_map(const db::Database& db, const repository::book_file::BookFileRow& file,
                                    std::filesystem::path kepub, runtime::FileWorkFor requester = {});

}  // namespace folioark::service::kobo::span_map
