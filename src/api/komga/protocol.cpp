/*
 * Implements the rules the Komga handlers share: the switch, library scope, series ids, media
 * types, paging and JSON output. Series ids are written by series_id and taken apart by
 * parse_series_id, which must agree on the first "-" as separator. A record travels as JSON text
 * into answer_value, is parsed into a generic value, cleaned if asked, and written again by
 * json_value_answer. Failures leave as ApiError, except where an empty optional or a fallback
 * stands for unusable input.
 */
#include "api/komga/protocol.hpp"

#include "api/response/timestamp.hpp"
#include "core/error/api_error.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/repository/app_settings.hpp"
#include "platform/json/read.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace folioark::api::komga {

using core::ApiError;

void require_komga_enabled(core::db::Connection& conn) {
    const auto value = core::repository::app_settings::get(conn, "komga", "komga_api_enabled");
    // The length is compared first, so "TRUE" passes while "true " and "1" do not.
    const auto on = [](std::string_view v) {
        if (v.size() != 4) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
            if (c != "true"[i]) return false;
        }
        return true;
    };
    // A setting that was never stored counts as off.
    if (!value || !on(*value)) throw ApiError::forbidden(std::string(disabled_text));
}

// For callers that hold no connection; it opens a read of its own.
runtime::Task<void> require_komga_enabled(const AppState& state) {
    co_await state.db.read([](core::db::Connection& c) { require_komga_enabled(c); });
}

auth::LibraryScope library_scope(const Caller& caller) {
    if (caller.is_admin) return {};
    return {caller.library_ids};
}

void require_library_access(const auth::LibraryScope& scope, std::int64_t library_id) {
    if (!scope.allows(library_id)) throw ApiError::not_found("Not found");
}

std::string series_key(std::string_view series_name) { return core::query::komga_catalog::series_key(series_name); }

std::string series_id(std::int64_t library_id, std::string_view series_name) {
    return std::to_string(library_id) + "-" + series_key(series_name);
}

std::optional<std::pair<std::int64_t, std::string>> parse_series_id(std::string_view id) {
    const auto dash = id.find('-');
    // A dash in front is refused, which also rules out negative library ids: "-5-batman" gives
    // nothing.
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::string_view number = id.substr(0, dash);
    // std::from_chars does not accept a leading "+", so it is removed here. A second one fails the
    // digit check below.
    if (number.front() == '+') number.remove_prefix(1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t library_id = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), library_id);
    // Catches numbers of digits alone that do not fit 64 bits, such as 9223372036854775808.
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    // Later dashes belong to the key: "3-a-b" gives 3 and "a-b". The key may be empty, as in "3-".
    return std::pair{library_id, std::string(id.substr(dash + 1))};
}

namespace {

struct MediaKind {
    std::string_view book_type;
    std::string_view media_type;
    std::string_view profile;
};

constexpr MediaKind media_kinds[] = {
    {"EPUB", "application/epub+zip", "EPUB"},
    {"MOBI", "application/x-mobipocket-ebook", "EPUB"},
    {"AZW3", "application/vnd.amazon.ebook", "EPUB"},
    {"PDF", "application/pdf", "PDF"},
    {"CBX", "application/x-cbz", "DIVINA"},
    {"FB2", "application/fictionbook2+zip", "DIVINA"},
    {"AUDIOBOOK", "audio/mp4", "AUDIOBOOK"},
};

// The match is exact and case-sensitive, so "epub" finds nothing and the callers use their
// defaults.
const MediaKind* media_kind(std::string_view book_type) {
    for (const auto& kind : media_kinds)
        if (kind.book_type == book_type) return &kind;
    return nullptr;
}

bool removable_key(std::string_view key) { return key.ends_with("Lock") || key.ends_with("_lock"); }

}  // namespace

std::string_view media_type_for(std::string_view book_type) {
    const auto* kind = media_kind(book_type);
    return kind ? kind->media_type : std::string_view("application/zip");
}

std::string_view media_profile_for(std::string_view book_type) {
    const auto* kind = media_kind(book_type);
    return kind ? kind->profile : std::string_view("UNKNOWN");
}

void clean_json(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            const auto& member = it.value();
            // Erasing returns the next iterator, so the loop advances by hand only when a member
            // stays.
            if (removable_key(it.key()) || member.is_null() || (member.is_array() && member.empty()))
                it = value.erase(it);
            else
                ++it;
        }
        // Runs after the removal, so a member emptied by its own cleaning remains:
        // {"a":{"bLock":true}} becomes {"a":{}}.
        for (auto& [key, member] : value.items()) clean_json(member);
    } else if (value.is_array()) {
        // Elements are cleaned inside but not removed, so a null in an array stays and positions
        // do not shift.
        for (auto& element : value) clean_json(element);
    }
}

std::optional<std::int64_t> Paging::offset() const {
    // Dividing avoids the overflow that testing the product would cause. It needs a size of at
    // least 1, which paging_of ensures.
    if (page > std::numeric_limits<std::int64_t>::max() / size) return std::nullopt;
    return page * size;
}

Paging paging_of(const KomgaPageQuery& query) {
    Paging p;
    if (query.page && *query.page > 0) p.page = *query.page;
    // A requested size of 0 becomes 1 and 500 becomes 100; without a size the default stays.
    if (query.size) p.size = std::clamp<std::int64_t>(*query.size, 1, 100);
    return p;
}

nlohmann::json answer_value(const std::string& record_json, bool clean) {
    nlohmann::json value;
    try {
        value = json::read_json<nlohmann::json>(record_json);
    } catch (const std::exception& e) {
        throw ApiError::internal(std::string("JSON serialization error: ") + e.what());
    }
    if (clean) clean_json(value);
    return value;
}

http::Response json_value_answer(const std::string& record_json, bool clean) {
    return http::Response::json(200, json::write_json(answer_value(record_json, clean)));
}

std::string utc_now_text() {
    response::LocalDateTime now;
    now.instant = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    now.offset_seconds = 0;
    return response::format_rfc3339(now, response::ZeroOffset::numeric);
}

std::string komga_time(const std::optional<std::string>& stored, const std::string& fallback) {
    if (!stored) return fallback;
    // Text that cannot be read as a time yields the fallback too, so one bad row does not fail the
    // whole answer.
    return response::stored_time_rfc3339(*stored, response::ZeroOffset::numeric).value_or(fallback);
}

}  // namespace folioark::api::komga
