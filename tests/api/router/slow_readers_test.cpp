// One reader's slow clients of a heavy route (the browse page, which a heavy read builds whole),
// over the assembled application: over HTTP/1.1 a client that reads its answer's head and then
// nothing, over HTTP/2 streams whose window stays 0. The heavy read's permit ends with its rows;
// what the answers hold while their clients take them is their bytes, in the reader's share of
// the answer memory (made 1 MiB here). Past it the reader's next request is refused 429 before
// its head (a change before any of its work is done), while another user from the same address
// is answered; once the clients read on, every answer let out arrives whole. Verdicts are
// statuses, bytes and the server's own count of what it holds, never how long anything took.

#include "app_fixture.hpp"

#include "support/condition.hpp"
#include "support/h2_raw_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

namespace folioark::api::testing {
namespace {

using folioark::testing::comes_to_hold;
namespace h2 = folioark::testing::h2;

constexpr std::size_t kAnswerShare = 1 << 20;
constexpr int kFatBooks = 100;
constexpr int kFatDescription = 64000;

http::ServerOptions small_share() {
    http::ServerOptions options;
    options.answer_memory_per_caller = kAnswerShare;
    return options;
}

// The most a loopback socket takes of an answer its client does not read: the kernel's largest
// send buffer, and the client's small receive buffer beside it.
std::size_t socket_takes() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, most = 0;
    if (!(in >> low >> initial >> most)) most = 4 << 20;
    return most + (64 << 10);
}

struct HeadAndBody {
    int status = 0;
    std::string head;
    std::string body;
    std::size_t length = 0;
    bool chunked = false;
};

// The body of a chunked answer whole ("0\r\n\r\n" seen), decoded; nothing before that.
std::optional<std::string> dechunked(std::string_view raw) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto line = raw.find("\r\n", at);
        if (line == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::stoul(std::string(raw.substr(at, line - at)), nullptr, 16);
        if (size == 0) return raw.substr(line + 2, 2) == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
        if (raw.size() < line + 2 + size + 2) return std::nullopt;
        out.append(raw.substr(line + 2, size));
        at = line + 2 + size + 2;
    }
}

// A client with a small receive window asking for `target` as the holder of `token`: it reads its
// answer's head and what came with it, then nothing more until drain().
class HeadOnlyReader {
public:
    // Without a token it asks as an anonymous client of `source`'s network.
    HeadOnlyReader(std::uint16_t port, std::string_view method, std::string_view target, const std::string& token,
               std::string_view body = {}, const char* source = "127.0.0.1")
        : fd_(h2::connect_from(port, source, 4096)) {
        if (fd_ < 0) return;
        timeval patience{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        h2::send_all(fd_, request + "\r\n" + std::string(body));
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = got.find("\r\n\r\n") + 4;
        reply_.head = got.substr(0, end);
        reply_.body = got.substr(end);
        reply_.status = std::stoi(reply_.head.substr(9, 3));
        std::istringstream lines(reply_.head);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) reply_.length = std::stoull(line.substr(15));
            if (line.size() > 18 && strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0) reply_.chunked = true;
        }
    }
    ~HeadOnlyReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeadOnlyReader(const HeadOnlyReader&) = delete;
    HeadOnlyReader& operator=(const HeadOnlyReader&) = delete;

    const HeadAndBody& reply() const { return reply_; }
    // The rest of the answer: its declared length, or its chunks to the last, decoded.
    const HeadAndBody& drain() {
        char buf[65536];
        while (fd_ >= 0 && (reply_.chunked ? !dechunked(reply_.body) : reply_.body.size() < reply_.length)) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply_.body.append(buf, static_cast<std::size_t>(n));
        }
        if (reply_.chunked) {
            if (auto whole = dechunked(reply_.body)) reply_.body = std::move(*whole);
            reply_.length = reply_.body.size();
        }
        return reply_;
    }
    // Closes the connection: what its answer held is let go.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    HeadAndBody reply_;
};

std::size_t books_in(const std::string& page) {
    const auto parsed = nlohmann::json::parse(page, nullptr, false);
    return parsed.is_object() && parsed.contains("content") ? parsed["content"].size() : 0;
}

class SlowReadersOfAHeavyRoute : public ::testing::Test {
protected:
    void SetUp() override {
        reader = app.add_user("reader", {});
        other = app.add_user("other", {});
        reader_token = app.token_for(reader, "reader");
        other_token = app.token_for(other, "other");
        const std::string n = std::to_string(kFatBooks);
        // Books at the documented bound of a description, as an uploader may make them.
        app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Fat', 'book');"
                   "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/fat');"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                   "INSERT INTO book (id, library_id, library_path_id, added_on) SELECT i, 1, 1, '2024-01-01T10:00:00Z' FROM n;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                   "INSERT INTO book_metadata (book_id, title, description, search_text) SELECT i, printf('Book %03d', i), "
                   "replace(hex(zeroblob(" + std::to_string(kFatDescription / 2) + ")), '0', 'd'), printf('book %03d', i) FROM n;"
                   "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1), (" +
                   std::to_string(other) + ", 1);");
    }

    // The page as another user reads it at once, whole.
    std::string whole_page(std::string_view query, const std::string& token) {
        const auto res = curl({"-H", "Authorization: Bearer " + token, app.url("/api/v1/books/page" + std::string(query))});
        EXPECT_EQ(res.exit_code, 0) << res.err;
        return res.out;
    }

    AppFixture app{[](AppState&) {}, small_share()};
    std::int64_t reader = 0, other = 0;
    std::string reader_token, other_token;
};

TEST_F(SlowReadersOfAHeavyRoute, OverHttp1TheReadersShareIsHeldAndItsNextRequestIsRefusedBeforeItsHead) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    HeadOnlyReader first(app.port(), "GET", "/api/v1/books/page?size=100", reader_token);
    ASSERT_EQ(first.reply().status, 200) << first.reply().head;
    ASSERT_GT(first.reply().length, socket_takes()) << "a page the sockets take whole holds nothing in the server";
    // One answer larger than the share goes to a reader holding none, and is held until taken.
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(key) == first.reply().length; })) << memory.held_by(key);

    // Past the share: the reader's next read is refused before its head, and a change before
    // anything is written.
    HeadOnlyReader second(app.port(), "GET", "/api/v1/books/page?size=100", reader_token);
    EXPECT_EQ(second.reply().status, 429) << second.reply().head;
    EXPECT_NE(second.reply().head.find("Retry-After: 1\r\n"), std::string::npos) << second.reply().head;
    EXPECT_EQ(second.drain().body, memory.rules().caller_text);
    HeadOnlyReader change(app.port(), "POST", "/api/v1/shelves", reader_token, R"({"name": "Kept"})");
    EXPECT_EQ(change.reply().status, 429) << change.reply().head;
    const auto shelves = app.runtime().block_on(
        app.db().read([](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT count(*) FROM shelf"); }));
    EXPECT_EQ(shelves, 0) << "a refused change was made";

    // Another user from the same address is answered whole meanwhile.
    EXPECT_EQ(books_in(whole_page("?size=100", other_token)), std::size_t(kFatBooks));

    // The slow reader reads on: its answer is whole, and nothing is held after it.
    EXPECT_EQ(books_in(first.drain().body), std::size_t(kFatBooks));
    EXPECT_EQ(first.reply().body.size(), first.reply().length);
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
    EXPECT_EQ(books_in(whole_page("?size=100", reader_token)), std::size_t(kFatBooks));
}

TEST_F(SlowReadersOfAHeavyRoute, OverHttp2AtWindowZeroTheReadersShareIsHeldAndTheNextStreamsAreRefused) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    constexpr std::uint32_t kStreams = 8;
    const std::string query = "?size=5";
    const std::size_t page = whole_page(query, other_token).size();
    ASSERT_GT(page, kAnswerShare / kStreams) << "pages too small to fill the share";
    const std::size_t held_pages = std::max<std::size_t>(1, kAnswerShare / page);
    ASSERT_LT(held_pages, kStreams);

    h2::Client client(app.port());
    ASSERT_TRUE(client.ok());
    std::string opening = h2::stream_windows(0);
    const std::string auth = h2::field("authorization", "Bearer " + reader_token);
    for (std::uint32_t s = 0; s < kStreams; ++s)
        opening += h2::headers_frames(1 + 2 * s, h2::request_block("GET", "/api/v1/books/page" + query, auth), true);
    client.send(opening);
    h2::Statuses statuses;
    h2::Received got = client.read_until([&](const h2::Received& r) { return statuses.of(r).size() == kStreams; }, 120s);
    ASSERT_EQ(statuses.of(got).size(), kStreams);
    EXPECT_EQ(statuses.count(200), held_pages);
    EXPECT_EQ(statuses.count(429), kStreams - held_pages);
    const std::size_t refusals = (kStreams - held_pages) * memory.rules().caller_text.size();
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(key) == held_pages * page + refusals; })) << memory.held_by(key);

    // Another user is answered whole meanwhile, over HTTP/2 too.
    h2::Client another(app.port());
    ASSERT_TRUE(another.ok());
    another.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)) +
                 h2::headers_frames(1, h2::request_block("GET", "/api/v1/books/page" + query,
                                                         h2::field("authorization", "Bearer " + other_token)),
                                    true));
    const auto theirs = another.read_until([](const h2::Received& r) { return h2::Bodies(r).ended.contains(1); }, 120s);
    EXPECT_EQ(books_in(h2::Bodies(theirs).bytes[1]), 5u);

    // The window opens: every stream ends, the answers let out whole.
    client.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)));
    got = client.read_until([&](const h2::Received& r) { return h2::Bodies(r).ended.size() == kStreams; }, 120s);
    const h2::Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset";
    for (const auto& [stream, status] : statuses.of(got)) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        if (status == 200) EXPECT_EQ(books_in(at->second), 5u);
        else EXPECT_EQ(at->second, memory.rules().caller_text);
    }
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
}

// Anyone may ask for every icon's content, streamed a piece at a time; the icon a listing holds
// while its client takes it is held in the asking network's share of the answer memory, so one
// network's clients that take nothing hold that share at most (the listings past it wait for room
// before they read an icon), its next ask is refused 429 before its handler runs, and another
// network is answered whole meanwhile.
constexpr std::size_t kIconBytes = 1024 * 1024;

class SlowReadersOfTheIcons : public ::testing::Test {
protected:
    void SetUp() override {
        const auto admin = app.add_user("admin", {"permission_admin"});
        const auto token = app.token_for(admin, "admin");
        for (const std::string name : {"alpha", "beta"}) {
            // A control character is six bytes of JSON: the first icon is far more than the sockets take.
            const std::string svg = "<svg>" + std::string(name == "alpha" ? kIconBytes - 11 : 100, '\x01') + "</svg>";
            const auto body = app.dir() / "icon.json";
            std::ofstream(body, std::ios::binary | std::ios::trunc) << nlohmann::json{{"svgName", name}, {"svgData", svg}}.dump();
            const auto res = curl({"-X", "POST", app.url("/api/v1/icons"), "-H", "Authorization: Bearer " + token, "-H",
                                   "Content-Type: application/json", "--data-binary", "@" + body.string(), "-o", "/dev/null",
                                   "-w", "%{http_code}"});
            ASSERT_EQ(res.out, "200");
        }
    }

    // With the local object store the icons are kept in.
    AppFixture app{"*", 4000, true};
};

TEST_F(SlowReadersOfTheIcons, ANetworksClientsThatTakeNothingHoldItsShareAndItsNextAskIsRefused) {
    ASSERT_GT(6 * kIconBytes, socket_takes()) << "an icon the sockets take whole holds nothing in the server";
    const auto& memory = app.answer_memory();
    const auto mine = runtime::CallerKey::network(boost::asio::ip::make_address("127.0.0.1"));
    const std::size_t holding = memory.rules().caller_share / kIconBytes;
    std::vector<std::unique_ptr<HeadOnlyReader>> slow;
    for (std::size_t i = 0; i < holding; ++i) {
        slow.push_back(std::make_unique<HeadOnlyReader>(app.port(), "GET", "/api/v1/icons/all/content", ""));
        ASSERT_EQ(slow.back()->reply().status, 200) << slow.back()->reply().head;
    }
    // Each listing holds its first icon, counted in the network's share, which they fill.
    ASSERT_TRUE(comes_to_hold([&] { return memory.held_by(mine) == holding * kIconBytes; })) << memory.held_by(mine);

    HeadOnlyReader refused(app.port(), "GET", "/api/v1/icons/all/content", "");
    EXPECT_EQ(refused.reply().status, 429) << refused.reply().head;
    EXPECT_EQ(refused.drain().body, memory.rules().caller_text);

    // Another network is answered whole meanwhile.
    HeadOnlyReader theirs(app.port(), "GET", "/api/v1/icons/all/content", "", {}, "127.0.0.2");
    ASSERT_EQ(theirs.reply().status, 200) << theirs.reply().head;
    const auto icons = nlohmann::json::parse(theirs.drain().body, nullptr, false);
    ASSERT_TRUE(icons.is_object());
    EXPECT_EQ(icons.size(), 2u);

    // The slow clients read on: each answer is whole, and nothing is held once they have read.
    for (auto& reader : slow) EXPECT_EQ(nlohmann::json::parse(reader->drain().body, nullptr, false), icons);
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
}

}  // namespace
}  // namespace folioark::api::testing
