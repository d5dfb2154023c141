// Fetching user-named addresses against a loopback host (tests/support/image_server.py): the
// address checks before connecting, on redirects and at the socket, and the time and size
// bounds while the body streams.

#include "service/remote_fetch/remote_fetch.hpp"

#include "core/error/api_error.hpp"
#include "platform/http_client/child_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>

namespace folioark::service::remote_fetch {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

TEST(RemoteFetchAddress, InternalNetworksAreRecognised) {
    struct Case {
        const char* address;
        bool internal;
    };
    const Case cases[] = {
        {"10.1.2.3", true},        {"127.0.0.1", true},        {"169.254.169.254", true}, {"172.16.0.1", true},
        {"172.31.255.255", true},  {"192.168.1.10", true},     {"0.0.0.0", true},         {"255.255.255.255", true},
        {"224.0.0.251", true},     {"::", true},               {"::1", true},             {"fe80::1", true},
        {"ff02::1", true},         {"fd00::1", true},          {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true},
        {"172.32.0.1", false},     {"8.8.8.8", false},         {"2001:db8::1", false},
        {"::ffff:8.8.8.8", false}, {"192.169.0.1", false},
        // Shared address space (carrier-grade NAT), and its edges.
        {"100.64.0.1", true},      {"100.127.255.254", true},  {"100.63.255.255", false}, {"100.128.0.1", false},
        // Site-local IPv6.
        {"fec0::1", true},         {"feff::1", true},
        // NAT64 reaches the embedded IPv4 address: judged by it.
        {"64:ff9b::7f00:1", true}, {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::c0a8:10a", true},
        {"64:ff9b::808:808", false},
        // The local-use NAT64 prefix is the local network's own translator, whatever it embeds.
        {"64:ff9b:1::7f00:1", true}, {"64:ff9b:1:a9fe:a9fe::", true}, {"64:ff9b:1::808:808", true},
        // 6to4 reaches the IPv4 address after its prefix.
        {"2002:7f00:1::1", true},  {"2002:a9fe:a9fe::1", true}, {"2002:c0a8:101::", true}, {"2002:a00:1::1", true},
        {"2002:808:808::1", false},
        // IPv4-compatible addresses are judged by their last four bytes.
        {"::7f00:1", true},        {"::a9fe:a9fe", true},       {"::c0a8:101", true},      {"::a00:1", true},
        {"::808:808", false},
    };
    for (const auto& c : cases) {
        // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
        // passing unnoticed.
        EXPECT_EQ(is_internal_address(ip::make_address(c.address)), c.internal) << c.address;
    }
}

// Runs the URL check to its end and turns the outcome into text: the error's message when refused,
// the empty string when accepted. An exception of another type is not caught here and fails the
// calling test.
std::string refusal(runtime::Runtime& rt, const std::string& url, const UrlPolicy& policy = UrlPolicy::strict()) {
    try {
        rt.block_on(validate_remote_url(url, policy));
        return "";
    } catch (const ApiError& e) {
        // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
        // returning void. A wrong kind is reported and the message still goes back to the caller.
        EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest) << url;
        return e.payload();
    }
}

TEST(RemoteFetchAddress, UrlsAreRefusedBeforeAnyConnection) {
    runtime::Runtime rt{1};
    // Brackets and a port do not hide an IPv6 literal: the address inside them is judged.
    EXPECT_EQ(refusal(rt, "http://127.0.0.1/x.jpg"), "URL resolves to a private/internal address");
    EXPECT_EQ(refusal(rt, "http://[::1]:8080/x.jpg"), "URL resolves to a private/internal address");
    EXPECT_EQ(refusal(rt, "https://10.0.0.5/"), "URL resolves to a private/internal address");
    // A name is judged by what it resolves to.
    EXPECT_EQ(refusal(rt, "http://localhost/x.jpg"), "URL resolves to a private/internal address");
    // The expected messages also fix the order of the checks. This URL has neither a host nor a
    // fetchable scheme and is refused for the host; the gopher one below has a bad scheme and a
    // loopback address and is refused for the scheme.
    EXPECT_EQ(refusal(rt, "file:///etc/passwd"), "URL has no host");
    EXPECT_EQ(refusal(rt, "ftp://example.com/cover.jpg"), "Only http and https URLs can be fetched");
    EXPECT_EQ(refusal(rt, "gopher://127.0.0.1:70/"), "Only http and https URLs can be fetched");
    // rfind(text, 0) == 0 asks whether the message starts with the text. What follows is the
    // parser's or the resolver's own wording, which may differ between systems. The .invalid
    // domain is reserved, so the name below never resolves.
    EXPECT_EQ(refusal(rt, "not a url").rfind("Invalid URL: ", 0), 0u);
    EXPECT_EQ(refusal(rt, "http://no-such-host.invalid/").rfind("Failed to resolve host: ", 0), 0u);
    EXPECT_EQ(refusal(rt, "http://100.64.0.1/x.jpg"), "URL resolves to a private/internal address");
    EXPECT_EQ(refusal(rt, "http://[64:ff9b::a9fe:a9fe]/latest/"), "URL resolves to a private/internal address");
    EXPECT_EQ(refusal(rt, "http://100.128.0.1/x.jpg"), "");
    EXPECT_EQ(refusal(rt, "http://[2001:db8::1]/x.jpg"), "");
}

// A service listening on 0.0.0.0 answers on every address of the host, a public one too.
TEST(RemoteFetchAddress, TheHostsOwnAddressesAreRefusedUnlessAllowed) {
    std::vector<std::string> own;
    ::ifaddrs* list = nullptr;
    // On success the list belongs to this test and is freed once the addresses are copied out as
    // text. If the call fails the test ends here with nothing to free.
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (auto* p = list; p; p = p->ifa_next) {
        // An interface may have no address at all, and the cast below is only valid for AF_INET
        // entries.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const ::sockaddr_in*>(p->ifa_addr)->sin_addr, text, sizeof text);
        own.emplace_back(text);
    }
    ::freeifaddrs(list);
    // With no addresses the loop below would check nothing and still pass.
    ASSERT_FALSE(own.empty());
    runtime::Runtime rt{1};
    const auto allowing = UrlPolicy::strict_allowing("0.0.0.0/0");
    for (const auto& address : own) {
        EXPECT_TRUE(is_own_address(ip::make_address(address))) << address;
        EXPECT_EQ(refusal(rt, "http://" + address + ":9/x.jpg"), "URL resolves to a private/internal address") << address;
        EXPECT_EQ(refusal(rt, "http://" + address + ":9/x.jpg", allowing), "") << address;
    }
    EXPECT_FALSE(is_own_address(ip::make_address("192.0.2.1")));
}

TEST(RemoteFetchAddress, AnAdministratorMayAllowPrivateNetworks) {
    runtime::Runtime rt{1};
    const auto policy = UrlPolicy::strict_allowing(" 192.168.1.0/24 , 10.0.0.5 ");
    EXPECT_EQ(refusal(rt, "http://192.168.1.20/x.jpg", policy), "");
    EXPECT_EQ(refusal(rt, "http://10.0.0.5/x.jpg", policy), "");
    EXPECT_EQ(refusal(rt, "http://10.0.0.6/x.jpg", policy), "URL resolves to a private/internal address");
    EXPECT_EQ(refusal(rt, "http://192.168.2.1/x.jpg", policy), "URL resolves to a private/internal address");
    // An empty list is valid and allows nothing beyond the strict policy.
    EXPECT_EQ(refusal(rt, "http://100.64.0.1/x.jpg", UrlPolicy::strict_allowing("")),
              "URL resolves to a private/internal address");
    try {
        // One bad entry fails the whole list, even after a good one. The kind is Config, not the
        // BadRequest a refused URL gives, and the message quotes the entry without its leading
        // space.
        UrlPolicy::strict_allowing("10.0.0.0/8, not-a-network");
        FAIL() << "a bad entry was taken";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::Config);
        EXPECT_EQ(e.payload(), "Invalid private fetch network entry: not-a-network");
    }
}

// The port is dropped as well. A URL without a host and text that is no URL both give nullopt, so
// callers cannot tell the two apart by the result.
TEST(RemoteFetchAddress, HostIsLowerCasedWithoutBrackets) {
    EXPECT_EQ(url_host("https://Books.Example.COM/x"), "books.example.com");
    EXPECT_EQ(url_host("http://[::1]:80/"), "::1");
    EXPECT_EQ(url_host("file:///x"), std::nullopt);
    EXPECT_EQ(url_host("nonsense"), std::nullopt);
}

// One server process and its folder serve the whole suite, while each test gets its own runtime
// and client. The server's record of requests is therefore shared between tests, which is why they
// put a word of their own in the query and search for that.
class RemoteFetchServed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new folioark::testing::TempDir();
        // The explicit length, four marker bytes plus seven letters, gives the 11 bytes the tests
        // below expect. The stream closes at the end of the statement, before the server starts.
        std::ofstream(dir_->path() / "tiny.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xE0picture", 11);
        server_ = new folioark::testing::ChildProcess(
            {"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/support/image_server.py", dir_->path().string()});
        const auto line = server_->wait_for_line("LISTENING");
        base_ = "http://127.0.0.1:" + line.substr(line.find(' ') + 1);
    }
    static void TearDownTestSuite() {
        // The server goes first, while the folder it serves still exists.
        delete server_;
        delete dir_;
    }

    static FetchOptions loopback_options() {
        FetchOptions o;
        o.policy = UrlPolicy::strict_except({ip::make_address("127.0.0.1")});
        return o;
    }
    // Asks the server which requests have reached it. The client here carries no policy, since the
    // strict one would refuse the server's loopback address.
    std::string requests() {
        http_client::HttpClient plain;
        http_client::Request r;
        r.url = base_ + "/requests";
        return rt_.block_on(plain.send(r)).body;
    }
    FetchResult get(const std::string& path, FetchOptions options = loopback_options()) {
        return rt_.block_on(fetch(client_, base_ + path, std::move(options)));
    }

    static inline folioark::testing::TempDir* dir_ = nullptr;
    static inline folioark::testing::ChildProcess* server_ = nullptr;
    static inline std::string base_;
    // Declared before the client so that it is destroyed after it.
    runtime::Runtime rt_{2};
    http_client::HttpClient client_{client_options("folioark-test")};
};

TEST_F(RemoteFetchServed, StrictPolicyRefusesLoopbackWithoutSendingARequest) {
    try {
        get("/file/tiny.jpg?strict", FetchOptions{});
        FAIL() << "loopback fetched";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.payload(), "URL resolves to a private/internal address");
    }
    // The query word shows that the refusal came before anything was sent, not after an answer.
    EXPECT_EQ(requests().find("strict"), std::string::npos);
}

TEST_F(RemoteFetchServed, FetchesThroughRedirectsThatStayAllowed) {
    // The target's own ? and = are written %3F and %3D so that they stay part of the value of to.
    // The server decodes them, and the ct in the second request sets the content type it answers
    // with. final_url is the absolute address of the last hop, though the redirect named only a
    // path.
    const auto got = get("/redirect?to=/file/tiny.jpg%3Fct%3Dimage/png");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), 11u);
    EXPECT_EQ(got.content_type, "image/png");
    EXPECT_EQ(got.final_url, base_ + "/file/tiny.jpg?ct=image/png");
}

TEST_F(RemoteFetchServed, RedirectToAnInternalAddressIsRefusedBeforeItIsRequested) {
    for (const std::string target : {"http://192.168.1.10/secret", "http://[::1]/secret", "http://localhost:1/secret",
                                     "file:///etc/passwd"}) {
        try {
            get("/redirect?to=" + target);
            FAIL() << target;
        } catch (const ApiError& e) {
            // Only the kind is compared, because the targets are refused for different reasons:
            // the file URL, for one, has no host.
            EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest) << target;
        }
    }
}

TEST_F(RemoteFetchServed, TheSocketRefusesWhatThePolicyRefuses) {
    // The name check alone would pass (the policy is asked per address); the connection to
    // 127.0.0.1 is then refused at the socket, where the first check cannot be bypassed.
    auto calls = std::make_shared<int>(0);
    FetchOptions o;
    // The first question gets yes and later ones no, so the check of the URL passes and the
    // socket's own check refuses. The count sits behind a shared_ptr because the options are
    // copied on their way into the fetch, and the copies have to go on with one count.
    o.policy.allows = [calls](const ip::address&) { return ++*calls == 1; };
    try {
        get("/file/tiny.jpg?rebound", o);
        FAIL() << "connected to a refused address";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.payload(), "URL resolves to a private/internal address");
    }
    EXPECT_EQ(requests().find("rebound"), std::string::npos);
}

TEST_F(RemoteFetchServed, SuccessBodiesAreCutAtTheirBoundWhileStreaming) {
    auto o = loopback_options();
    o.max_body_bytes = 1000;
    // The bound is inclusive: 1000 bytes against a bound of 1000 pass whole. A longer body is an
    // error and is not handed over cut short.
    EXPECT_EQ(get("/big/1000", o).body.size(), 1000u);
    try {
        get("/big/5000000", o);
        FAIL() << "over-long body accepted";
    } catch (const FetchError& e) {
        EXPECT_EQ(e.kind(), FetchError::Kind::TooLarge);
    }
}

TEST_F(RemoteFetchServed, ErrorBodiesKeepOnlyTheirStart) {
    auto o = loopback_options();
    o.max_error_body_bytes = 50;
    // Unlike a success body, an error body over its bound is shortened without an exception, and a
    // 404 comes back as a result for the caller to judge. The content type keeps its charset
    // parameter.
    const auto got = get("/status/404", o);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body.size(), 50u);
    EXPECT_EQ(got.content_type, "text/html; charset=utf-8");
}

TEST_F(RemoteFetchServed, TheDeadlineCoversTheBody) {
    auto o = loopback_options();
    o.deadline = 1500ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(get("/slow", o), FetchError);
    // Far wider than the 1.5 s deadline, so that a busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The shared client's redirect rule with the server's policy as the check, as every caller that
// lets the client follow redirects gives it: the request's own (configured) address is reached
// whatever the policy says, each hop only where the policy allows. Should the policy let a hop
// through to an address other than the loopback host, the test stops it before it connects
// (and counts it as allowed), so nothing leaves this machine.
TEST_F(RemoteFetchServed, TheClientFollowsARedirectOnlyWhereThePolicyAllows) {
    // Followed means the hop was requested and answered, Refused that the policy said no,
    // AllowedElsewhere that the policy said yes and only the test's own stop kept it from
    // connecting.
    enum class Outcome { Followed, Refused, AllowedElsewhere };
    struct Case {
        std::string name;
        std::string target;
        UrlPolicy policy;
        Outcome outcome;
    };
    const std::string port = base_.substr(base_.rfind(':') + 1);
    std::string own;
    ::ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (auto* p = list; p && own.empty(); p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        // s_addr is in network byte order while make_address_v4 takes a number in host order,
        // hence ntohl.
        const auto address = ip::make_address_v4(ntohl(reinterpret_cast<const ::sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
        if (!address.is_loopback()) own = address.to_string();
    }
    ::freeifaddrs(list);

    const auto strict = UrlPolicy::strict();
    // A target that is only a path leads back to the server's own 127.0.0.1. The first row
    // therefore has its hop refused although the request before it went to the same address, and
    // the last two differ from it only in their policy.
    std::vector<Case> cases = {
        {"the configured host itself", "/file/tiny.jpg%3Fhop%3Dsame", strict, Outcome::Refused},
        {"loopback", "http://127.0.0.2:" + port + "/file/tiny.jpg", strict, Outcome::Refused},
        {"loopback by name", "http://localhost:" + port + "/file/tiny.jpg", strict, Outcome::Refused},
        {"link-local", "http://169.254.169.254/latest/meta-data/", strict, Outcome::Refused},
        {"private", "http://10.1.2.3/", strict, Outcome::Refused},
        {"private", "http://192.168.1.10:" + port + "/", strict, Outcome::Refused},
        {"NAT64", "http://[64:ff9b::a9fe:a9fe]/latest/", strict, Outcome::Refused},
        {"local NAT64", "http://[64:ff9b:1::a00:1]/", strict, Outcome::Refused},
        {"6to4", "http://[2002:7f00:1::1]:" + port + "/", strict, Outcome::Refused},
        {"allowed private network", "http://10.20.1.1/", UrlPolicy::strict_allowing("10.20.0.0/16"),
         Outcome::AllowedElsewhere},
        {"allowed private network (the host's)", "/file/tiny.jpg%3Fhop%3Dallowed", UrlPolicy::strict_allowing("127.0.0.0/8"),
         Outcome::Followed},
        {"public stand-in", "/file/tiny.jpg%3Fhop%3Dpublic", UrlPolicy::strict_except({ip::make_address("127.0.0.1")}),
         Outcome::Followed},
    };
    // A machine with nothing but loopback has no such address, and the case is left out.
    if (!own.empty()) cases.push_back({"the host's own address", "http://" + own + ":" + port + "/", strict, Outcome::Refused});

    http_client::HttpClient client;
    for (const auto& c : cases) {
        auto guard = connect_guard(c.policy);
        bool allowed_elsewhere = false;
        http_client::Request request;
        request.url = base_ + "/redirect?to=" + c.target;
        request.allow_redirect = [&guard, &allowed_elsewhere](const ::sockaddr& address) {
            if (!guard(address)) return false;
            const bool loopback = address.sa_family == AF_INET &&
                                  reinterpret_cast<const ::sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
            if (!loopback) allowed_elsewhere = true;
            return loopback;
        };
        Outcome outcome = Outcome::Followed;
        try {
            const auto answer = rt_.block_on(client.send(std::move(request)));
            EXPECT_EQ(answer.status, 200) << c.name;
            EXPECT_EQ(answer.body.size(), 11u) << c.name;
        } catch (const http_client::HttpError& e) {
            // A failed connection would throw HttpError too, so the error must say that the
            // redirect was refused. It must not be transient either, as asking again would meet
            // the same policy.
            EXPECT_TRUE(e.redirect_refused()) << c.name << ": " << e.what();
            EXPECT_FALSE(e.transient()) << c.name;
            outcome = allowed_elsewhere ? Outcome::AllowedElsewhere : Outcome::Refused;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    const auto asked = requests();
    EXPECT_EQ(asked.find("hop=same"), std::string::npos) << "a kept connection to the first host is judged too: " << asked;
    // Finding these two also shows that a followed hop does appear in the record, which gives the
    // absence of hop=same its meaning.
    EXPECT_NE(asked.find("hop=allowed"), std::string::npos) << asked;
    EXPECT_NE(asked.find("hop=public"), std::string::npos) << asked;
}

TEST_F(RemoteFetchServed, RedirectLoopsEnd) {
    auto o = loopback_options();
    o.max_redirects = 2;
    // Three redirects, each decoding one layer: %253F becomes %3F after the first and ? after the
    // second. The chain does end at tiny.jpg, so a client without the limit of 2 would succeed and
    // reach FAIL.
    const std::string loop = "/redirect?to=" + base_ + "/redirect%3Fto%3D" + base_ + "/redirect%253Fto%253D/file/tiny.jpg";
    try {
        get(loop, o);
        FAIL() << "third redirect followed";
    } catch (const FetchError& e) {
        EXPECT_EQ(e.kind(), FetchError::Kind::Transport);
    }
}

}  // namespace
}  // namespace folioark::service::remote_fetch
