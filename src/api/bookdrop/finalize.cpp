// POST /imports/finalize: the selection decoded, the import run by the bookdrop service with
// the caller's libraries, the counters sent to the administrators, the summary answered.

#include "api/bookdrop/bookdrop.hpp"
#include "api/upload/upload.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "service/bookdrop/finalize.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

namespace folioark::api::bookdrop {

runtime::Task<http::Response> finalize_import(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto selection = co_await http::json_body<FinalizeRequest>(req);
    // Stands after the body is read, so a body that cannot be decoded is reported ahead of a
    // missing store.
    if (!state.blob) throw core::ApiError::internal("Object store not initialized");

    // The two callbacks hold references to caller and state, and services itself is a local: the
    // import is awaited below, so all of them outlive it. The first callback lets the service ask
    // which libraries the caller can see, the second runs the upload code's follow-up for a new
    // book.
    const service::bookdrop::FinalizeServices services{
        state.db,
        blob,
        state.config.cache_dir(),
        state.events,
        remote_url_policy(state),
        [&caller](std::int64_t library_id) { return caller.can_see_library(library_id); },
        [&state](std::int64_t book_id, std::int64_t library_id) { return upload::after_new_book(state, book_id, library_id); },
        caller.user_id,
    };
    auto importing = service::bookdrop::finalize_import(services, selection);
    const auto outcomes = co_await std::move(importing);

    FinalizeResponse answer;
    answer.total_files = outcomes.size();
    // Each outcome adds to exactly one of the two counters, so together they make total_files.
    for (const auto& outcome : outcomes) {
        answer.results.push_back({outcome.file_name, outcome.success, outcome.message});
        if (outcome.success) ++answer.successfully_imported;
        else ++answer.failed;
    }
    co_await broadcast_bookdrop_notification(state);
    // Floored to whole seconds, so that %S has no fraction to print.
    answer.processed_at =
        fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::bookdrop
