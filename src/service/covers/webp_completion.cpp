/*
 * Writes the WebP companions that covers still lack, book by book, and keeps the stored mark that
 * says such a walk is owed. The task spawned at start reads the mark, walks the catalogue when it
 * is "true", and clears it once the walk has returned. note_missing_webp sets the mark again
 * between starts. Both sides share one app setting, so category, key and value text must agree
 * between them.
 */
#include "service/covers/webp_completion.hpp"

#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/log/log.hpp"
#include "service/books/book_object_turns.hpp"

#include <exception>
#include <string>
#include <vector>

namespace folioark::service::covers {
namespace {

constexpr std::string_view kLogTarget = "folioark_service::covers";
constexpr std::int64_t kBatch = 500;
constexpr std::string_view kSettingsCategory = "covers";
constexpr std::string_view kPendingSetting = "webp_pending";

runtime::Task<void> complete_in_background(core::db::Database db, core::blob::BlobStoreHandle store) {
    try {
        const auto mark = co_await db.read([](core::db::Connection& c) {
            return core::repository::app_settings::get(c, kSettingsCategory, kPendingSetting);
        });
        // Only the exact text "true" starts the walk.
        if (mark != "true") co_return;
        auto completing = complete_missing_webp(db, std::move(store));
        co_await std::move(completing);
        auto clearing = mark_webp_pending(db, false);
        co_await std::move(clearing);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "Failed to complete WebP cover variants", {{"error", std::string(e.what())}});
    }
}

}  // namespace

runtime::Task<std::size_t> complete_missing_webp(core::db::Database db, core::blob::BlobStoreHandle store) {
    std::size_t written = 0;
    if (!store) co_return written;
    // The last id handled, from which the next listing goes on. If the first 500 ids end at 812,
    // the second listing asks for ids after 812, so this relies on ids coming in ascending order.
    std::int64_t after = 0;
    while (true) {
        // A listing that fails ends the walk with its error: the mark stays for the next start.
        const auto ids = co_await db.read([after](core::db::Connection& c) {
            return core::repository::book::find_ids_with_cover_after(c, after, kBatch);
        });
        if (ids.empty()) break;
        for (const std::int64_t id : ids) {
            // Moved on before the checks below, so that a skipped book cannot be listed again.
            after = id;
            // A book deleted since the listing gets no companions back.
            auto sharing = books::share_live_book_objects(db, id);
            // Held to the end of this turn of the loop, so it covers the writing of the variants
            // too.
            const auto share = co_await std::move(sharing);
            if (!share) continue;
            auto completing = media::cover::complete_webp_variants(db, *store, id);
            written += co_await std::move(completing);
        }
    }
    if (written > 0) log::info(kLogTarget, "Completed missing WebP cover variants", {{"written", written}});
    co_return written;
}

runtime::Task<void> mark_webp_pending(core::db::Database db, bool pending) {
    const std::string_view value = pending ? "true" : "false";
    // The captured view points at a string literal, so it stays valid wherever and whenever the
    // write runs.
    auto writing = db.write([value](core::db::Connection& c) {
        core::repository::app_settings::set(c, kSettingsCategory, kPendingSetting, value);
    });
    co_await std::move(writing);
}

void spawn_webp_completion(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store) {
    runtime::spawn(executor, complete_in_background(std::move(db), std::move(store)), "webp completion");
}

runtime::Task<void> note_missing_webp(core::db::Database db) {
    try {
        const auto mark = co_await db.read([](core::db::Connection& c) {
            return core::repository::app_settings::get(c, kSettingsCategory, kPendingSetting);
        });
        // Once the mark is set, further requests for such pictures cost a read and no write.
        if (mark == "true") co_return;
        auto marking = mark_webp_pending(db, true);
        co_await std::move(marking);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "Failed to mark WebP cover variants as owed", {{"error", std::string(e.what())}});
    }
}

}  // namespace folioark::service::covers
