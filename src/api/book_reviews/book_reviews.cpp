/*
 * Answers the public reviews of a book from the database and, under certain conditions, fetches
 * them from providers first. Reading can trigger a fetch when nothing is stored, and then hides
 * its failures behind an empty list; an explicit refresh does the same work but reports why it
 * cannot. Both end in list_answer, which reads the stored reviews back rather than answering from
 * the fetched ones. Changes need the metadata right, checked before the book is looked at.
 */
#include "api/book_reviews/book_reviews.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/response/http_response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_review.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/book_reviews/book_reviews.hpp"

#include <fmt/format.h>

namespace folioark::api::book_reviews {

namespace repo = core::repository;
namespace svc = service::book_reviews;
using core::ApiError;
using core::db::Connection;

namespace {

// Matched to BookReviewDto by position, so the order here has to follow that struct.
BookReviewDto dto_of(repo::BookReviewRow r) {
    return BookReviewDto{r.id, r.book_id, std::move(r.metadata_provider), std::move(r.reviewer_name),
                         std::move(r.title), r.rating, std::move(r.date), std::move(r.body), std::move(r.country),
                         r.spoiler, r.followers_count, r.text_reviews_count};
}

// The same shape as a list without entries, so clients cannot tell "none found" from "not
// fetched".
http::Response no_reviews() { return http::Response::json(200, "[]"); }

// The book's stored reviews. Their bodies are what the providers wrote and as many as the
// settings ask of each: written a piece of about 256 KiB at a time
// (response/record_pieces.hpp), each piece reading its reviews again.
runtime::Task<http::Response> list_answer(const http::Request& req, const Caller& caller, std::int64_t book_id) {
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    // Called back by the answer code, so it borrows the request and state, both of which outlive
    // the awaited read below.
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&claim, book_id](Connection& c) {
        auto texts = response::records_by_id<BookReviewDto>([book_id](Connection& c, std::span<const std::int64_t> batch) {
            std::vector<BookReviewDto> out;
            for (const std::int64_t id : batch) {
                auto row = repo::book_review::find_by_id(c, id);
                // A review deleted since the ids were gathered is skipped: with ids 4, 5 and 6 and
                // 5 now gone, two records are written. The book is compared again for the same
                // reason.
                if (row && row->book_id == book_id) out.push_back(dto_of(std::move(*row)));
            }
            return out;
        });
        return response::light_record_answer(
            c, response::RecordPieces(repo::book_review::ids_for_book(c, book_id), std::move(texts)), claim);
    });
}

// A live book, for the handlers whose access check lets administrators through unlooked.
runtime::Task<void> require_book(const AppState& state, std::int64_t book_id) {
    const auto book = co_await state.db.read([book_id](Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) throw ApiError::not_found(fmt::format("Book not found: {}", book_id));
}

// Any one of the three is enough. It decides only whether a read may start a download; stored
// reviews are shown to everyone who may see the book.
bool may_download(const Caller& caller) {
    return caller.is_admin || caller.has(auth::Permission::ManipulateLibrary) || caller.has(auth::Permission::EditMetadata);
}

}  // namespace

// Stored reviews win: settings, rights and lock matter only when there are none. Every later way
// out that brings no reviews answers an empty list and stores nothing here, so the next request
// tries again.
runtime::Task<http::Response> get_book_reviews(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // Comes after the access check, so a caller who may not see the book is refused before its
    // existence is looked up.
    co_await require_book(state, book_id);
    // The ids serve only to see whether something is stored; list_answer gathers its own.
    const auto stored = co_await state.db.read([book_id](Connection& c) { return repo::book_review::ids_for_book(c, book_id); });
    if (!stored.empty()) co_return co_await list_answer(req, caller, book_id);

    const auto settings = co_await svc::load_settings(state.db);
    // Both switches have to be on: downloads in general, and downloads started by merely opening a
    // book.
    if (!settings.download_enabled || !settings.auto_download_enabled) co_return no_reviews();
    if (!may_download(caller)) co_return no_reviews();
    if (co_await svc::reviews_locked(state.db, book_id)) co_return no_reviews();

    // Declared outside the try block because the result is needed after it.
    svc::ReviewFetchOutcome outcome;
    std::optional<std::string> failure;
    try {
        // Only the fetch is guarded. An error while storing the reviews further down is not turned
        // into an empty list.
        outcome = co_await svc::fetch_reviews(state.db, state.config.metadata, book_id, settings);
    } catch (const std::exception& e) {
        // Copied into a string, as the text behind what() belongs to the exception and ends with
        // it.
        failure = e.what();
    }
    if (failure) {
        log::warn(svc::log_target, "Auto-fetch of reviews failed", {{"book_id", std::to_string(book_id)}, {"error", *failure}});
        co_return no_reviews();
    }
    // get_if gives null for the other outcomes, such as Disabled, so they and an empty result
    // share one exit.
    auto* fetched = std::get_if<svc::Fetched>(&outcome);
    if (!fetched || fetched->reviews.empty()) co_return no_reviews();
    co_await svc::store_reviews(state.db, book_id, std::move(fetched->reviews));
    co_return co_await list_answer(req, caller, book_id);
}

// Fetches even when reviews are already stored, and tells the caller about a lock or a setting
// that stands in the way.
runtime::Task<http::Response> refresh_book_reviews(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    require_edit_metadata(caller);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    co_await require_book(state, book_id);
    // Checked before the settings and the fetch, so a locked book is reported as such even when
    // downloads are disabled, and no provider is asked.
    if (co_await svc::reviews_locked(state.db, book_id)) {
        throw ApiError::conflict("Reviews are locked for this book; unlock them to refresh");
    }
    const auto settings = co_await svc::load_settings(state.db);
    auto outcome = co_await svc::fetch_reviews(state.db, state.config.metadata, book_id, settings);
    if (std::holds_alternative<svc::Disabled>(outcome)) {
        throw ApiError::bad_request("Public review download is disabled (Settings → Metadata → Public Reviews)");
    }
    if (std::holds_alternative<svc::NoProvidersEnabled>(outcome)) {
        throw ApiError::bad_request("No review providers are enabled (Settings → Metadata → Public Reviews)");
    }
    // std::get throws if the outcome is anything but Fetched; the two branches above rule out the
    // others, and a new kind of outcome needs its own. Unlike the automatic fetch, an empty list
    // is handed to store_reviews too.
    co_await svc::store_reviews(state.db, book_id, std::move(std::get<svc::Fetched>(outcome).reviews));
    co_return co_await list_answer(req, caller, book_id);
}

runtime::Task<http::Response> delete_book_reviews(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    require_edit_metadata(caller);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // The result is dropped on purpose: a book without reviews gets the same message as one that
    // had some.
    co_await state.db.write([book_id](Connection& c) { (void)repo::book_review::delete_by_book_id(c, book_id); });
    co_return response::message_response("All reviews deleted");
}

runtime::Task<http::Response> delete_review(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    require_edit_metadata(caller);
    // The path names only the review, so it has to be loaded first to learn which book the access
    // check is about.
    const auto review = co_await state.db.read([id](Connection& c) { return repo::book_review::find_by_id(c, id); });
    // An unknown id skips both the check and the removal and still answers "Review deleted", so
    // repeating a delete succeeds.
    if (review) {
        co_await auth::check_book_access(state, caller.user_id, review->book_id);
        co_await state.db.write([id](Connection& c) { repo::book_review::remove(c, id); });
    }
    co_return response::message_response("Review deleted");
}

}  // namespace folioark::api::book_reviews
