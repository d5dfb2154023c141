/*
 * Runs one HTTP exchange as a coroutine: the address and headers are checked, the request is
 * opened, and the body is gathered chunk by chunk into a Page. get and post differ only in the
 * method and body they hand to send, which does all the checking. Failures of the underlying
 * client leave send as FetchError, whose phase tells whether the headers had arrived and whose
 * text has been through scrub. A Page keeps the raw bytes; they become UTF-8 only when text or
 * decode_charset is called.
 */
#include "metadata/http/provider_client.hpp"

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

namespace folioark::metadata::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal reads as many characters from b as
    // a holds and would run past a shorter b. The casts matter because tolower is undefined for a
    // negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A header that holds CR or LF would end the header block early and let the rest of the
// value pose as headers or a body of its own; NUL and the other controls cut or garble it.
void check_header(std::string_view name, std::string_view value) {
    // Names are held to a stricter rule than values: empty names, spaces, colons and bytes from
    // 0x80 up are refused as well as controls.
    const bool bad_name = name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
                              const auto u = static_cast<unsigned char>(c);
                              return is_control(u) || u == ' ' || u == ':' || u >= 0x80;
                          });
    const bool bad_value = std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Tab is the one control a value may hold. Bytes from 0x80 up pass, so UTF-8 text in a
        // value is accepted.
        return is_control(u) && u != '\t';
    });
    // A bad name is not quoted either, since it may itself hold control characters; the text then
    // says just "name".
    if (bad_name || bad_value) {
        // The value is never quoted: it may be a token or a cookie.
        throw FetchError(FetchError::Kind::build_request, FetchError::Phase::request,
                         "cannot build request: header " + std::string(bad_name ? "name" : name) +
                             " holds a control or separator character");
    }
}

void check_scheme(std::string_view url) {
    const auto colon = url.find("://");
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") {
        throw FetchError(FetchError::Kind::build_request, FetchError::Phase::request,
                         "cannot build request: only http and https addresses are allowed");
    }
    // This covers the whole address, not just the scheme, so callers must percent-encode spaces in
    // paths and queries beforehand.
    if (std::any_of(url.begin(), url.end(), [](char c) { return is_control(static_cast<unsigned char>(c)) || c == ' '; })) {
        throw FetchError(FetchError::Kind::build_request, FetchError::Phase::request,
                         "cannot build request: the address holds white space or a control character");
    }
}

// curl's texts name hosts and ports, but a future wording could quote the address: whatever
// it says, the query part of ours is cut out of it.
std::string scrub(std::string text, std::string_view url) {
    const auto cut_at = url.find_first_of("?#");
    if (cut_at == std::string_view::npos) return text;
    const std::string redacted = redact_url(url);
    // The full address goes first, so that its path stays readable in the text. The loop ends
    // because the redacted form is shorter than the address, so each replacement shrinks the text.
    for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), redacted);
    const std::string_view query = url.substr(cut_at);
    if (query.size() > 1) {
        for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.erase(at, query.size());
    }
    return text;
}

FetchError classify(const http_client::HttpError& e, FetchError::Phase phase, std::string_view url) {
    using Kind = FetchError::Kind;
    // Scrubbed once up front, so every branch below carries the cleaned text.
    std::string text = scrub(e.what(), url);
    // The address policy answers the same next time: nothing to retry.
    if (e.redirect_refused()) return FetchError(Kind::transport, phase, std::move(text));
    // The errno values below are chosen from curl's code, not read from the system. Name
    // resolution, proxy lookup and TLS failures share the connect kind but carry no errno; only a
    // failed connect reports ECONNREFUSED.
    switch (e.curl_code()) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            return FetchError(Kind::connect, phase, std::move(text),
                              e.curl_code() == CURLE_COULDNT_CONNECT ? std::optional<int>(ECONNREFUSED) : std::nullopt);
        case CURLE_OPERATION_TIMEDOUT:
            return FetchError(Kind::timeout, phase, std::move(text), ETIMEDOUT);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return FetchError(Kind::transport, phase, std::move(text), ECONNRESET);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return FetchError(Kind::transport, phase, std::move(text), ECONNABORTED);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            // Before an answer a bad address counts as a request that could not be built; once the
            // headers are in, the same code is a transport failure.
            return FetchError(phase == FetchError::Phase::request ? Kind::build_request : Kind::transport, phase,
                              std::move(text));
        default:
            return FetchError(Kind::transport, phase, std::move(text));
    }
}

}  // namespace

std::optional<std::string> Page::header(std::string_view name) const {
    // When a header is repeated, the first one wins.
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::string Page::text() const {
    std::string charset;
    if (auto type = header("content-type")) {
        // The lowered copy serves only to find "charset=". Lowering byte by byte keeps the length,
        // so the offset also fits the original, from which the value is cut.
        std::string lower = *type;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto at = lower.find("charset="); at != std::string::npos) {
            std::string_view value = std::string_view(*type).substr(at + 8);
            // With no ';' the find gives npos and the rest of the value is kept. From text/html;
            // charset="ISO-8859-1"; a=b this leaves the quoted name, and the loops below strip the
            // quotes.
            value = value.substr(0, value.find(';'));
            while (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.front() == ' ')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'' || value.back() == ' ')) value.remove_suffix(1);
            charset = value;
        }
    }
    return decode_charset(body, charset.empty() ? "UTF-8" : charset);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    std::string name(charset);
    UErrorCode status = U_ZERO_ERROR;
    // Opened only to learn whether ICU knows the name; an unknown one falls back to UTF-8. UTF-8
    // input still goes through the conversion below, which is what replaces malformed sequences.
    UConverter* probe = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || probe == nullptr) name = "UTF-8";
    if (probe) ucnv_close(probe);
    if (bytes.empty()) return {};
    // ICU calls do nothing when the status passed in already holds a failure, so it is reset
    // before each conversion, here after a failed probe and below after the expected overflow.
    status = U_ZERO_ERROR;
    // A first pass with no buffer only measures the output; U_BUFFER_OVERFLOW_ERROR is its normal
    // result. Another failure returns the bytes unconverted.
    const auto needed = ucnv_convert("UTF-8", name.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(bytes);
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    // The buffer has exactly the measured size, with no room for ICU's terminator, hence the
    // warning let through below; std::string supplies its own.
    ucnv_convert("UTF-8", name.c_str(), out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(bytes);
    return out;
}

std::string redact_url(std::string_view url) {
    const auto cut_at = url.find_first_of("?#");
    return std::string(url.substr(0, cut_at));
}

ProviderClient::ProviderClient(ClientSettings settings) : settings_(std::move(settings)) {
    http_client::ClientOptions options;
    options.total_timeout = settings_.timeout;
    // Connecting gets 10 seconds at most and never more than the whole request: a 30 s limit gives
    // 10 s, a 5 s limit gives 5 s.
    options.connect_timeout = std::min(settings_.timeout, std::chrono::milliseconds(10000));
    options.cookies = settings_.cookies;
    options.allow_http = true;  // the client refuses every other scheme, on redirects too
    if (!settings_.user_agent.empty()) options.user_agent = settings_.user_agent;
    client_ = std::make_unique<http_client::HttpClient>(std::move(options));
}

ProviderClient::~ProviderClient() = default;

boost::asio::awaitable<Page> ProviderClient::get(std::string url, Headers headers) const {
    co_return co_await send("GET", std::move(url), std::move(headers), {});
}

boost::asio::awaitable<Page> ProviderClient::post(std::string url, Headers headers, std::string body) const {
    co_return co_await send("POST", std::move(url), std::move(headers), std::move(body));
}

boost::asio::awaitable<Page> ProviderClient::send(std::string method, std::string url, Headers headers,
                                                  std::string body) const {
    // Both checks run before anything is opened, so their errors mean that nothing was sent.
    check_scheme(url);
    for (const auto& [name, value] : headers) check_header(name, value);
    http_client::Request request;
    request.method = std::move(method);
    // Copied rather than moved: both handlers and the effective_url fallback still need the
    // address.
    request.url = url;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.allow_redirect = settings_.allow_redirect;
    http_client::ResponseStream stream;
    try {
        stream = co_await client_->open(std::move(request));
    } catch (const http_client::HttpError& e) {
        throw classify(e, FetchError::Phase::request, url);
    }
    Page page;
    page.status = stream.status();
    page.headers = stream.headers();
    page.effective_url = stream.effective_url();
    if (page.effective_url.empty()) page.effective_url = url;
    try {
        while (auto chunk = co_await stream.next()) {
            // Tested before the chunk is appended, so the body never grows past the cap. A body of
            // exactly max_body_bytes is accepted; one more byte throws.
            if (page.body.size() + chunk->size() > max_body_bytes) {
                throw FetchError(FetchError::Kind::too_large, FetchError::Phase::body,
                                 "response body exceeds " + std::to_string(max_body_bytes / (1024 * 1024)) + " MiB")
                    .with_status(page.status);
            }
            page.body += *chunk;
        }
    } catch (const http_client::HttpError& e) {
        // The status is already known here and travels with the error, so a caller can still act
        // on it when the body broke off. The too_large error above is not an HttpError and passes
        // this handler by.
        throw classify(e, FetchError::Phase::body, url).with_status(page.status);
    }
    co_return page;
}

}  // namespace folioark::metadata::http
