// The OPDS acquisition feeds against the assembled application, over books at their documented
// bounds (a title of 1,000 characters, 100 authors and 100 categories of 1,000 characters, a
// description of 64,000 and 100 files: an entry of about 280 KB): every feed goes out in pieces
// of about 256 KiB as it is written, holding a piece and a step of entries, never the feed; the
// feed the pieces make is valid Atom that a reading app's parser reads whole; a book deleted or
// moved out of its reader's reach while the feed is sent is left out of the pieces after it; and
// over HTTP/1.1 with clients that read nothing and over HTTP/2 at window 0 each feed holds its
// claim on its pages and its piece, past the reader's claims the next feed is refused before its
// head, and every feed let out arrives whole.

#include "../router/app_fixture.hpp"

#include "api/response/record_pieces.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/password.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/places.hpp"
#include "support/condition.hpp"
#include "support/h2_raw_client.hpp"
#include "support/head_only_reader.hpp"
#include "support/peer.hpp"
#include "support/source_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

using folioark::testing::comes_to_hold;
namespace h2 = folioark::testing::h2;
using folioark::testing::HeadOnlyReader;
using folioark::testing::socket_takes;
using namespace std::chrono_literals;

constexpr int kFatBooks = 30;
constexpr int kThinBooks = 2;
constexpr std::size_t kPiece = response::record_piece_bytes;

const std::string boss_auth = "Basic " + crypto::base64_encode("boss:opds-pass");
const std::string kid_auth = "Basic " + crypto::base64_encode("kid:opds-pass");

http::ServerOptions patient_server() {
    http::ServerOptions options;
    // Longer than any run: what ends quiet clients after a time is not what is tried here.
    options.stall_after = std::chrono::hours(1);
    options.io_timeout = std::chrono::hours(1);
    options.max_connections_per_address = 0;
    return options;
}

// The book ids of a feed's entries, in order.
std::vector<std::int64_t> entry_ids(const std::string& feed) {
    std::vector<std::int64_t> ids;
    static const std::regex id("<id>urn:folioark:book:([0-9]+)</id>");
    for (auto it = std::sregex_iterator(feed.begin(), feed.end(), id); it != std::sregex_iterator(); ++it) {
        ids.push_back(std::stoll((*it)[1]));
    }
    return ids;
}

std::size_t entries_in(const std::string& feed) {
    std::size_t n = 0;
    for (auto at = feed.find("<entry>"); at != std::string::npos; at = feed.find("<entry>", at + 1)) ++n;
    return n;
}

class OpdsAcquisitionFeeds : public ::testing::Test {
protected:
    AppFixture app{[](AppState& state) { state.db = state.db.with_heavy_read_limit(std::chrono::hours(1)); },
                   patient_server()};
    std::int64_t boss = 0, kid = 0;

    void SetUp() override {
        boss = app.add_user("boss", {"permission_admin", "permission_access_opds"});
        kid = app.add_user("kid", {"permission_access_opds"});
        const std::string hash = core::auth::hash_password("opds-pass", 4);
        const std::string n = std::to_string(kFatBooks);
        const std::string fat = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") ";
        app.script(fmt::format(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Main', 'book'), (2, 'Other', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/main'), (2, 2, '/other');"
            "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"
            "INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES ({boss}, 'boss', '{hash}'), "
            "({kid}, 'kid', '{hash}');"
            "INSERT INTO user_library_mapping (user_id, library_id) VALUES ({kid}, 1);"
            // Books at their bounds, each its own title and authors, the categories shared, all of
            // one series and of one further author, on a public shelf.
            "{fat} INSERT INTO book (id, library_id, library_path_id, added_on) "
            "SELECT i, 1, 1, printf('2024-01-01T10:%02d:00Z', i) FROM n;"
            "{fat} INSERT INTO book_metadata (book_id, title, description, series_name, series_number) "
            "SELECT i, printf('Fat %03d ', i) || replace(hex(zeroblob(496)), '0', 't'), "
            "replace(hex(zeroblob(32000)), '0', 'd'), 'Fat Saga', i FROM n;"
            "{fat} , a(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM a WHERE j < 99) "
            "INSERT INTO author (name) SELECT printf('Writer %03d %03d ', i, j) || replace(hex(zeroblob(492)), '0', 'w') "
            "FROM n, a;"
            "INSERT INTO author (name) VALUES ('Common Writer');"
            "INSERT INTO book_metadata_author_mapping (book_id, author_id) "
            "SELECT CAST(substr(name, 8, 3) AS INTEGER), id FROM author WHERE name LIKE 'Writer %';"
            "INSERT INTO book_metadata_author_mapping (book_id, author_id) "
            "SELECT id, (SELECT id FROM author WHERE name = 'Common Writer') FROM book;"
            "WITH RECURSIVE c(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM c WHERE j < 100) "
            "INSERT INTO category (name) SELECT printf('Subject %03d ', j) || replace(hex(zeroblob(494)), '0', 's') FROM c;"
            "INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT b.id, c.id FROM book b, category c;"
            "WITH RECURSIVE f(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM f WHERE k < 100) "
            "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) "
            "SELECT b.id, printf('fat-%03d-%03d.%s', b.id, k, CASE k WHEN 1 THEN 'epub' ELSE 'pdf' END), '', k = 1, "
            "CASE k WHEN 1 THEN 'EPUB' ELSE 'PDF' END FROM book b, f;"
            // Ordinary books beside them, the newest.
            "INSERT INTO book (id, library_id, library_path_id, added_on) VALUES "
            "(101, 1, 1, '2024-02-01T10:00:00Z'), (102, 1, 1, '2024-02-02T10:00:00Z');"
            "INSERT INTO book_metadata (book_id, title) VALUES (101, 'Thin One'), (102, 'Thin Two');"
            "INSERT INTO shelf (id, user_id, name, icon, is_public) VALUES (1, {boss}, 'Heavy', 'book', 1);"
            "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 1 FROM book WHERE id <= {n};",
            fmt::arg("boss", boss), fmt::arg("kid", kid), fmt::arg("hash", hash), fmt::arg("fat", fat), fmt::arg("n", n)));
    }

    // The pieces of the answer to `path`, as the server writes them; `between` runs after the
    // first.
    std::vector<std::string> pieces(const std::string& path, const std::string& authorization,
                                    const std::function<void()>& between = {}) {
        const http::Handler handler = build_app(app.state());
        http::Headers headers;
        headers.add("authorization", authorization);
        headers.add("host", "127.0.0.1");
        auto req = std::make_shared<http::Request>("GET", path, std::move(headers));
        req->set_peer("127.0.0.1");
        auto res = app.runtime().block_on(handler(*req));
        EXPECT_EQ(res.status(), 200) << path;
        EXPECT_EQ(res.headers().get("content-type").value_or(""),
                  "application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8");
        std::vector<std::string> out;
        auto* body = std::get_if<http::StreamBody>(&res.body());
        if (!body) {
            ADD_FAILURE() << path << ": answered whole, not in pieces";
            return out;
        }
        while (auto piece = app.runtime().block_on(body->next())) {
            out.push_back(std::move(*piece));
            if (out.size() == 1 && between) between();
        }
        return out;
    }
    static std::string joined(const std::vector<std::string>& sent) {
        std::string out;
        for (const auto& piece : sent) out += piece;
        return out;
    }

    // What a reading app's parsers make of `feed`: the Atom and OPDS schemas the catalogue's
    // crawl validates with, and feedparser's count of its entries and of those with every author
    // and category of a book at its bounds.
    void parsed_whole(const std::string& feed, std::size_t entries, std::size_t fat) {
        if (run_process({"sh", "-c", "command -v xmllint && /usr/bin/python3 -c 'import feedparser'"}).exit_code != 0) {
            FOLIOARK_PEER_MISSING("xmllint or python3-feedparser is not installed (scripts/setup installs them)");
        }
        const auto file = app.dir() / "feed.xml";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << feed;
        const std::string schemas = std::string(folioark::test::source_dir()) + "/tests/e2e/opds/";
        for (const char* schema : {"opds_feed.rng", "atom_rfc4287.rng"}) {
            const auto checked = run_process({"xmllint", "--noout", "--relaxng", schemas + schema, file.string()});
            EXPECT_EQ(checked.exit_code, 0) << schema << ": " << checked.err.substr(0, 2000);
        }
        const auto parsed = run_process(
            {"/usr/bin/python3", "-c",
             "import feedparser, sys\n"
             "p = feedparser.parse(open(sys.argv[1], 'rb').read())\n"
             "full = sum(1 for e in p.entries if len(e.get('authors', [])) == 100 and len(e.get('tags', [])) == 100)\n"
             "print(int(bool(p.bozo)), len(p.entries), full)",
             file.string()});
        EXPECT_EQ(parsed.out, fmt::format("0 {} {}\n", entries, fat)) << parsed.err.substr(0, 2000);
    }
};

// Every acquisition feed, as a reading app asks for it, and the entries it holds.
struct FeedRoad {
    std::string target;
    std::size_t entries;
};
std::vector<FeedRoad> feed_roads() {
    const std::size_t all = kFatBooks + kThinBooks;
    return {
        {"/api/v1/opds/catalog?page=1&size=100", all},
        {"/api/v1/opds/recent?page=1&size=100", all},
        {"/api/v1/opds/surprise", 25},
        {"/api/v1/opds/catalog?shelfId=1&size=100", kFatBooks},
        {"/api/v1/opds/catalog?author=Common%20Writer&size=100", kFatBooks},
        {"/api/v1/opds/catalog?series=Fat%20Saga&size=100", kFatBooks},
        {"/api/v1/opds/catalog?q=Fat&size=100", kFatBooks},
        {"/api/v1/opds/catalog?libraryId=1&page=2&size=20", all - 20},
    };
}

TEST_F(OpdsAcquisitionFeeds, EveryFeedOfBooksAtTheirBoundsGoesOutInPiecesOfAboutAQuarterMebibyte) {
    const std::size_t all = kFatBooks + kThinBooks;
    for (const auto& f : feed_roads()) {
        SCOPED_TRACE(f.target);
        response::reset_record_piece_meter();
        const auto sent = pieces(f.target, boss_auth);
        const std::string feed = joined(sent);
        ASSERT_EQ(entries_in(feed), f.entries) << feed.substr(0, 2000);
        auto ids = entry_ids(feed);
        std::ranges::sort(ids);
        EXPECT_EQ(std::ranges::unique(ids).size(), 0u) << "an entry came twice";
        EXPECT_TRUE(feed.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed ")) << feed.substr(0, 200);
        EXPECT_TRUE(feed.ends_with("\n  </entry>\n</feed>")) << feed.substr(feed.size() - 200);
        // A fat entry is most of the feed's bytes shared among its fat books.
        const std::size_t entry = feed.size() / std::min<std::size_t>(f.entries, kFatBooks);
        ASSERT_GT(entry, 250'000u) << "the fixture's entries are not at their bounds";
        EXPECT_GE(sent.size(), f.entries / 2);
        std::size_t largest = 0;
        for (const auto& piece : sent) largest = std::max(largest, piece.size());
        // A piece ends at the entry that fills it; the first carries the feed's head too.
        EXPECT_LE(largest, kPiece + entry + 4096);
        const auto meter = response::record_piece_meter();
        EXPECT_LE(meter.largest_piece, kPiece + entry + 4096);
        // A piece being written and a step of entries, never the feed: a step after thin entries
        // builds up to record_step_most fat ones (the random feed mixes them).
        EXPECT_LE(meter.most_held_by_one, kPiece + response::record_step_most * entry + 4096);
        EXPECT_LT(meter.most_held_by_one, feed.size() / 2);
    }
    const std::string feed = joined(pieces("/api/v1/opds/catalog?page=1&size=100", boss_auth));
    parsed_whole(feed, all, kFatBooks);
}

// The limits reference lists every feed among the roads answered in pieces, in its table of
// record answers.
TEST(OpdsAcquisitionFeedDocs, TheLimitsReferenceListsEveryFeedAmongTheRecordAnswers) {
    std::ifstream in(std::string(folioark::test::source_dir()) + "/docs/reference/limits-and-shares.md");
    ASSERT_TRUE(in) << "docs/reference/limits-and-shares.md";
    std::stringstream page;
    page << in.rdbuf();
    const std::string text = page.str();
    const auto from = text.find("\n## Record answers\n");
    ASSERT_NE(from, std::string::npos);
    const auto to = text.find("\n## ", from + 1);
    std::vector<std::string> rows;
    std::istringstream section(text.substr(from, to - from));
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("| `GET ")) rows.push_back(line);
    }
    for (const auto& road : feed_roads()) {
        const std::string path = road.target.substr(0, road.target.find('?'));
        const bool listed = std::ranges::any_of(rows, [&](const std::string& row) {
            return row.substr(0, row.find(" | ")).find("`GET " + path + "`") != std::string::npos;
        });
        EXPECT_TRUE(listed) << path << " is not among the record answers of the limits reference";
    }
}

// Each piece reads its books again under the reader's reach: a book soft-deleted, or moved to a
// library the reader does not have, after the first piece is left out of the rest, and the
// feed stays whole. The administrator reaches every library, so only the deleted one leaves it.
TEST_F(OpdsAcquisitionFeeds, ABookGoneOrOutOfReachWhileTheFeedIsSentIsLeftOut) {
    const std::string target = "/api/v1/opds/catalog?page=1&size=100";
    const auto before = entry_ids(joined(pieces(target, kid_auth)));
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kFatBooks + kThinBooks));
    // The last two of the feed, far past its first piece.
    const std::int64_t moved = before[before.size() - 1];
    const std::int64_t deleted = before[before.size() - 2];
    const struct {
        const std::string* authorization;
        std::vector<std::int64_t> left_out;
    } readers[] = {{&kid_auth, {moved, deleted}}, {&boss_auth, {deleted}}};
    for (const auto& r : readers) {
        SCOPED_TRACE(*r.authorization == kid_auth ? "kid" : "boss");
        const auto sent = pieces(target, *r.authorization, [&] {
            app.script(fmt::format("UPDATE book SET library_id = 2 WHERE id = {};"
                                   "UPDATE book SET deleted = 1 WHERE id = {};",
                                   moved, deleted));
        });
        const std::string feed = joined(sent);
        std::vector<std::int64_t> expected = before;
        std::erase_if(expected, [&](std::int64_t id) { return std::ranges::find(r.left_out, id) != r.left_out.end(); });
        EXPECT_EQ(entry_ids(feed), expected);
        EXPECT_EQ(entries_in(feed), expected.size());
        EXPECT_TRUE(feed.ends_with("</entry>\n</feed>"));
        app.script(fmt::format("UPDATE book SET library_id = 1, deleted = 0 WHERE id IN ({}, {});", moved, deleted));
    }
}

// Over HTTP/1.1, clients that read nothing of feeds far longer than their sockets take: each
// holds its claim on its pages and a piece at most, none holds answer memory, and past the
// reader's claims the next feed is refused 429 before its head; another reader is answered
// whole meanwhile, and every feed let out arrives whole.
TEST_F(OpdsAcquisitionFeeds, OverHttp1QuietClientsHoldTheirClaimsAndAPieceAndThePastOneIsRefused) {
    const auto& paged = runtime::place_row(runtime::Place::PagedAnswers);
    const std::string target = "/api/v1/opds/catalog?page=1&size=100";
    const std::string whole = joined(pieces(target, boss_auth));
    ASSERT_GT(whole.size(), socket_takes()) << "a feed the socket takes whole ends at once and holds nothing";
    const std::size_t entry = whole.size() / kFatBooks;
    response::reset_record_piece_meter();

    std::vector<std::unique_ptr<HeadOnlyReader>> quiet;
    for (std::size_t i = 0; i < paged.share; ++i) {
        quiet.push_back(std::make_unique<HeadOnlyReader>(app.port(), "GET", target, boss_auth));
        ASSERT_EQ(quiet.back()->reply().status, 200) << quiet.back()->reply().head;
        ASSERT_TRUE(quiet.back()->reply().chunked) << "the feed is no streamed answer: " << quiet.back()->reply().head;
    }
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == paged.share; })) << app.db().pages_kept();
    EXPECT_EQ(app.answer_memory().held(), 0u) << "a streamed feed holds answer memory";

    HeadOnlyReader next(app.port(), "GET", target, boss_auth);
    EXPECT_EQ(next.reply().status, 429) << next.reply().head;
    EXPECT_TRUE(next.reply().has_header("retry-after: 1")) << next.reply().head;
    EXPECT_EQ(next.drain().body, paged.caller_text);

    // Another reader is answered whole meanwhile.
    HeadOnlyReader other(app.port(), "GET", target, kid_auth);
    ASSERT_EQ(other.reply().status, 200) << other.reply().head;
    EXPECT_EQ(entries_in(other.drain().body), static_cast<std::size_t>(kFatBooks + kThinBooks));

    const auto meter = response::record_piece_meter();
    EXPECT_LE(meter.largest_piece, kPiece + entry + 4096);
    EXPECT_LE(meter.most_held_by_one, kPiece + 3 * entry + 4096);
    EXPECT_LE(meter.most_held, app.db().heavy_read_capacity() * (kPiece + 3 * entry + 4096));

    for (auto& client : quiet) {
        const std::string feed = client->drain().body;
        EXPECT_EQ(entries_in(feed), static_cast<std::size_t>(kFatBooks + kThinBooks));
        EXPECT_TRUE(feed.ends_with("</feed>"));
    }
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == 0; })) << app.db().pages_kept() << " claims still held";
    EXPECT_EQ(response::record_piece_meter().held, 0u);
}

// Over HTTP/2 with the streams' windows at 0: each feed holds its claim and a piece, the stream
// past the reader's claims is refused 429, and once the window opens every feed ends whole. The
// feeds are pages of a few books, each a few pieces long.
TEST_F(OpdsAcquisitionFeeds, OverHttp2AtWindowZeroFeedsHoldTheirClaimsAndThePastStreamIsRefused) {
    const auto& paged = runtime::place_row(runtime::Place::PagedAnswers);
    const auto claims = static_cast<std::uint32_t>(paged.share);
    constexpr std::size_t kPage = 6;
    const std::string target = "/api/v1/opds/catalog?page=1&size=" + std::to_string(kPage);
    const std::string whole = joined(pieces(target, boss_auth));
    ASSERT_EQ(entries_in(whole), kPage);
    ASSERT_GT(whole.size(), 3 * kPiece) << "a feed of one piece holds no claim past its head";
    const std::size_t entry = whole.size() / (kPage - kThinBooks);
    response::reset_record_piece_meter();

    h2::Client client(app.port());
    ASSERT_TRUE(client.ok());
    const std::string auth = h2::field("authorization", boss_auth);
    std::string opening = h2::stream_windows(0);
    for (std::uint32_t s = 0; s < claims; ++s) opening += h2::headers_frames(1 + 2 * s, h2::request_block("GET", target, auth), true);
    client.send(opening);
    h2::Statuses statuses;
    h2::Received got = client.read_until([&](const h2::Received& r) { return statuses.of(r).size() == claims; }, 120s);
    ASSERT_EQ(statuses.of(got).size(), claims);
    EXPECT_EQ(statuses.count(200), claims);
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == claims; })) << app.db().pages_kept();

    const std::uint32_t past = 1 + 2 * claims;
    client.send(h2::headers_frames(past, h2::request_block("GET", target, auth), true));
    got = client.read_until([&](const h2::Received& r) { return statuses.of(r).contains(past); }, 120s);
    ASSERT_TRUE(statuses.of(got).contains(past));
    EXPECT_EQ(statuses.of(got).at(past), 429);

    const auto meter = response::record_piece_meter();
    EXPECT_LE(meter.largest_piece, kPiece + entry + 4096);
    EXPECT_LE(meter.most_held_by_one, kPiece + 3 * entry + 4096);

    client.send(h2::stream_windows(16 << 20) + h2::frame(h2::kWindowUpdate, 0, 0, h2::be32(1u << 30)));
    got = client.read_until([&](const h2::Received& r) { return h2::Bodies(r).ended.size() == claims + 1; }, 120s);
    const h2::Bodies bodies(got);
    EXPECT_TRUE(bodies.reset.empty()) << bodies.reset.size() << " streams reset";
    for (const auto& [stream, status] : statuses.of(got)) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        EXPECT_TRUE(bodies.ended.contains(stream));
        const auto at = bodies.bytes.find(stream);
        ASSERT_NE(at, bodies.bytes.end());
        if (status == 200) EXPECT_EQ(entries_in(at->second), kPage);
        else EXPECT_EQ(at->second, paged.caller_text);
    }
    EXPECT_TRUE(comes_to_hold([&] { return app.db().pages_kept() == 0; })) << app.db().pages_kept() << " claims still held";
}

}  // namespace
}  // namespace folioark::api::testing
