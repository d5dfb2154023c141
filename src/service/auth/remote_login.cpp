#include "service/auth/remote_login.hpp"

#include "core/auth/password.hpp"
#include "core/auth/refresh_token.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "service/auth/login_limiter.hpp"
#include "service/auth/token_pair.hpp"

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

std::optional<std::string> usable(std::optional<std::string> value) {
    if (value && !is_visible_header_value(*value)) return std::nullopt;
    return value;
}

bool names_group(std::string_view groups, std::string_view wanted) {
    std::size_t i = 0;
    while (i < groups.size()) {
        while (i < groups.size() && (groups[i] == ' ' || groups[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < groups.size() && groups[j] != ' ' && groups[j] != '\t') ++j;
        if (j > i && groups.substr(i, j - i) == wanted) return true;
        i = j;
    }
    return false;
}

}  // namespace

runtime::Task<AuthTokenPair> remote_login(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                          const RemoteAuthConfig& config, const TrustedProxies& trusted,
                                          RemoteHeaders headers) {
    if (!config.enabled) throw ApiError::forbidden("Remote authentication is disabled");
    if (!trusted.contains(headers.peer)) {
        // Identity headers from a peer that is not the proxy are someone naming a user; with no
        // proxy trusted, no one is believed (the start refuses that configuration too).
        throw ApiError::unauthorized("Missing remote user header");
    }
    if (headers.repeated) throw ApiError::bad_request(std::string(kRepeatedRemoteHeader) + *headers.repeated);
    // An empty value names no one: it must not sign in or make the user "". Any other name
    // the user rule refuses is refused where the user would be made.
    const auto username = usable(std::move(headers.user));
    if (!username || username->empty()) throw ApiError::unauthorized("Missing remote user header");
    const std::string name = usable(std::move(headers.name)).value_or(*username);
    const auto email = usable(std::move(headers.email));
    const auto groups = usable(std::move(headers.groups));

    auto find = [&username](db::Connection& c) { return repo::user::find_by_username(c, *username); };
    auto user = co_await db.read(std::move(find));
    if (!user) {
        if (!config.create_new_users) throw ApiError::forbidden("User does not exist and auto-creation is disabled");
        auto hash_job = [] { return core::auth::hash_password(core::auth::new_refresh_token()); };
        const std::string hash = co_await runtime::blocking(std::move(hash_job));
        const bool admin = groups && config.admin_group && names_group(*groups, *config.admin_group);
        auto create = [&](db::Connection& c) {
            // Looked up again under the write: a sign-in of the same new name that came at the
            // same time may have made the user meanwhile, and both then get that one user.
            if (auto made = repo::user::find_by_username(c, *username)) return *made;
            const auto created = repo::user::refuse_if_taken(
                [&] {
                    return repo::user::create(c, *username, hash, name, email,
                                              models::enums::ProvisioningMethod::Remote);
                },
                email.value_or(""));
            repo::user::update_password(c, created.id, hash, false);
            if (admin) repo::permissions::create(c, created.id);
            else repo::permissions::create_default(c, created.id);
            auto row = repo::user::find_by_id(c, created.id);
            if (!row) throw ApiError::internal("User not found after creation");
            return *row;
        };
        user = co_await db.write(std::move(create));
    }
    auto issue = [&jwt, &user](db::Connection& c) { return issue_tokens(c, jwt, *user); };
    auto tokens = co_await db.write(std::move(issue));
    co_return token_pair(std::move(tokens), user->is_default_password);
}

}  // namespace folioark::service::auth
