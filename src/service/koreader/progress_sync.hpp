#pragma once
// Reading positions shared with KOReader: the read status a KOReader percentage stands for,
// and the carrying of a position read elsewhere (the web reader, a Kobo) into the KOReader
// columns of the user's progress row, so that the next download on the device continues
// there.

#include "core/blob/blob_store.hpp"
#include "core/repository/book_file.hpp"
#include "core/db/database.hpp"
#include "core/models/enums.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>

namespace folioark::service::koreader {

// READ from 99.5, READING from 0.25, else (and without a percentage) UNREAD.
core::models::enums::ReadStatus read_status_for_percent(std::optional<double> percent);

// The device sends a fraction; a value above 1 is taken as a percentage already.
std::optional<double> normalise_percentage(std::optional<double> percentage);

// Writes `percent` (0-100) and, when the book's primary file is an EPUB and the user has a web
// reader position in it, that position as an XPointer into the user's KOReader columns. Only
// for users whose KOReader account syncs and mirrors the web reader. Never fails: every
// problem is logged and ends the push. `store` may be null (no conversion then).
runtime::Task<void> push_progress_to_koreader(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                              std::int64_t user_id, std::int64_t book_id, double percent);

// What a KOReader device uploads for a document.
struct DeviceProgress {
    std::optional<std::string> progress;  // an XPointer
    std::optional<double> percentage;     // a fraction
    std::optional<std::string> device;
    std::optional<std::string> device_id;
};

// Stores a device's position of `file` for the user: every KOReader column with the read
// status it implies and, when `mirror` is set and the file is an EPUB, the position as the web
// reader's CFI; the user's progress in the file either way. The writes are one transaction;
// a failed conversion only skips the mirror (logged). Returns the normalised percentage.
runtime::Task<std::optional<double>> store_device_progress(const core::db::Database& db,
                                                           core::blob::BlobStoreHandle store, std::int64_t user_id,
                                                           bool mirror, core::repository::book_file::BookFileRow file,
                                                           DeviceProgress upload);

}  // namespace folioark::service::koreader
