#include "api/kobo/kobo_proxy.hpp"

#include "api/kobo/kobo.hpp"
#include "api/kobo/store_proxy.hpp"

#include "core/error/api_error.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>

namespace folioark::api::kobo {

namespace {

using namespace std::chrono_literals;

bool has_control(std::string_view value) {
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

// One client for the reading services for the life of the process; static initialisation
// makes exactly one even when the first requests race. No cookie jar: it serves every user.
http_client::HttpClient& reading_services_client() {
    static http_client::HttpClient client([] {
        http_client::ClientOptions options;
        options.total_timeout = 30s;
        options.cookies = false;
        return options;
    }());
    return client;
}

std::string trimmed_base(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

std::string target_url(std::string_view base, std::string_view path, std::optional<std::string_view> query) {
    std::string url = trimmed_base(base) + std::string(path);
    if (query && !query->empty()) url += "?" + std::string(*query);
    return url;
}

class BodyTooLarge : public std::runtime_error {
public:
    BodyTooLarge() : std::runtime_error("reply body larger than the limit") {}
};

}  // namespace

std::optional<nlohmann::json> parse_any(std::string_view text) {
    try {
        return json::read_json<nlohmann::json>(text, json::AnyCodec{});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string write_any(const nlohmann::json& value) {
    std::string out;
    json::append_json(out, value, json::Writer::Layout::compact, json::AnyCodec{});
    return out;
}

runtime::Task<CappedReply> send_capped(http_client::HttpClient& client, http_client::Request request,
                                       std::size_t limit, bool& sent) {
    sent = false;
    auto opening = client.open(std::move(request));
    auto stream = co_await std::move(opening);
    sent = true;
    CappedReply out;
    out.status = stream.status();
    out.headers = stream.headers();
    while (true) {
        auto reading = stream.next();
        auto chunk = co_await std::move(reading);
        if (!chunk) break;
        if (out.body.size() + chunk->size() > limit) throw BodyTooLarge();
        out.body += *chunk;
    }
    co_return out;
}

runtime::Task<bool> store_forwarding_enabled(const AppState& state) { co_return co_await forward_to_store_enabled(state); }

runtime::Task<std::variant<ProxiedResponse, ProxyFailure>> proxy_to_reading_services(
    const AppState& state, std::string_view method, std::string_view path, std::optional<std::string_view> query,
    const http::Headers& headers, std::string body) {
    const std::string url = target_url(state.config.app.kobo_reading_services_url, path, query);
    log::debug(reading_services_target, "Kobo reading services proxy URL", {{"method", method}, {"url", url}});
    http_client::Request request;
    request.method = std::string(method);
    request.url = url;
    for (const auto& [name, value] : headers) {
        const std::string lower = text::ascii_lower(name);
        const bool wanted = lower == "authorization" || lower == "user-agent" || lower == "accept" ||
                            lower == "accept-language" || lower == "content-type" || lower == "if-none-match" ||
                            (lower.starts_with("x-kobo-") && lower != "x-kobo-synctoken");
        if (wanted && is_header_text(value)) request.headers.emplace_back(name, value);
    }
    request.body = std::move(body);
    request.allow_redirect = service::remote_fetch::connect_guard(remote_url_policy(state));

    CappedReply fetched;
    bool sent = false;
    try {
        auto fetching = send_capped(reading_services_client(), std::move(request), upstream_body_limit, sent);
        fetched = co_await std::move(fetching);
    } catch (const std::exception& e) {
        if (!sent) co_return ProxyFailure{fmt::format("Failed to proxy to Kobo reading services: {}", e.what())};
        co_return ProxyFailure{fmt::format("Failed to read Kobo reading services body: {}", e.what())};
    }
    ProxiedResponse out;
    out.status = static_cast<int>(fetched.status);
    for (const auto& [name, value] : fetched.headers) {
        const std::string lower = text::ascii_lower(name);
        const bool kept = lower == "content-type" || lower == "etag" || lower == "cache-control" ||
                          lower.starts_with("x-kobo-");
        if (kept && !has_control(value)) out.headers.set(name, value);
    }
    out.body = std::move(fetched.body);
    co_return out;
}

http::Response to_response(const ProxiedResponse& answer) {
    http::Response response(answer.status);
    for (const auto& [name, value] : answer.headers) response.headers().set(name, value);
    if (!answer.body.empty()) response.set_body(answer.body);
    return response;
}

runtime::Task<std::optional<http::Response>> forward_housekeeping_call(const AppState& state, http::Request& req,
                                                                       std::string body) {
    const auto authorization = req.header("authorization");
    if (!authorization || !is_header_text(*authorization) || text::trim_ascii_space(*authorization).empty()) {
        co_return std::nullopt;
    }
    auto checking = store_forwarding_enabled(state);
    if (!co_await std::move(checking)) co_return std::nullopt;
    const std::string path(req.path());
    auto forwarding = proxy_to_reading_services(state, req.method(), path, req.query(), req.headers(), std::move(body));
    auto result = co_await std::move(forwarding);
    if (const auto* failure = std::get_if<ProxyFailure>(&result)) {
        log::warn(reading_services_target, "Kobo reading services proxy failed; serving local stub",
                  {{"path", http::logged_path(req)}, {"error", failure->error}});
        co_return std::nullopt;
    }
    auto& answer = std::get<ProxiedResponse>(result);
    if (answer.status < 400) co_return to_response(answer);
    log::warn(reading_services_target, "Kobo reading services upstream error on housekeeping call; serving local stub",
              {{"path", http::logged_path(req)}, {"status", answer.status}});
    co_return std::nullopt;
}

}  // namespace folioark::api::kobo
