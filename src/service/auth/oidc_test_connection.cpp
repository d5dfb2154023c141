/*
 * Runs a provider's discovery document and key set through a list of checks, gathered in one
 * report in the order they are made. The discovery document comes first because the later checks
 * read its fields, so a failure to fetch or parse it ends the test with that single entry. A
 * failed key set is only one more entry, and the remaining checks still run. The overall verdict
 * is computed last, from the finished list.
 */
#include "service/auth/oidc_test_connection.hpp"

#include "platform/http/response.hpp"

#include <algorithm>

namespace folioark::service::auth {
namespace {

namespace oidc = core::auth::oidc;
using Check = oidc::OidcTestCheck;

// Exact, case-sensitive match: "s256" does not count as "S256".
bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Check endpoint_check(std::string name, const std::string& value) {
    return value.empty() ? Check::fail(std::move(name), "Missing") : Check::pass(std::move(name), value);
}

// An empty list means the provider said nothing, which is only a warning; a list without the
// wanted value is a failure. For "S256", an empty list gives WARN, ["plain"] gives FAIL and
// ["plain", "S256"] gives PASS.
Check advertised(std::string name, const std::vector<std::string>& list, std::string_view wanted) {
    if (contains(list, wanted)) return Check::pass(std::move(name), "Supported");
    if (list.empty()) return Check::warn(std::move(name), "Not advertised");
    return Check::fail(std::move(name), "Not supported");
}

}  // namespace

// The issuer is taken by value so that the coroutine owns the text across its suspensions; the
// service is held by reference and must outlive the task.
runtime::Task<OidcTestConnectionReport> test_connection(oidc::OidcService& service, std::string issuer_uri) {
    OidcTestConnectionReport report;
    // Must run after the last check is added and before each co_return, since success starts out
    // false. Warnings do not count against it: a report of PASS and WARN entries succeeds, one
    // FAIL sinks it.
    auto finish = [&report] {
        report.success = std::none_of(report.checks.begin(), report.checks.end(),
                                      [](const Check& c) { return c.status == "FAIL"; });
    };
    std::string_view issuer = issuer_uri;
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    oidc::ProviderRequest request;
    request.url = std::string(issuer) + "/.well-known/openid-configuration";
    std::optional<oidc::ProviderReply> reply;
    std::string failure;
    // Only a transport error becomes a check entry; any other exception leaves the coroutine. The
    // reply stays empty on failure, which is what the next test looks at.
    try {
        auto sending = service.send(std::move(request));
        reply = co_await std::move(sending);
    } catch (const oidc::TransportError& e) {
        failure = e.what();
    }
    if (!reply) {
        report.checks.push_back(Check::fail("Discovery Document", "Connection error: " + failure));
        finish();
        co_return report;
    }
    // Anything outside 200 to 299 fails here, a redirect status included, before the body is
    // parsed as JSON.
    if (reply->status < 200 || reply->status > 299) {
        report.checks.push_back(Check::fail(
            "Discovery Document",
            "HTTP " + std::to_string(reply->status) + " " + std::string(http::reason_phrase(static_cast<int>(reply->status)))));
        finish();
        co_return report;
    }
    oidc::DiscoveryDocument document;
    try {
        document = json::read_json<oidc::DiscoveryDocument>(reply->body);
    } catch (const json::ReadError& e) {
        report.checks.push_back(Check::fail("Discovery Document", "Parse error: " + e.located_message()));
        finish();
        co_return report;
    }
    report.checks.push_back(Check::pass("Discovery Document", "Successfully fetched"));
    // These three test only that the document names an address; the key set address is the one
    // that is also fetched, below.
    report.checks.push_back(endpoint_check("Authorization Endpoint", document.authorization_endpoint));
    report.checks.push_back(endpoint_check("Token Endpoint", document.token_endpoint));
    report.checks.push_back(endpoint_check("JWKS URI", document.jwks_uri));

    oidc::ProviderRequest keys_request;
    keys_request.url = document.jwks_uri;
    std::optional<oidc::ProviderReply> keys_reply;
    // The error's text is dropped: an unreachable key set and a bad status are both reported as
    // "Failed to fetch" by the test that follows.
    try {
        auto sending = service.send(std::move(keys_request));
        keys_reply = co_await std::move(sending);
    } catch (const oidc::TransportError&) {
    }
    if (!keys_reply || keys_reply->status < 200 || keys_reply->status > 299) {
        report.checks.push_back(Check::fail("JWKS Keys", "Failed to fetch"));
    } else {
        try {
            const auto keys = json::read_json<oidc::JwksDocument>(keys_reply->body);
            report.checks.push_back(Check::pass("JWKS Keys", std::to_string(keys.keys.size()) + " keys found"));
        } catch (const json::ReadError& e) {
            report.checks.push_back(Check::fail("JWKS Keys", "Parse error: " + e.located_message()));
        }
    }

    std::vector<std::string> missing;
    // A provider that lists no scopes leaves nothing missing and passes, since there is no list to
    // judge against.
    if (!document.scopes_supported.empty())
        for (const char* scope : {"openid", "profile", "email"})
            if (!contains(document.scopes_supported, scope)) missing.emplace_back(scope);
    if (missing.empty()) {
        report.checks.push_back(Check::pass("Required Scopes", "openid, profile, email"));
    } else {
        // Builds a bracketed, quoted list: when only "openid" is advertised, the message reads
        // Missing: ["profile", "email"].
        std::string list = "[";
        for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", \"" : "\"") + missing[i] + "\"";
        report.checks.push_back(Check::warn("Required Scopes", "Missing: " + list + "]"));
    }
    report.checks.push_back(advertised("Response Type 'code'", document.response_types_supported, "code"));
    report.checks.push_back(advertised("PKCE (S256)", document.code_challenge_methods_supported, "S256"));
    // The two logout features are optional for a login, so their absence warns and leaves success
    // untouched.
    report.checks.push_back(document.end_session_endpoint ? Check::pass("End Session Endpoint", "Available")
                                                          : Check::warn("End Session Endpoint", "Not available"));
    report.checks.push_back(document.backchannel_logout_supported == true
                                ? Check::pass("Backchannel Logout", "Supported")
                                : Check::warn("Backchannel Logout", "Not supported"));
    finish();
    co_return report;
}

}  // namespace folioark::service::auth
