#include "core/repository/koreader_user.hpp"

namespace folioark::core::repository {

KoreaderUserRow KoreaderUserRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),
            r.get<std::string>("username"),
            r.get<std::string>("password"),
            r.get<std::string>("password_md5"),
            r.get<std::string>("created_at"),
            r.get<std::optional<std::string>>("updated_at"),
            r.get<bool>("sync_enabled"),
            r.get<bool>("sync_with_folioark_reader"),
            r.get<std::optional<std::int64_t>>("folioark_user_id")};
}

namespace koreader_user {

std::optional<KoreaderUserRow> find_by_username(db::Connection& c, std::string_view username) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE username = ?", username);
}

std::optional<KoreaderUserRow> find_by_user_id(db::Connection& c, std::int64_t user_id) {
    return c.fetch_optional<KoreaderUserRow>("SELECT * FROM koreader_user WHERE folioark_user_id = ?", user_id);
}

}  // namespace koreader_user
}  // namespace folioark::core::repository
