#pragma once
// What every Komga handler shares: the enable switch, library visibility, series ids, media
// types, paging and the JSON answer with its optional cleaning.
//
// Requests are checked in a fixed order: path ids (the group's layer), the OPDS Basic
// credentials (the route's access), the query string, then the switch; the first failure
// answers, so a client without credentials learns nothing about whether the API is on.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/auth/access.hpp"
#include "api/komga/records.hpp"
#include "core/db/connection.hpp"
#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::api::komga {

inline constexpr std::string_view disabled_text = "Komga API is disabled";

// 403 "Komga API is disabled" unless ("komga", "komga_api_enabled") reads "true" in any ASCII
// case. Read on every request, so the switch takes effect without a restart.
void require_komga_enabled(core::db::Connection& conn);
runtime::Task<void> require_komga_enabled(const AppState& state);

// The caller's libraries: unrestricted for administrators.
auth::LibraryScope library_scope(const Caller& caller);
// 404 "Not found" for a library outside a restricted caller's list, whether it exists or not.
void require_library_access(const auth::LibraryScope& scope, std::int64_t library_id);

// "{library id}-{name key}": the name fully lower-cased, then every character that is not an
// ASCII letter or digit replaced by one "-".
std::string series_key(std::string_view series_name);
std::string series_id(std::int64_t library_id, std::string_view series_name);
// The library id and name key of a series id: split at the first "-", the part before it a
// decimal (a leading "+" allowed); nothing otherwise.
std::optional<std::pair<std::int64_t, std::string>> parse_series_id(std::string_view id);

// The MIME type of a book file type text ("CBX" -> "application/x-cbz"); "application/zip"
// for any other text.
std::string_view media_type_for(std::string_view book_type);
// The media profile of a book file type text ("CBX" -> "DIVINA"); "UNKNOWN" for any other.
std::string_view media_profile_for(std::string_view book_type);

// Removes, at every level, members whose key ends in "Lock" or "_lock", null members and
// empty-array members (decided before the member's own value is cleaned).
void clean_json(nlohmann::json& value);

// The effective page index (negative reads as 0) and size (20, or clamped to 1..100).
struct Paging {
    std::int64_t page = 0;
    std::int64_t size = 20;
    // The first row of the page, or nothing when it lies beyond what 64 bits hold.
    std::optional<std::int64_t> offset() const;
};
Paging paging_of(const KomgaPageQuery& query);

// The items of `all` that fall on the page.
template <class T>
std::vector<T> page_slice(std::vector<T> all, const Paging& paging) {
    const auto offset = paging.offset();
    if (!offset || *offset >= static_cast<std::int64_t>(all.size())) return {};
    const auto first = all.begin() + *offset;
    const auto end = static_cast<std::int64_t>(all.size()) - *offset > paging.size ? first + paging.size : all.end();
    return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(end));
}

// The same, in place.
template <class T>
std::span<const T> page_span(std::span<const T> all, const Paging& paging) {
    const auto offset = paging.offset();
    if (!offset || *offset >= static_cast<std::int64_t>(all.size())) return {};
    const auto rest = static_cast<std::int64_t>(all.size()) - *offset;
    return all.subspan(static_cast<std::size_t>(*offset), static_cast<std::size_t>(std::min(rest, paging.size)));
}

template <class T>
KomgaPage<T> make_page(std::vector<T> content, const Paging& paging, std::int64_t total) {
    KomgaPage<T> page;
    page.number = paging.page;
    page.size = paging.size;
    page.number_of_elements = static_cast<std::int64_t>(content.size());
    page.total_elements = total;
    page.total_pages = total == 0 ? 0 : (total - 1) / paging.size + 1;
    page.first = paging.page == 0;
    page.last = page.total_pages == 0 || paging.page >= page.total_pages - 1;
    page.empty = content.empty();
    page.pageable.offset = paging.offset().value_or(std::numeric_limits<std::int64_t>::max());
    page.pageable.page_number = paging.page;
    page.pageable.page_size = paging.size;
    page.content = std::move(content);
    return page;
}

// The page fields of the answer to "unpaged=true" when it holds `count` records: one page,
// from 0, its content left to the caller.
template <class T>
KomgaPage<T> unpaged_page_of(std::int64_t count) {
    KomgaPage<T> page;
    page.size = count;
    page.number_of_elements = count;
    page.total_elements = count;
    page.total_pages = 1;
    page.first = true;
    page.last = true;
    page.empty = count == 0;
    page.pageable.page_size = count;
    page.pageable.paged = false;
    page.pageable.unpaged = true;
    return page;
}

// The answer to "unpaged=true": one page, from 0, holding every record.
template <class T>
KomgaPage<T> make_unpaged_page(std::vector<T> content) {
    auto page = unpaged_page_of<T>(static_cast<std::int64_t>(content.size()));
    page.content = std::move(content);
    return page;
}

// A record's JSON text as a data route answers it: a generic JSON value (keys in byte order
// when written), cleaned on request.
nlohmann::json answer_value(const std::string& record_json, bool clean);
// The answer of a data route: answer_value written, 200 "application/json".
http::Response json_value_answer(const std::string& record_json, bool clean);
template <class T>
http::Response json_answer(const T& record, bool clean) {
    return json_value_answer(json::write_json(record), clean);
}
template <class T>
http::Response json_page_answer(const KomgaPage<T>& page, bool clean) {
    return json_answer(page, clean);
}

// The current UTC time as RFC 3339 text with "+00:00".
std::string utc_now_text();

// A stored date-time (UTC, as the database writes it: "2026-12-18 12:45:24") in the form of
// utc_now_text, which client apps decode as ISO-8601 date-times: "T" between date and time and
// the offset +00:00. A missing, empty or unreadable text gives `fallback`.
std::string komga_time(const std::optional<std::string>& stored, const std::string& fallback);

}  // namespace folioark::api::komga

namespace folioark::api::komga {

// One read snapshot for the switch and the handler's reads: counts and records agree, and
// SQLite takes its shared lock once.
template <class F>
auto read_snapshot(const AppState& state, F fn) {
    return state.db.read(
        [fn = std::move(fn)](core::db::Connection& c) mutable { return c.transaction(fn, core::db::TransactionMode::Deferred); });
}

}  // namespace folioark::api::komga
