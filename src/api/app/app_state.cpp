/*
 * Puts the shared state into a request's context and hands it back to handlers, with the helpers
 * that read from it. `install_state` has to run before `app_state` or `shared_app_state`, which
 * throw when the slot is missing or holds a null handle. The store helpers all start from
 * `state.blob` and differ in the key they act under.
 */
#include "api/app/app_state.hpp"

#include "api/auth/login_handlers.hpp"
#include "core/error/api_error.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

namespace folioark::api {

namespace {
// The context holds one value per type; this wrapper keeps the state's slot apart from any
// other shared pointer a layer might store.
struct InstalledState {
    SharedState state;
};
}  // namespace

const service::remote_fetch::UrlPolicy& remote_url_policy(const AppState& state) {
    // Built once, on the first call, and static so that the reference returned below stays valid
    // after it.
    static const service::remote_fetch::UrlPolicy strict = service::remote_fetch::UrlPolicy::strict();
    return state.remote_url_policy ? *state.remote_url_policy : strict;
}

SharedState shared_app_state(const http::Request& req) {
    const auto* held = req.context().get<InstalledState>();
    if (!held || !held->state) throw core::ApiError::internal("Application state not installed");
    return held->state;
}

// The reference borrows from the handle in the request's context and does not itself keep the
// state alive.
const AppState& app_state(const http::Request& req) {
    const auto* held = req.context().get<InstalledState>();
    if (!held || !held->state) throw core::ApiError::internal("Application state not installed");
    return *held->state;
}

runtime::Task<std::uint64_t> catalogue_generation(const AppState& state) {
    // The cache's own connection answers: no reader connection is taken for it.
    auto job = [answers = state.answers, path = state.db.reader().options().path] { return answers->generation(path); };
    // The job owns its copies of the cache handle and the path, so it does not touch `state` while
    // it runs.
    co_return co_await runtime::blocking(std::move(job));
}

http::Response cached_json(const AppState& state, const std::string& key, std::uint64_t generation, std::string body) {
    // Has to come before the next line, which moves `body` away.
    state.answers->store(key, generation, body);
    return http::Response::json(200, std::move(body));
}

core::blob::BlobStoreHandle request_store(const http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    if (!state.blob) return nullptr;
    // `user_id` is read only for an authenticated caller; for others the key is made without a
    // user.
    const std::optional<std::int64_t> user = caller.authenticated ? std::optional<std::int64_t>(caller.user_id) : std::nullopt;
    return state.blob->for_request(auth::caller_key(state, req, user));
}

core::blob::BlobStoreHandle request_store(const AppState& state, std::int64_t user) {
    if (!state.blob) return nullptr;
    // For 0 or below the plain handle is returned, where `task_store` asks for one keyed to the
    // server.
    if (user <= 0) return state.blob;
    return state.blob->for_request(runtime::CallerKey::user(user));
}

core::blob::BlobStoreHandle task_store(const AppState& state, std::int64_t user) {
    if (!state.blob) return nullptr;
    return state.blob->for_task(user > 0 ? runtime::CallerKey::user(user) : runtime::CallerKey::server());
}

void install_state(http::Request& req, SharedState state) { req.context().insert(InstalledState{std::move(state)}); }

service::auth::LoginSettings login_settings(const config::AppConfig& config) {
    service::auth::LoginSettings out;
    out.oidc = config.app.oidc;
    out.force_disable_oidc = config.app.force_disable_oidc;
    out.remote_auth = config.app.remote_auth;
    out.trusted_proxies = service::auth::TrustedProxies::parse(config.app.trusted_proxies);
    return out;
}

}  // namespace folioark::api
