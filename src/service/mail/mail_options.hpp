#pragma once
// How the mail transports reach the outside: limits, the trust store and the JMAP service's
// default host. The server uses the defaults; tests point them at their loopback peers.

#include <chrono>
#include <string>

namespace folioark::service::mail {

struct MailOptions {
    // SMTP: connection set-up, each reply wait, and a stalled transfer.
    std::chrono::seconds smtp_timeout{60};
    // Extra CA bundle for the SMTP server's certificate; empty: the system store.
    std::string smtp_ca_file;
    // Each JMAP exchange.
    std::chrono::seconds jmap_timeout{30};
    // The JMAP host of a provider whose host is blank.
    std::string jmap_default_host = "api.fastmail.com";
};

}  // namespace folioark::service::mail
