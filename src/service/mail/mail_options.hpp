#pragma once
// How the mail transports reach the outside: limits, the trust store and the JMAP service's
// default host. The server uses the defaults; tests point them at their loopback peers.

#include "service/remote_fetch/remote_fetch.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace folioark::service::mail {

struct MailOptions {
    // SMTP: connection set-up, each reply wait, and a stalled transfer.
    std::chrono::seconds smtp_timeout{60};
    // Extra CA bundle for the SMTP server's certificate; empty: the system store.
    std::string smtp_ca_file{};
    // Each JMAP exchange, and each answer on its own once the request has gone out (the
    // upload's answer included).
    std::chrono::seconds jmap_timeout{30};
    // The time a send may spend putting the book on the wire: this floor, and one more second
    // for every `upload_min_rate` bytes. It bounds a JMAP upload (whose answer then has
    // `jmap_timeout` of its own) and a whole SMTP session, from the connection to the server's
    // acceptance of the message. Without it a server that takes the book a few bytes a second
    // would hold a send's place for days, however short each reply wait.
    std::chrono::seconds upload_time_floor{300};
    std::size_t upload_min_rate = 32 * 1024;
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
    // One send's own (none: never ended so): setting it ends the send's transfers within about
    // a second (the server's stop), the message's end never sent.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// The time an upload of `bytes` may take under `options`.
std::chrono::milliseconds upload_time_limit(const MailOptions& options, std::uint64_t bytes);

}  // namespace folioark::service::mail
