// The reading statistics of the caller. The user id always comes from the access token; the
// calendar routes read all of the caller's rows, the scoped routes only the visible books of
// the request's scope.

#include "api/app/app_state.hpp"
#include "api/browse/scope.hpp"
#include "api/statistics/clock.hpp"
#include "api/statistics/handlers.hpp"
#include "api/statistics/records.hpp"
#include "api/statistics/scope.hpp"
#include "core/error/api_error.hpp"
#include "core/query/statistics/user_stats.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::api::statistics {

namespace q = core::query;
namespace us = core::query::user_stats;
using core::ApiError;

namespace {

// The common end of the handlers below: whatever the query returned is written as JSON with status
// 200.
template <class T>
http::Response answer(const T& value) {
    return http::Response::json(200, json::write_json(value));
}

// Runs fn(Connection&, user id) and answers its result (the routes are heavy reads).
template <class F>
runtime::Task<http::Response> read_for_caller(http::Request& req, const Caller& caller, F fn) {
    // fn is taken by value and so lives in this coroutine's frame, where job refers to it; the
    // read is awaited before the frame ends. The lambdas passed in hold references to locals of
    // their handler, which works because each handler awaits this task before it returns. Starting
    // it without awaiting it would leave those references dangling.
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    auto job = [&fn, user_id](core::db::Connection& conn) { return fn(conn, user_id); };
    auto result = co_await state.db.read(std::move(job));
    co_return answer(result);
}

// "true" in any letter case and nothing else.
bool is_true(const std::optional<std::string>& value) {
    // The length test rejects most values before anything is copied. "TRUE" and "tRuE" pass; "1",
    // "yes", " true" and an absent parameter do not.
    if (!value || value->size() != 4) return false;
    std::string lower = *value;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "true";
}

// The row limit of the rated-books lists: 5000 when absent, else 1 .. 20000.
std::int64_t book_list_limit(const std::map<std::string, std::string>& extra) {
    const auto limit = int_param(extra, "limit");
    // Out-of-range limits are clamped: 0 becomes 1 and 50000 becomes 20000. A malformed limit
    // never gets this far, since int_param throws a 400.
    return limit ? std::clamp<std::int64_t>(*limit, 1, 20000) : 5000;
}

}  // namespace

runtime::Task<http::Response> heatmap(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearQuery>(req);
    // query is captured by reference and stays valid because it sits in this handler's frame,
    // which is suspended at the co_await below until the read is done. The other calendar handlers
    // rely on the same arrangement.
    auto fn = [&query](core::db::Connection& c, std::int64_t user) { return us::daily_counts_for_year(c, user, query.year); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> heatmap_monthly(http::Request& req, const Caller& caller) {
    // Year and month are both required here, unlike in peak_hours and favorite_days, where either
    // may be absent.
    const auto query = http::query<YearMonthQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) {
        return us::daily_counts_for_month(c, user, query.year, query.month);
    };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> timeline(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearWeekQuery>(req);
    // A week far outside the calendar has no dates to compare against.
    const auto range = us::iso_week_range(query.year, query.week);
    // The record only makes sure that the week is an integer, so a week without a date range is
    // caught here, before any database read.
    if (!range) throw ApiError::bad_request(fmt::format("Invalid week parameter: {}", query.week));
    auto fn = [&range](core::db::Connection& c, std::int64_t user) {
        // The check above guarantees that range holds a value, so it can be dereferenced here. Its
        // two ends are the only trace of the week that reaches the query.
        return us::timeline_for_range(c, user, range->first, range->second);
    };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> speed(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) { return us::speed_for_year(c, user, query.year); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> completion_timeline(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) {
        // Two steps run inside one read: the connection is used to fetch the status counts of the
        // year, and completion_timeline then shapes them without touching the database.
        return us::completion_timeline(us::status_counts_for_year(c, user, query.year));
    };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> peak_hours(http::Request& req, const Caller& caller) {
    const auto query = http::query<OptionalYearMonthQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) {
        // The two optionals are passed on as they are, each empty when its parameter was not sent,
        // so a request may give a year without a month or the reverse. No default is filled in
        // from the clock.
        return us::peak_hours(c, user, query.year, query.month);
    };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> favorite_days(http::Request& req, const Caller& caller) {
    const auto query = http::query<OptionalYearMonthQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) {
        return us::favorite_days(c, user, query.year, query.month);
    };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> genres(http::Request& req, const Caller& caller) {
    // Nothing is captured, since the query depends on the caller's id alone. The same holds for
    // the other handlers here that read no parameters.
    auto fn = [](core::db::Connection& c, std::int64_t user) { return us::genres(c, user); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> book_completion_heatmap(http::Request& req, const Caller& caller) {
    auto fn = [](core::db::Connection& c, std::int64_t user) { return us::book_completion_heatmap(c, user); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> page_turner_scores(http::Request& req, const Caller& caller) {
    auto fn = [](core::db::Connection& c, std::int64_t user) { return us::page_turner_scores(c, user); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> completion_race(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearQuery>(req);
    auto fn = [&query](core::db::Connection& c, std::int64_t user) { return us::completion_race(c, user, query.year); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> reading_dates(http::Request& req, const Caller& caller) {
    auto fn = [](core::db::Connection& c, std::int64_t user) { return us::reading_dates(c, user); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> session_scatter(http::Request& req, const Caller& caller) {
    const auto query = http::query<YearQuery>(req);
    // Only the year narrows this query; no browse scope is resolved, so facets in the query string
    // have no effect on it.
    auto fn = [&query](core::db::Connection& c, std::int64_t user) { return us::session_scatter(c, user, query.year); };
    co_return co_await read_for_caller(req, caller, std::move(fn));
}

runtime::Task<http::Response> book_distributions(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    // The distributions are read with the user id alone, before the scope is known. The scope
    // therefore narrows only the UNSET count further down, never the figures in this first result.
    auto read = [user_id](core::db::Connection& c) { return us::book_distributions(c, user_id); };
    auto out = co_await state.db.read(std::move(read));
    // The scope is resolved on every call, so a bad scope parameter fails the whole request.
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // Without includeUnset=true the conditions are not built, the count is not run and no UNSET
    // entry is added. That differs from an entry with the value 0, which says that the books were
    // counted and none was found.
    if (is_true(extra_value(scope.extra, "includeUnset"))) {
        const auto sql = co_await visible_books(state, scope.ctx);
        // This is a second, separate read. It borrows sql, which lives until the end of this block
        // and so outlasts the await on the next line.
        auto count = [&sql, user_id](core::db::Connection& c) { return us::unset_count(c, sql, user_id); };
        const std::int64_t unset = co_await state.db.read(std::move(count));
        // Appended after the existing entries, so UNSET comes last in the list.
        out.status_distribution.push_back({"UNSET", unset});
    }
    co_return answer(out);
}

runtime::Task<http::Response> book_length(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // The limit is parsed before the conditions are built, so a malformed one fails the request
    // without a database read for them.
    const std::int64_t limit = book_list_limit(scope.extra);
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    // sql is borrowed from this frame and the two numbers are copied. The read is awaited in the
    // next statement, while sql is still alive; the scoped handlers below that call state.db.read
    // themselves do the same.
    auto read = [&sql, user_id, limit](core::db::Connection& c) { return us::book_length(c, sql, user_id, limit); };
    co_return answer(co_await state.db.read(std::move(read)));
}

runtime::Task<http::Response> rating_taste(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // Shares its default and bounds with book_length, so a change to book_list_limit affects both
    // lists.
    const std::int64_t limit = book_list_limit(scope.extra);
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    auto read = [&sql, user_id, limit](core::db::Connection& c) { return us::rating_taste(c, sql, user_id, limit); };
    co_return answer(co_await state.db.read(std::move(read)));
}

runtime::Task<http::Response> series_progress(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // Kept as an optional and passed on without a default or a clamp, unlike the limits of the two
    // handlers above. What an absent limit means is up to us::series_progress.
    const auto limit = int_param(scope.extra, "limit");
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    auto read = [&sql, user_id, &limit](core::db::Connection& c) { return us::series_progress(c, sql, user_id, limit); };
    co_return answer(co_await state.db.read(std::move(read)));
}

runtime::Task<http::Response> reading_debt(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    const auto asked = int_param(scope.extra, "months");
    // Absent means one year. Other values are clamped to between one month and ten years: 0
    // becomes 1 and 500 becomes 120.
    const std::int64_t months = asked ? std::clamp<std::int64_t>(*asked, 1, 120) : 12;
    // The date is taken once, in UTC, and handed to the query, so the whole calculation uses a
    // single day even if midnight passes while the conditions are being built.
    const us::CivilDate today = today_utc();
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    auto read = [&sql, user_id, &today, months](core::db::Connection& c) {
        return us::reading_debt(c, sql, user_id, today, months);
    };
    co_return answer(co_await state.db.read(std::move(read)));
}

runtime::Task<http::Response> book_flow(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    auto sql = co_await visible_books(state, scope.ctx);
    // This query takes the database itself and not a connection, so it is not wrapped in
    // state.db.read. sql is moved into it, which is why it is not const here as it is in
    // reading_survival.
    auto flow = us::book_flow(state.db, std::move(sql), caller.user_id);
    co_return answer(co_await std::move(flow));
}

runtime::Task<http::Response> reading_survival(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    // Runs on one connection, so sql is only lent to the query and stays owned by this frame.
    auto read = [&sql, user_id](core::db::Connection& c) { return us::reading_survival(c, sql, user_id); };
    co_return answer(co_await state.db.read(std::move(read)));
}

runtime::Task<http::Response> reading_dna(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // A local year of 2000 gives 1970. The year follows the server's local calendar here, while
    // reading_debt measures from the UTC date.
    const std::int64_t old_before = static_cast<std::int64_t>(local_year()) - 30;
    auto sql = co_await visible_books(state, scope.ctx);
    auto dna = us::reading_dna(state.db, std::move(sql), caller.user_id, old_before);
    co_return answer(co_await std::move(dna));
}

runtime::Task<http::Response> reading_habits(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    // The cutoff is fixed before the conditions are built and then moved into the query, so one
    // moment serves the whole answer.
    std::string cutoff = us::six_months_before(now_seconds());
    auto sql = co_await visible_books(state, scope.ctx);
    auto habits = us::reading_habits(state.db, std::move(sql), caller.user_id, std::move(cutoff));
    co_return answer(co_await std::move(habits));
}

runtime::Task<http::Response> publication_era(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto scope = co_await browse::resolve_statistics_scope(state, caller, req);
    const auto sql = co_await visible_books(state, scope.ctx);
    const std::int64_t user_id = caller.user_id;
    // Only the scope and the caller's id go in; neither the clock nor an extra parameter plays a
    // part, so the leftover parameters in scope.extra are not looked at.
    auto read = [&sql, user_id](core::db::Connection& c) { return us::publication_era(c, sql, user_id); };
    co_return answer(co_await state.db.read(std::move(read)));
}

}  // namespace folioark::api::statistics
