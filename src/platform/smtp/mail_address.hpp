#pragma once
// Mailbox parsing for outgoing mail: "local@domain" or "Display Name <local@domain>".
//
// The parse is strict on purpose: the bare address goes on the wire in MAIL FROM and RCPT TO,
// and a CR, LF or NUL in it would start a command of its own there. Only the dot-atom forms of
// local part and domain are taken (or an address literal in brackets as the domain), in ASCII;
// the display name may hold any text but control characters.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::smtp {

struct Mailbox {
    std::optional<std::string> display_name;
    // local@domain, nothing else.
    std::string address;

    // The domain part of `address`.
    std::string_view domain() const;
};

// The mailbox, or the description of the first fault found (the text never quotes the input).
struct MailboxParse {
    std::optional<Mailbox> mailbox;
    std::string error;
};

MailboxParse parse_mailbox(std::string_view text);

// True for "local@domain" as parse_mailbox takes its address.
bool is_addr_spec(std::string_view address);

}  // namespace folioark::smtp
