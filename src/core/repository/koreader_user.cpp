#include "core/repository/koreader_user.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

KoreaderUserRow KoreaderUserRow::from_row(const db::Row& r) { return fields::decode_strict<KoreaderUserRow>(r); }

namespace koreader_user {

std::optional<KoreaderUserRow> find_by_username(db::Connection& c, std::string_view username) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE username = ?", username);
}

std::optional<KoreaderUserRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE folioark_user_id = ?", user_id);
}

}  // namespace koreader_user
}  // namespace folioark::core::repository
