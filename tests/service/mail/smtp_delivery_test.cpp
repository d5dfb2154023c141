// Sending a book over SMTP to real servers on loopback: the npm smtp-server package and Python's
// aiosmtpd. The TLS and login rules, the exact message as Python's email package reads it,
// hostile texts, a stalling server and every failure text.

#include "service/mail/smtp_delivery.hpp"

#include "support/mail_peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/mail_parse.hpp"

#include <gtest/gtest.h>

#include "support/condition.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

namespace folioark::service::mail {
namespace {

namespace fs = std::filesystem;
using namespace folioark::testing::mail;
using folioark::testing::TempDir;
using core::repository::EmailProviderRow;

// Sends a book through send_smtp, or a bare message through smtp::send_message, to peer servers on
// loopback, then compares the failure text and the sessions the peer recorded with what the
// settings call for. The fixture writes the book and the mail options; provider builds a server
// row and send runs one whole delivery, giving the failure text or nothing on success. Since send
// opens the book and passes the options anew each time, a test changes either one before the send
// it is meant for. Sessions are read after the send has returned, and an empty list means that no
// message arrived.
class SmtpDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        book = dir.path() / "42-abcdef12.epub";
        // The length of 21 takes in the literal's 20 characters and its closing zero byte, so the
        // book holds a zero. The line with a lone dot would end the SMTP data early if it went out
        // as it stands.
        payload = std::string("PK\x03\x04 book bytes\r\n.\r\n", 21);
        // Because 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats: i
        // = 36 gives 252, i = 37 gives 259, which is stored as 3. The payload ends up 5021 bytes
        // long.
        for (int i = 0; i < 5000; ++i) payload += static_cast<char>(i * 7);
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a test opens the book.
        std::ofstream(book, std::ios::binary) << payload;
        options.smtp_ca_file = test_ca().ca_cert.string();
        options.smtp_timeout = std::chrono::seconds(10);
        // The peers play public mail servers.
        options.address_policy = remote_fetch::UrlPolicy::strict_except({boost::asio::ip::make_address("127.0.0.1")});
    }

    // Login and STARTTLS are off unless asked for, but the user name and password are filled in
    // regardless, so a test can tell that stored credentials stay unused when auth is off. With
    // from_address left unset the user name serves as the sender, so it has to be a valid address.
    EmailProviderRow provider(int port, bool start_tls = false, bool auth = false) {
        EmailProviderRow p;
        p.id = ++next_id;
        p.host = "127.0.0.1";
        p.port = port;
        p.username = "library@example.org";
        p.password = "s3cret";
        p.auth = auth;
        p.start_tls = start_tls;
        return p;
    }

    // Empty on success, otherwise the failure text. The attachment is opened during this call, so
    // it matches the book file as it is now; a test that needs the file to change after opening
    // calls send_smtp itself.
    std::optional<std::string> send(EmailProviderRow p, std::string recipient = "reader@kindle.com",
                                    std::string title = "Dune", std::string file_name = "Dune.epub") {
        auto task =
            send_smtp(std::move(p), std::move(recipient), std::move(title), attachment(), std::move(file_name), options);
        return rt.block_on(std::move(task));
    }

    // The book as a send reads it: held to its size and SHA-256 as they are now.
    std::shared_ptr<BookAttachment> attachment() {
        std::ifstream in(book, std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return BookAttachment::open(book, bytes.size(), crypto::to_hex(crypto::sha256(bytes)));
    }

    // For tests that need TLS certificates or the npm server; those that talk plainly to aiosmtpd
    // alone ask only for that one.
    bool peers_present() {
        return smtp_server_installed() && aiosmtpd_installed() && test_ca().ok;
    }

    TempDir dir;
    fs::path book;
    std::string payload;
    // Each test gets a fixture of its own, so limits and policies changed in one do not carry over
    // to the next.
    MailOptions options;
    // Declared after the directory and the options, so it is destroyed before them.
    runtime::Runtime rt{2};
    std::int64_t next_id = 1000;
};

// Port 465 means TLS from the start whatever the flag says. On other ports the flag alone decides,
// so 587 without it stays plain.
TEST_F(SmtpDelivery, SecurityFollowsThePortThenStartTls) {
    EXPECT_EQ(connection_security(465, false), smtp::Security::Implicit);
    EXPECT_EQ(connection_security(465, true), smtp::Security::Implicit);
    EXPECT_EQ(connection_security(587, true), smtp::Security::StartTls);
    EXPECT_EQ(connection_security(587, false), smtp::Security::None);
    EXPECT_EQ(connection_security(25, false), smtp::Security::None);
}

TEST_F(SmtpDelivery, TlsAndLoginRulesAgainstSmtpServer) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    const auto& ca = test_ca();
    const nlohmann::json tls = {{"key", ca.server_key.string()}, {"cert", ca.server_cert.string()}};
    // Starts from a copy of the key and certificate, and entries in extra are added or replace
    // those of the same name. The local options hides the fixture's member inside the lambda.
    const auto tls_with = [&](const nlohmann::json& extra) {
        nlohmann::json options = tls;
        options.update(extra);
        return options;
    };
    // The secure and auth_method columns are read only for delivered cases, failure_start only for
    // the others. The hidden STARTTLS row shows the rule at stake: a send that asked for
    // encryption must fail, not go on in plain text.
    const struct {
        const char* why;
        nlohmann::json server;
        bool start_tls;
        bool auth;
        bool delivered;
        bool secure;
        const char* auth_method;  // nullptr: no AUTH command
        const char* failure_start;
    } cases[] = {
        {"STARTTLS offered but not asked for: plain", tls, false, false, true, false, nullptr, nullptr},
        {"STARTTLS asked for and offered", tls, true, false, true, true, nullptr, nullptr},
        {"STARTTLS asked for and hidden", tls_with({{"hideSTARTTLS", true}}), true, false, false,
         false, nullptr, "Failed to send email: "},
        {"PLAIN preferred when both are offered", tls, true, true, true, true, "PLAIN", nullptr},
        {"LOGIN when PLAIN is not offered", tls_with({{"authMethods", {"LOGIN"}}}), true, true, true,
         true, "LOGIN", nullptr},
        {"neither PLAIN nor LOGIN offered", tls_with({{"authMethods", {"CRAM-MD5"}}}), true, true,
         false, false, nullptr, "Failed to send email: "},
        {"no AUTH offered at all", tls_with({{"disabledCommands", {"AUTH"}}}), true, true, false,
         false, nullptr, "Failed to send email: the server offers no authentication mechanism"},
        {"login over a plain connection", tls, false, true, true, false, "PLAIN", nullptr},
        {"auth unset with stored credentials", tls, true, false, true, true, nullptr, nullptr},
        {"wrong password", tls_with({{"users", {{"library@example.org", "other"}}}}), true, true,
         false, false, nullptr, "Failed to send email: "},
    };
    for (const auto& c : cases) {
        // A new peer for each case, so its session list can hold only this case's message.
        auto peer = smtp_server_peer(c.server);
        ASSERT_TRUE(peer) << c.why;
        const auto failure = send(provider(port_of(*peer), c.start_tls, c.auth));
        const auto got = sessions(*peer);
        if (!c.delivered) {
            ASSERT_TRUE(failure) << c.why;
            EXPECT_TRUE(failure->starts_with(c.failure_start)) << c.why << ": " << *failure;
            EXPECT_TRUE(got.empty()) << c.why << ": nothing may arrive";
            // With no session recorded, the checks below would have nothing to index.
            continue;
        }
        ASSERT_FALSE(failure) << c.why << ": " << *failure;
        ASSERT_EQ(got.size(), 1u) << c.why;
        EXPECT_EQ(got[0]["secure"], c.secure) << c.why;
        // The client greets with its address in brackets, the literal form SMTP has for a client
        // without a domain name.
        EXPECT_EQ(got[0]["ehlo"], "[127.0.0.1]") << c.why;
        if (c.auth_method) {
            EXPECT_EQ(got[0]["auth"]["method"], c.auth_method) << c.why;
            EXPECT_EQ(got[0]["auth"]["username"], "library@example.org") << c.why;
            EXPECT_EQ(got[0]["auth"]["password"], "s3cret") << c.why;
        } else {
            // A null here shows that no login took place, even though the row carries a user name
            // and password.
            EXPECT_TRUE(got[0]["auth"].is_null()) << c.why;
        }
    }
}

// Calls smtp::send_message directly, since a provider row gets implicit TLS only on port 465 while
// the peer listens on the port that port_of reports. Failures come as SmtpError here, not as a
// returned text.
TEST_F(SmtpDelivery, ImplicitTlsFromTheFirstByte) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    const auto& ca = test_ca();
    auto peer = smtp_server_peer({{"secure", true}, {"key", ca.server_key.string()}, {"cert", ca.server_cert.string()}});
    ASSERT_TRUE(peer);
    smtp::SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = port_of(*peer);
    s.security = smtp::Security::Implicit;
    s.ca_file = ca.ca_cert.string();
    s.envelope_from = "library@example.org";
    s.envelope_to = {"reader@kindle.com"};
    s.timeout = std::chrono::seconds(10);
    ASSERT_NO_THROW(smtp::send_message(s, "Subject: t\r\n\r\nbody\r\n"));
    const auto got = sessions(*peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["secure"].get<bool>());

    // A certificate that does not name the host it was reached by is refused.
    s.host = "localhost";
    EXPECT_THROW(smtp::send_message(s, "Subject: t\r\n\r\nbody\r\n"), smtp::SmtpError);
    // The count is still that of the first send, so the refused one delivered nothing.
    EXPECT_EQ(sessions(*peer).size(), 1u);
}

// Two independent servers receive the same message, so a quirk of one cannot hide a fault in what
// was sent. Both sends use STARTTLS and a login.
TEST_F(SmtpDelivery, TheMessageAsBothPeersReceiveIt) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    const auto& ca = test_ca();
    std::vector<std::unique_ptr<folioark::testing::LinePeer>> peers;
    peers.push_back(smtp_server_peer({{"key", ca.server_key.string()}, {"cert", ca.server_cert.string()}}));
    peers.push_back(aiosmtpd_peer({{"starttls", true}, {"key", ca.server_key.string()}, {"cert", ca.server_cert.string()},
                                   {"auth", true}}));
    for (auto& peer : peers) {
        ASSERT_TRUE(peer);
        auto p = provider(port_of(*peer), true, true);
        // The display name belongs only in the From header; the envelope sender checked below is
        // the bare address.
        p.from_address = "Library <library@example.org>";
        const auto failure = send(p, "reader@kindle.com", "Élan — vital", "Élan Vital.EPUB");
        ASSERT_FALSE(failure) << *failure;
        const auto got = sessions(*peer);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["mailFrom"], "library@example.org");
        EXPECT_EQ(got[0]["rcptTo"], nlohmann::json::array({"reader@kindle.com"}));
        EXPECT_TRUE(got[0]["secure"].get<bool>());
        const auto seen = folioark::testing::parse_mail_with_python(message_of(got[0]));
        ASSERT_FALSE(seen.contains("error")) << seen.dump();
        std::map<std::string, std::string> headers;
        // A header that occurs twice keeps its last value in this map.
        for (const auto& h : seen["headers"]) headers[h[0]] = h[1];
        EXPECT_EQ(headers["Subject"], "Folioark: Élan — vital");
        EXPECT_EQ(headers["From"], "Library <library@example.org>");
        EXPECT_EQ(headers["To"], "reader@kindle.com");
        EXPECT_EQ(headers["MIME-Version"], "1.0");
        // These values differ from send to send, so only their presence is checked.
        EXPECT_TRUE(headers.count("Date") && headers.count("Message-ID"));
        ASSERT_EQ(seen["parts"].size(), 2u);
        EXPECT_EQ(seen["parts"][0]["type"], "text/plain");
        // The parser hands over each part's bytes in base64, which lets the comparison cover exact
        // line endings and the non-ASCII title.
        EXPECT_EQ(crypto::base64_decode(seen["parts"][0]["bytes"].get<std::string>()),
                  "Hello,\r\n\r\nYou have received a book from Folioark. Please find the attached file titled "
                  "'Élan — vital' for your reading pleasure.\r\n\r\nThank you for using Folioark! Hope you enjoy your "
                  "book.");
        EXPECT_EQ(seen["parts"][1]["type"], "application/epub+zip") << "the extension's case does not matter";
        EXPECT_EQ(seen["parts"][1]["disposition"], "attachment");
        EXPECT_EQ(seen["parts"][1]["filename"], "Élan Vital.EPUB");
        // Covers the zero byte, the lone dot line and every byte value put into the payload by
        // SetUp.
        EXPECT_EQ(crypto::base64_decode(seen["parts"][1]["bytes"].get<std::string>()), payload);
    }
}

TEST_F(SmtpDelivery, OnlyAnAdministratorsProviderReachesAServerOfTheLocalNetwork) {
    if (!aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    options.address_policy = remote_fetch::UrlPolicy::strict();
    EXPECT_EQ(send(provider(port_of(*peer))), "Failed to send email: Mail server resolves to a private/internal address");
    auto by_name = provider(port_of(*peer));
    // The rule applies to the address a name resolves to, so a host name gives the same refusal as
    // the literal address.
    by_name.host = "localhost";
    EXPECT_EQ(send(by_name), "Failed to send email: Mail server resolves to a private/internal address");
    EXPECT_TRUE(sessions(*peer).empty());
    // The network an administrator allowed for outside fetches, or an administrator's provider.
    options.address_policy = remote_fetch::UrlPolicy::strict_allowing("127.0.0.0/8");
    EXPECT_EQ(send(provider(port_of(*peer))), std::nullopt);
    options.address_policy = remote_fetch::UrlPolicy::strict();
    // This switch lets the send through although the policy is strict again.
    options.smtp_any_address = true;
    EXPECT_EQ(send(provider(port_of(*peer))), std::nullopt);
    // Two sessions for the two permitted sends; the two refused ones left none.
    EXPECT_EQ(sessions(*peer).size(), 2u);
}

// Bad addresses and bad texts are treated differently: an address with a control character or a
// second recipient fails the send, while a title or file name with line breaks is sent with the
// breaks made harmless.
TEST_F(SmtpDelivery, HostileTextsAddNoRecipientAndNoHeader) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    auto peer = aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    const auto port = port_of(*peer);
    auto hostile_from = provider(port);
    hostile_from.from_address = "library@example.org\r\nRCPT TO:<evil@x.org>";
    EXPECT_EQ(send(hostile_from), "Invalid from address: control character in address");
    EXPECT_EQ(send(provider(port), "reader@kindle.com\r\nRCPT TO:<evil@x.org>"),
              "Invalid recipient address: control character in address");
    EXPECT_EQ(send(provider(port), "reader@kindle.com>\r\nBcc: evil@x.org"),
              "Invalid recipient address: control character in address");
    // A comma does not make a list: the whole text is taken as one address and refused.
    EXPECT_EQ(send(provider(port), "reader@kindle.com, evil@x.org"), "Invalid recipient address: invalid local part");
    EXPECT_TRUE(sessions(*peer).empty());

    // The title tries to add a header and to start the body early, the file name to add a header
    // to the attachment's part. The send still succeeds.
    ASSERT_FALSE(send(provider(port), "reader@kindle.com", "T\r\nBcc: evil@x.org\r\n\r\nfake body",
                      "x\r\nX-Injected: 1.epub"));
    const auto got = sessions(*peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["rcptTo"], nlohmann::json::array({"reader@kindle.com"}));
    const auto seen = folioark::testing::parse_mail_with_python(message_of(got[0]));
    for (const auto& h : seen["headers"]) {
        EXPECT_NE(h[0], "Bcc");
        EXPECT_NE(h[0], "X-Injected");
    }
    // Only the line break is gone: "x", CR, LF, "X-Injected: 1.epub" becomes one name with the
    // rest of its text kept.
    EXPECT_EQ(seen["parts"][1]["filename"], "xX-Injected: 1.epub");
    // The part's headers are listed by name alone, unlike the message's headers above, which are
    // name and value pairs.
    for (const auto& name : seen["parts"][1]["headers"]) EXPECT_NE(name, "X-Injected");
}

// The start of each text tells which stage failed: checking the addresses, preparing TLS for the
// host, or the session with the server.
TEST_F(SmtpDelivery, FailureTexts) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    auto peer = smtp_server_peer({{"refuseRcpt", "gone@kindle.com"}});
    ASSERT_TRUE(peer);
    const int port = port_of(*peer);
    auto empty_from = provider(port);
    // An address set to empty text is not the same as one left unset: it is refused, while an
    // unset one falls back to the user name.
    empty_from.from_address = "";
    auto bad_username = provider(port);
    bad_username.username = "not-an-address";
    // No server is needed for this row or the STARTTLS one below: the space makes the host
    // unusable, and the port or the flag selects which of the two TLS texts comes back.
    auto implicit_bad_host = provider(465);
    implicit_bad_host.host = "bad host";
    auto starttls_bad_host = provider(587, true);
    starttls_bad_host.host = "bad host";
    const struct {
        const char* why;
        EmailProviderRow p;
        std::string recipient;
        std::string expected_start;
    } cases[] = {
        {"empty from address does not fall back to the user name", empty_from, "reader@kindle.com",
         "Invalid from address: empty address"},
        {"user name as sender must be an address", bad_username, "reader@kindle.com",
         "Invalid from address: missing @ in address"},
        {"recipient", provider(port), "nobody", "Invalid recipient address: missing @ in address"},
        {"TLS settings for an unusable host, port 465", implicit_bad_host, "reader@kindle.com", "SMTP relay error: "},
        {"TLS settings for an unusable host, STARTTLS", starttls_bad_host, "reader@kindle.com",
         "SMTP STARTTLS relay error: "},
        {"server refuses the recipient", provider(port), "gone@kindle.com", "Failed to send email: "},
        {"nothing listens", provider(1), "reader@kindle.com", "Failed to send email: "},
    };
    for (const auto& c : cases) {
        const auto failure = send(c.p, c.recipient);
        ASSERT_TRUE(failure) << c.why;
        EXPECT_TRUE(failure->starts_with(c.expected_start)) << c.why << ": " << *failure;
        // Every row holds this password, even with login off, so none of the failure texts may
        // repeat it.
        EXPECT_EQ(failure->find("s3cret"), std::string::npos) << c.why;
    }
    // The peer refuses one of these recipients during the session, and that leaves no message
    // behind either.
    EXPECT_TRUE(sessions(*peer).empty());
}

// A local copy that is not the book file's record (cut short, grown, or other bytes of the same
// length after it was opened) fails the send before the message's end reaches the server: the
// server keeps no half message and no wrong book.
TEST_F(SmtpDelivery, ACopyThatIsNotTheRecordNeverReachesTheServerWhole) {
    if (!aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    // Against a record of 5021 bytes these copies have 1000, 5025 and again 5021 bytes, so the
    // last one can be told apart only by its hash.
    const struct {
        const char* why;
        std::string bytes;
        const char* failure;
    } cases[] = {
        {"cut short", payload.substr(0, 1000), "Failed to read book file: the local copy is shorter than the book file's record"},
        {"grown", payload + "tail", "Failed to read book file: the local copy is longer than the book file's record"},
        {"other bytes", std::string(payload.size(), 'x'),
         "Failed to read book file: the local copy's SHA-256 is not the book file's record"},
    };
    for (const auto& c : cases) {
        // The order matters: the true book is written, its size and hash are taken by attachment,
        // and only then is the file replaced. Opened after the replacement, the record would match
        // the wrong bytes and the send would succeed.
        std::ofstream(book, std::ios::binary | std::ios::trunc) << payload;
        auto held = attachment();
        std::ofstream(book, std::ios::binary | std::ios::trunc) << c.bytes;
        // Goes past the send helper, which would open the book again and lose the earlier record.
        auto task = send_smtp(provider(port_of(*peer)), "reader@kindle.com", "Dune", held, "Dune.epub", options);
        EXPECT_EQ(rt.block_on(std::move(task)), std::optional<std::string>(c.failure)) << c.why;
    }
    EXPECT_TRUE(sessions(*peer).empty());
}

// A 12 MiB book goes out as it is read: it arrives whole and exact, while the sends never hold
// more than a piece of it and its lines (the counter of what they hold, not the process's size).
TEST_F(SmtpDelivery, ALargeBookIsStreamedIntoTheMessageNeverHeldWhole) {
    if (!aiosmtpd_installed()) FOLIOARK_PEER_MISSING("aiosmtpd missing (run scripts/setup)");
    auto peer = aiosmtpd_peer({});
    ASSERT_TRUE(peer);
    std::string large;
    large.reserve(12u << 20);
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same bytes on each
    // run. The top 8 bits of each step become one byte of the book.
    std::uint32_t x = 12345;
    // The size, 12582919 bytes, is odd and leaves 1 when divided by 3, so neither pieces of a
    // power of two nor base64's groups of three come out even at the end.
    while (large.size() < (12u << 20) + 7) {
        x = x * 1103515245u + 12345u;
        large += static_cast<char>(x >> 24);
    }
    std::ofstream(book, std::ios::binary | std::ios::trunc) << large;
    ASSERT_FALSE(send(provider(port_of(*peer)), "reader@kindle.com", "Dune", "Dune.epub"));
    // The bound is 1 MiB, under a twelfth of the book, so a send that loaded the whole file would
    // exceed it.
    EXPECT_LT(attachment_bytes_held().peak, 1u << 20) << "the sends held more than a piece of the book at once";
    // What the send held has been given back by the time it returns.
    EXPECT_EQ(attachment_bytes_held().now, 0u);
    const auto got = sessions(*peer);
    ASSERT_EQ(got.size(), 1u);
    const auto seen = folioark::testing::parse_mail_with_python(message_of(got[0]));
    ASSERT_EQ(seen["parts"].size(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 12 MiB strings.
    EXPECT_TRUE(crypto::base64_decode(seen["parts"][1]["bytes"].get<std::string>()) == large);
}

// A server that takes the message a few KiB a second is given up at the session's whole limit
// (a floor and a second for every `upload_min_rate` bytes), however often it takes a piece; a
// send told to stop ends at once, wherever it waits, the message's end never sent.
TEST_F(SmtpDelivery, ASlowServerFailsAtTheWholeLimitAndAStoppedSendEndsAtOnce) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    // Far longer than the test runs: only the whole limit or the stop can end these sends.
    options.smtp_timeout = std::chrono::seconds(300);
    std::ofstream(book, std::ios::binary | std::ios::trunc) << std::string(2u << 20, 'b');
    {
        auto peer = stalling_peer("slow_data");
        ASSERT_TRUE(peer);
        options.upload_time_floor = std::chrono::seconds(2);
        // At 64 MiB a second the 2 MiB book adds about 0.03 seconds to the floor, so the whole
        // limit is close to 2 seconds, far below the 300 of smtp_timeout.
        options.upload_min_rate = 64u << 20;
        const auto failure = send(provider(port_of(*peer)));
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->starts_with("Failed to send email: Timeout was reached")) << *failure;
    }
    // Raises the whole limit out of reach too, which leaves the stop flag as the only thing that
    // can end the sends below in time.
    options.upload_time_floor = std::chrono::seconds(300);
    // The three modes hold the send at different stages: before the server says anything, after
    // the sender is given, and during the message's data.
    for (const std::string mode : {"silent", "after_mail", "slow_data"}) {
        auto peer = stalling_peer(mode);
        ASSERT_TRUE(peer) << mode;
        // A new flag for each mode, since the one from the round before is already true and would
        // stop this send at its start.
        options.cancel = std::make_shared<std::atomic<bool>>(false);
        auto task = send_smtp(provider(port_of(*peer)), "reader@kindle.com", "Dune", attachment(), "Dune.epub", options);
        // block_on occupies its thread until the send ends, so it runs on another one while this
        // thread watches the peer and sets the flag.
        auto done = std::async(std::launch::async, [&] { return rt.block_on(std::move(task)); });
        // Once the session has begun (the peer holds its connection), the send is told to stop.
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return peer->ask({{"cmd", "count"}})["connections"] == 1; }))
            << mode;
        options.cancel->store(true);
        EXPECT_EQ(done.get(), std::optional<std::string>("Failed to send email: the send was stopped")) << mode;
    }
}

TEST_F(SmtpDelivery, AStalledServerFailsWithinTheLimit) {
    if (!peers_present()) FOLIOARK_PEER_MISSING("smtp-server, aiosmtpd or openssl missing (run scripts/setup)");
    // Here smtp_timeout itself must end the send, with no stop flag and no lowered floor.
    options.smtp_timeout = std::chrono::seconds(2);
    for (const std::string mode : {"silent", "after_mail"}) {
        auto peer = stalling_peer(mode);
        ASSERT_TRUE(peer) << mode;
        // A steady clock, so a change of the system time cannot distort the measured duration.
        const auto started = std::chrono::steady_clock::now();
        const auto failure = send(provider(port_of(*peer)));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(failure) << mode;
        EXPECT_TRUE(failure->starts_with("Failed to send email: ")) << mode << ": " << *failure;
        // Well above the 2 second limit to allow for a slow machine, yet enough to catch a send
        // that hangs.
        EXPECT_LT(took, std::chrono::seconds(15)) << mode;
    }
}

}  // namespace
}  // namespace folioark::service::mail
