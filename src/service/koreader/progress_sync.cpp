/*
 * Carries reading positions between KOReader and the web reader in both directions.
 * store_device_progress takes a device's upload, normalises its percentage and writes the progress
 * rows in one transaction; push_progress_to_koreader takes a position from elsewhere and writes
 * the KOReader columns. Both use convert_position, which needs a local copy of the EPUB and gives
 * nothing on failure, so the percentage is still stored when the exact position cannot be
 * translated. Conversion happens before the writing starts, so no write transaction is held open
 * while a file is fetched and read.
 */
#include "service/koreader/progress_sync.hpp"

#include "core/repository/book_file.hpp"
#include "core/repository/koreader_user.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/log/log.hpp"
#include "service/content/content_resolver.hpp"
#include "service/kobo/epub_cfi.hpp"

#include <cmath>
#include <string>

namespace folioark::service::koreader {

namespace {

namespace repo = core::repository;
using core::models::enums::BookFileType;
using core::models::enums::ReadStatus;

constexpr std::string_view log_target = "folioark_api::koreader_sync";

// What a push needs from the database, gathered in a single read. `cfi` is empty without a
// progress row or a web reader position, `primary` when the book has no primary file; either one
// rules out a conversion but not the push.
struct PushInputs {
    std::optional<std::string> cfi;
    std::optional<repo::book_file::BookFileRow> primary;
};

// A position converted between the web reader's CFI and KOReader's XPointer through a local
// copy of the EPUB, or nothing (logged) when the copy or the conversion fails.
using Conversion = std::string (*)(const std::filesystem::path&, std::string_view);
struct ConversionTexts {
    std::string_view materialize_failed;
    std::string_view conversion_failed;
};

// Works in two stages, each with its own log text: obtaining the local file, then converting. The
// direction is set by the caller through `convert` and the matching `texts`.
runtime::Task<std::optional<std::string>> convert_position(core::blob::BlobStoreHandle store,
                                                           const repo::book_file::BookFileRow& file,
                                                           std::string position, Conversion convert,
                                                           ConversionTexts texts) {
    std::optional<std::filesystem::path> local;
    std::exception_ptr failure;
    try {
        if (!store) throw std::runtime_error("no object store");
        auto resolving = content::resolve_local_file(*store, file);
        local = co_await std::move(resolving);
    } catch (...) {
        // The exception is stored and handled after the block, so that values of any type reach
        // one log call through runtime::error_text.
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, texts.materialize_failed, {{"error", runtime::error_text(failure)}});
        co_return std::nullopt;
    }
    std::optional<std::string> converted;
    std::string conversion_error;
    try {
        auto job = [&] { return convert(*local, position); };
        // The conversion is an ordinary synchronous function, so it is handed to runtime::blocking
        // and not called directly in the coroutine.
        converted = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
        conversion_error = e.what();
    }
    if (!converted) log::warn(log_target, texts.conversion_failed, {{"error", conversion_error}});
    co_return converted;
}

constexpr ConversionTexts to_koreader{"Failed to materialize EPUB for KOReader sync",
                                      "Failed to convert CFI to XPointer for KOReader sync"};
constexpr ConversionTexts to_web_reader{"Failed to materialize EPUB for web reader sync",
                                        "Failed to convert XPointer to CFI for web reader sync"};

}  // namespace

// Expects the 0 to 100 scale, so a device's fraction must go through normalise_percentage first: a
// finished book sent as 1.0 would otherwise count as Reading. The bounds are inclusive and tested
// from the top: 99.5 is Read, 0.25 is Reading, 0.2 is Unread.
ReadStatus read_status_for_percent(std::optional<double> percent) {
    if (!percent) return ReadStatus::Unread;
    if (*percent >= 99.5) return ReadStatus::Read;
    if (*percent >= 0.25) return ReadStatus::Reading;
    return ReadStatus::Unread;
}

// 0.42 becomes 42 and 1.0 becomes 100, while 42 stays as it is. Apply it once only: 0.005 becomes
// 0.5, and a second pass would make that 50. A missing value stays missing.
std::optional<double> normalise_percentage(std::optional<double> percentage) {
    if (percentage && *percentage <= 1.0) return *percentage * 100.0;
    return percentage;
}

runtime::Task<std::optional<double>> store_device_progress(const core::db::Database& db,
                                                           core::blob::BlobStoreHandle store, std::int64_t user_id,
                                                           bool mirror, repo::book_file::BookFileRow file,
                                                           DeviceProgress upload) {
    const auto percent = normalise_percentage(upload.percentage);
    std::optional<std::string> cfi;
    // `mirror` governs only the conversion. Without it, or for other file types, `cfi` stays empty
    // and the web reader's position is not touched.
    if (mirror && file.book_type == BookFileType::Epub && upload.progress) {
        auto converting =
            convert_position(store, file, *upload.progress, kobo::epub_cfi::xpointer_to_cfi, to_web_reader);
        cfi = co_await std::move(converting);
    }
    const std::int64_t book_id = file.book_id;
    const std::int64_t file_id = file.id;
    co_await db.transaction([&](core::db::Connection& c) {
        // The KOReader columns get the XPointer as the device sent it, whether or not the
        // conversion worked.
        repo::user_book_progress::store_koreader_upload(
            c, user_id, book_id,
            {upload.progress, percent, upload.device, upload.device_id, read_status_for_percent(percent)});
        if (cfi) {
            std::optional<double> tenth;
            // Rounds to one decimal for the web reader: 42.37 becomes 423.7, then 424, then 42.4.
            // The other two writes keep the unrounded percentage.
            if (percent) tenth = std::round(*percent * 10.0) / 10.0;
            repo::user_book_progress::set_epub_position(c, user_id, book_id, *cfi, tenth);
        }
        // The row for the file holds the CFI when there is one, else the device's own XPointer, so
        // its position text can be in either notation. A missing percentage is stored here as 0.
        repo::user_book_file_progress::upsert(c, user_id, file_id, cfi ? cfi : upload.progress, std::nullopt,
                                              percent.value_or(0.0));
    });
    co_return percent;
}

runtime::Task<void> push_progress_to_koreader(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                              std::int64_t user_id, std::int64_t book_id, double percent) {
    std::string failure;
    try {
        // An empty result means that the user has no account or has one of the two switches off.
        // The push then ends without a log line, since this is a normal state and not a failure.
        auto inputs = co_await db.read([&](core::db::Connection& c) -> std::optional<PushInputs> {
            const auto account = repo::koreader_user::find_by_user_id(c, user_id);
            if (!account || !account->sync_enabled || !account->sync_with_folioark_reader) return std::nullopt;
            PushInputs in;
            if (const auto progress = repo::user_book_progress::find(c, user_id, book_id)) in.cfi = progress->epub_progress;
            in.primary = repo::book_file::find_primary(c, book_id);
            return in;
        });
        if (!inputs) co_return;

        std::optional<std::string> xpointer;
        // All three are needed for a conversion: a primary file, the EPUB type and a stored CFI.
        // If one is missing, the push goes on with the percentage alone.
        if (inputs->primary && inputs->primary->book_type == BookFileType::Epub && inputs->cfi) {
            auto converting =
                convert_position(store, *inputs->primary, *inputs->cfi, kobo::epub_cfi::cfi_to_xpointer, to_koreader);
            xpointer = co_await std::move(converting);
        }
        co_await db.write([&](core::db::Connection& c) {
            // `xpointer` is passed even when empty, so the percentage reaches the KOReader columns
            // after a failed or skipped conversion too.
            repo::user_book_progress::set_koreader_position(c, user_id, book_id, xpointer, percent);
        });
    } catch (const std::exception& e) {
        // Covers the database calls as well as the conversion; the error is logged below and not
        // passed to the caller.
        failure = e.what();
    }
    if (!failure.empty()) {
        log::warn(log_target, "Failed to sync progress to KOReader",
                  {{"user_id", user_id}, {"book_id", book_id}, {"error", failure}});
    }
}

}  // namespace folioark::service::koreader
