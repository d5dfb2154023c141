// Answers built whole in memory, over HTTP/1.1, for clients that take them slowly: each holds its
// bytes in the server's answer memory from before its head until its last byte is taken, one
// caller's (and one group's) within a share, the server's within a whole. Past them a read's
// answer is refused with 429 or 503 before its head, never cut after it, while other callers are
// answered; a change's answer goes out counted past the share. The slow readers read the head of
// their answer and nothing more until the test drains them; verdicts are statuses, bytes
// received and the server's own count of what it holds, never how long anything took.

#include "test_support.hpp"

#include "platform/runtime/caller.hpp"
#include "platform/runtime/test_support.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace folioark::http {
namespace {

using folioark::testing::comes_to_hold;
using testing::connect_loopback_from;
using testing::send_all;
using testing::TestServer;

// The most a loopback socket takes of an answer its client does not read: the kernel's largest
// send buffer, and the client's small receive buffer beside it.
std::size_t socket_takes() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, most = 0;
    if (!(in >> low >> initial >> most)) most = 4 << 20;
    return most + (64 << 10);
}

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::size_t length = 0;  // as its head declares it
};

std::size_t declared_length(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) return std::stoull(line.substr(15));
    }
    return 0;
}

// A client from `source` (a loopback address: another network to the server, and of another
// group when its third byte differs) with a small receive window, asking for `target`: it reads
// its answer's head and what came with it, then nothing more until drain().
class SlowReader {
public:
    SlowReader(std::uint16_t port, const char* source, std::string_view method, std::string_view target)
        : fd_(connect_loopback_from(port, source, 4096)) {
        if (fd_ < 0) return;
        timeval patience{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        send_all(fd_, std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n");
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = got.find("\r\n\r\n") + 4;
        answer_.head = got.substr(0, end);
        answer_.body = got.substr(end);
        answer_.status = std::stoi(answer_.head.substr(9, 3));
        answer_.length = declared_length(answer_.head);
    }
    ~SlowReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    const Answer& answer() const { return answer_; }
    // Reads the rest of the answer's body, as its head declared it.
    const Answer& drain() {
        char buf[65536];
        while (fd_ >= 0 && answer_.body.size() < answer_.length) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer_.body.append(buf, static_cast<std::size_t>(n));
        }
        return answer_;
    }

private:
    int fd_;
    Answer answer_;
};

runtime::CallerKey network(const char* address) { return *runtime::CallerKey::network_of(address); }

// A body of `n` bytes whose every byte says where it is, so a cut or a mix-up shows.
std::string placed_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
}

class AnswerMemoryOverHttp1 : public ::testing::Test {
protected:
    // An answer no socket takes whole, so a reader that stops holds it in the server.
    const std::size_t answer = socket_takes() + (1 << 20);
    const std::string made = placed_bytes(answer);

    std::unique_ptr<TestServer> serve(std::size_t caller_share, std::size_t group_share, std::size_t whole) {
        Router r;
        const auto body = [this](std::size_t n) {
            return [this, n](Request&) -> Task<Response> { co_return Response::bytes(200, made.substr(0, n), "application/octet-stream"); };
        };
        r.get("/made", body(answer));
        r.post("/made", body(answer));
        r.get("/x", [](Request&) -> Task<Response> { co_return Response::text(200, "x"); });
        ServerOptions options;
        options.answer_memory_per_caller = caller_share;
        options.answer_memory_per_group = group_share;
        options.answer_memory_whole = whole;
        return std::make_unique<TestServer>(r, options);
    }
};

// Slow readers of one network hold its share, and its next read is refused 429 before its head;
// another network of the group holds what the group's share leaves; a network of another group
// is answered whole; with the whole held, any read is refused 503; every answer let out arrives
// whole once its reader reads on, and the server then holds nothing.
TEST_F(AnswerMemoryOverHttp1, SlowReadersHoldTheirSharesAndWhatIsPastThemIsRefusedBeforeItsHead) {
    const auto server = serve(2 * answer, 3 * answer, 4 * answer);
    const auto& memory = server->answer_memory();
    const auto& rules = memory.rules();
    struct Step {
        const char* source;
        const char* target;
        int status;
        const char* why;
    };
    const Step steps[] = {
        {"127.0.0.2", "/made", 200, "the first of a network"},
        {"127.0.0.2", "/made", 200, "the network's share holds two"},
        {"127.0.0.2", "/made", 429, "past the network's share"},
        {"127.0.0.2", "/x", 429, "past the share, however small"},
        {"127.0.0.3", "/made", 200, "another network of the group"},
        {"127.0.0.3", "/made", 429, "past the group's share"},
        {"127.0.1.2", "/made", 200, "a network of another group"},
        {"127.0.2.2", "/x", 503, "past the whole"},
    };
    std::vector<std::unique_ptr<SlowReader>> held;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source) + step.target + ": " + step.why);
        // A refusal's own few bytes are held until it is written: each step starts from the
        // answers held alone.
        ASSERT_TRUE(comes_to_hold([&] { return memory.held() == held.size() * answer; })) << memory.held();
        auto reader = std::make_unique<SlowReader>(server->port(), step.source, "GET", step.target);
        const Answer& got = reader->answer();
        ASSERT_EQ(got.status, step.status) << got.head;
        if (step.status == 200) {
            held.push_back(std::move(reader));
            continue;
        }
        // Refused before its head: the whole answer is the refusal, which the client may try again.
        EXPECT_NE(got.head.find("Retry-After: 1\r\n"), std::string::npos) << got.head;
        EXPECT_EQ(reader->drain().body, step.status == 429 ? rules.caller_text : rules.busy_text);
    }
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 4 * answer; })) << memory.held();
    EXPECT_EQ(memory.held_by(network("127.0.0.2")), 2 * answer);
    EXPECT_EQ(memory.held_by_group(network("127.0.0.2").group()), 3 * answer);

    for (auto& reader : held) EXPECT_TRUE(reader->drain().body == made) << "an answer let out came cut or mixed";
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
}

// One answer larger than a share goes to a caller holding nothing, while the whole has room for
// it, and alone; an answer larger than the whole goes to nobody (503). The answer of a change
// (a POST) is never refused for room once its work is done: it goes out counted past the share.
TEST_F(AnswerMemoryOverHttp1, AnAnswerPastTheShareGoesAloneAndAChangesAnswerIsNeverRefused) {
    {
        const auto server = serve(answer / 2, answer / 2, 2 * answer);
        const auto& memory = server->answer_memory();
        SlowReader alone(server->port(), "127.0.0.2", "GET", "/made");
        ASSERT_EQ(alone.answer().status, 200) << alone.answer().head;
        SlowReader second(server->port(), "127.0.0.2", "GET", "/made");
        EXPECT_EQ(second.answer().status, 429) << second.answer().head;
        SlowReader change(server->port(), "127.0.0.2", "POST", "/made");
        EXPECT_EQ(change.answer().status, 200) << change.answer().head;
        EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(network("127.0.0.2")) == 2 * answer; }))
            << memory.held_by(network("127.0.0.2"));
        EXPECT_TRUE(alone.drain().body == made);
        EXPECT_TRUE(change.drain().body == made);
        EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
    }
    {
        const auto server = serve(answer, answer, answer / 2);
        runtime::testing::CapturedLog log;
        SlowReader larger(server->port(), "127.0.0.2", "GET", "/made");
        EXPECT_EQ(larger.answer().status, 503) << larger.answer().head;
        // Asking again changes nothing: the text says why, and no Retry-After asks for it.
        EXPECT_EQ(larger.answer().head.find("Retry-After"), std::string::npos) << larger.answer().head;
        EXPECT_EQ(larger.drain().body, server->answer_memory().rules().too_large_text);
        bool told = false;
        for (const auto& line : log.lines())
            told |= line.find("larger than the memory held for answers") != std::string::npos && line.find("path=/made") != std::string::npos;
        EXPECT_TRUE(told) << "an answer no room could hold was refused without a word to the operator";
    }
}

}  // namespace
}  // namespace folioark::http
