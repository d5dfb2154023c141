// One reader's slow clients, over the assembled application: over HTTP/1.1 clients that read
// their answer's head and then nothing, over HTTP/2 streams whose window stays 0. An answer has
// one of two shapes, and holds what its shape costs until its client has taken its last byte:
// - a record answer (the browse page of books at the documented bound of a description) is
//   streamed in pieces of about 256 KiB: it holds a claim of the "paged-answers" place (16 a
//   caller) from before its head to its end, and a piece at a time while its client takes it, so
//   slow clients keep the server building no more than a piece each and no more at once than its
//   heavy reads; past the reader's claims its next record answer is refused 429 before its head,
//   and so is a change whose answer is one, before it writes;
// - an answer built whole (a book's details; over HTTP/1.1, whose socket takes such a record
//   whole, a reader font at its bound of 5 MiB) holds its bytes in the reader's share of the
//   answer memory (made 1 MiB here): past it the reader's next request is refused 429 before its
//   head, a change before any of its work is done.
// Meanwhile another user from the same address is answered whole, and once the clients read on
// every answer let out arrives whole and nothing is left held. The bounds that end quiet clients
// after a time (the stall rule, the write timeout) and the heavy-read time limit are set longer
// than any run, so that they never decide for the shares tried here: verdicts are statuses,
// bytes and the server's own counters, never how long anything took.

#include "app_fixture.hpp"

#include "api/custom_fonts/custom_fonts.hpp"
#include "api/response/record_pieces.hpp"
#include "core/blob/blob_store.hpp"
#include "platform/runtime/places.hpp"
#include "support/condition.hpp"
#include "support/h2_raw_client.hpp"
#include "support/head_only_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

using folioark::testing::comes_to_hold;
namespace h2 = folioark::testing::h2;
using folioark::testing::bearer;
using folioark::testing::HeadOnlyReader;
using folioark::testing::socket_takes;
using namespace std::chrono_literals;

constexpr std::size_t kAnswerShare = 1 << 20;
constexpr std::size_t kFatBooks = 100;
constexpr int kFatDescription = 64000;

const runtime::PlaceRow& paged_answers() { return runtime::place_row(runtime::Place::PagedAnswers); }

http::ServerOptions small_share() {
    http::ServerOptions options;
    options.answer_memory_per_caller = kAnswerShare;
    // Longer than any run: what ends quiet clients after a time is not what is tried here.
    options.stall_after = std::chrono::hours(1);
    options.io_timeout = std::chrono::hours(1);
    // A reader's slow clients are many connections from one address.
    options.max_connections_per_address = 0;
    return options;
}

// The start of a body, for a message: a refusal expected where a page of fat books came.
std::string shown(std::string_view body) {
    return std::string(body.substr(0, 120)) + (body.size() > 120 ? "... (" + std::to_string(body.size()) + " bytes)" : "");
}

std::size_t books_in(const std::string& page) {
    const auto parsed = nlohmann::json::parse(page, nullptr, false);
    return parsed.is_object() && parsed.contains("content") ? parsed["content"].size() : 0;
}

std::string title_of(const std::string& details) {
    const auto parsed = nlohmann::json::parse(details, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("metadata") || !parsed["metadata"].contains("title")) return "";
    return parsed["metadata"]["title"].get<std::string>();
}

// Bytes of `n` whose every byte says where it is, behind a TrueType signature, so a cut or a
// mix-up shows.
std::string placed_font(std::size_t n) {
    std::string out("\x00\x01\x00\x00", 4);
    out.reserve(n);
    for (std::size_t i = out.size(); i < n; ++i) out += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
}

class SlowReadersOfOneUser : public ::testing::Test {
protected:
    void SetUp() override {
        reader = app.add_user("reader", {});
        other = app.add_user("other", {});
        reader_token = app.token_for(reader, "reader");
        other_token = app.token_for(other, "other");
        const std::string n = std::to_string(kFatBooks);
        // Books at the documented bound of a description, as an uploader may make them, and a
        // shelf of the reader's.
        app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Fat', 'book');"
                   "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/fat');"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                   "INSERT INTO book (id, library_id, library_path_id, added_on) SELECT i, 1, 1, '2024-01-01T10:00:00Z' FROM n;"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
                   "INSERT INTO book_metadata (book_id, title, description, search_text) SELECT i, printf('Book %03d', i), "
                   "replace(hex(zeroblob(" + std::to_string(kFatDescription / 2) + ")), '0', 'd'), printf('book %03d', i) FROM n;"
                   "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1), (" +
                   std::to_string(other) + ", 1);"
                   "INSERT INTO shelf (id, user_id, name, icon) VALUES (1, " + std::to_string(reader) + ", 'Read', 'book');");
    }

    // `path` as another client reads it at once, whole.
    std::string whole(const std::string& path, const std::string& token) {
        const auto res = curl({"--max-time", "600", "-H", "Authorization: Bearer " + token, app.url(path)});
        EXPECT_EQ(res.exit_code, 0) << res.err;
        return res.out;
    }
    std::string whole_page(std::string_view query, const std::string& token) {
        return whole("/api/v1/books/page" + std::string(query), token);
    }
    std::int64_t count(const std::string& sql) {
        return app.runtime().block_on(app.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }

    folioark::testing::TempDir files;
    AppFixture app{[this](AppState& state) {
                       state.db = state.db.with_heavy_read_limit(std::chrono::hours(1));
                       state.blob = core::blob::open_local_store(files.path() / "store", files.path() / "cache", {});
                   },
                   small_share()};
    std::int64_t reader = 0, other = 0;
    std::string reader_token, other_token;
};

// A record answer, streamed: the reader's slow clients hold its claims on their pages, each a
// piece in the server; past them its next record answer, and a change whose answer is one, are
// refused 429 before their heads, with nothing written.
TEST_F(SlowReadersOfOneUser, OverHttp1StreamedRecordAnswersHoldTheReadersPageClaimsAndThePastOnesAreRefusedBeforeTheirHeads) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    const std::size_t claims = paged_answers().share;
    const std::string target = "/api/v1/books/page?size=" + std::to_string(kFatBooks);
    const std::string page = whole(target, other_token);
    ASSERT_EQ(books_in(page), kFatBooks);
    ASSERT_GT(page.size(), socket_takes()) << "a page the socket takes whole ends at once and holds nothing";
    // A piece holds its 256 KiB and one record more at most, and the page's closing texts: the
    // books weigh the same, so a record is at most the page's bytes shared among them.
    const std::size_t piece = response::record_piece_bytes + 2 * (page.size() / kFatBooks);
    response::reset_record_piece_meter();

    std::vector<std::unique_ptr<HeadOnlyReader>> slow;
    for (std::size_t i = 0; i < claims; ++i) {
        slow.push_back(std::make_unique<HeadOnlyReader>(app.port(), "GET", target, bearer(reader_token)));
        ASSERT_EQ(slow.back()->reply().status, 200) << slow.back()->reply().head;
        ASSERT_TRUE(slow.back()->reply().chunked) << "the page is no streamed answer: " << slow.back()->reply().head;
    }
    // None can end while its client reads nothing: each holds its claim, and no answer memory.
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == claims; })) << app.db().pages_kept();
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(key) == 0; })) << memory.held_by(key);

    HeadOnlyReader next(app.port(), "GET", target, bearer(reader_token));
    EXPECT_EQ(next.reply().status, 429) << next.reply().head;
    EXPECT_NE(next.reply().head.find("Retry-After: 1\r\n"), std::string::npos) << next.reply().head;
    EXPECT_TRUE(next.drain().body == paged_answers().caller_text) << shown(next.reply().body);
    const std::string assignment = R"({"bookIds": [1, 2], "shelvesToAssign": [1]})";
    {
        HeadOnlyReader change(app.port(), "POST", "/api/v1/books/shelves", bearer(reader_token), assignment);
        EXPECT_EQ(change.reply().status, 429) << change.reply().head;
        EXPECT_TRUE(change.drain().body == paged_answers().caller_text) << shown(change.reply().body);
    }
    EXPECT_EQ(count("SELECT count(*) FROM book_shelf_mapping"), 0) << "a refused change was made";

    // Another user from the same address is answered whole meanwhile.
    EXPECT_EQ(books_in(whole(target, other_token)), kFatBooks);

    // What the slow clients had the server build: a piece (and a record) each at most, and no
    // more at once than the heavy reads that build them, whatever the clients leave unread.
    const auto built = response::record_piece_meter();
    EXPECT_LE(built.largest_piece, piece);
    EXPECT_LE(built.most_held_by_one, piece);
    EXPECT_LE(built.most_held, app.db().heavy_read_capacity() * piece);

    // The clients read on: every answer arrives whole, and nothing is held after them.
    for (auto& client : slow) EXPECT_EQ(books_in(client->drain().body), kFatBooks);
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == 0; })) << app.db().pages_kept() << " claims still held";
    EXPECT_EQ(response::record_piece_meter().held, 0u);
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
    EXPECT_EQ(books_in(whole(target, reader_token)), kFatBooks);
    const auto assigned = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "Authorization: Bearer " + reader_token,
                                "-H", "Content-Type: application/json", "-d", assignment, app.url("/api/v1/books/shelves")});
    EXPECT_EQ(assigned.out, "200") << assigned.err;
    EXPECT_EQ(count("SELECT count(*) FROM book_shelf_mapping"), 2);
}

TEST_F(SlowReadersOfOneUser, OverHttp2AtWindowZeroStreamedRecordAnswersHoldTheReadersPageClaimsAndTheNextStreamIsRefused) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    const std::uint32_t claims = static_cast<std::uint32_t>(paged_answers().share);
    constexpr std::size_t kBooks = 10;
    const std::string target = "/api/v1/books/page?size=" + std::to_string(kBooks);
    const std::string page = whole(target, other_token);
    ASSERT_EQ(books_in(page), kBooks);
    ASSERT_GT(page.size(), 2 * response::record_piece_bytes) << "a page of one piece is answered whole";
    const std::size_t piece = response::record_piece_bytes + 2 * (page.size() / kBooks);
    response::reset_record_piece_meter();

    h2::Client client(app.port());
    ASSERT_TRUE(client.ok());
    const std::string auth = h2::field("authorization", "Bearer " + reader_token);
    std::string opening = h2::stream_windows(0);
    for (std::uint32_t s = 0; s < claims; ++s) opening += h2::headers_frames(1 + 2 * s, h2::request_block("GET", target, auth), true);
    client.send(opening);
    h2::Statuses statuses;
    h2::Received got = client.read_until([&](const h2::Received& r) { return statuses.of(r).size() == claims; }, 120s);
    ASSERT_EQ(statuses.of(got).size(), claims);
    EXPECT_EQ(statuses.count(200), claims);
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == claims; })) << app.db().pages_kept();
    EXPECT_EQ(memory.held_by(key), 0u) << "a streamed answer holds answer memory";

    const std::uint32_t next = 1 + 2 * claims;
    client.send(h2::headers_frames(next, h2::request_block("GET", target, auth), true));
    got = client.read_until([&](const h2::Received& r) { return statuses.of(r).contains(next); }, 120s);
    ASSERT_TRUE(statuses.of(got).contains(next));
    EXPECT_EQ(statuses.of(got).at(next), 429);

    // Another user is answered whole meanwhile, over HTTP/2 too.
    h2::Client another(app.port());
    ASSERT_TRUE(another.ok());
    another.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)) +
                 h2::headers_frames(1, h2::request_block("GET", "/api/v1/books/page?size=100",
                                                         h2::field("authorization", "Bearer " + other_token)),
                                    true));
    const auto theirs = another.read_until([](const h2::Received& r) { return h2::Bodies(r).ended.contains(1); }, 120s);
    EXPECT_EQ(books_in(h2::Bodies(theirs).bytes[1]), kFatBooks);

    const auto built = response::record_piece_meter();
    EXPECT_LE(built.largest_piece, piece);
    EXPECT_LE(built.most_held_by_one, piece);

    // The window opens: every stream ends, the answers let out whole.
    client.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)));
    got = client.read_until([&](const h2::Received& r) { return h2::Bodies(r).ended.size() == claims + 1; }, 120s);
    const h2::Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset";
    for (const auto& [stream, status] : statuses.of(got)) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        if (status == 200) EXPECT_EQ(books_in(at->second), kBooks);
        else EXPECT_TRUE(at->second == paged_answers().caller_text) << shown(at->second);
    }
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == 0; })) << app.db().pages_kept() << " claims still held";
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
}

// An answer built whole: a reader font at its bound, which no socket takes whole. One answer
// larger than the share goes to a reader holding none, and is held until taken; past the share
// the reader's next read is refused before its head, and a change before anything is written.
TEST_F(SlowReadersOfOneUser, OverHttp1AnAnswerBuiltWholeHoldsTheReadersShareAndItsNextRequestIsRefusedBeforeItsHead) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    const auto typesetter = app.add_user("typesetter", {"permission_manage_fonts"});
    const std::string font = placed_font(custom_fonts::max_font_bytes);
    ASSERT_GT(font.size(), socket_takes()) << "a font the socket takes whole holds nothing in the server";
    const auto file = files.path() / "large.ttf";
    std::ofstream(file, std::ios::binary) << font;
    const auto uploaded = curl({"-H", "Authorization: Bearer " + app.token_for(typesetter, "typesetter"), "-F",
                                "file=@" + file.string(), app.url("/api/v1/custom-fonts/upload")});
    const auto row = nlohmann::json::parse(uploaded.out, nullptr, false);
    ASSERT_TRUE(row.is_object() && row.contains("id")) << uploaded.out << uploaded.err;
    const std::string target = "/api/v1/custom-fonts/" + std::to_string(row["id"].get<std::int64_t>()) + "/file";

    HeadOnlyReader first(app.port(), "GET", target, bearer(reader_token));
    ASSERT_EQ(first.reply().status, 200) << first.reply().head;
    ASSERT_EQ(first.reply().length, font.size()) << first.reply().head;
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(key) == font.size(); })) << memory.held_by(key);

    HeadOnlyReader second(app.port(), "GET", "/api/v1/books/1", bearer(reader_token));
    EXPECT_EQ(second.reply().status, 429) << second.reply().head;
    EXPECT_NE(second.reply().head.find("Retry-After: 1\r\n"), std::string::npos) << second.reply().head;
    EXPECT_TRUE(second.drain().body == memory.rules().caller_text) << shown(second.reply().body);
    {
        HeadOnlyReader change(app.port(), "POST", "/api/v1/shelves", bearer(reader_token), R"({"name": "Kept"})");
        EXPECT_EQ(change.reply().status, 429) << change.reply().head;
    }
    EXPECT_EQ(count("SELECT count(*) FROM shelf WHERE name = 'Kept'"), 0) << "a refused change was made";

    // Another user from the same address is answered whole meanwhile.
    EXPECT_TRUE(whole(target, other_token) == font) << "another user's font came cut or mixed";
    EXPECT_EQ(title_of(whole("/api/v1/books/1", other_token)), "Book 001");

    // The slow client reads on: its answer is whole, and nothing is held after it.
    EXPECT_TRUE(first.drain().body == font) << "the font let out came cut or mixed";
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held() << " bytes still held";
    EXPECT_EQ(title_of(whole("/api/v1/books/1", reader_token)), "Book 001");
}

// Answers built whole at window 0: a book's details at the bound of its description, as many as
// the reader's share holds; the streams past it are refused before their heads.
TEST_F(SlowReadersOfOneUser, OverHttp2AtWindowZeroAnswersBuiltWholeHoldTheReadersShareAndTheNextStreamsAreRefused) {
    const auto& memory = app.answer_memory();
    const auto key = runtime::CallerKey::user(reader);
    const std::string target = "/api/v1/books/1";
    const std::string details = whole(target, reader_token);
    ASSERT_EQ(title_of(details), "Book 001") << details.substr(0, 200);
    const std::size_t held = std::max<std::size_t>(1, kAnswerShare / details.size());
    const std::uint32_t streams = static_cast<std::uint32_t>(held) + 4;
    // Each handler running counts as a stream's read-ahead in its connection's buffer.
    ASSERT_LE(streams, 24u) << "records too small to fill the share with a few streams";
    EXPECT_TRUE(comes_to_hold([&] { return memory.held() == 0; })) << memory.held();

    h2::Client client(app.port());
    ASSERT_TRUE(client.ok());
    const std::string auth = h2::field("authorization", "Bearer " + reader_token);
    std::string opening = h2::stream_windows(0);
    for (std::uint32_t s = 0; s < streams; ++s) opening += h2::headers_frames(1 + 2 * s, h2::request_block("GET", target, auth), true);
    client.send(opening);
    h2::Statuses statuses;
    h2::Received got = client.read_until([&](const h2::Received& r) { return statuses.of(r).size() == streams; }, 120s);
    ASSERT_EQ(statuses.of(got).size(), streams);
    EXPECT_EQ(statuses.count(200), held);
    EXPECT_EQ(statuses.count(429), streams - held);
    const std::size_t refusals = (streams - held) * memory.rules().caller_text.size();
    EXPECT_TRUE(comes_to_hold([&] { return memory.held_by(key) == held * details.size() + refusals; })) << memory.held_by(key);

    // Another user is answered whole meanwhile, over HTTP/2 too.
    h2::Client another(app.port());
    ASSERT_TRUE(another.ok());
    another.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)) +
                 h2::headers_frames(1, h2::request_block("GET", target, h2::field("authorization", "Bearer " + other_token)), true));
    const auto theirs = another.read_until([](const h2::Received& r) { return h2::Bodies(r).ended.contains(1); }, 120s);
    EXPECT_EQ(title_of(h2::Bodies(theirs).bytes[1]), "Book 001");

    // The window opens: every stream ends, the answers let out whole.
    client.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(16 << 20)));
    got = client.read_until([&](const h2::Received& r) { return h2::Bodies(r).ended.size() == streams; }, 120s);
    const h2::Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset";
    for (const auto& [stream, status] : statuses.of(got)) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        if (status == 200) EXPECT_TRUE(at->second == details) << "an answer let out came cut or mixed";
        else EXPECT_TRUE(at->second == memory.rules().caller_text) << shown(at->second);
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
