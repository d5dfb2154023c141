#include "service/auth/token_pair.hpp"

#include "core/auth/refresh_token.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/session_end.hpp"

#include <algorithm>

namespace folioark::service::auth {

IssuedTokens issue_tokens(db::Connection& writer, const core::auth::jwt::JwtService& jwt,
                          const repository::UserRow& user, std::uint64_t access_lifetime) {
    IssuedTokens out;
    // An end of the user's sessions recorded in this second counts from the next one: a token
    // made after it, on this writer, is dated from there, so that it is not taken for one
    // issued before the end. Its life still counts from now, wherever the end lies.
    const std::uint64_t now = core::auth::unix_now();
    const std::uint64_t issued_at = std::max(now, repository::session_end::ended_at(writer, user.id).value_or(0));
    out.access_token = core::auth::jwt::create_access_token(jwt, user.id, user.username, user.is_default_password,
                                                            access_lifetime, now, issued_at);
    out.refresh_token = core::auth::new_refresh_token();
    repository::refresh_token::create(writer, out.refresh_token, user.id,
                                      core::auth::refresh_token_expiry(core::auth::unix_now()));
    return out;
}

AuthTokenPair token_pair(IssuedTokens tokens, bool is_default_password) {
    return {std::move(tokens.access_token), std::move(tokens.refresh_token), is_default_password ? "true" : "false"};
}

}  // namespace folioark::service::auth
