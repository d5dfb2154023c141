#pragma once
// What a Kobo device uploads in one annotation request: the body read into updates and
// deletions (bounded in number and size), and their storage as annotations of source "KOBO",
// keyed by the device's own annotation id, anchored to the EPUB where the text can be found.
// Rows of the web reader (source "WEB") are never touched.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::kobo::annotation_ingest {

inline constexpr std::size_t max_items = 500;
inline constexpr std::size_t max_id_length = 128;
inline constexpr std::size_t max_location_bytes = 4096;

struct KoboAnnotationItem {
    std::string id;
    std::string highlighted_text;
    std::optional<std::string> note_text;
    std::optional<std::string> highlight_color;
    std::optional<std::string> client_last_modified;
    std::optional<std::string> location_json;
    std::optional<std::string> chapter_title;
    std::string chapter_filename;
    std::optional<std::string> span_id;
    std::optional<double> chapter_progress;
    bool deleted = false;
};

struct KoboAnnotationPatch {
    std::vector<KoboAnnotationItem> updates;
    std::vector<std::string> deletions;
    std::size_t skipped = 0;
};

KoboAnnotationPatch parse_annotation_patch(const nlohmann::json& body);

// One of "#F472B6", "#38BDF8", "#4ADE80", "#A0A0A0", "#FACC15".
std::string map_highlight_color(const std::optional<std::string>& value);
// "%Y-%m-%d %H:%M:%S" in UTC, or nothing when the device time does not read.
std::optional<std::string> parse_device_timestamp(const std::optional<std::string>& value);

// Stores the upload for a book the caller has checked the user may see, deletions first. A
// missing book drops the upload (logged); a highlight past a field's bound is left out (logged);
// past the user's bounds in rows or bytes the rest is not kept and kept::Refused is thrown;
// database failures are thrown.
runtime::Task<void> ingest_annotations(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                       std::int64_t user_id, std::int64_t book_id,
                                       std::vector<KoboAnnotationItem> updates, std::vector<std::string> deletions);

}  // namespace folioark::service::kobo::annotation_ingest
