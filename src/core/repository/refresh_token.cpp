#include "core/repository/refresh_token.hpp"

#include "core/auth/refresh_token.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

RefreshTokenRow RefreshTokenRow::from_row(const db::Row& r) { return fields::decode_strict<RefreshTokenRow>(r); }

namespace refresh_token {

void create(db::Connection& c, std::string_view token, std::int64_t user_id, std::string_view expiry_date) {
    c.execute("INSERT INTO refresh_token (token, user_id, expiry_date) VALUES (?, ?, ?)",
              auth::refresh_token_digest(token), user_id, expiry_date);
}

void revoke(db::Connection& c, std::string_view token) {
    c.execute("UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE token = ?",
              auth::refresh_token_digest(token));
}

bool revoke_active(db::Connection& c, std::string_view token) {
    return c.execute(
               "UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE token = ? AND revoked = 0",
               auth::refresh_token_digest(token)) > 0;
}

void revoke_all_for_user(db::Connection& c, std::int64_t user_id) {
    c.execute("UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE user_id = ? AND revoked = 0",
              user_id);
}

std::optional<RefreshTokenRow> find_by_token(db::Connection& c, const auth::SecretCheckPlace& place,
                                             std::string_view token) {
    auth::require_place(place);
    return c.fetch_optional<RefreshTokenRow>("SELECT * FROM refresh_token WHERE token = ?",
                                             auth::refresh_token_digest(token));
}

}  // namespace refresh_token
}  // namespace folioark::core::repository
