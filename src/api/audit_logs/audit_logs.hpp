#pragma once
// The read side of the audit trail, for administrators: a filtered listing, newest first, paged
// by the database, and the distinct user names in it.

#include "api/app/route.hpp"
#include "api/audit_logs/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::audit_logs {

inline constexpr std::int64_t DEFAULT_PAGE_SIZE = 25;
inline constexpr std::int64_t MAX_PAGE_SIZE = 100;

// The browser's ISO 8601 text in the stored form: trimmed, trailing "Z"s dropped, the first
// "T" made a space, everything from the first "." dropped. Never fails.
std::string normalize_datetime(std::string_view text);

struct Paging {
    std::int64_t page = 0;
    std::int64_t size = DEFAULT_PAGE_SIZE;
    std::int64_t offset = 0;
};
// Page below 0 -> 0, size clamped to 1..100. Throws ApiError BadRequest when page x size
// leaves the signed 64-bit range.
Paging normalise_paging(std::optional<std::int64_t> page, std::optional<std::int64_t> size);

runtime::Task<http::Response> list(http::Request& req, const Caller& caller);
runtime::Task<http::Response> usernames(http::Request& req, const Caller& caller);

}  // namespace folioark::api::audit_logs
