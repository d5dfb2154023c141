#include "platform/smtp/smtp_client.hpp"

#include "platform/curl_url/curl_url.hpp"
#include "platform/dynlib/late_library.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace folioark::smtp {
namespace {

// libcurl is opened on first use, as the HTTP client does it.
struct EasyApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) init;
    decltype(&::curl_easy_cleanup) cleanup;
    decltype(&::curl_easy_setopt) setopt;
    decltype(&::curl_easy_perform) perform;
    decltype(&::curl_easy_strerror) strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    std::string error;
};

const EasyApi& api() {
    static const EasyApi loaded = [] {
        EasyApi a{};
        dynlib::LateLibrary so("libcurl.so.4", "SMTP client library");
        so.resolve(a.global_init, "curl_global_init");
        so.resolve(a.init, "curl_easy_init");
        so.resolve(a.cleanup, "curl_easy_cleanup");
        so.resolve(a.setopt, "curl_easy_setopt");
        so.resolve(a.perform, "curl_easy_perform");
        so.resolve(a.strerror, "curl_easy_strerror");
        so.resolve(a.slist_append, "curl_slist_append");
        so.resolve(a.slist_free_all, "curl_slist_free_all");
        a.error = so.error();
        if (a.error.empty() && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) a.error = "SMTP client library failed to start";
        return a;
    }();
    if (!loaded.error.empty()) throw SmtpError(SmtpError::Stage::Send, loaded.error);
    return loaded;
}

// What the transfer's callbacks share.
struct Transfer {
    const MessageReader* read = nullptr;
    bool login_required = false;
    // Set when an AUTH command went out. libcurl skips the login silently when the server
    // advertises no AUTH at all; the message must not go out unauthenticated then.
    bool auth_sent = false;
    bool refused_unauthenticated = false;
    const http_client::AddressCheck* allow_connect = nullptr;
    bool address_refused = false;
    const std::atomic<bool>* cancel = nullptr;
    // What the message's reader threw.
    std::exception_ptr read_failure;

    bool cancelled() const { return cancel && cancel->load(); }
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (!(*t->allow_connect)(address->addr)) {
        t->address_refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->login_required && !t->auth_sent) {
        // Aborting before the first byte of DATA: the server never sees the end of the message.
        t->refused_unauthenticated = true;
        return CURL_READFUNC_ABORT;
    }
    if (t->cancelled()) return CURL_READFUNC_ABORT;
    try {
        return (*t->read)(buffer, size * count);
    } catch (...) {
        // The end of DATA is never sent: the server keeps no half message.
        t->read_failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// Called about once a second while nothing moves, more often while bytes do.
int watch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Transfer*>(user)->cancelled() ? 1 : 0;
}

int watch_commands(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (type == CURLINFO_HEADER_OUT && size >= 5 && std::memcmp(data, "AUTH ", 5) == 0) t->auth_sent = true;
    return 0;
}

}  // namespace

std::string smtp_url(const std::string& host, int port, bool implicit_tls) {
    try {
        // The path names the client in EHLO: the IPv4 loopback address literal, which reveals
        // nothing about the host and is accepted by servers that check the greeting's syntax.
        return curl_url::build_url(implicit_tls ? "smtps" : "smtp", host, port, "/[127.0.0.1]");
    } catch (const curl_url::UrlError& e) {
        throw SmtpError(SmtpError::Stage::Address, e.what());
    }
}

void send_message(const SmtpSettings& s, const MessageReader& read, std::uint64_t size) {
    const std::string url = smtp_url(s.host, s.port, s.security == Security::Implicit);
    const EasyApi& a = api();
    std::unique_ptr<CURL, void (*)(CURL*)> easy(a.init(), a.cleanup);
    if (!easy) throw SmtpError(SmtpError::Stage::Send, "curl_easy_init failed");
    CURL* e = easy.get();

    curl_slist* rcpt = nullptr;
    for (const auto& to : s.envelope_to) rcpt = a.slist_append(rcpt, ("<" + to + ">").c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt_owner(rcpt, a.slist_free_all);
    const std::string from = "<" + s.envelope_from + ">";

    Transfer t;
    t.read = &read;
    t.login_required = s.login;
    t.cancel = s.cancel.get();
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const long timeout = static_cast<long>(s.timeout.count());

    a.setopt(e, CURLOPT_URL, url.c_str());
    a.setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    a.setopt(e, CURLOPT_NOSIGNAL, 1L);
    a.setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    a.setopt(e, CURLOPT_USE_SSL, s.security == Security::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                                   : static_cast<long>(CURLUSESSL_NONE));
    a.setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    a.setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) a.setopt(e, CURLOPT_CAINFO, s.ca_file.c_str());
    // A stalled server fails within about `timeout`, and a slow one within the whole limit.
    a.setopt(e, CURLOPT_CONNECTTIMEOUT, timeout);
    a.setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    a.setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    a.setopt(e, CURLOPT_LOW_SPEED_TIME, timeout);
    if (s.whole_limit.count() > 0) a.setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.whole_limit.count()));
    a.setopt(e, CURLOPT_NOPROGRESS, 0L);
    a.setopt(e, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    a.setopt(e, CURLOPT_XFERINFODATA, &t);
    if (s.login) {
        a.setopt(e, CURLOPT_USERNAME, s.username.c_str());
        a.setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    a.setopt(e, CURLOPT_MAIL_FROM, from.c_str());
    a.setopt(e, CURLOPT_MAIL_RCPT, rcpt);
    a.setopt(e, CURLOPT_UPLOAD, 1L);
    a.setopt(e, CURLOPT_READFUNCTION, &read_body);
    a.setopt(e, CURLOPT_READDATA, &t);
    a.setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // The command trace is watched, never printed: it would hold the login.
    a.setopt(e, CURLOPT_VERBOSE, 1L);
    a.setopt(e, CURLOPT_DEBUGFUNCTION, &watch_commands);
    a.setopt(e, CURLOPT_DEBUGDATA, &t);
    if (s.allow_connect) {
        t.allow_connect = &s.allow_connect;
        a.setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        a.setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    }
    if (s.login) {
        // Opened now, as the connection is made: the library keeps its own copy, and this one
        // is wiped at once.
        std::string password = s.open_password ? s.open_password() : s.password;
        a.setopt(e, CURLOPT_PASSWORD, password.c_str());
        ::explicit_bzero(password.data(), password.size());
    }

    const CURLcode rc = a.perform(e);
    if (t.cancelled() && rc != CURLE_OK) throw SmtpError(SmtpError::Stage::Stopped, "the send was stopped");
    if (t.read_failure) std::rethrow_exception(t.read_failure);
    if (t.address_refused && rc != CURLE_OK) {
        throw SmtpError(SmtpError::Stage::Send, "Mail server resolves to a private/internal address");
    }
    if (t.refused_unauthenticated) {
        throw SmtpError(SmtpError::Stage::Send, "the server offers no authentication mechanism (PLAIN or LOGIN)");
    }
    if (rc != CURLE_OK) {
        std::string text = a.strerror(rc);
        if (error_buffer[0] != '\0' && text != error_buffer) text += ": " + std::string(error_buffer);
        throw SmtpError(SmtpError::Stage::Send, text);
    }
}

void send_message(const SmtpSettings& settings, const std::string& message) {
    std::size_t sent = 0;
    const MessageReader read = [&message, &sent](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, message.size() - sent);
        std::memcpy(buffer, message.data() + sent, n);
        sent += n;
        return n;
    };
    send_message(settings, read, message.size());
}

}  // namespace folioark::smtp
