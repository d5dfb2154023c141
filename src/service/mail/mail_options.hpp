#pragma once
// How the mail transports reach the outside: limits, the trust store and the JMAP service's
// default host. The server uses the defaults; tests point them at their loopback peers.

#include "service/remote_fetch/remote_fetch.hpp"

#include <chrono>
#include <cstddef>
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
    // The most of a JMAP answer (session, upload, method calls) that is read.
    std::size_t jmap_answer_limit = 4 * 1024 * 1024;
    // Where a JMAP service, the URLs its session names, and the SMTP server of a provider made
    // by a non-administrator may be: the server's address policy (the send sets it).
    remote_fetch::UrlPolicy address_policy = remote_fetch::UrlPolicy::strict();
    // The SMTP server may be any address (the provider's owner is an administrator, who may
    // name a mail server of the local network).
    bool smtp_any_address = false;
};

}  // namespace folioark::service::mail
