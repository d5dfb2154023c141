#include "service/auth/password_login.hpp"

#include "core/auth/password.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/user.hpp"
#include "service/auth/token_pair.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

// A hash of a random password nobody knows, made once per process: there is no built-in
// hash whose password could be learnt from the source.
const std::string& dummy_hash() {
    static const std::string hash = core::auth::hash_password(crypto::to_hex(crypto::random_bytes(24)));
    return hash;
}

// The audit log never changes the answer.
runtime::Task<void> audit(const db::Database& db, repo::AuditEntry entry) {
    return repo::audit_log::record(db, std::move(entry), AUTH_LOG_TARGET);
}

}  // namespace

void dummy_verify(const core::auth::SecretCheckPlace& place, std::string_view password) {
    (void)core::auth::verify_password(place, password, dummy_hash());
}

ApiError login_locked(std::chrono::seconds wait) {
    return ApiError::too_many_requests(std::string(LOGIN_LOCKED_MESSAGE)).with_retry_after(wait);
}

ApiError login_refused(const LoginRefusal& refused) {
    if (refused.busy) return ApiError::busy(std::string(refused.text())).with_retry_after(refused.retry_after);
    return login_locked(refused.retry_after);
}

runtime::Task<AuthTokenPair> login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                   LoginLimiter& limiter, std::string client, LoginRequest request) {
    // A failure is the caller's doing whatever account it names: its audit row counts toward
    // the caller's network, so that strangers' guesses never use up the account's own hour.
    const std::string network = network_key(client).text();
    // The place is taken before the name is looked up, so that requests sent together are
    // counted against one another, not each against the failures before them all.
    auto reserving = limiter.reserve({SecretKind::Password, std::move(client), request.username});
    auto place = co_await std::move(reserving);
    if (const auto& refused = place.refused()) throw login_refused(*refused);
    auto find = [&request](db::Connection& c) { return repo::user::find_by_username(c, request.username); };
    const auto user = co_await db.read(std::move(find));
    if (!user) {
        auto verify = [&request, &place] { dummy_verify(place, request.password); };
        co_await runtime::blocking(std::move(verify));
        place.failed();
        auto audited = audit(db, {std::nullopt, request.username, "LOGIN_FAILED", std::nullopt, std::nullopt,
                                  "Failed login attempt for unknown user: " + request.username, std::nullopt,
                                  std::nullopt, network});
        co_await std::move(audited);
        throw ApiError::unauthorized("Invalid credentials");
    }
    auto verify = [&request, &user, &place] {
        return core::auth::verify_password(place, request.password, user->password_hash);
    };
    const bool matches = co_await runtime::blocking(std::move(verify));
    if (!matches) {
        place.failed();
        auto audited = audit(db, {user->id, user->username, "LOGIN_FAILED", std::nullopt, std::nullopt,
                                  "Failed login attempt for user: " + user->username, std::nullopt, std::nullopt,
                                  network});
        co_await std::move(audited);
        throw ApiError::unauthorized("Invalid credentials");
    }
    auto issue = [&jwt, &user](db::Connection& c) {
        // Again where the tokens are stored: a reset or change of the password while it was
        // checked ended the account's sessions, and the old password must not open a new one.
        const auto now = repo::user::find_by_id(c, user->id);
        if (!now || now->password_hash != user->password_hash) throw ApiError::unauthorized("Invalid credentials");
        return issue_tokens(c, jwt, *user);
    };
    auto tokens = co_await db.write(std::move(issue));
    place.passed();
    auto audited = audit(db, {user->id, user->username, "LOGIN_SUCCESS", std::nullopt, std::nullopt,
                              "User logged in: " + user->username, std::nullopt, std::nullopt});
    co_await std::move(audited);
    co_return token_pair(std::move(tokens), user->is_default_password);
}

}  // namespace folioark::service::auth
