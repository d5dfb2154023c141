#pragma once
// One SMTP submission over libcurl: connect, optionally secure and log in, send one message to
// one envelope sender and its recipients, close. Blocking: run it on the blocking pool.

#include "platform/http_client/address_check.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::smtp {

enum class Security {
    // No TLS, even when the server offers STARTTLS.
    None,
    // STARTTLS, required: a server that does not offer it fails the send.
    StartTls,
    // TLS from the first byte (port 465).
    Implicit,
};

struct SmtpSettings {
    std::string host;
    int port = 25;
    Security security = Security::None;
    // Log in with PLAIN when offered, else LOGIN; a server that offers neither fails the send.
    bool login = false;
    std::string username;
    std::string password;
    // Connection set-up, each wait for a server reply, and a transfer making no progress.
    std::chrono::seconds timeout{60};
    // Extra CA bundle to verify the server with; empty: the system store. Verification of the
    // chain and the host name is always on.
    std::string ca_file;
    // Bare addresses (parse_mailbox's `address`).
    std::string envelope_from;
    std::vector<std::string> envelope_to;
    // Asked for every address the connection is about to be made to; false refuses it and fails
    // the send with "Mail server resolves to a private/internal address". None: any address.
    http_client::AddressCheck allow_connect;
};

class SmtpError : public std::runtime_error {
public:
    enum class Stage {
        // The server address could not be made into a URL (not a valid host name).
        Address,
        // Connection, TLS, login or a refusal of the server.
        Send,
    };
    SmtpError(Stage stage, std::string text) : std::runtime_error(std::move(text)), stage_(stage) {}
    Stage stage() const noexcept { return stage_; }

private:
    Stage stage_;
};

// "smtp://host:port/[127.0.0.1]" (smtps for implicit TLS) built with libcurl's URL API; the path
// names the client in EHLO. Throws SmtpError(Address) for a host the URL parser refuses.
std::string smtp_url(const std::string& host, int port, bool implicit_tls);

// Sends `message` (CRLF lines). Throws SmtpError with libcurl's description of what failed.
void send_message(const SmtpSettings& settings, const std::string& message);

}  // namespace folioark::smtp
