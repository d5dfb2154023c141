#include "api/kobo/store_proxy.hpp"

#include "api/kobo/kobo.hpp"
#include "api/kobo/kobo_proxy.hpp"
#include "core/error/api_error.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/remote_fetch/remote_fetch.hpp"

#include <cctype>

namespace folioark::api::kobo {

namespace {

constexpr std::string_view kSupplementaryTarget = "folioark_api::kobo::supplementary";

http_client::HttpClient& store_client() {
    // One client for the process, made on first use (a function-local static is initialised
    // exactly once even when first calls race). No cookie jar: the client is shared by every
    // user's device, and nothing one store answer sets may travel with another user's call.
    static http_client::HttpClient client([] {
        http_client::ClientOptions options;
        options.total_timeout = std::chrono::seconds(60);
        options.cookies = false;
        return options;
    }());
    return client;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool has_control_byte(std::string_view value) {
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

runtime::Task<bool> forward_to_store_enabled(const AppState& state) {
    try {
        co_return co_await state.db.read([](core::db::Connection& c) {
            return core::models::KoboSettings::from_settings_map(
                       core::repository::app_settings::get_category(c, "kobo_conversion"))
                .forward_to_kobo_store;
        });
    } catch (const std::exception&) {
        co_return true;
    }
}

runtime::Task<KoboProxyResponse> proxy_to_store(const AppState& state, std::string_view method, std::string_view path,
                                                std::optional<std::string_view> query,
                                                const http::Headers& request_headers,
                                                std::optional<nlohmann::json> body,
                                                std::optional<std::string_view> sync_token) {
    std::string base = state.config.app.kobo_store_api_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + strip_token_prefix(path);
    if (query && !query->empty()) url += "?" + std::string(*query);
    log::debug(kSupplementaryTarget, "Kobo proxy URL", {{"method", std::string(method)}, {"url", url}});

    http_client::Request request;
    request.method = std::string(method);
    request.url = url;
    for (const auto& [name, value] : request_headers) {
        const std::string key = lower(name);
        const bool wanted = key == "user-agent" || key == "authorization" || key == "accept-language" ||
                            (key.size() >= 7 && key.starts_with("x-kobo-") && key != "x-kobo-synctoken");
        if (wanted && is_header_text(value)) request.headers.emplace_back(name, value);
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    if (sync_token && is_header_text(*sync_token)) request.headers.emplace_back("x-kobo-synctoken", *sync_token);
    request.body = body ? folioark::json::write_json(*body) : std::string("{}");
    // The configured store is reached as configured; where it redirects is judged like any
    // outside address. The body goes again to a redirect that keeps the method.
    request.allow_redirect = service::remote_fetch::connect_guard(remote_url_policy(state));

    // The reply is read while it arrives and refused past the cap, so that a broken or hostile
    // store cannot make the server buffer without bound.
    CappedReply answer;
    bool sent = false;
    try {
        auto sending = send_capped(store_client(), std::move(request), upstream_body_limit, sent);
        answer = co_await std::move(sending);
    } catch (const std::exception& e) {
        if (sent) throw core::ApiError::internal(std::string("Failed to read Kobo proxy response body: ") + e.what());
        throw core::ApiError::internal(std::string("Failed to proxy request to Kobo: ") + e.what());
    }
    KoboProxyResponse out;
    out.status = answer.status >= 100 && answer.status <= 999 ? static_cast<std::uint16_t>(answer.status) : 200;
    for (const auto& [name, value] : answer.headers) {
        const std::string key = lower(name);
        if (key.size() > 6 && key.starts_with("x-kobo-") && !has_control_byte(value)) out.headers.set(key, value);
    }
    log::debug(kSupplementaryTarget, "Kobo proxy response",
               {{"status", static_cast<std::int64_t>(out.status)}, {"body_len", static_cast<std::int64_t>(answer.body.size())}});
    if (!answer.body.empty()) out.body = folioark::json::try_read_json<nlohmann::json>(answer.body);
    co_return out;
}

http::Response relay_store_response(const KoboProxyResponse& answer) {
    http::Response res = answer.body ? http::Response::json(answer.status, folioark::json::write_json(*answer.body))
                                     : http::Response::empty(answer.status);
    for (const auto& [name, value] : answer.headers) res.headers().set(name, value);
    return res;
}

}  // namespace folioark::api::kobo
