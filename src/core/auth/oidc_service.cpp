/*
 * Fetches a provider's discovery document and signing keys, and tracks login states and used
 * logout token ids. Requests pass through send, which checks the URL before the injected transport
 * runs; create supplies a transport built on the HTTP client. Each cache has its own mutex, held
 * only while the cache is read or written and not across a network wait. A login state must come
 * from create_login_state before take_login_state can accept it.
 */
#include "core/auth/oidc_service.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/runtime/busy.hpp"

#include <atomic>

#include <boost/url/parse.hpp>

namespace folioark::core::auth::oidc {
namespace {

// Trailing slashes go first, so an issuer ending in "/realm/" and one ending in "/realm" lead to
// the same address.
std::string discovery_url(std::string_view issuer) {
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    return std::string(issuer) + "/.well-known/openid-configuration";
}

}  // namespace

// Returns the reason a URL is refused, or nullopt when it is usable. A relative URL already fails
// in the parse.
std::optional<std::string> provider_url_problem(std::string_view url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "invalid URL: " + parsed.error().message();
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        return "URL scheme is not http or https";
    }
    if (parsed->encoded_host().empty()) return "URL has no host";
    return std::nullopt;
}

std::shared_ptr<OidcService> OidcService::create(std::function<bool(const ::sockaddr&)> allow_connect) {
    std::shared_ptr<http_client::HttpClient> client;
    try {
        http_client::ClientOptions options;
        options.user_agent = "FolioArk/1.0";
        options.total_timeout = std::chrono::seconds(10);
        client = std::make_shared<http_client::HttpClient>(options);
    } catch (const std::exception&) {
        throw ApiError::internal("Failed to build HTTP client");
    }
    // This lambda is a coroutine, and its captures live in the closure, not in the coroutine
    // frame. The closure must therefore stay alive until the returned task has finished.
    return std::make_shared<OidcService>([client, allow_connect](ProviderRequest request) -> runtime::Task<ProviderReply> {
        http_client::Request out;
        out.method = std::move(request.method);
        out.url = std::move(request.url);
        out.headers = std::move(request.headers);
        out.body = std::move(request.body);
        // Shared between the connection check and this coroutine, so that a refused address can be
        // told from an ordinary network failure. With no allow_connect given, addresses are not
        // checked and only a refused redirect can set it.
        auto refused = std::make_shared<std::atomic<bool>>(false);
        if (allow_connect) {
            out.allow_connect = [allow_connect, refused](const ::sockaddr& address) {
                if (allow_connect(address)) return true;
                refused->store(true);
                return false;
            };
            // Redirects go where a first request may: the same check, also for a kept connection.
            out.allow_redirect = out.allow_connect;
        }
        std::optional<http_client::Response> response;
        std::string failure;
        try {
            response = co_await client->send(std::move(out));
        } catch (const http_client::HttpError& e) {
            failure = e.what();
            if (e.redirect_refused()) refused->store(true);
        }
        // Tested before the response: once an address was refused, the request fails even if a
        // reply arrived. It also takes precedence over the client's own error text.
        if (refused->load()) throw TransportError("URL resolves to a private/internal address");
        if (!response) throw TransportError(failure);
        co_return ProviderReply{static_cast<unsigned>(response->status), std::move(response->body)};
    });
}

OidcService::OidcService(ProviderTransport transport, MonotonicClock clock)
    : transport_(std::move(transport)), clock_(std::move(clock)) {}

// A moment later than the current reading counts as age zero, so such an entry is new, not
// negative in age.
std::chrono::steady_clock::duration OidcService::age(Instant since) const {
    const auto d = clock_() - since;
    return d.count() < 0 ? std::chrono::steady_clock::duration::zero() : d;
}

// The discovery and key set requests both come through here, so a jwks_uri named by the provider
// gets the same URL check as the configured issuer.
runtime::Task<ProviderReply> OidcService::send(ProviderRequest request) {
    if (auto problem = provider_url_problem(request.url)) throw TransportError(*problem);
    co_return co_await transport_(std::move(request));
}

runtime::Task<DiscoveryDocument> OidcService::discover(std::string issuer) {
    {
        // Readers share the lock and release it before any request. Callers who find the entry
        // stale at the same time each fetch, and the last to finish leaves its document in the
        // cache.
        std::shared_lock lock(discovery_mutex_);
        if (discovery_cache_ && age(discovery_cache_->second) < DISCOVERY_CACHE_TTL) co_return discovery_cache_->first;
    }
    ProviderRequest request;
    request.url = discovery_url(issuer);
    std::optional<ProviderReply> reply;
    std::string failure;
    try {
        reply = co_await send(std::move(request));
    } catch (const TransportError& e) {
        failure = e.what();
    }
    if (!reply) throw ApiError::internal("OIDC discovery failed: " + failure);
    // The status is not judged: a complete document is accepted whatever came with it.
    DiscoveryDocument document;
    try {
        document = json::read_json<DiscoveryDocument>(reply->body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("OIDC discovery parse failed: " + e.located_message());
    }
    {
        std::unique_lock lock(discovery_mutex_);
        // Reached only after a successful parse, so a failed fetch leaves the earlier entry alone.
        // The time is read after the reply, so the age counts from arrival.
        discovery_cache_.emplace(document, clock_());
    }
    co_return document;
}

runtime::Task<std::vector<JwkKey>> OidcService::fetch_jwks(std::string jwks_uri) {
    {
        std::shared_lock lock(jwks_mutex_);
        if (jwks_cache_ && age(jwks_cache_->second) < JWKS_CACHE_TTL) co_return jwks_cache_->first;
    }
    co_return co_await fetch_jwks_now(std::move(jwks_uri));
}

// Fetches keys ahead of the normal cache lifetime, but returns the cached ones when they are
// younger than JWKS_REFETCH_MIN_AGE or a refetch began within JWKS_REFETCH_INTERVAL.
runtime::Task<std::vector<JwkKey>> OidcService::refetch_jwks(std::string jwks_uri) {
    {
        // The check and the mark are one step: of many tokens arriving together, one fetches.
        std::unique_lock lock(jwks_mutex_);
        const bool fresh = jwks_cache_ && age(jwks_cache_->second) < JWKS_REFETCH_MIN_AGE;
        const bool recent = last_refetch_ && age(*last_refetch_) < JWKS_REFETCH_INTERVAL;
        if (fresh || recent) {
            // With nothing cached there is nothing to return, so the call goes on to fetch even
            // inside the interval.
            if (jwks_cache_) co_return jwks_cache_->first;
        } else {
            // Set before the request, so a fetch that fails also uses up the interval.
            last_refetch_ = clock_();
        }
    }
    co_return co_await fetch_jwks_now(std::move(jwks_uri));
}

runtime::Task<std::vector<JwkKey>> OidcService::fetch_jwks_now(std::string jwks_uri) {
    ProviderRequest request;
    request.url = std::move(jwks_uri);
    std::optional<ProviderReply> reply;
    std::string failure;
    try {
        reply = co_await send(std::move(request));
    } catch (const TransportError& e) {
        failure = e.what();
    }
    if (!reply) throw ApiError::internal("JWKS fetch failed: " + failure);
    JwksDocument document;
    try {
        document = json::read_json<JwksDocument>(reply->body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("JWKS parse failed: " + e.located_message());
    }
    {
        std::unique_lock lock(jwks_mutex_);
        // The cache takes a copy; only afterwards are the keys moved out to the caller, so this
        // order must stay.
        jwks_cache_.emplace(document.keys, clock_());
    }
    co_return std::move(document.keys);
}

// Issues a random state for one login attempt. A known caller is passed along with its group, and
// a caller at its limit gets 429, while a full set gives 503.
std::string OidcService::create_login_state(std::optional<runtime::CallerKey> caller) {
    using Added = concurrent::ExpiringSet<std::string>::Added;
    std::string state = crypto::base64url_encode(crypto::random_bytes(32));
    // Abandoned states go here, oldest first, on the next creation, so no background task is
    // needed.
    const Added added = caller ? login_states_.add(state, clock_(), caller->text(), caller->group().text())
                               : login_states_.add(state, clock_());
    if (added == Added::owner_full) throw runtime::ServerBusy(429, std::string(LOGIN_STATES_CALLER_FULL_MESSAGE));
    if (added == Added::full) throw runtime::ServerBusy(503, std::string(LOGIN_STATES_FULL_MESSAGE));
    return state;
}

void OidcService::take_login_state(std::string_view state) {
    const auto created = login_states_.take(std::string(state));
    if (!created) throw ApiError::bad_request("Invalid OIDC state parameter");
    // Old entries are cleared only on a later creation, so one past its time can still be found
    // and its age is tested here. A state exactly LOGIN_STATE_TTL old still passes, whereas a
    // cache entry exactly at its lifetime is stale.
    if (age(*created) > LOGIN_STATE_TTL) throw ApiError::bad_request("OIDC state has expired");
}

// True for an id not seen before, false for a repeat still in the set. A full set throws, so an id
// that could not be recorded is not reported as new.
bool OidcService::record_logout_jti(const std::string& jti) {
    using Added = concurrent::ExpiringSet<std::string>::Added;
    const Added added = used_logout_jtis_.add(jti, clock_());
    if (added == Added::full) throw runtime::ServerBusy(503, "Too many logout tokens at once; try again later");
    return added == Added::added;
}

}  // namespace folioark::core::auth::oidc
