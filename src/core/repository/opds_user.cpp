#include "core/repository/opds_user.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

OpdsUserRow OpdsUserRow::from_row(const db::Row& r) { return fields::decode_strict<OpdsUserRow>(r); }

namespace opds_user {

std::optional<OpdsUserRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OpdsUserRow>("SELECT * FROM opds_user_v2 WHERE id = ?", id);
}

bool get_app_setting(db::Connection& c, std::string_view category, std::string_view name) {
    const auto value =
        c.fetch_optional<std::string>("SELECT val FROM app_settings WHERE category = ? AND name = ?", category, name);
    if (!value || value->size() != 4) return false;
    std::string lowered = *value;
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lowered == "true";
}

}  // namespace opds_user
}  // namespace folioark::core::repository
