/*
 * Puts a book on the Kobo shelf of the users found for automatic addition, in two phases. A single
 * read settles which users qualify and which shelf each of them has; only then does a separate
 * write follow for each user. The phases share nothing but the map of user to shelf, filled inside
 * the read and walked once it has finished. Both run in one inner task, so an exception from
 * either ends in one warning here instead of reaching the caller.
 */
#include "service/kobo/auto_add.hpp"

#include "service/kobo/compatibility.hpp"
#include "service/kobo/device_library.hpp"

#include "core/error/error_text.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/kobo_settings.hpp"
#include "core/repository/permissions.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace folioark::service::kobo {

runtime::Task<void> auto_add_to_kobo_shelves(const db::Database& db, std::int64_t book_id) {
    // user id -> shelf id, decided for every user before anything is written.
    std::map<std::int64_t, std::int64_t> targets;
    // Kept as a named local because a coroutine lambda finds its captures through the closure
    // object, which must still exist whenever the task resumes.
    auto decide = [&]() -> runtime::Task<void> {
        co_await db.read([&](db::Connection& c) {
            const auto users = repository::kobo_settings::find_auto_add_users(c);
            if (users.empty()) return;
            const auto book = repository::book::find_by_id(c, book_id);
            if (!book) {
                log::warn(kTarget, "Book not found for Kobo auto-add", {{"book_id", book_id}});
                return;
            }
            const auto primary = repository::book_file::find_primary(c, book_id);
            models::KoboSettings settings;
            try {
                settings = models::KoboSettings::from_settings_map(
                    repository::app_settings::get_category(c, "kobo_conversion"));
            } catch (const std::exception&) {
                settings = models::KoboSettings{};  // unreadable: the defaults decide
            }
            // The format depends on the book and the global settings, not on the user, so it is
            // tested once before the loop.
            if (!primary || !is_kobo_compatible(*primary, settings)) {
                log::debug(kTarget, "Book format is not Kobo-compatible, skipping Kobo auto-add", {{"book_id", book_id}});
                return;
            }
            const std::int64_t one[] = {book_id};
            for (const auto& row : users) {
                const auto permissions = repository::permissions::find_by_user_id(c, row.user_id);
                const bool admin = permissions && permissions->permission_admin;
                // The sync's own rule: a book it would not send (another library, or hidden by the
                // user's content restrictions) is not put on the shelf either.
                if (device_may_hold(c, row.user_id, admin, settings, one).empty()) {
                    log::debug(kTarget, "Book is not available for user, skipping Kobo auto-add",
                               {{"book_id", book_id}, {"user_id", row.user_id}});
                    // Ends the matter for this user only; the remaining users are still
                    // considered.
                    continue;
                }
                const auto shelves = repository::shelf::find_visible(c, row.user_id);
                // A user without a Kobo shelf simply gets no entry and so no write.
                if (auto shelf = find_kobo_shelf(shelves, row.user_id)) targets[row.user_id] = *shelf;
            }
        });
        for (const auto& [user_id, shelf_id] : targets) {
            // Locals of the coroutine frame, so the one-element spans below point at storage that
            // lasts until the write has been awaited.
            const std::int64_t book = book_id;
            const std::int64_t shelf = shelf_id;
            // One write per user: if the third of five fails, the first two keep the book and the
            // last two are not attempted.
            co_await db.write([&](db::Connection& c) {
                repository::shelf::add_book(c, user_id, std::span<const std::int64_t>(&book, 1),
                                            std::span<const std::int64_t>(&shelf, 1));
            });
            log::info(kTarget, "Auto-added book to Kobo shelf", {{"book_id", book_id}, {"user_id", user_id}});
        }
    };
    if (auto failure = co_await runtime::failure_of(decide())) {
        log::warn(kTarget, "Failed to auto-add book to Kobo shelves (non-fatal)",
                  {{"book_id", book_id}, {"error", core::error_text(failure)}});
    }
}

}  // namespace folioark::service::kobo
