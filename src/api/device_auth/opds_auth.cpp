#include "api/device_auth/opds_auth.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/login_attempts.hpp"
#include "core/auth/password.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/opds_user.hpp"
#include "service/auth/password_login.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/record.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::api::opds_auth {

namespace {

namespace repo = core::repository;
using core::ApiError;

constexpr std::string_view kScheme = "Basic ";

bool visible_ascii_or_tab(std::string_view value) {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

// Standard alphabet with canonical padding only: what re-encodes to the same text.
std::optional<std::string> strict_base64(std::string_view text) {
    for (const char ch : text) {
        if (ch == '-' || ch == '_') return std::nullopt;
    }
    auto bytes = crypto::base64_decode(text);
    if (!bytes || crypto::base64_encode(*bytes) != text) return std::nullopt;
    return bytes;
}

struct Credentials {
    std::string username;
    std::string password;
};

Credentials basic_credentials(const http::Request& req) {
    const auto header = req.headers().get("authorization");
    if (!header || !visible_ascii_or_tab(*header)) throw ApiError::unauthorized("Missing Authorization header");
    if (!header->starts_with(kScheme)) throw ApiError::unauthorized("Invalid Authorization header format");
    auto decoded = strict_base64(header->substr(kScheme.size()));
    if (!decoded || !text::is_valid_utf8(*decoded))
        throw ApiError::unauthorized("Invalid Base64 in Authorization header");
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) throw ApiError::unauthorized("Invalid Basic auth credentials format");
    // No account has a longer name or password: refused before the limiter or the catalogue
    // spends anything on it.
    if (colon > json::max_name_text_bytes || decoded->size() - colon - 1 > json::max_secret_text_bytes)
        throw ApiError::unauthorized("Invalid Basic auth credentials format");
    return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace

OpdsCredentialCache::OpdsCredentialCache(Clock::duration ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}

std::string OpdsCredentialCache::key_of(std::int64_t account_id, std::string_view password_hash,
                                        std::string_view password) {
    std::string material(password_hash);
    material.push_back('\0');
    material.append(password);
    return std::to_string(account_id) + ":" + crypto::sha256(material);
}

bool OpdsCredentialCache::holds(const std::string& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = expiry_.find(key);
    if (it == expiry_.end()) return false;
    if (it->second <= now) {
        expiry_.erase(it);
        return false;
    }
    return true;
}

void OpdsCredentialCache::remember(std::string key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (expiry_.size() >= capacity_) {
        std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
        // Still full of live entries: start afresh rather than grow without bound.
        if (expiry_.size() >= capacity_) expiry_.clear();
    }
    expiry_[std::move(key)] = now + ttl_;
}

CallerResolver opds_user_resolver(std::shared_ptr<OpdsCredentialCache> cache) {
    return [cache](http::Request& req) -> runtime::Task<Caller> {
        const AppState& state = app_state(req);
        const Credentials credentials = basic_credentials(req);
        // A locked client gets the password login's 429 and its JSON body, without a
        // challenge: a reading app that prompted again would only feed the lock.
        const auto locked = [](std::chrono::seconds wait) {
            return ApiError::too_many_requests(std::string(service::auth::LOGIN_LOCKED_MESSAGE)).with_retry_after(wait);
        };
        device_auth::LoginAttempt attempt(state, req, service::auth::SecretKind::Opds, credentials.username);
        if (const auto wait = attempt.locked()) throw locked(*wait);
        // The account and its owner in one reader trip (one snapshot); the owner is read
        // before the password is checked, and used only once it has passed. The lookup comes
        // before the place, as a remembered credential needs none.
        struct Found {
            std::optional<repo::OpdsUserRow> account;
            Caller caller;
        };
        auto [account, caller] = co_await state.db.read([&](core::db::Connection& c) {
            return c.transaction(
                [&](core::db::Connection& tx) {
                    Found found{repo::opds_user::find_by_username(tx, credentials.username), {}};
                    if (found.account) found.caller = read_device_caller(tx, found.account->user_id);
                    return found;
                },
                core::db::TransactionMode::Deferred);
        });
        if (!account) {
            if (const auto refused = co_await attempt.reserve()) throw service::auth::login_refused(*refused);
            // The same bcrypt cost as a real check, so the answer's timing does not tell which
            // names have an account.
            auto dummy = [&] { service::auth::dummy_verify(attempt.place(), credentials.password); };
            co_await runtime::blocking(std::move(dummy));
            attempt.failed();
            throw ApiError::unauthorized("Invalid OPDS credentials");
        }
        std::string key = OpdsCredentialCache::key_of(account->id, account->password_hash, credentials.password);
        // The remembered credential of a reading app that opens a page of thumbnails at once
        // passes without bcrypt and without a place, so its requests never queue behind one
        // another; a guess is never remembered, and still takes a place for its check. As no
        // check runs, a remembered one forgets no failure either.
        if (cache->holds(key)) {
            if (const auto wait = attempt.remembered()) throw locked(*wait);
        } else {
            if (const auto refused = co_await attempt.reserve()) throw service::auth::login_refused(*refused);
            // Another request may have checked the same credential while this one waited; its
            // place is then given back unsettled.
            if (!cache->holds(key)) {
                auto verify = [&] {
                    return core::auth::verify_password(attempt.place(), credentials.password, account->password_hash);
                };
                if (!co_await runtime::blocking(std::move(verify))) {
                    attempt.failed();
                    throw ApiError::unauthorized("Invalid OPDS credentials");
                }
                cache->remember(key);
                attempt.passed();
            }
        }
        if (!caller.has(auth::Permission::AccessOpds)) throw ApiError::forbidden("OPDS access not permitted");
        req.context().insert(OpdsAuthUser{account->user_id, account->id, account->sort_order.value_or("RECENT")});
        co_return caller;
    };
}

const OpdsAuthUser& opds_auth_user(const http::Request& req) {
    const auto* user = req.context().get<OpdsAuthUser>();
    if (!user) throw ApiError::internal("OPDS route reached without OPDS authentication");
    return *user;
}

}  // namespace folioark::api::opds_auth
