// The JMAP transport against a scripted JMAP service on loopback: the order of the exchanges,
// the bearer token, the capability list, the creation ids and every failure text.

#include "service/mail/fastmail.hpp"

#include "support/mail_peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

namespace folioark::service::mail::fastmail {
namespace {

namespace fs = std::filesystem;
using namespace folioark::testing::mail;
using folioark::testing::TempDir;
using core::repository::EmailProviderRow;
using nlohmann::json;

// Builds the session answer that the later requests depend on. The uploadUrl names {accountId}
// twice, so the path /upload/ACC1/ACC1/ expected further down appears only when each occurrence is
// replaced, not just the first.
json session_body() {
    return {{"primaryAccounts", {{"urn:ietf:params:jmap:mail", "ACC1"}}},
            {"apiUrl", "{base}/api/"},
            {"uploadUrl", "{base}/upload/{accountId}/{accountId}/"}};
}

// Answers both lookups of the first API request in one body, with Identity/get at index 0 and
// Mailbox/query at index 1. FailureTexts patches entries by these indices, so their order must
// stay. Two mailbox ids are given so that a draft filed under MB-drafts shows the first one was
// taken.
json identities_and_drafts(json identities) {
    return {{"methodResponses",
             {{"Identity/get", {{"accountId", "ACC1"}, {"list", std::move(identities)}}, "identities"},
              {"Mailbox/query", {{"accountId", "ACC1"}, {"ids", {"MB-drafts", "MB-other"}}}, "drafts"}}}};
}

// Answers the second API request. The keys "draft" and "submit" must equal the creation ids that
// the sender puts in its own create objects, because success is looked up under them.
json sent() {
    return {{"methodResponses",
             {{"Email/set", {{"created", {{"draft", {{"id", "E1"}}}}}}, "createEmail"},
              {"EmailSubmission/set", {{"created", {{"submit", {{"id", "S1"}}}}}}, "submitEmail"}}}};
}

// Scripts a complete successful send. The "api" array is ordered: its first element answers the
// lookups and its second the draft and submission. The matching identity comes second and differs
// in letter case from the sender, so neither taking the first entry nor an exact comparison would
// yield ID-me.
json happy_script() {
    return {{"session", session_body()},
            {"upload", {{"blobId", "BLOB1"}}},
            {"api",
             {{{"body", identities_and_drafts({{{"id", "ID-other"}, {"email", "other@example.org"}},
                                               {{"id", "ID-me"}, {"email", "Library@Example.org"}}})}},
              {{"body", sent()}}}}};
}

// Gives each test its own book file, mail options and runtime. A test adjusts options or rewrites
// the book before it sends, because send() reads both at the time of the call.
class Fastmail : public ::testing::Test {
protected:
    void SetUp() override {
        book = dir.path() / "book.epub";
        // The length is given explicitly because the fifth byte is NUL: without it the string
        // would end after four bytes. All 11 bytes are compared at the service later, which shows
        // the upload is binary-clean.
        std::ofstream(book, std::ios::binary) << std::string("PK\x03\x04\0\x01 epub", 11);
    }

    EmailProviderRow provider(int port) {
        EmailProviderRow p;
        p.host = "http://127.0.0.1:" + std::to_string(port) + "//";
        p.username = "unused@example.org";
        p.from_address = "  library@example.org ";
        p.password = "  tok-123  ";
        p.provider_type = core::repository::EmailProviderType::FastmailApi;
        return p;
    }

    // Runs one send to its end on the calling thread. An empty result means success; otherwise it
    // holds the failure text. The attachment is opened anew for each call, so a book rewritten
    // just before is sent with its new size and hash.
    std::optional<std::string> send(EmailProviderRow p, std::string file_name = "Dune.epub") {
        auto task = send_email(std::move(p), "reader@kindle.com", "Dune", attachment(), std::move(file_name), options);
        return rt.block_on(std::move(task));
    }

    // Fetches the log the stub has kept so far. It accumulates over the life of a peer, so a test
    // that shares one peer between sends must compare against an earlier count.
    json requests(folioark::testing::LinePeer& peer) { return peer.ask({{"cmd", "requests"}})["requests"]; }

    // The book as a send reads it: held to its size and SHA-256 as they are now.
    std::shared_ptr<BookAttachment> attachment() {
        std::ifstream in(book, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return BookAttachment::open(book, bytes.size(), crypto::to_hex(crypto::sha256(bytes)));
    }

    // Decodes a logged body, which is kept in base64 because uploads are binary. Parsing is told
    // not to throw, so a body that is not JSON gives a discarded value instead of an exception
    // from the parser.
    static json body_of(const json& request) {
        return json::parse(crypto::base64_decode(request["body"].get<std::string>()).value_or(""), nullptr, false);
    }

    TempDir dir;
    fs::path book;
    // The stub plays the public JMAP service.
    MailOptions options{.address_policy = remote_fetch::UrlPolicy::strict_except({boost::asio::ip::make_address("127.0.0.1")})};
    // Declared last and so destroyed first, while the options and the temporary directory that a
    // send may use still exist.
    runtime::Runtime rt{2};
};

TEST(FastmailSessionUrl, FromTheHost) {
    const struct {
        const char* host;
        const char* url;
    } cases[] = {
        {"", "https://default.jmap.test/jmap/session"},
        {"   ", "https://default.jmap.test/jmap/session"},
        {"https://mail.example.org///", "https://mail.example.org/jmap/session"},
        {" http://127.0.0.1:8080 ", "http://127.0.0.1:8080/jmap/session"},
        {"jmap.example.org/", "https://jmap.example.org//jmap/session"},
    };
    for (const auto& c : cases) {
        EmailProviderRow p;
        p.host = c.host;
        EXPECT_EQ(session_url(p, "default.jmap.test"), c.url) << c.host;
    }
}

// Follows one successful send through its four requests and checks each on the wire. The capital
// extension in "Dune.EPUB" shows that the media type is found regardless of letter case while the
// attachment keeps the name as given.
TEST_F(Fastmail, ExchangesInOrderWithTheBearerToken) {
    auto stub = jmap_stub(happy_script());
    ASSERT_TRUE(stub);
    const auto failure = send(provider(port_of(*stub)), "Dune.EPUB");
    ASSERT_FALSE(failure) << *failure;
    const auto got = requests(*stub);
    // Stops the test here on a wrong count, since everything below indexes entries 0 to 3.
    ASSERT_EQ(got.size(), 4u) << got.dump();
    // The blob is uploaded before either API call because the draft has to quote its blobId. The
    // two API posts are separate because the second needs the identity and mailbox ids returned by
    // the first.
    const std::vector<std::pair<std::string, std::string>> order = {
        {"GET", "/jmap/session"}, {"POST", "/upload/ACC1/ACC1/"}, {"POST", "/api/"}, {"POST", "/api/"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(got[i]["method"], order[i].first) << i;
        EXPECT_EQ(got[i]["path"], order[i].second) << i;
        EXPECT_EQ(got[i]["authorization"], "Bearer tok-123") << i;
    }
    EXPECT_EQ(got[1]["contentType"], "application/epub+zip");
    EXPECT_EQ(crypto::base64_decode(got[1]["body"].get<std::string>()), std::string("PK\x03\x04\0\x01 epub", 11));

    const json using_list = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"};
    const auto first = body_of(got[2]);
    EXPECT_EQ(got[2]["contentType"], "application/json");
    EXPECT_EQ(first["using"], using_list);
    // The whole array is compared, so an added argument, a changed call id or a swapped order
    // fails here.
    EXPECT_EQ(first["methodCalls"],
              json::parse(R"([["Identity/get",{"accountId":"ACC1"},"identities"],
                              ["Mailbox/query",{"accountId":"ACC1","filter":{"role":"drafts"}},"drafts"]])"));
    const auto second = body_of(got[3]);
    EXPECT_EQ(second["using"], using_list);
    const auto& calls = second["methodCalls"];
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][0], "Email/set");
    EXPECT_EQ(calls[0][2], "createEmail");
    // "draft" is a creation id chosen by the client. The submission in the same request refers to
    // it as "#draft", since the real email id is not yet known when the request is written.
    const auto& draft = calls[0][1]["create"]["draft"];
    EXPECT_EQ(draft["mailboxIds"], json({{"MB-drafts", true}}));
    EXPECT_EQ(draft["keywords"], json({{"$draft", true}}));
    EXPECT_EQ(draft["from"], json::parse(R"([{"email":"library@example.org"}])"));
    EXPECT_EQ(draft["to"], json::parse(R"([{"email":"reader@kindle.com"}])"));
    EXPECT_EQ(draft["subject"], "Folioark: Dune");
    EXPECT_EQ(draft["bodyValues"]["body"]["charset"], "utf-8");
    // Only a fragment of the body text is checked, so the wording around the title can change
    // without touching this test.
    EXPECT_NE(draft["bodyValues"]["body"]["value"].get<std::string>().find("titled 'Dune'"), std::string::npos);
    EXPECT_EQ(draft["textBody"], json::parse(R"([{"partId":"body","type":"text/plain"}])"));
    EXPECT_EQ(draft["attachments"], json::parse(R"([{"blobId":"BLOB1","type":"application/epub+zip",
                                                      "name":"Dune.EPUB","disposition":"attachment"}])"));
    EXPECT_EQ(calls[1][0], "EmailSubmission/set");
    EXPECT_EQ(calls[1][2], "submitEmail");
    // Ties the submission to the draft made by the call before it, and asks for that email to be
    // destroyed once "#submit" succeeds, so a sent book does not stay in Drafts.
    EXPECT_EQ(calls[1][1], json::parse(R"({"accountId":"ACC1","onSuccessDestroyEmail":["#submit"],
                                           "create":{"submit":{"emailId":"#draft","identityId":"ID-me"}}})"))
        << "the identity whose address matches the sender in any letter case";
}

TEST_F(Fastmail, ControlCharactersNeverReachTheDraft) {
    auto stub = jmap_stub(happy_script());
    ASSERT_TRUE(stub);
    // Calls send_email directly because the fixture's send() fixes the recipient and the title.
    auto sending = send_email(provider(port_of(*stub)), " Reader <reader@kindle.com> ", "Dune\r\nBcc: evil@x.org", attachment(),
                              "a\r\nb.epub", options);
    ASSERT_FALSE(rt.block_on(std::move(sending)));
    const auto got = requests(*stub);
    ASSERT_EQ(got.size(), 4u);
    const auto draft = body_of(got[3])["methodCalls"][0][1]["create"]["draft"];
    EXPECT_EQ(draft["to"], json::parse(R"([{"email":"reader@kindle.com"}])"));
    EXPECT_EQ(draft["subject"], "Folioark: DuneBcc: evil@x.org");
    EXPECT_EQ(draft["attachments"][0]["name"], "ab.epub");
}

TEST_F(Fastmail, IdentityFallsBackToTheFirstAndNamelessFilesAreOctetStreams) {
    auto script = happy_script();
    // Neither identity matches the sender, and the second has no email field at all, so the search
    // must tolerate a missing address before it falls back to the first entry.
    script["api"][0]["body"] = identities_and_drafts({{{"id", "ID-first"}, {"email", "a@x.org"}}, {{"id", "ID-second"}}});
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    auto p = provider(port_of(*stub));
    // A blank from_address counts as absent, so the username is trimmed and used as the sender
    // instead.
    p.from_address = "   ";
    p.username = " library@example.org ";
    ASSERT_FALSE(send(p, "README"));
    const auto got = requests(*stub);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1]["contentType"], "application/octet-stream");
    const auto second = body_of(got[3]);
    EXPECT_EQ(second["methodCalls"][1][1]["create"]["submit"]["identityId"], "ID-first");
    EXPECT_EQ(second["methodCalls"][0][1]["create"]["draft"]["from"][0]["email"], "library@example.org");
    EXPECT_EQ(second["methodCalls"][0][1]["create"]["draft"]["attachments"][0]["type"], "application/octet-stream");
}

// Each row spoils a working script in one place and states the text and the number of requests
// logged by then. The count shows where the exchange stopped: 1 after the session, 2 after the
// upload, 3 after the lookups, 4 after the draft and submission.
TEST_F(Fastmail, FailureTexts) {
    // Changes a fresh copy for each row, so no change leaks into another row.
    const auto with = [](std::function<void(json&)> change) {
        json s = happy_script();
        change(s);
        return s;
    };
    // The error stands before a usable Identity/get entry. The row expects the error to be
    // reported, so entries are taken in order and a later answer does not hide an earlier error.
    const json error_first = {{"methodResponses",
                               {{"error", {{"type", "serverFail"}}, "identities"},
                                {"Identity/get", {{"list", json::array()}}, "identities"}}}};
    const struct {
        const char* why;
        json script;
        std::string expected;
        // The row with a file: apiUrl expects 1, not 2: an address with a forbidden scheme is
        // refused before the book is uploaded, although the API is called only afterwards.
        std::size_t requests;
        // Set where the end of the text comes from the JSON parser, so that only the part before
        // it is compared.
        bool prefix = false;
    } cases[] = {
        {"session refused", with([](json& s) { s["session_status"] = 401; }),
         "Fastmail session request rejected (check API token): HTTP status 401", 1},
        {"session not JSON", with([](json& s) { s["session_raw"] = "<html>"; }), "Fastmail session response invalid: ",
         1, true},
        {"no mail account", with([](json& s) { s["session"]["primaryAccounts"] = json::object(); }),
         "Fastmail session has no mail account", 1},
        {"no apiUrl", with([](json& s) { s["session"].erase("apiUrl"); }), "Fastmail session has no apiUrl", 1},
        {"no uploadUrl", with([](json& s) { s["session"]["uploadUrl"] = 7; }), "Fastmail session has no uploadUrl", 1},
        {"apiUrl of another scheme", with([](json& s) { s["session"]["apiUrl"] = "file:///etc/passwd"; }),
         "Fastmail API request failed: URL scheme not allowed: file", 1},
        {"upload refused", with([](json& s) { s["upload_status"] = 500; }),
         "Fastmail blob upload rejected: HTTP status 500", 2},
        {"upload without blobId", with([](json& s) { s["upload"] = {{"id", "x"}}; }),
         "Fastmail blob upload returned no blobId", 2},
        {"API refused", with([](json& s) { s["api"][0]["status"] = 403; }),
         "Fastmail API request rejected: HTTP status 403", 3},
        {"no methodResponses", with([](json& s) { s["api"][0]["body"] = {{"sessionState", "x"}}; }),
         "Fastmail response has no methodResponses", 3},
        {"error entry before the wanted method", with([&](json& s) { s["api"][0]["body"] = error_first; }),
         "Fastmail returned error for Identity/get: {\"type\":\"serverFail\"}", 3},
        {"identity list not an array",
         with([](json& s) { s["api"][0]["body"]["methodResponses"][0][1]["list"] = "x"; }),
         "Fastmail Identity/get returned no identities", 3},
        {"empty identity list", with([](json& s) { s["api"][0]["body"] = identities_and_drafts(json::array()); }),
         "No Fastmail sending identity available", 3},
        {"no Drafts mailbox",
         with([](json& s) { s["api"][0]["body"]["methodResponses"][1][1]["ids"] = json::array(); }),
         "Fastmail account has no Drafts mailbox", 3},
        {"Mailbox/query missing", with([](json& s) { s["api"][0]["body"]["methodResponses"].erase(1); }),
         "Fastmail response missing Mailbox/query", 3},
        {"draft not created",
         with([](json& s) {
             // Replaces the whole result, so "created" is gone as well. The submission entry still
             // reports success, which shows that the draft's result is judged first and that its
             // failure alone fails the send.
             s["api"][1]["body"]["methodResponses"][0][1] = {{"notCreated", {{"draft", {{"type", "invalidProperties"}}}}}};
         }),
         "Fastmail draft creation failed: {\"type\":\"invalidProperties\"}", 4},
        {"submission not created",
         with([](json& s) { s["api"][1]["body"]["methodResponses"][1][1] = {{"created", {{"submit", nullptr}}}}; }),
         "Fastmail submission failed: null", 4},
    };
    // A new stub for each row keeps the scripted API answers and the request count from carrying
    // over.
    for (const auto& c : cases) {
        auto stub = jmap_stub(c.script);
        ASSERT_TRUE(stub) << c.why;
        const auto failure = send(provider(port_of(*stub)));
        ASSERT_TRUE(failure) << c.why;
        if (c.prefix) EXPECT_TRUE(failure->starts_with(c.expected)) << c.why << ": " << *failure;
        else EXPECT_EQ(*failure, c.expected) << c.why;
        // Holds for every row: a failure text may be shown or logged, so it must not contain the
        // token.
        EXPECT_EQ(failure->find("tok-123"), std::string::npos) << c.why;
        EXPECT_EQ(requests(*stub).size(), c.requests) << c.why;
    }
}

// Sends under three policies, then lets the session name refused addresses. The policy applies to
// the configured host and also to the upload and API addresses, which the service itself supplies.
TEST_F(Fastmail, TheHostAndTheSessionsUrlsPassTheAddressPolicy) {
    const std::string refused = "URL resolves to a private/internal address";
    auto stub = jmap_stub(happy_script());
    ASSERT_TRUE(stub);
    // A host on the loopback network itself.
    options.address_policy = remote_fetch::UrlPolicy::strict();
    EXPECT_EQ(send(provider(port_of(*stub))), "Fastmail session request failed: " + refused);
    // An empty log shows the refusal came before any request, so the token was not sent.
    EXPECT_TRUE(requests(*stub).empty());
    // An administrator's allowed network is reached.
    options.address_policy = remote_fetch::UrlPolicy::strict_allowing("127.0.0.0/8");
    EXPECT_EQ(send(provider(port_of(*stub))), std::nullopt);

    // A reachable service whose session sends the book and the token elsewhere.
    options.address_policy = remote_fetch::UrlPolicy::strict_except({boost::asio::ip::make_address("127.0.0.1")});
    const std::string inside = "http://127.0.0.2:" + std::to_string(port_of(*stub));
    auto upload_inside = happy_script();
    upload_inside["session"]["uploadUrl"] = inside + "/upload/{accountId}/";
    auto api_inside = happy_script();
    api_inside["session"]["apiUrl"] = inside + "/api/";
    auto link_local = happy_script();
    link_local["session"]["apiUrl"] = "http://169.254.169.254/api/";
    const struct {
        json script;
        std::string expected;
        // A refused upload address leaves only the session request, 1. A refused API address is
        // noticed after the upload has gone through, hence 2.
        std::size_t requests;
    } cases[] = {
        {upload_inside, "Fastmail blob upload failed: " + refused, 1},
        {api_inside, "Fastmail API request failed: " + refused, 2},
        {link_local, "Fastmail API request failed: " + refused, 2},
    };
    for (const auto& c : cases) {
        auto peer = jmap_stub(c.script);
        ASSERT_TRUE(peer);
        EXPECT_EQ(send(provider(port_of(*peer))), c.expected);
        EXPECT_EQ(requests(*peer).size(), c.requests) << c.expected;
    }
}

// The service answers its session with a redirect: a hop to an address the policy refuses is
// never connected to, and the session asked of another service goes there without the token.
TEST_F(Fastmail, ASessionRedirectPassesThePolicyAndLeavesTheTokenBehind) {
    const std::string refused = "URL resolves to a private/internal address";
    // Shared by all rows, so its log grows from row to row and is measured against the count taken
    // before each send.
    auto elsewhere = jmap_stub(happy_script());
    ASSERT_TRUE(elsewhere);
    const std::string port = std::to_string(port_of(*elsewhere));
    const struct {
        const char* why;
        std::string location;
        std::optional<std::string> expected;
    } cases[] = {
        {"a hop to the loopback network", "http://127.0.0.2:" + port + "/jmap/session", "Fastmail session request failed: " + refused},
        {"a hop to the cloud's metadata address", "http://169.254.169.254/jmap/session",
         "Fastmail session request failed: " + refused},
        {"a hop to another service", "http://127.0.0.1:" + port + "/jmap/session", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto script = happy_script();
        // The third location has the same address as the redirecting stub and differs only in its
        // port. That is already another service, so the token must stay behind.
        script["session_redirect"] = c.location;
        auto redirecting = jmap_stub(script);
        ASSERT_TRUE(redirecting);
        const auto before = requests(*elsewhere).size();
        const auto outcome = send(provider(port_of(*redirecting)));
        if (c.expected) EXPECT_EQ(outcome, c.expected);
        // The redirecting stub gets the first session request and nothing more, whether the hop is
        // refused or followed.
        EXPECT_EQ(requests(*redirecting).size(), 1u);
        const auto reached = requests(*elsewhere);
        if (c.expected) {
            EXPECT_EQ(reached.size(), before) << "the refused hop was connected to";
            continue;
        }
        // Guards the next line: the entry at index "before" is the first one this send added, the
        // redirected session request.
        ASSERT_GT(reached.size(), before);
        EXPECT_TRUE(reached[before]["authorization"].is_null()) << reached[before].dump();
    }
}

TEST_F(Fastmail, AnswersAreReadUpToTheirLimit) {
    // Lowers the limit to 65536 bytes, the number quoted in both failure texts. The session is
    // padded to well above it.
    options.jmap_answer_limit = 64 * 1024;
    auto script = happy_script();
    script["session_pad"] = 200 * 1024;
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    EXPECT_EQ(send(provider(port_of(*stub))), "Fastmail session request failed: the answer is larger than 65536 bytes");
    // Reads the default from a new MailOptions, because the fixture's copy has just been lowered.
    EXPECT_EQ(MailOptions{}.jmap_answer_limit, 4u * 1024 * 1024);

    auto big_api = happy_script();
    // The long answer is well-formed JSON, so the failure can only come from its size. The session
    // and upload answers before it are small and pass, which shows that the limit applies to the
    // API answers as well.
    big_api["api"][0]["raw"] = "[\"" + std::string(100 * 1024, 'x') + "\"]";
    auto api_stub = jmap_stub(big_api);
    ASSERT_TRUE(api_stub);
    EXPECT_EQ(send(provider(port_of(*api_stub))), "Fastmail API request failed: the answer is larger than 65536 bytes");
}

TEST_F(Fastmail, ASlowUploadThatKeepsMovingOutlastsTheExchangeTime) {
    // About three seconds of upload against a one-second exchange time: the upload is bounded
    // by its progress, not by a whole-request limit.
    options.jmap_timeout = std::chrono::seconds(1);
    // Must come before send(), which takes the size and hash from the file. At 200 KiB a second,
    // these 600 KiB need about three seconds.
    std::ofstream(book, std::ios::binary | std::ios::trunc) << std::string(600 * 1024, 'b');
    auto script = happy_script();
    script["upload_rate"] = 200 * 1024;
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    EXPECT_EQ(send(provider(port_of(*stub))), std::nullopt);
    const auto got = requests(*stub);
    ASSERT_EQ(got.size(), 4u);
    // The full 614400 bytes arrived, so the success is not that of a shortened upload.
    EXPECT_EQ(crypto::base64_decode(got[1]["body"].get<std::string>())->size(), 600u * 1024);
}

TEST_F(Fastmail, AnUploadIsHeldToATimeScaledByTheBooksSize) {
    // The same three seconds of upload, now past a limit of one second and the size at 1 MiB
    // a second: the send ends with the transfer's time-out instead of running on.
    options.jmap_timeout = std::chrono::seconds(1);
    // Without this the default floor of 300 seconds would let the slow upload finish. With it, the
    // size contributes only 600/1024 of a second, about 0.6 s, far less than the three seconds
    // needed.
    options.upload_time_floor = std::chrono::seconds(0);
    options.upload_min_rate = 1024 * 1024;
    std::ofstream(book, std::ios::binary | std::ios::trunc) << std::string(600 * 1024, 'b');
    auto script = happy_script();
    script["upload_rate"] = 200 * 1024;
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    const auto failure = send(provider(port_of(*stub)));
    ASSERT_TRUE(failure);
    // Only the step is compared; the rest of the text is the transport's own.
    EXPECT_TRUE(failure->starts_with("Fastmail blob upload failed: ")) << *failure;
    EXPECT_EQ(requests(*stub).size(), 1u) << "only the session was answered";
}

// A send told to stop (the server's stop) ends its upload at once, the book never whole at the
// service and nothing drafted, whatever the upload's own limit would allow.
TEST_F(Fastmail, AStoppedSendEndsItsUploadAtOnce) {
    // At 16 KiB a second, 4 MiB would take 256 seconds, so a prompt end can only come from the
    // stop.
    std::ofstream(book, std::ios::binary | std::ios::trunc) << std::string(4 * 1024 * 1024, 'b');
    auto script = happy_script();
    script["upload_rate"] = 16 * 1024;
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    // The flag is shared through the pointer and must be in the options before the task is
    // created; storing true later then reaches the running send.
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto task = send_email(provider(port_of(*stub)), "reader@kindle.com", "Dune", attachment(), "Dune.epub", options);
    // block_on holds its thread until the send ends, so it runs on another one while this thread
    // watches the log and sets the flag. If an assertion below leaves the test early, the future's
    // destructor waits for that thread, so the references it captured stay valid.
    auto done = std::async(std::launch::async, [&] { return rt.block_on(std::move(task)); });
    // Once the session has been asked for, the send is told to stop, wherever it is by then.
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return requests(*stub).size() == 1; }));
    options.cancel->store(true);
    const auto failure = done.get();
    ASSERT_TRUE(failure);
    // The start of the text depends on which step was running when the flag was seen, so only the
    // end is compared.
    EXPECT_TRUE(failure->ends_with(" failed: the send was stopped")) << *failure;
    for (const auto& request : requests(*stub)) EXPECT_FALSE(request["path"].get<std::string>().starts_with("/api")) << request.dump();
}

TEST_F(Fastmail, AnAnswerThatTricklesIsCutAtTheExchangeTime) {
    // 8 bytes a second of a 4 MiB answer would take about six days; the upload itself is
    // small and quick, so only the answer's own time can end the send.
    options.jmap_timeout = std::chrono::seconds(1);
    auto script = happy_script();
    script["upload_answer_rate"] = 8;
    auto stub = jmap_stub(script);
    ASSERT_TRUE(stub);
    EXPECT_EQ(send(provider(port_of(*stub))), "Fastmail blob upload failed: the answer took longer than 1 s");
    // The upload counts as the second request here because the book arrived whole; only the
    // reading of the answer was cut off.
    EXPECT_EQ(requests(*stub).size(), 2u);
}

// The limit is the floor of 300000 ms, plus the size divided by the slowest rate, plus 1 ms. For
// 64 MiB, 67108864 bytes at the default 32768 a second give 2048 s, so 2348001 ms in all. An empty
// file still gets the floor and the extra millisecond.
TEST(MailUploadTime, FloorPlusTheSizeAtTheSlowestRate) {
    MailOptions options;
    using std::chrono::milliseconds;
    EXPECT_EQ(upload_time_limit(options, 0), milliseconds(300'001));
    EXPECT_EQ(upload_time_limit(options, 64 * 1024 * 1024), milliseconds(300'000 + 2'048'001));
    options.upload_min_rate = 0;  // read as 1 byte a second, never a division by zero
    EXPECT_EQ(upload_time_limit(options, 10), milliseconds(300'000 + 10'001));
    // The rate is still 0 here, the worst case: turning this many bytes into milliseconds would
    // wrap around in 64 bits, and a wrapped limit could be negative or tiny.
    EXPECT_GT(upload_time_limit(options, UINT64_MAX), milliseconds(0)) << "no overflow for absurd sizes";
}

// The first three sends are refused by checks on their own input before the session is asked for.
// The last one passes those checks and fails only while the book is being read.
TEST_F(Fastmail, NothingGoesOutWithoutTokenOrSender) {
    auto stub = jmap_stub(happy_script());
    ASSERT_TRUE(stub);
    auto no_token = provider(port_of(*stub));
    no_token.password = "   ";
    EXPECT_EQ(send(no_token), "Fastmail provider has no API token configured");
    auto no_sender = provider(port_of(*stub));
    // Both fields must be unusable, since a filled username would stand in for the missing sender.
    no_sender.from_address = std::nullopt;
    no_sender.username = " ";
    EXPECT_EQ(send(no_sender), "Fastmail provider has no from/username address configured");
    auto hostile = send_email(provider(port_of(*stub)), "reader@kindle.com\r\nBcc: evil@x.org", "Dune", attachment(),
                              "Dune.epub", options);
    EXPECT_EQ(rt.block_on(std::move(hostile)), "Invalid recipient address: control character in address");
    // Has to stand before the last send, which does contact the service.
    EXPECT_TRUE(requests(*stub).empty());
    // The copy changed after it was checked out against its record: the upload is cut before its
    // last byte, and nothing is drafted.
    auto changed = attachment();
    std::ofstream(book, std::ios::binary | std::ios::trunc) << "PK";
    auto cut = send_email(provider(port_of(*stub)), "reader@kindle.com", "Dune", changed, "Dune.epub", options);
    EXPECT_EQ(rt.block_on(std::move(cut)), "Failed to read book file: the local copy is shorter than the book file's record");
    // Requests before the failure are allowed, but none to the API, so no draft can refer to a
    // partial book.
    for (const auto& request : requests(*stub)) EXPECT_FALSE(request["path"].get<std::string>().starts_with("/api")) << request.dump();
}

// The result holds either the arguments of the wanted entry or a failure text. Entries that are
// not arrays or carry another name are skipped, a matching entry without arguments gives null, and
// the call id "other" does not prevent a match. A response that is not an object counts as having
// no methodResponses.
TEST(FastmailMethodResponse, MatchesByNameOnly) {
    const auto response = json::parse(R"({"methodResponses":[7,["x"],["Email/set"],["Mailbox/query",{"ids":[]},"other"]]})");
    EXPECT_EQ(std::get<0>(method_response(response, "Email/set")), json(nullptr));
    EXPECT_EQ(std::get<0>(method_response(response, "Mailbox/query")), json::parse(R"({"ids":[]})"));
    EXPECT_EQ(std::get<1>(method_response(response, "Identity/get")), "Fastmail response missing Identity/get");
    EXPECT_EQ(std::get<1>(method_response(json::array(), "Email/set")), "Fastmail response has no methodResponses");
}

}  // namespace
}  // namespace folioark::service::mail::fastmail
