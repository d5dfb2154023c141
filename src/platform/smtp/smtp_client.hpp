#pragma once
// One SMTP submission over libcurl: connect, optionally secure and log in, send one message to
// one envelope sender and its recipients, close. Blocking: run it on the outward pool.

#include "platform/http_client/address_check.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    // The whole session, from the connection to the server's acceptance of the message; zero:
    // none. A server that takes the message a few bytes a second fails at it.
    std::chrono::milliseconds whole_limit{0};
    // Opens the password for the login: called once, just before the connection is made, and
    // its text wiped once the library holds it. None: `password` is used.
    std::function<std::string()> open_password;
    // Setting it ends the session within about a second, the message's end never sent: the
    // send fails with SmtpError(Stopped).
    std::shared_ptr<std::atomic<bool>> cancel;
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
        // Ended by `cancel`.
        Stopped,
    };
    SmtpError(Stage stage, std::string text) : std::runtime_error(std::move(text)), stage_(stage) {}
    Stage stage() const noexcept { return stage_; }

private:
    Stage stage_;
};

// "smtp://host:port/[127.0.0.1]" (smtps for implicit TLS) built with libcurl's URL API; the path
// names the client in EHLO. Throws SmtpError(Address) for a host the URL parser refuses.
std::string smtp_url(const std::string& host, int port, bool implicit_tls);

// Writes the next piece of the message (CRLF lines) into `buffer`, at most `size` bytes, and
// returns its length; 0 at the end. It runs on the sending thread and may block while it reads
// a local file; what it throws aborts the send before the message's end reaches the server, and
// is thrown again by send_message.
using MessageReader = std::function<std::size_t(char* buffer, std::size_t size)>;

// Sends the `size` bytes `read` gives. Throws SmtpError with libcurl's description of what
// failed, or what `read` threw.
void send_message(const SmtpSettings& settings, const MessageReader& read, std::uint64_t size);
// Sends `message`.
void send_message(const SmtpSettings& settings, const std::string& message);

}  // namespace folioark::smtp
