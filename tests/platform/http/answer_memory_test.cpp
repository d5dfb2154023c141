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
#include "support/head_only_reader.hpp"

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
using testing::TestServer;

using folioark::testing::HeadOnlyReader;
using folioark::testing::socket_takes;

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
    std::vector<std::unique_ptr<HeadOnlyReader>> held;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source) + step.target + ": " + step.why);
        // A refusal's own few bytes are held until it is written: each step starts from the
        // answers held alone.
        ASSERT_TRUE(comes_to_hold([&] { return memory.held() == held.size() * answer; })) << memory.held();
        auto reader = std::make_unique<HeadOnlyReader>(server->port(), "GET", step.target, "", std::string_view(), step.source);
        const auto& got = reader->reply();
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
        HeadOnlyReader alone(server->port(), "GET", "/made", "", std::string_view(), "127.0.0.2");
        ASSERT_EQ(alone.reply().status, 200) << alone.reply().head;
        HeadOnlyReader second(server->port(), "GET", "/made", "", std::string_view(), "127.0.0.2");
        EXPECT_EQ(second.reply().status, 429) << second.reply().head;
        HeadOnlyReader change(server->port(), "POST", "/made", "", std::string_view(), "127.0.0.2");
        EXPECT_EQ(change.reply().status, 200) << change.reply().head;
        EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(network("127.0.0.2")) == 2 * answer; }))
            << memory.held_by(network("127.0.0.2"));
        EXPECT_TRUE(alone.drain().body == made);
        EXPECT_TRUE(change.drain().body == made);
        EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
    }
    {
        const auto server = serve(answer, answer, answer / 2);
        runtime::testing::CapturedLog log;
        HeadOnlyReader larger(server->port(), "GET", "/made", "", std::string_view(), "127.0.0.2");
        EXPECT_EQ(larger.reply().status, 503) << larger.reply().head;
        // Asking again changes nothing: the text says why, and no Retry-After asks for it.
        EXPECT_EQ(larger.reply().head.find("Retry-After"), std::string::npos) << larger.reply().head;
        EXPECT_EQ(larger.drain().body, server->answer_memory().rules().too_large_text);
        bool told = false;
        for (const auto& line : log.lines())
            told |= line.find("larger than the memory held for answers") != std::string::npos && line.find("path=/made") != std::string::npos;
        EXPECT_TRUE(told) << "an answer no room could hold was refused without a word to the operator";
    }
}

}  // namespace
}  // namespace folioark::http
