#include "platform/smtp/mime_message.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace folioark::smtp {
namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 5322 asks for lines of at most 78 characters.
constexpr std::size_t kLineLimit = 78;
// Raw bytes per encoded word: 45 bytes give 60 base64 characters, 72 with "=?UTF-8?B?" and "?=".
constexpr std::size_t kWordBytes = 45;

bool is_printable_ascii(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f) return false;
    }
    return true;
}

// The text split into runs of at most `limit` bytes, never inside a UTF-8 sequence.
std::vector<std::string_view> utf8_chunks(std::string_view s, std::size_t limit) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t invalid = 0;
        std::size_t len = text::utf8_sequence_length(s, i, invalid);
        if (len == 0) len = invalid;
        if (i + len - start > limit && i > start) {
            out.push_back(s.substr(start, i - start));
            start = i;
        }
        i += len;
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

bool is_attr_char(unsigned char c) {
    // RFC 2231 attribute-char: token characters without "*", "'" and "%".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
        case '|': case '~':
            return true;
        default:
            return false;
    }
}

std::string percent_encoded(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_attr_char(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string mailbox_header(const Mailbox& mailbox, std::size_t name_length) {
    if (!mailbox.display_name || strip_controls(*mailbox.display_name).empty()) return "<" + mailbox.address + ">";
    const std::string name = strip_controls(*mailbox.display_name);
    std::string shown;
    if (is_printable_ascii(name)) {
        shown = "\"";
        for (const char ch : name) {
            if (ch == '"' || ch == '\\') shown += '\\';
            shown += ch;
        }
        shown += '"';
    } else {
        shown = encode_header_text(name, name_length);
    }
    return shown + " <" + mailbox.address + ">";
}

}  // namespace

std::string strip_controls(std::string_view text) {
    const std::string valid = text::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (const char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) continue;
        out += ch;
    }
    return out;
}

std::string encode_header_text(std::string_view raw, std::size_t name_length) {
    const std::string text = strip_controls(raw);
    // "=?" in a plain text would be read back as the start of an encoded word.
    if (is_printable_ascii(text) && name_length + 2 + text.size() <= kLineLimit &&
        text.find("=?") == std::string::npos) {
        return text;
    }
    std::string out;
    for (const auto chunk : utf8_chunks(text, kWordBytes)) {
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + crypto::base64_encode(chunk) + "?=";
    }
    return out;
}

std::string rfc2231_parameter(std::string_view name, std::string_view value) {
    const std::string clean = strip_controls(value);
    const std::string encoded = percent_encoded(clean);
    constexpr std::size_t kPiece = 60;
    if (encoded.size() <= kPiece) return std::string(name) + "*=UTF-8''" + encoded;
    std::string out;
    std::size_t at = 0;
    for (int index = 0; at < encoded.size(); ++index) {
        std::size_t end = std::min(encoded.size(), at + kPiece);
        // Never split a %XX triplet.
        if (end < encoded.size()) {
            if (encoded[end - 1] == '%') end -= 1;
            else if (end >= 2 && encoded[end - 2] == '%') end -= 2;
        }
        if (!out.empty()) out += ";\r\n ";
        out += std::string(name) + "*" + std::to_string(index) + "*=";
        if (index == 0) out += "UTF-8''";
        out += encoded.substr(at, end - at);
        at = end;
    }
    return out;
}

std::string ascii_file_name(std::string_view name) {
    std::string out = text::ascii_quotable(strip_controls(name));
    return out.empty() ? "attachment" : out;
}

std::string base64_lines(std::string_view bytes) {
    const std::string encoded = crypto::base64_encode(bytes);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (std::size_t at = 0; at < encoded.size(); at += 76) {
        out.append(encoded, at, 76);
        out += kCrlf;
    }
    return out;
}

std::string rfc5322_date(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

MessageFrame build_frame(const MailWithAttachment& mail) {
    const auto date = mail.date == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : mail.date;
    const std::string boundary = "=_folioark_" + crypto::to_hex(crypto::random_bytes(12));
    std::string domain(mail.from.domain());
    if (domain.empty() || domain.front() == '[') domain = "localhost";

    std::string body_crlf;
    for (const char ch : mail.body_text) {
        if (ch == '\n') body_crlf += kCrlf;
        else if (ch != '\r') body_crlf += ch;
    }
    std::string type = strip_controls(mail.attachment_type);
    if (type.empty() || !is_printable_ascii(type) || type.find_first_of(" ;\"") != std::string::npos) {
        type = "application/octet-stream";
    }

    MessageFrame frame;
    std::string& out = frame.head;
    out += "From: " + mailbox_header(mail.from, 4) + kCrlf.data();
    out += "To: " + mailbox_header(mail.to, 2) + kCrlf.data();
    out += "Subject: " + encode_header_text(mail.subject, 7) + kCrlf.data();
    out += "Date: " + rfc5322_date(date) + kCrlf.data();
    out += "Message-ID: <" + crypto::uuid_v4() + "@" + domain + ">" + kCrlf.data();
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
    out += kCrlf;
    out += "--" + boundary + kCrlf.data();
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += kCrlf;
    out += base64_lines(body_crlf);
    out += "--" + boundary + kCrlf.data();
    // The plain "name" and "filename" for receivers that read nothing else; the RFC 2231 form,
    // which readers that know it take instead, where the plain one is not the name or could be
    // read as an encoded word.
    const std::string plain = ascii_file_name(mail.attachment_name);
    const std::string clean_name = strip_controls(mail.attachment_name);
    const bool exact = (clean_name.empty() || plain == clean_name) && plain.find("=?") == std::string::npos;
    out += "Content-Type: " + type + ";\r\n name=\"" + plain + "\"" + kCrlf.data();
    out += "Content-Disposition: attachment;\r\n ";
    if (!exact) out += rfc2231_parameter("filename", mail.attachment_name) + ";\r\n ";
    out += "filename=\"" + plain + "\"" + kCrlf.data();
    out += "Content-Transfer-Encoding: base64\r\n";
    out += kCrlf;
    frame.tail = "--" + boundary + "--" + kCrlf.data();
    return frame;
}

std::string build_message(const MailWithAttachment& mail) {
    MessageFrame frame = build_frame(mail);
    std::string out = std::move(frame.head);
    out.reserve(out.size() + Base64Lines::encoded_size(mail.attachment_bytes.size()) + frame.tail.size());
    out += base64_lines(mail.attachment_bytes);
    out += frame.tail;
    return out;
}

namespace {
// Input bytes of one full line.
constexpr std::size_t kLineBytes = 57;
}  // namespace

void Base64Lines::add(std::string_view bytes, std::string& out) {
    if (!pending_.empty()) {
        const std::size_t take = std::min(bytes.size(), kLineBytes - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() < kLineBytes) return;
        out += crypto::base64_encode(pending_);
        out += kCrlf;
        pending_.clear();
    }
    const std::size_t whole = bytes.size() / kLineBytes * kLineBytes;
    if (whole > 0) out += base64_lines(bytes.substr(0, whole));
    pending_.assign(bytes.substr(whole));
}

void Base64Lines::finish(std::string& out) {
    if (pending_.empty()) return;
    out += crypto::base64_encode(pending_);
    out += kCrlf;
    pending_.clear();
}

std::uint64_t Base64Lines::encoded_size(std::uint64_t bytes) {
    const std::uint64_t characters = (bytes + 2) / 3 * 4;
    return characters + (characters + 75) / 76 * 2;
}

}  // namespace folioark::smtp
