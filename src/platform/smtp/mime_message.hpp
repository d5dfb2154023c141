#pragma once
// A mail with one text part and one attachment, written out as RFC 5322 / MIME bytes (CRLF
// line ends). Every header is written here from values that cannot break out of it: control
// characters are dropped from texts, non-ASCII header texts become RFC 2047 encoded words, the
// attachment's name is a plain ASCII parameter with the RFC 2231 form beside it, and both parts are base64, so no title or file
// name can add a header, a part or a recipient.

#include "platform/smtp/mail_address.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace folioark::smtp {

struct MailWithAttachment {
    Mailbox from;
    Mailbox to;
    std::string subject;
    // UTF-8; line feeds become CRLF on the wire (the part is base64, so they survive exactly).
    std::string body_text;
    std::string attachment_name;
    std::string attachment_type;
    std::string_view attachment_bytes;
    // Date header; now when left at the epoch.
    std::chrono::system_clock::time_point date{};
};

// The whole message. The Message-ID's right side is the sender's domain.
std::string build_message(const MailWithAttachment& mail);

// The message around its attachment's bytes, for a sender that encodes them as it reads them:
// `head` up to the attachment's first base64 line, then the attachment as Base64Lines writes
// it, then `tail`. `mail.attachment_bytes` is not read.
struct MessageFrame {
    std::string head;
    std::string tail;
};
MessageFrame build_frame(const MailWithAttachment& mail);

// Base64 in lines of 76 characters, each ended by CRLF, written as the bytes come: what
// base64_lines gives for the bytes of every add() together, once finish() has run.
class Base64Lines {
public:
    // Appends the lines that the bytes so far complete; at most 56 bytes wait for the next.
    void add(std::string_view bytes, std::string& out);
    // Appends the last, shorter line.
    void finish(std::string& out);
    // The length of the lines for `bytes` bytes.
    static std::uint64_t encoded_size(std::uint64_t bytes);

private:
    std::string pending_;
};

// The pieces, exposed for their own tests.
// "Subject: " style value: as is when printable ASCII and short, else encoded words (folded).
std::string encode_header_text(std::string_view text, std::size_t name_length);
// "name*0*=UTF-8''…" continuations (or one "name*=UTF-8''…") for the text with control
// characters removed.
std::string rfc2231_parameter(std::string_view name, std::string_view value);
// The file name for receivers that read only a plain quoted parameter: control characters
// removed, each non-ASCII character, quote and backslash as "_"; "attachment" when nothing is
// left.
std::string ascii_file_name(std::string_view name);
// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64_lines(std::string_view bytes);
// "Fri, 18 Dec 2026 01:02:03 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point when);
// Removes C0 controls and DEL; invalid UTF-8 bytes become U+FFFD.
std::string strip_controls(std::string_view text);

}  // namespace folioark::smtp
