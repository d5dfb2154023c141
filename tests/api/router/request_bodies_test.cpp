// The request-bodies place on every kind of road that keeps a request body in memory, over real
// HTTP on loopback against the assembled application: the sign-in roads and the Kobo store's,
// which anyone may call, and a signed-in write, a heavy read and an outward call that read their
// bodies before they wait, and a form's text field. For each road a caller fills its share with
// requests that declare the largest body the road takes and send none of it; the next is refused
// with the row's answer before any of its body is sent, while another caller is answered. The
// networks of one group are bounded together, and the whole is the server's. Verdicts are the
// bytes the place holds and the answers, never how long anything took.

#include "app_fixture.hpp"

#include "platform/http/request.hpp"
#include "platform/runtime/body_memory.hpp"
#include "platform/runtime/places.hpp"

#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace folioark::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::CallerKey;
using testing::AppFixture;

const runtime::PlaceRow& row() { return runtime::place_row(runtime::Place::RequestBodies); }
runtime::BodyMemory& place() { return runtime::body_memory(); }

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A connection to the server from a loopback address of its own.
class Client {
public:
    Client(std::uint16_t port, const std::string& source) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return fd_ >= 0; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The answer's head and as much of its body as it declares, or what came before `wait` (a
    // bound far past any machine's need: a whole answer is returned as soon as it is here).
    std::string answer(std::chrono::milliseconds wait = std::chrono::minutes(2)) {
        std::string got;
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto cl = lower(got.substr(0, head_end)).find("content-length: ");
                const std::size_t length = cl == std::string::npos || cl > head_end ? 0 : std::stoul(got.substr(cl + 16));
                if (got.size() >= head_end + 4 + length) return got;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return got;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

int status_of(const std::string& answer) {
    if (answer.size() < 12 || answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(answer.substr(9, 3));
}


// Waits (bounded) until the place holds `bytes` for `key`.
bool holds(const CallerKey& key, std::size_t bytes) {
    return folioark::testing::comes_to_hold([&] { return place().held_by(key) == bytes; });
}

struct Road {
    std::string name;
    std::string method;
    std::string path;
    bool signed_in;
    // The largest body the road reads into memory.
    std::size_t largest;
    std::string content_type = "application/json";
    // A whole small request of the road (head and body), for the caller that must be answered
    // and the one past its share, whose body the road keeps as it reads it; empty: a head that
    // declares `largest`.
    std::function<std::string(const std::string& auth)> whole;
};

std::string head(const Road& road, const std::string& auth, std::size_t length) {
    return road.method + " " + road.path + " HTTP/1.1\r\nHost: a\r\nContent-Type: " + road.content_type + "\r\n" + auth +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string form_with_library_id(const std::string& auth) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"libraryId\"\r\n\r\n1\r\n--XyZ--\r\n";
    return "POST /api/v1/files/upload HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::vector<Road> roads() {
    const std::size_t most = http::in_memory_body_limit;
    return {
        {"the password login", "POST", "/api/v1/auth/login", false, most},
        {"the token refresh", "POST", "/api/v1/auth/refresh", false, most},
        {"the OpenID callback (an outward call, its body read before it waits)", "POST", "/api/v1/auth/oidc/callback", false,
         most},
        {"the Kobo store's changes", "POST", "/api/v3/content/checkforchanges", false, 8u << 20},
        {"the Kobo store's forwarded calls", "PUT", "/api/v3/content/some-id/state", false, 8u << 20},
        {"a signed-in write", "PUT", "/api/v1/books/personal-rating", true, most},
        {"a heavy read (its body read before it waits)", "POST", "/api/magic-shelves/preview", true, most},
        // A form's fields are kept as they are read: its share is filled by the write above.
        {"a form's text field", "POST", "/api/v1/files/upload", true, most, "multipart/form-data; boundary=XyZ",
         form_with_library_id},
    };
}

class RequestBodies : public ::testing::Test {
protected:
    void SetUp() override {
        // With an object store, so that an upload's form is read.
        app_ = std::make_unique<AppFixture>("*", 4000, true);
        const auto user = app_->add_user("reader", {"permission_upload"});
        const auto other = app_->add_user("other", {"permission_upload"});
        auth_ = "Authorization: Bearer " + app_->token_for(user, "reader") + "\r\n";
        other_auth_ = "Authorization: Bearer " + app_->token_for(other, "other") + "\r\n";
        user_ = CallerKey::user(user);
        other_ = CallerKey::user(other);
        ASSERT_EQ(place().held(), 0u) << "bytes held before the test";
    }
    void TearDown() override {
        held_.clear();
        EXPECT_TRUE(holds(user_, 0));
        EXPECT_TRUE(folioark::testing::comes_to_hold([] { return place().held() == 0; }))
            << "bytes not given back when their requests ended: " << place().held();
        app_.reset();
    }

    // Requests that each declare `length` and send nothing, from `source`, until `key` holds
    // `count` of them.
    void hold(const Road& road, const std::string& source, const std::string& auth, const CallerKey& key,
              std::size_t length, std::size_t count) {
        const std::size_t before = place().held_by(key);
        for (std::size_t i = 0; i < count; ++i) {
            held_.push_back(std::make_unique<Client>(app_->port(), source));
            ASSERT_TRUE(held_.back()->ok());
            held_.back()->send(head(road, auth, length));
            ASSERT_TRUE(holds(key, before + (i + 1) * length)) << road.name << ": held " << place().held_by(key);
        }
    }
    // One request; its answer.
    std::string ask(const std::string& source, const std::string& request) {
        Client client(app_->port(), source);
        EXPECT_TRUE(client.ok());
        client.send(request);
        return client.answer();
    }

    std::unique_ptr<AppFixture> app_;
    std::string auth_, other_auth_;
    CallerKey user_, other_;
    std::vector<std::unique_ptr<Client>> held_;
};

void expect_refused(const std::string& answer, int status, std::string_view text, const std::string& road) {
    EXPECT_EQ(status_of(answer), status) << road << ": " << answer.substr(0, 300);
    EXPECT_NE(answer.find(text), std::string::npos) << road << ": " << answer.substr(0, 300);
    EXPECT_NE(lower(answer).find("retry-after: 1"), std::string::npos) << road;
}

void expect_answered(const std::string& answer, const std::string& road) {
    const int status = status_of(answer);
    EXPECT_NE(status, 0) << road << ": no answer";
    EXPECT_NE(status, 429) << road << ": " << answer.substr(0, 300);
    EXPECT_NE(status, 503) << road << ": " << answer.substr(0, 300);
}

TEST_F(RequestBodies, EveryRoadHoldsItsBodiesInTheCallersShare) {
    const auto network = *CallerKey::network_of("127.0.0.1");
    const Road* write = nullptr;
    // One list for the whole test: the write named below must outlive the loops that use it.
    const std::vector<Road> all = roads();
    for (const auto& road : all)
        if (road.name == "a signed-in write") write = &road;
    ASSERT_NE(write, nullptr);
    for (const auto& road : all) {
        SCOPED_TRACE(road.name);
        const std::string& auth = road.signed_in ? auth_ : std::string();
        const CallerKey key = road.signed_in ? user_ : network;
        // The share, filled with bodies of the largest size the road takes (or with a signed-in
        // write's, where the road keeps its body as it reads it).
        const Road& filler = road.whole ? *write : road;
        const std::size_t fit = row().share / filler.largest;
        ASSERT_GE(fit, 1u) << "a body the road takes does not fit one share";
        ASSERT_NO_FATAL_FAILURE(hold(filler, "127.0.0.1", auth, key, filler.largest, fit));
        EXPECT_LE(place().held_by(key), row().share);
        // The next is refused: before any of its body is sent where its length is declared.
        const std::size_t room = row().share - place().held_by(key);
        const std::string past =
            road.whole ? ask("127.0.0.1", road.whole(auth)) : ask("127.0.0.1", head(road, auth, room + 1));
        expect_refused(past, row().caller_status, row().caller_text, road.name);
        EXPECT_EQ(place().held_by(key), fit * filler.largest) << "the refused request took bytes";
        // Another caller is answered meanwhile: another network of the group, or another user.
        const std::string small = "{}";
        const std::string other_request = road.whole ? road.whole(other_auth_)
                                                     : head(road, road.signed_in ? other_auth_ : std::string(), small.size()) + small;
        expect_answered(ask("127.0.0.2", other_request), road.name);
        held_.clear();
        ASSERT_TRUE(holds(key, 0)) << "given back when the requests ended";
    }
}

TEST_F(RequestBodies, TheNetworksOfAGroupAndTheWholeAreBounded) {
    const Road login = roads().front();
    const std::size_t body = http::in_memory_body_limit;
    const std::size_t per_caller = row().share / body;
    // Networks of one /24 fill the group's share; a network of it holding nothing is refused.
    const std::size_t networks = row().group_share / row().share;
    for (std::size_t i = 0; i < networks; ++i) {
        const std::string source = "127.0.0." + std::to_string(i + 1);
        ASSERT_NO_FATAL_FAILURE(hold(login, source, "", *CallerKey::network_of(source), body, per_caller));
    }
    const auto group = CallerKey::network_of("127.0.0.1")->group();
    EXPECT_EQ(place().held_by_group(group), networks * per_caller * body);
    expect_refused(ask("127.0.0.200", head(login, "", body)), row().caller_status, row().caller_text, "a fresh network of the group");
    // Another group, and a user, are answered.
    expect_answered(ask("127.0.9.1", head(login, "", 2) + "{}"), "another group");
    ASSERT_TRUE(holds(*CallerKey::network_of("127.0.9.1"), 0));
    // Large bodies from networks of other groups fill the whole but for the part kept for small
    // bodies; then every large body is told the server is busy, and a sign-in still passes.
    const std::size_t large_room = row().whole - runtime::kSmallBodyReserve;
    std::size_t groups = 1;
    while (place().held() + body <= large_room) {
        const std::string source = "127.0." + std::to_string(groups++) + ".1";
        const std::size_t bodies = std::min(per_caller, (large_room - place().held()) / body);
        ASSERT_NO_FATAL_FAILURE(hold(login, source, "", *CallerKey::network_of(source), body, bodies));
    }
    EXPECT_LT(large_room - place().held(), body);
    expect_refused(ask("127.0.99.1", head(login, "", body)), row().busy_status, row().busy_text, "past the whole");
    Road write = roads()[5];
    expect_refused(ask("127.0.99.2", head(write, other_auth_, body)), row().busy_status, row().busy_text,
                   "a user past the whole");
    expect_answered(ask("127.0.99.3", head(login, "", 2) + "{}"), "a small body beside the large ones");
    EXPECT_LE(place().held(), row().whole);
}

}  // namespace
}  // namespace folioark::api
