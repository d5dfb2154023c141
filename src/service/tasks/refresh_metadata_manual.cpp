/*
 * Refreshes a chosen set of books from the online providers, one after another, and returns a text
 * summary. The options JSON is read twice: first for which books to take, then for refresh
 * options, with stored settings as the fallback when the request has none. One Run object carries
 * the id, counts and start time that the progress events and the metadata job row share. The job
 * row is created only when the first book whose options ask for review comes up, and from then on
 * it is advanced per book and closed at the end or on cancellation. A book that fails is counted
 * and the loop moves on.
 */
#include "service/tasks/refresh_metadata_manual.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/metadata_fetch.hpp"
#include "core/repository/user.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"
#include "service/metadata_refresh/provider_order.hpp"
#include "service/metadata_refresh/progress_event.hpp"
#include "service/metadata_refresh/refresh_book.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

namespace folioark::service::tasks {

namespace {

constexpr std::string_view log_target = "folioark_api::task_impl";

namespace repo = core::repository;
namespace refresh = service::metadata_refresh;
using core::models::MetadataRefreshOptions;
using core::models::enums::MetadataFetchTaskStatus;

using service::metadata_refresh::MetadataBatchProgressEvent;

// UTC time with microseconds; the offset can be a literal because gmtime_r breaks the time down in
// UTC. A clock 1.25 seconds past the epoch gives 1970-01-01T00:00:01.250000+00:00. tm counts years
// from 1900 and months from 0, hence the two additions.
std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// A stored refresh setting: absent, unreadable and malformed all count as absent.
template <class T>
runtime::Task<std::optional<T>> stored_setting(const core::db::Database& db, std::string name) {
    std::optional<std::string> text;
    std::exception_ptr failure;
    try {
        // The lambda refers to name, which is a by-value parameter and so lives in the coroutine
        // frame across the suspension.
        text = co_await db.read([&name](core::db::Connection& c) { return repo::app_settings::get(c, "general", name); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Failed to read metadata refresh setting", {{"setting", name}, {"error", runtime::error_text(failure)}});
        co_return std::nullopt;
    }
    // A setting that was never stored is a normal case and passes silently; the read failure above
    // and the parse failure below each leave a warning.
    if (!text) co_return std::nullopt;
    try {
        co_return json::read_json<T>(*text);
    } catch (const json::ReadError& e) {
        log::warn(log_target, "Ignoring unparsable metadata refresh setting", {{"setting", name}, {"error", e.message()}});
    }
    co_return std::nullopt;
}

// State of one batch. task_id is generated with the object, before any job row exists, and serves
// as both the row's id and the id in the events, so the two can be matched. Without a recipient no
// event is sent.
struct Run {
    std::string task_id = crypto::uuid_v4();
    std::int32_t total = 0;
    std::int32_t completed = 0;
    bool review = false;
    std::string started_at;
    std::optional<std::int64_t> recipient;
};

// Does nothing unless events are active and a recipient is known, so callers need not check. Only
// the final event carries completed_at. The run is held by reference and must outlive the await.
runtime::Task<void> publish_batch_progress(const stomp::events::EventPublisher& events, const Run& run,
                                           MetadataFetchTaskStatus status, std::string message, bool final_event) {
    if (!events.active() || !run.recipient) co_return;
    MetadataBatchProgressEvent event;
    event.task_id = run.task_id;
    event.status = status;
    event.total = run.total;
    event.completed = run.completed;
    event.started_at = run.started_at;
    if (final_event) event.completed_at = now_rfc3339();
    event.message = std::move(message);
    event.review = run.review;
    auto sending = events.notify_metadata_batch_progress(*run.recipient, event);
    co_await std::move(sending);
}

}  // namespace

// Reads each field on its own: one that is missing or of the wrong type stays at its default and
// does not spoil the others. Text that is not a JSON object gives an empty selection.
ManualRefreshSelection read_manual_refresh_selection(const std::optional<std::string>& options) {
    ManualRefreshSelection s;
    if (!options) return s;
    const auto value = nlohmann::json::parse(*options, nullptr, false);
    if (!value.is_object()) return s;
    if (const auto it = value.find("bookIds"); it != value.end() && it->is_array()) {
        std::vector<std::int64_t> ids;
        // The list is taken whole or not at all: [3, 7, "x"] yields no ids rather than 3 and 7, so
        // a damaged request never runs on part of its books.
        bool all = true;
        for (const auto& e : *it) {
            // The parser holds non-negative integers as unsigned 64-bit values, and one above
            // INT64_MAX would change its value in the conversion. 9223372036854775808 is therefore
            // refused, while negative numbers already fit. A number written as 3.0 is not an
            // integer here.
            if (e.is_number_integer() && (e.is_number_unsigned() ? e.get<std::uint64_t>() <= INT64_MAX : true)) {
                ids.push_back(e.get<std::int64_t>());
            } else {
                all = false;
                break;
            }
        }
        if (all) s.book_ids = std::move(ids);
    }
    if (const auto it = value.find("refreshType"); it != value.end() && it->is_string()) {
        // Normalised so that " library " equals the "LIBRARY" the caller compares with.
        s.refresh_type = text::ascii_upper(text::trim(it->get<std::string>()));
    }
    if (const auto it = value.find("libraryId"); it != value.end() && it->is_number_integer()) {
        // The same range check as for the book ids; a number too large leaves the library unset.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX) s.library_id = it->get<std::int64_t>();
    }
    return s;
}

runtime::Task<std::string> refresh_metadata_manual(std::optional<std::int64_t> user_id,
                                                   const stomp::events::EventPublisher& events,
                                                   std::optional<std::string> options, const core::db::Database& db,
                                                   const config::MetadataConfig& config, const metadata::Clock& clock,
                                                   runtime::CancellationToken cancel) {
    const auto selection = read_manual_refresh_selection(options);
    std::vector<std::int64_t> book_ids;
    auto library_books = [&db](std::int64_t library_id) {
        // library_id is captured by value because the read is awaited after this lambda has
        // returned.
        return db.read([library_id](core::db::Connection& c) {
            std::vector<std::int64_t> ids;
            for (const auto& b : repo::book::find_by_library(c, library_id)) ids.push_back(b.id);
            return ids;
        });
    };
    // The type LIBRARY takes precedence and ignores any listed books. With bookIds [5] and
    // libraryId 2, LIBRARY selects the books of library 2, while no type selects book 5 alone.
    // LIBRARY without a library id selects nothing and fails below.
    if (selection.refresh_type == "LIBRARY") {
        if (selection.library_id) book_ids = co_await library_books(*selection.library_id);
    } else if (selection.book_ids.empty() && selection.library_id) {
        book_ids = co_await library_books(*selection.library_id);
    } else {
        // Ids are used as given; one listed twice is refreshed twice and counts twice in the
        // total.
        book_ids = selection.book_ids;
    }
    // A run that selects nothing has done nothing: it ends as a failure the user can see.
    if (book_ids.empty()) throw core::ApiError::bad_request("No book IDs provided for manual refresh");

    std::optional<MetadataRefreshOptions> request_options;
    if (options) {
        const auto value = nlohmann::json::parse(*options, nullptr, false);
        if (value.is_object()) {
            if (const auto it = value.find("refreshOptions"); it != value.end() && !it->is_null()) {
                try {
                    // A refreshOptions value that cannot be read is logged and then treated as
                    // absent, so the stored settings apply.
                    request_options = json::read_json<MetadataRefreshOptions>(it->dump());
                } catch (const json::ReadError& e) {
                    log::warn(log_target, "Ignoring unparsable refreshOptions on manual refresh", {{"error", e.message()}});
                }
            }
        }
    }
    refresh::StoredRefreshOptions stored;
    // Options in the request hold for every book, so the stored ones are read only when there are
    // none.
    if (!request_options) {
        auto reading_defaults = stored_setting<MetadataRefreshOptions>(db, "quick_book_match");
        stored.defaults = co_await std::move(reading_defaults);
        auto reading = stored_setting<std::vector<MetadataRefreshOptions>>(db, "library_metadata_refresh_options");
        if (auto list = co_await std::move(reading)) stored.libraries = std::move(*list);
    }
    // Loaded once and used for all books. A failure here ends the run before a job row or an event
    // exists.
    const auto providers = co_await metadata::provider_registry::load_registry(db, config, clock);

    Run run;
    run.total = static_cast<std::int32_t>(book_ids.size());
    if (events.active() && user_id) {
        // The lookup serves only the events: if it fails or finds no user, the refresh runs
        // without them.
        try {
            const auto user = co_await db.read([id = *user_id](core::db::Connection& c) { return repo::user::find_by_id(c, id); });
            if (user) run.recipient = user->id;
        } catch (...) {
        }
    }
    run.started_at = now_rfc3339();
    bool job_created = false;
    std::int32_t updated = 0, skipped = 0, errors = 0;

    for (const auto book_id : book_ids) {
        // Polled between books, so a refresh under way is finished and counted before the run
        // stops.
        if (cancel.is_cancelled()) {
            auto message = fmt::format("Cancelled after processing {} updated, {} skipped, {} errors out of {} books", updated,
                                       skipped, errors, run.total);
            if (job_created) {
                // Closing the job row is best effort; a failed write must not keep the
                // cancellation text from being returned.
                try {
                    co_await db.write([&](core::db::Connection& c) {
                        repo::metadata_job::complete(c, run.task_id, MetadataFetchTaskStatus::Cancelled, message);
                    });
                } catch (...) {
                }
            }
            auto publishing = publish_batch_progress(events, run, MetadataFetchTaskStatus::Cancelled, message, true);
            co_await std::move(publishing);
            co_return message;
        }
        MetadataRefreshOptions book_options;
        if (request_options) {
            book_options = *request_options;
        } else {
            // Stays empty when the book is not found or the read fails, and the options are then
            // resolved without a library.
            std::optional<std::int64_t> library_id;
            try {
                const auto book = co_await db.read([book_id](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
                if (book) library_id = book->library_id;
            } catch (...) {
            }
            book_options = refresh::resolve_refresh_options(stored, library_id);
        }
        auto order = refresh::provider_order(book_options, providers);
        // Creates the job row once, at the first book that needs review, with the total of the
        // whole run. This write is not guarded: if it fails, the run ends with that error, since
        // there would be no job to attach reviews to.
        if (book_options.review_before_apply && !job_created) {
            co_await db.write([&](core::db::Connection& c) { repo::metadata_job::create(c, run.task_id, user_id, run.total); });
            job_created = true;
            run.review = true;
        }
        std::exception_ptr failure;
        bool was_skipped = false;
        // Named first: a temporary inside an awaited call is destroyed twice by this compiler.
        std::optional<std::string> job_id;
        // Set per book: in a mixed run, a book that needs no review gets no job id even though the
        // job exists.
        if (book_options.review_before_apply) job_id = run.task_id;
        try {
            auto refreshing =
                refresh::refresh_book_from_providers(db, providers, book_options, std::move(job_id), std::move(order), book_id, clock);
            was_skipped = co_await std::move(refreshing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::error(log_target, "Manual metadata refresh failed for book", {{"book_id", book_id}, {"error", runtime::error_text(failure)}});
            ++errors;
        } else if (was_skipped) {
            log::debug(log_target, "Manual metadata refresh: skipped (locked or no results)", {{"book_id", book_id}});
            ++skipped;
        } else {
            log::info(log_target, "Manual metadata refresh: updated", {{"book_id", book_id}});
            ++updated;
        }
        // Advances the job for failed and skipped books as well, so it counts books handled rather
        // than books updated.
        if (job_created) {
            try {
                co_await db.write([&](core::db::Connection& c) { repo::metadata_job::increment_completed(c, run.task_id); });
            } catch (...) {
            }
        }
        auto progress = fmt::format("Refreshing metadata: {}/{} books ({} updated)", updated + skipped + errors, run.total, updated);
        // Raised before publishing so that the event's count agrees with its message: 3 updated, 1
        // skipped and 1 failed out of 20 give completed 5 and "5/20 books (3 updated)".
        ++run.completed;
        auto publishing = publish_batch_progress(events, run, MetadataFetchTaskStatus::InProgress, std::move(progress), false);
        co_await std::move(publishing);
        // Pauses after each book, the last included, through the clock passed in. In real time,
        // 100 books add 20 seconds.
        co_await clock.sleep(std::chrono::milliseconds(200));
    }
    auto message = fmt::format("Manual metadata refresh: {} updated, {} skipped, {} errors out of {} books", updated, skipped,
                               errors, run.total);
    // The status is Completed even when some books failed; the message carries the error count.
    if (job_created) {
        try {
            co_await db.write([&](core::db::Connection& c) {
                repo::metadata_job::complete(c, run.task_id, MetadataFetchTaskStatus::Completed, message);
            });
        } catch (...) {
        }
    }
    auto publishing = publish_batch_progress(events, run, MetadataFetchTaskStatus::Completed, message, true);
    co_await std::move(publishing);
    co_return message;
}

}  // namespace folioark::service::tasks
