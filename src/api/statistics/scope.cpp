/*
 * Turns a resolved browse scope into the SQL that the scoped statistics run against, and reads the
 * parameters the browse parser left over. int_param builds on extra_value, so an absent parameter
 * gives nothing while a malformed one throws.
 */
#include "api/statistics/scope.hpp"

#include "core/error/api_error.hpp"
#include "core/query/browse.hpp"

#include <fmt/format.h>

#include <charconv>

namespace folioark::api::statistics {

namespace q = core::query;
using core::ApiError;

runtime::Task<q::stats_aggregates::StatsSql> visible_books(const AppState& state, const q::BrowseContext& ctx) {
    // The lambda only borrows ctx, so the caller has to keep it alive until this task has been
    // awaited.
    auto build = [&ctx](core::db::Connection& conn) { return q::book_browse::visible_books_filter(conn, ctx); };
    auto filter = co_await state.db.read(std::move(build));
    co_return q::stats_aggregates::stats_sql(std::move(filter));
}

std::optional<std::string> extra_value(const std::map<std::string, std::string>& extra, std::string_view name) {
    const auto it = extra.find(std::string(name));
    if (it == extra.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> int_param(const std::map<std::string, std::string>& extra, std::string_view name) {
    const auto value = extra_value(extra, name);
    if (!value) return std::nullopt;
    const std::string_view text = *value;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    // The digits are checked by hand because from_chars alone would let "+-5" through: without its
    // "+" the rest is "-5", a valid number.
    for (const char c : digits) ok = ok && c >= '0' && c <= '9';
    std::int64_t out = 0;
    if (ok) {
        // from_chars takes a leading "-" but not a "+".
        const std::string_view number = text.front() == '+' ? text.substr(1) : text;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
        // A value beyond 64 bits, such as 9223372036854775808, sets an error code and is refused,
        // not wrapped.
        ok = ec == std::errc{} && end == number.data() + number.size();
    }
    if (!ok) throw ApiError::bad_request(fmt::format("Invalid {} parameter: {}", name, text));
    return out;
}

}  // namespace folioark::api::statistics
