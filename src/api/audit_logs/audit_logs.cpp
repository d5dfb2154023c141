/*
 * Turns a listing request into a filter and a page window, counts and reads the matching rows in
 * one reader trip, and answers them as paged JSON. The paging is settled before that read, and
 * both date bounds go through the same normalisation to match the stored text. A second handler
 * answers the user names unpaged.
 */
#include "api/audit_logs/audit_logs.hpp"

#include "api/app/app_state.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/paged.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <limits>

namespace folioark::api::audit_logs {

namespace {

namespace repo = core::repository;

// The result is a view into `text`, valid only as long as those characters are. A negative code
// point counts as text and is kept.
std::string_view trim_unicode_space(std::string_view text) {
    // Leading white space.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        const int cp = text::next_code_point(text, next);
        if (cp < 0 || !text::is_white_space(static_cast<char32_t>(cp))) break;
        start = next;
    }
    // Trailing white space: walk forward, remembering where the last non-space ended.
    std::size_t end = start;
    std::size_t i = start;
    while (i < text.size()) {
        const int cp = text::next_code_point(text, i);
        // `i` already stands past the character, so `end` is one past the last non-space: " a b "
        // gives start 1 and end 4, hence "a b".
        if (cp < 0 || !text::is_white_space(static_cast<char32_t>(cp))) end = i;
    }
    return text.substr(start, end - start);
}

}  // namespace

std::string normalize_datetime(std::string_view text) {
    // "2024-05-01T10:20:30.123Z" becomes "2024-05-01 10:20:30"; blank input gives an empty string.
    std::string out(trim_unicode_space(text));
    while (!out.empty() && out.back() == 'Z') out.pop_back();
    if (const auto t = out.find('T'); t != std::string::npos) out[t] = ' ';
    if (const auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
    return out;
}

Paging normalise_paging(std::optional<std::int64_t> page, std::optional<std::int64_t> size) {
    Paging out;
    out.page = page && *page >= 1 ? *page : 0;
    // A size of 0 becomes 1 and 500 becomes 100. Being at least 1, it can divide below, where the
    // limit is tested without multiplying: at size 100 the last page accepted is
    // 92233720368547758.
    out.size = size ? std::clamp<std::int64_t>(*size, 1, MAX_PAGE_SIZE) : DEFAULT_PAGE_SIZE;
    // A page number so large that its offset leaves the 64-bit range is a request fault, not
    // a wrapped offset.
    if (out.page > std::numeric_limits<std::int64_t>::max() / out.size) {
        throw core::ApiError::bad_request("Page number too large for the page size");
    }
    out.offset = out.page * out.size;
    return out;
}

runtime::Task<http::Response> list(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto query = http::query<AuditLogQuery>(req);
    const Paging paging = normalise_paging(query.page, query.size);
    repo::audit_log::AuditLogFilter filter;
    filter.action = query.action;
    filter.user_id = query.user_id;
    filter.username = query.username;
    if (query.from) filter.from = normalize_datetime(*query.from);
    if (query.to) filter.to = normalize_datetime(*query.to);
    struct Page {
        std::int64_t total = 0;
        std::vector<repo::AuditLogRow> rows;
    };
    // The references stay valid because `filter` and `paging` live in the coroutine frame until
    // the read has been awaited.
    auto read_page = [&filter, &paging](core::db::Connection& c) {
        Page out;
        out.total = repo::audit_log::count_filtered(c, filter);
        out.rows = repo::audit_log::find_filtered(c, filter, paging.size, paging.offset);
        return out;
    };
    auto page = co_await state.db.read(std::move(read_page));
    co_return http::Response::json(
        200, json::write_json(json::make_paged(std::move(page.rows), page.total, paging.page, paging.size)));
}

runtime::Task<http::Response> usernames(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto names = co_await state.db.read([](core::db::Connection& c) { return repo::audit_log::list_usernames(c); });
    co_return http::Response::json(200, json::write_json(names));
}

}  // namespace folioark::api::audit_logs
