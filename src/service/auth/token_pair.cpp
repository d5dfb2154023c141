#include "service/auth/token_pair.hpp"

#include "core/auth/refresh_token.hpp"
#include "core/repository/refresh_token.hpp"

namespace folioark::service::auth {

IssuedTokens issue_tokens(db::Connection& writer, const core::auth::jwt::JwtService& jwt,
                          const repository::UserRow& user, std::uint64_t access_lifetime) {
    IssuedTokens out;
    out.access_token =
        core::auth::jwt::create_access_token(jwt, user.id, user.username, user.is_default_password, access_lifetime);
    out.refresh_token = core::auth::new_refresh_token();
    repository::refresh_token::create(writer, out.refresh_token, user.id,
                                      core::auth::refresh_token_expiry(core::auth::unix_now()));
    return out;
}

AuthTokenPair token_pair(IssuedTokens tokens, bool is_default_password) {
    return {std::move(tokens.access_token), std::move(tokens.refresh_token), is_default_password ? "true" : "false"};
}

}  // namespace folioark::service::auth
