// Mailbox parsing and the message bytes, read back by Python's email package: whatever a title,
// a file name or an address holds, the mail keeps its own headers, one recipient and the exact
// attachment.

#include "platform/crypto/crypto.hpp"
#include "platform/smtp/mail_address.hpp"
#include "platform/smtp/mime_message.hpp"
#include "support/mail_parse.hpp"

#include <gtest/gtest.h>

#include <set>

namespace folioark::smtp {
namespace {

using namespace std::string_literals;

// When address is set, display_or_error is the expected display name, or nullptr for none; when
// address is nullptr, it is the exact error text, so rewording a message breaks this test.
TEST(MailAddress, ParsesMailboxesStrictly) {
    const struct {
        std::string text;
        const char* address;  // nullptr: refused
        const char* display_or_error;
    } cases[] = {
        {"reader@kindle.com", "reader@kindle.com", nullptr},
        {"  reader@kindle.com  ", "reader@kindle.com", nullptr},
        {"Reader Name <reader@kindle.com>", "reader@kindle.com", "Reader Name"},
        {"\"Doe, Jane\" <jane@x.org>", "jane@x.org", "Doe, Jane"},
        {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org", nullptr},
        {"ops@[127.0.0.1]", "ops@[127.0.0.1]", nullptr},
        {"a@b.c\r\nRCPT TO:<evil@x.org>", nullptr, "control character in address"},
        {"a@b.c\nBcc: evil@x.org", nullptr, "control character in address"},
        {"a\0@b.c"s, nullptr, "control character in address"},
        {"", nullptr, "empty address"},
        {"no-at-sign", nullptr, "missing @ in address"},
        {"@x.org", nullptr, "empty local part"},
        {"a@", nullptr, "empty domain"},
        {"a b@x.org", nullptr, "invalid local part"},
        {".a@x.org", nullptr, "invalid local part"},
        {"a@x..org", nullptr, "invalid domain"},
        {"a@x.org,b@y.org", nullptr, "invalid local part"},
        {"A <a@x.org>, b@y.org", nullptr, "unbalanced angle brackets"},
        {"<a@x.org", nullptr, "unbalanced angle brackets"},
        {"a@x.org>", nullptr, "unbalanced angle brackets"},
        {"A <a@x.org> <b@y.org>", nullptr, "unbalanced angle brackets"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_mailbox(c.text);
        if (c.address) {
            // ASSERT rather than EXPECT, since the lines below dereference the mailbox; a failure
            // ends the test and skips the remaining rows.
            ASSERT_TRUE(parsed.mailbox) << c.text << ": " << parsed.error;
            EXPECT_EQ(parsed.mailbox->address, c.address) << c.text;
            if (c.display_or_error) EXPECT_EQ(parsed.mailbox->display_name, c.display_or_error) << c.text;
            else EXPECT_FALSE(parsed.mailbox->display_name) << c.text;
        } else {
            EXPECT_FALSE(parsed.mailbox) << c.text;
            EXPECT_EQ(parsed.error, c.display_or_error) << c.text;
        }
    }
}

// Every row goes through build_message and is judged twice: on the raw bytes for line endings,
// then on what the Python parser read. That reader shares no code with the writer, so an encoding
// mistake can't cancel itself out.
TEST(MimeMessage, HostileTextsStayInsideTheirHeaders) {
    // Bytes that end a line, a header or the DATA phase, and every byte value.
    std::string payload = "PK\x03\x04\r\n.\r\nBcc: x@y.z\r\n\0tail"s;
    // The counter is an int because an 8-bit one could never reach 256. The literal's 26 bytes,
    // NUL included, and these 256 make a payload of 282.
    for (int b = 0; b < 256; ++b) payload += static_cast<char>(b);
    const struct {
        const char* why;
        std::string subject;
        std::string file_name;
        // Control characters are dropped, not replaced: "Evil\r\nBcc" reads back as "EvilBcc" and
        // "a\0b\tc" as "abc".
        std::string shown_subject;
        std::string shown_file_name;
        // One underscore stands for each non-ASCII character, not each byte, so the nine bytes of
        // 第一部 give three; quotes and backslashes become underscores too. A name with nothing left
        // once its controls are gone turns into "attachment".
        std::string plain_file_name;  // what a receiver reads that knows no RFC 2231
    } cases[] = {
        {"plain", "Folioark: Dune", "Dune.epub", "Folioark: Dune", "Dune.epub", "Dune.epub"},
        {"CRLF and a Bcc in the title", "Folioark: Evil\r\nBcc: victim@x.org", "a.epub",
         "Folioark: EvilBcc: victim@x.org", "a.epub", "a.epub"},
        {"header in the file name", "Folioark: T", "bad\r\nX-Injected: 1\".epub", "Folioark: T",
         "badX-Injected: 1\".epub", "badX-Injected: 1_.epub"},
        {"NUL and tab", "Folioark: a\0b\tc"s, "x\0y.pdf"s, "Folioark: abc", "xy.pdf", "xy.pdf"},
        {"non-ASCII", "Folioark: Élan vital — 第一部", "Élan vital — 第一部.epub", "Folioark: Élan vital — 第一部",
         "Élan vital — 第一部.epub", "_lan vital _ ___.epub"},
        {"encoded-word look-alike", "Folioark: =?UTF-8?B?QmNjOg==?=", "=?UTF-8?B?eA==?=.epub",
         "Folioark: =?UTF-8?B?QmNjOg==?=", "=?UTF-8?B?eA==?=.epub", "=?UTF-8?B?eA==?=.epub"},
        {"long title", "Folioark: " + std::string(150, 'w') + " ending", std::string(120, 'n') + "; name=x.epub",
         "Folioark: " + std::string(150, 'w') + " ending", std::string(120, 'n') + "; name=x.epub",
         std::string(120, 'n') + "; name=x.epub"},
        {"long non-ASCII name", "Folioark: L", std::string(40, 'l') + "ü" + std::string(80, 'm') + "\\.cbz", "Folioark: L",
         std::string(40, 'l') + "ü" + std::string(80, 'm') + "\\.cbz", std::string(40, 'l') + "_" + std::string(80, 'm') + "_.cbz"},
        {"nothing but controls", "Folioark: C", "\r\n\t", "Folioark: C", "attachment", "attachment"},
    };
    for (const auto& c : cases) {
        MailWithAttachment mail;
        mail.from = *parse_mailbox("Library <library@example.org>").mailbox;
        mail.to = *parse_mailbox("reader@kindle.com").mailbox;
        mail.subject = c.subject;
        // Bare LFs on purpose: the check on the text part expects both to come out as CRLF.
        mail.body_text = "Hello,\n\nline two";
        mail.attachment_name = c.file_name;
        mail.attachment_type = "application/epub+zip";
        mail.attachment_bytes = payload;
        const std::string message = build_message(mail);
        // The scan covers the attachment too: the payload's byte run has an LF right after a tab,
        // so sending it unencoded would fail here. Testing at > 0 first keeps message[at - 1] in
        // range.
        for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1)) {
            ASSERT_TRUE(at > 0 && message[at - 1] == '\r') << c.why << ": bare LF at " << at;
        }
        const auto seen = folioark::testing::parse_mail_with_python(message);
        ASSERT_FALSE(seen.contains("error")) << c.why << ": " << seen.dump();
        std::set<std::string> names;
        std::string subject;
        for (const auto& h : seen["headers"]) {
            names.insert(h[0].get<std::string>());
            if (h[0] == "Subject") subject = h[1];
        }
        EXPECT_EQ(names, (std::set<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                "Content-Type"}))
            << c.why;
        // The set above hides a repeated header: a second To would leave the names equal but make
        // eight entries here.
        EXPECT_EQ(seen["headers"].size(), 7u) << c.why;
        // Python's email parser records malformed input as defects instead of raising, so a parse
        // without an error is not enough.
        EXPECT_TRUE(seen["defects"].empty()) << c.why << seen["defects"].dump();
        EXPECT_EQ(subject, c.shown_subject) << c.why;
        EXPECT_EQ(seen["to"], nlohmann::json::array({"reader@kindle.com"})) << c.why;
        EXPECT_EQ(seen["from"], nlohmann::json::array({"library@example.org"})) << c.why;
        // Both parts are indexed below, and operator[] on a const JSON array does not check
        // bounds, so a wrong count must stop here.
        ASSERT_EQ(seen["parts"].size(), 2u) << c.why;
        const auto& text = seen["parts"][0];
        EXPECT_EQ(text["type"], "text/plain") << c.why;
        EXPECT_EQ(text["charset"], "utf-8") << c.why;
        // Part contents arrive as base64, since a JSON string can't carry arbitrary bytes.
        EXPECT_EQ(crypto::base64_decode(text["bytes"].get<std::string>()), "Hello,\r\n\r\nline two") << c.why;
        const auto& file = seen["parts"][1];
        EXPECT_EQ(file["type"], "application/epub+zip") << c.why;
        EXPECT_EQ(file["disposition"], "attachment") << c.why;
        EXPECT_EQ(file["filename"], c.shown_file_name) << c.why;
        EXPECT_EQ(file["plain_filename"], c.plain_file_name) << c.why;
        EXPECT_EQ(file["plain_name"], c.plain_file_name) << c.why;
        EXPECT_TRUE(file["defects"].empty()) << c.why << file["defects"].dump();
        EXPECT_EQ(crypto::base64_decode(file["bytes"].get<std::string>()), payload) << c.why;
    }
}

TEST(MimeMessage, DisplayNamesAreQuotedOrEncoded) {
    MailWithAttachment mail;
    // Once the C++ escapes are resolved, the name still has a backslash before each inner quote;
    // the From check expects that same quoted form back.
    mail.from = *parse_mailbox("\"Ann \\\"the\\\" Reader\" <ann@example.org>").mailbox;
    mail.to = *parse_mailbox("Zoë Kindle <zoe@kindle.com>").mailbox;
    mail.subject = "s";
    mail.attachment_name = "a.pdf";
    mail.attachment_type = "application/pdf";
    const auto seen = folioark::testing::parse_mail_with_python(build_message(mail));
    for (const auto& h : seen["headers"]) {
        if (h[0] == "From") {
            EXPECT_EQ(h[1], "\"Ann \\\"the\\\" Reader\" <ann@example.org>");
        }
        if (h[0] == "To") {
            // The parser shows the decoded name, so this checks that ë survives without fixing
            // which encoding the header used.
            EXPECT_EQ(h[1], "Zoë Kindle <zoe@kindle.com>");
        }
    }
    EXPECT_EQ(seen["to"], nlohmann::json::array({"zoe@kindle.com"}));
}

}  // namespace
}  // namespace folioark::smtp
