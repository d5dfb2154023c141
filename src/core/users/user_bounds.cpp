#include "core/users/user_bounds.hpp"

#include "core/error/api_error.hpp"

#include "platform/text/limits.hpp"

#include <fmt/format.h>

namespace folioark::core::users {

std::string user_bound_text(const UserBound& bound) {
    return fmt::format("A user may keep at most {} {}", bound.max, bound.noun);
}

std::int64_t kept(db::Connection& conn, const UserBound& bound, std::int64_t user_id) {
    // Table and column are the bound's own constants; only the user id is a bind.
    return conn.fetch_one<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", bound.table, bound.owner_column), user_id);
}

bool has_room(db::Connection& writer, const UserBound& bound, std::int64_t user_id) {
    return kept(writer, bound, user_id) < bound.max;
}

void check_room(db::Connection& writer, const UserBound& bound, std::int64_t user_id) {
    if (!has_room(writer, bound, user_id)) throw ApiError::conflict(user_bound_text(bound));
}

void check_size(const UserBound& bound, std::string_view what, std::size_t size) {
    if (size > static_cast<std::size_t>(bound.max)) {
        throw ApiError::bad_request(fmt::format("{} must be at most {} bytes", what, bound.max));
    }
}

std::string size_bound_text(const SizeBound& bound) {
    return fmt::format("{} must be at most {} {}", bound.field, bound.max, bound.characters ? "characters" : "bytes");
}

void check_size(const SizeBound& bound, std::string_view value) {
    const auto max = static_cast<std::size_t>(bound.max);
    // Bytes bound characters from above: a short value needs no count.
    const bool over = bound.characters ? value.size() > max && text::char_count(value) > max : value.size() > max;
    if (over) throw ApiError::bad_request(size_bound_text(bound));
}

void check_size(const SizeBound& bound, const std::string& value) { check_size(bound, std::string_view(value)); }

void check_size(const SizeBound& bound, const std::optional<std::string>& value) {
    if (value) check_size(bound, std::string_view(*value));
}

}  // namespace folioark::core::users
