/*
 * Checks and assembles URLs with libcurl's URL functions, reached through a table of pointers that
 * api() fills on the first call. checked_url and build_url each create a Handle, set the whole URL
 * or its parts, and read the result back as libcurl writes it. A missing library and a refusal by
 * libcurl both surface as UrlError.
 */
#include "platform/curl_url/curl_url.hpp"

#include "platform/dynlib/late_library.hpp"

#include <curl/curl.h>

#include <memory>

namespace folioark::curl_url {
namespace {

// libcurl is opened on first use (see http_client); this module needs only its URL API.
struct UrlApi {
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) cleanup;
    decltype(&::curl_url_set) set;
    decltype(&::curl_url_get) get;
    decltype(&::curl_url_strerror) strerror;
    decltype(&::curl_free) free;
    std::string error;
};

// The table is filled once, even when threads race for it. A failed load is remembered too: the
// throw stands outside the initialiser, so later calls report the same error without opening the
// library again.
const UrlApi& api() {
    static const UrlApi loaded = [] {
        UrlApi a{};
        dynlib::LateLibrary so("libcurl.so.4", "URL library");
        so.resolve(a.url, "curl_url");
        so.resolve(a.cleanup, "curl_url_cleanup");
        so.resolve(a.set, "curl_url_set");
        so.resolve(a.get, "curl_url_get");
        so.resolve(a.strerror, "curl_url_strerror");
        so.resolve(a.free, "curl_free");
        // Read after the last resolve, since missing names add up along the way.
        a.error = so.error();
        return a;
    }();
    if (!loaded.error.empty()) throw UrlError(loaded.error);
    return loaded;
}

// Owns one CURLU; copying is deleted because two owners would clean it up twice. The reference
// stays valid because the table is static.
struct Handle {
    const UrlApi& a;
    CURLU* u;
    explicit Handle(const UrlApi& api) : a(api), u(api.url()) {
        if (!u) throw UrlError("out of memory");
    }
    ~Handle() { a.cleanup(u); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void set(CURLUPart part, const std::string& value, unsigned flags, std::string_view what) {
        const CURLUcode rc = a.set(u, part, value.c_str(), flags);
        if (rc != CURLUE_OK) throw UrlError(std::string(what) + ": " + a.strerror(rc));
    }
    std::string get(CURLUPart part, unsigned flags = 0) {
        char* out = nullptr;
        const CURLUcode rc = a.get(u, part, &out, flags);
        if (rc != CURLUE_OK) throw UrlError(a.strerror(rc));
        std::string text(out);
        // libcurl allocated this buffer, so it goes back through curl_free once copied.
        a.free(out);
        return text;
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string checked_url(std::string_view text, std::initializer_list<std::string_view> schemes) {
    // Among others this stops a NUL, at which c_str() in Handle::set would cut the text short.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) throw UrlError("control character in URL");
    }
    Handle h(api());
    // Without CURLU_GUESS_SCHEME: a text without a scheme is no URL here.
    h.set(CURLUPART_URL, std::string(text), CURLU_NON_SUPPORT_SCHEME, "invalid URL");
    const std::string scheme = lower(h.get(CURLUPART_SCHEME));
    bool allowed = false;
    // With an empty list every URL is refused. The unsupported-scheme flag above lets libcurl
    // parse schemes it cannot transfer, which leaves the decision to this list.
    for (const auto s : schemes) allowed = allowed || scheme == s;
    if (!allowed) throw UrlError("URL scheme not allowed: " + scheme);
    return h.get(CURLUPART_URL);
}

std::string build_url(std::string_view scheme, std::string_view host, int port, std::string_view path) {
    for (const char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        // Stricter than checked_url by one character: a space is refused as well.
        if (c <= 0x20 || c == 0x7f) throw UrlError("invalid host name");
    }
    Handle h(api());
    h.set(CURLUPART_SCHEME, std::string(scheme), CURLU_NON_SUPPORT_SCHEME, "invalid scheme");
    h.set(CURLUPART_HOST, std::string(host), 0, "invalid host name");
    if (port < 1 || port > 65535) throw UrlError("invalid port number");
    h.set(CURLUPART_PORT, std::to_string(port), 0, "invalid port number");
    h.set(CURLUPART_PATH, std::string(path), 0, "invalid path");
    return h.get(CURLUPART_URL);
}

}  // namespace folioark::curl_url
