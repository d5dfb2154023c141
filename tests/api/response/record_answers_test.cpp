// Every JSON API road that answers records, found in the route tables, over records at their
// documented bounds: two dozen EPUBs uploaded as an ordinary uploader uploads them, each a few
// KB whose package names 100 creators of 1,000 characters, 100 subjects (of 100 bytes, the
// longest an EPUB's subject is taken) and a 64 KB description (a book record of about 290 KB), beside the kept records and icons each
// road lists at their own bounds. Each road answers whole, its records the bytes the record
// writer gives them, while the server's own measure of what an answer holds (the record piece
// writer's meter) stays within a piece of about 256 KiB and a few records, far from the whole
// answer; while its caller's claims on pages are all held, each road is refused before its
// head, and the shelf assignment then writes nothing; and a caller's share of answers at once
// holds a share of pieces, not of whole answers.

#include "api/response/record_pieces.hpp"

#include "../libraries/api_client.hpp"
#include "api/books/assembly.hpp"
#include "api/books/records.hpp"
#include "api/browse/records.hpp"
#include "api/router/route_catalogue.hpp"
#include "core/repository/book.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

constexpr int fat_books = 24;
constexpr int bookdrop_files = 10;
constexpr std::size_t piece = response::record_piece_bytes;
// Enough of each kept record at its bounds that a list of them is several pieces long.
constexpr int awards = 150;
constexpr int reviews = 12;
constexpr int magic_shelves = 12;

// The EPUBs, made by Python's zipfile: distinct titles and creators, the same subjects and ISBN.
constexpr const char* make_epubs = R"(import sys, zipfile
out, n = sys.argv[1], int(sys.argv[2])
container = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')
for b in range(n):
    creators = ''.join('<dc:creator>Creator %03d %03d %s</dc:creator>' % (b, i, 'c' * 986) for i in range(100))
    subjects = ''.join('<dc:subject>Subject %03d %s</dc:subject>' % (i, 's' * 86) for i in range(100))
    opf = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
           '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">urn:isbn:9780306406157</dc:identifier>'
           '<dc:title>Fat Title %03d %s</dc:title>%s%s<dc:description>%s</dc:description><dc:language>en</dc:language>'
           '</metadata><manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest>'
           '<spine><itemref idref="c"/></spine></package>') % (b, 't' * 980, creators, subjects, 'd' * 65000)
    with zipfile.ZipFile('%s/fat-%03d.epub' % (out, b), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
        z.writestr('META-INF/container.xml', container)
        z.writestr('OEBPS/content.opf', opf)
        z.writestr('OEBPS/c.xhtml', '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>x</p></body></html>')
)";

// A road: a route of the tables, how the test calls it, and what its answer must be.
struct Road {
    std::string method;
    std::string path;  // as the route table declares it
    std::string target;
    std::string token;
    runtime::CallerKey caller;
    std::optional<std::string> body;
    // The records of the answer.
    std::function<nlohmann::json(const nlohmann::json&)> records;
    std::size_t least_records = 1;
    // The whole answer, byte for byte, as its records' writer writes it (empty: not compared).
    std::function<std::string(const nlohmann::json&)> whole;
    // The road splits a record's own text across pieces (an icon's megabyte).
    bool splits_records = false;
};

struct FatCatalogue {
    ServedApp s;
    std::int64_t library = 0, path = 0, shelf = 0, reader_shelf = 0;
    std::vector<std::int64_t> books;
    std::string task_id = "fat-task";
    std::vector<std::pair<std::string, std::string>> icons;

    FatCatalogue() {
        auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Fat","paths":[{"path":"/fat"}]})");
        EXPECT_EQ(lib.status, 201) << lib.text;
        library = lib.body["id"];
        path = lib.body["paths"][0]["id"];
        for (const auto user : {s.reader_id, s.manager_id}) {
            s.app.exec(fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, {})", user, library));
        }
        const fs::path dir = s.app.dir() / "fat-epubs";
        fs::create_directories(dir);
        std::ofstream(s.app.dir() / "make_epubs.py") << make_epubs;
        const auto made = run_process({"python3", (s.app.dir() / "make_epubs.py").string(), dir.string(),
                                       std::to_string(fat_books + bookdrop_files)});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        for (int b = 0; b < fat_books + bookdrop_files; ++b) {
            const auto file = dir / fmt::format("fat-{:03}.epub", b);
            EXPECT_LT(fs::file_size(file), 16'000u) << "the fixture is a small file at the bounds";
            if (b < fat_books) {
                const auto up = s.form("/api/v1/files/upload", s.manager,
                                       {"libraryId=" + std::to_string(library), "pathId=" + std::to_string(path),
                                        "file=@" + file.string()});
                EXPECT_EQ(up.status, 204) << up.text;
            } else {
                const auto up = s.form("/api/v1/files/upload/bookdrop", s.manager, {"file=@" + file.string()});
                EXPECT_LT(up.status, 300) << up.text;
            }
        }
        books = s.app.runtime().block_on(s.app.db().read([](core::db::Connection& c) {
            return c.fetch_all<std::int64_t>("SELECT id FROM book WHERE COALESCE(deleted, 0) = 0 ORDER BY id");
        }));
        EXPECT_EQ(books.size(), static_cast<std::size_t>(fat_books));
        keep_records_at_their_bounds();
    }

    // What the other roads list, each at its own bounds: the reader's shelf of every book,
    // sessions with two 64 KiB locations, awards of four 1,000-character names, reviews and
    // proposals as large as providers' texts are kept, magic shelves with rules near 64 KiB,
    // and three icons of 1 MB of control characters (six bytes each in JSON).
    void keep_records_at_their_bounds() {
        auto made = s.call("POST", "/api/v1/shelves", s.reader, R"({"name":"Everything","icon":"book","isPublic":false})");
        EXPECT_EQ(made.status, 201) << made.text;
        reader_shelf = made.body["id"];
        made = s.call("POST", "/api/v1/shelves", s.reader, R"({"name":"Assigned","icon":"book","isPublic":false})");
        shelf = made.body["id"];
        for (const auto id : books) {
            s.app.exec(fmt::format("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES ({}, {})", id, reader_shelf));
        }
        const std::string location(65'000, 'l');
        for (int i = 0; i < 6; ++i) {
            const auto body = nlohmann::json{{"bookId", books[0]}, {"bookType", "EPUB"},
                                             {"startTime", fmt::format("2024-03-0{}T08:00:00Z", i + 1)},
                                             {"endTime", fmt::format("2024-03-0{}T09:00:00Z", i + 1)},
                                             {"durationSeconds", 3600}, {"startLocation", location},
                                             {"endLocation", location}};
            const auto sent = send("POST", "/api/v1/reading-sessions", s.reader, body.dump());
            EXPECT_EQ(sent.status, 202) << sent.text;
        }
        const std::string name(990, 'n');
        for (int i = 0; i < awards; ++i) {
            const auto body = nlohmann::json{{"name", fmt::format("{:03} {}", i, name)}, {"awardedAt", name},
                                             {"category", name}, {"designation", name}};
            const auto sent = send("POST", fmt::format("/api/v1/books/{}/awards", books[0]), s.admin, body.dump());
            EXPECT_EQ(sent.status, 200) << sent.text.substr(0, 200);
        }
        s.app.script(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {reviews}) "
            "INSERT INTO public_book_review (metadata_provider, book_id, reviewer_name, title, rating, date, body) "
            "SELECT 'Amazon', {book}, 'Reviewer ' || i, 'Review ' || i, 4, printf('2024-01-%02d', i), "
            "replace(hex(zeroblob(32500)), '0', 'b') FROM n;"
            "INSERT INTO metadata_fetch_jobs (task_id, user_id, status, total_books_count, completed_books) "
            "VALUES ('{task}', {admin}, 'COMPLETED', 4, 4);",
            fmt::arg("reviews", reviews), fmt::arg("book", books[0]), fmt::arg("task", task_id), fmt::arg("admin", s.admin_id)));
        // A proposal holds what a provider said, cut to the metadata bounds.
        nlohmann::json fetched{{"title", std::string(1000, 't')}, {"description", std::string(65000, 'd')}};
        for (int i = 0; i < 100; ++i) {
            fetched["authors"].push_back(fmt::format("{:03} {}", i, std::string(990, 'a')));
            fetched["categories"].push_back(fmt::format("{:03} {}", i, std::string(990, 'c')));
        }
        for (int i = 0; i < 4; ++i) {
            s.app.runtime().block_on(s.app.db().write([&, i](core::db::Connection& c) {
                c.execute("INSERT INTO metadata_fetch_proposals (task_id, book_id, status, metadata_json) VALUES (?, ?, 'FETCHED', ?)",
                          task_id, books[static_cast<std::size_t>(i)], fetched.dump());
            }));
        }
        std::string rule = R"({"join":"or","rules":[)";
        for (int i = 0; i < 240; ++i) {
            rule += fmt::format(R"({}{{"field":"title","operator":"contains","value":"{:03} {}"}})", i ? "," : "", i,
                                std::string(200, 'r'));
        }
        rule += "]}";
        for (int i = 0; i < magic_shelves; ++i) {
            s.app.runtime().block_on(s.app.db().write([&, i](core::db::Connection& c) {
                c.execute("INSERT INTO magic_shelf (user_id, name, icon, filter_json, is_public) VALUES (?, ?, 'book', ?, 0)",
                          s.reader_id, fmt::format("Rule {}", i), rule);
            }));
        }
        for (const char* icon : {"alpha", "beta", "gamma"}) {
            std::string svg = "<svg>" + std::string(1024 * 1024 - 20, '\x01') + "</svg>";
            const auto sent = send("POST", "/api/v1/icons", s.admin, nlohmann::json{{"svgName", icon}, {"svgData", svg}}.dump());
            EXPECT_EQ(sent.status, 200) << sent.text.substr(0, 200);
            icons.emplace_back(icon, std::move(svg));
        }
    }

    // A JSON request with its body read from a file: some are longer than one argument of a
    // command may be.
    Answer send(const std::string& method, const std::string& target, const std::string& token,
                const std::optional<std::string>& body) {
        std::vector<std::string> args{"-X", method, s.app.url(target)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) {
            const auto file = s.app.dir() / "request-body.json";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
        }
        return curl_answer(args);
    }

    template <class F>
    auto read(F fn) {
        return s.app.runtime().block_on(s.app.db().read(std::move(fn)));
    }

    // The ids of `records`, in their order.
    static std::vector<std::int64_t> ids_of(const nlohmann::json& records, const char* key = "id") {
        std::vector<std::int64_t> ids;
        for (const auto& r : records) ids.push_back(r[key]);
        return ids;
    }
    std::string book_records(const nlohmann::json& records) {
        const auto ids = ids_of(records);
        return read([&](core::db::Connection& c) {
            return json::write_json(books::build_book_dtos(c, core::repository::book::find_in_order(c, ids), s.reader_id));
        });
    }
    std::string single_book_records(const nlohmann::json& records) {
        const auto ids = ids_of(records);
        return read([&](core::db::Connection& c) {
            std::vector<books::BookDto> out;
            for (const auto id : ids) out.push_back(books::load_book_dto(c, id, s.reader_id));
            return json::write_json(out);
        });
    }
    std::string card_records(const nlohmann::json& records, bool always_metadata) {
        const auto ids = ids_of(records);
        return read([&](core::db::Connection& c) {
            return json::write_json(books::build_book_cards(c, core::repository::book::find_in_order(c, ids), s.reader_id,
                                                            always_metadata));
        });
    }

    std::vector<Road> roads() {
        const auto reader = runtime::CallerKey::user(s.reader_id);
        const auto admin = runtime::CallerKey::user(s.admin_id);
        const auto manager = runtime::CallerKey::user(s.manager_id);
        const auto array = [](const nlohmann::json& a) { return a; };
        const auto content = [](const nlohmann::json& a) { return a.at("content"); };
        std::string all;
        for (const auto id : books) all += (all.empty() ? "" : ",") + std::to_string(id);
        const std::string first = std::to_string(books[0]);
        return {
            {"GET", "/api/v1/books", "/api/v1/books", s.reader, reader, {}, array, books.size(),
             [this](const nlohmann::json& a) { return book_records(a); }},
            {"GET", "/api/v1/books/batch", "/api/v1/books/batch?ids=" + all, s.reader, reader, {}, array, books.size(),
             [this](const nlohmann::json& a) { return book_records(a); }},
            {"POST", "/api/v1/books/shelves", "/api/v1/books/shelves", s.reader, reader,
             fmt::format(R"({{"bookIds":[{}],"shelvesToAssign":[{}],"shelvesToUnassign":[]}})", all, shelf), array,
             books.size(), [this](const nlohmann::json& a) { return single_book_records(a); }},
            {"POST", "/api/v1/books/duplicates", "/api/v1/books/duplicates", s.reader, reader, R"({"matchByIsbn":true})",
             [](const nlohmann::json& a) { return a.at(0).at("books"); }, books.size(),
             [this](const nlohmann::json& a) {
                 books::DuplicateGroupDto group{a.at(0).at("suggestedTargetBookId"), "ISBN", {}};
                 const auto ids = ids_of(a.at(0).at("books"));
                 group.books = read([&](core::db::Connection& c) {
                     std::vector<books::BookDto> out;
                     for (const auto id : ids) out.push_back(books::load_book_dto(c, id, s.reader_id));
                     return out;
                 });
                 return json::write_json(std::vector<books::DuplicateGroupDto>{std::move(group)});
             }},
            {"GET", "/api/v1/shelves/{id}/books", fmt::format("/api/v1/shelves/{}/books", reader_shelf), s.reader, reader, {},
             array, books.size(), [this](const nlohmann::json& a) { return card_records(a, true); }},
            {"GET", "/api/v1/libraries/{id}/book", fmt::format("/api/v1/libraries/{}/book", library), s.reader, reader, {},
             array, books.size(), [this](const nlohmann::json& a) { return card_records(a, false); }},
            {"GET", "/api/v1/books/page", "/api/v1/books/page?size=100", s.reader, reader, {}, content, books.size(), {}},
            {"GET", "/api/v1/books/sections/{section}", "/api/v1/books/sections/recently-added?size=50", s.reader, reader, {},
             array, books.size(), {}},
            {"GET", "/api/v1/search", "/api/v1/search?q=Fat%20Title&limit=50", s.reader, reader, {},
             [](const nlohmann::json& a) { return a.at("books"); }, books.size(), {}},
            {"GET", "/api/v1/books/{id}/recommendations", "/api/v1/books/" + first + "/recommendations?limit=100", s.reader,
             reader, {}, [](const nlohmann::json& a) { return a; }, books.size() - 1, {}},
            {"GET", "/api/mobile/v1/books", "/api/mobile/v1/books?size=50", s.reader, reader, {}, content, books.size(), {}},
            {"GET", "/api/mobile/v1/books/search", "/api/mobile/v1/books/search?q=Fat&size=50", s.reader, reader, {}, content,
             books.size(), {}},
            {"GET", "/api/mobile/v1/books/recently-added", "/api/mobile/v1/books/recently-added?limit=50", s.reader, reader, {},
             array, books.size(), {}},
            {"GET", "/api/mobile/v1/books/random", "/api/mobile/v1/books/random?size=50", s.reader, reader, {}, content,
             books.size(), {}},
            {"GET", "/api/v1/bookdrop/files", "/api/v1/bookdrop/files?size=200", s.manager, manager, {}, content, bookdrop_files, {}},
            {"GET", "/api/metadata/tasks/{taskId}", "/api/metadata/tasks/" + task_id, s.admin, admin, {},
             [](const nlohmann::json& a) { return a.at("task").at("proposals"); }, 4, {}},
            {"GET", "/api/v1/reviews/book/{bookId}", "/api/v1/reviews/book/" + first, s.reader, reader, {}, array, reviews, {}},
            {"GET", "/api/v1/reading-sessions/book/{bookId}", "/api/v1/reading-sessions/book/" + first + "?size=100", s.reader,
             reader, {}, content, 6, {}},
            {"GET", "/api/v1/books/{bookId}/awards", "/api/v1/books/" + first + "/awards", s.reader, reader, {}, array, awards, {}},
            {"GET", "/api/magic-shelves", "/api/magic-shelves", s.reader, reader, {}, array, magic_shelves, {}},
            {"GET", "/api/v1/books/facets", "/api/v1/books/facets?facet_limit=500", s.reader, reader, {},
             [](const nlohmann::json& a) {
                 nlohmann::json links = nlohmann::json::array();
                 for (const auto& group : a.at("facets")) {
                     for (const auto& link : group.at("links")) links.push_back(link);
                 }
                 return links;
             },
             500,
             // The same values through the writer of the whole answer: the pieces frame its
             // groups and links as it does.
             [](const nlohmann::json& a) {
                 browse::BrowseFacets whole;
                 for (const auto& link : a.at("links")) whole.links.push_back({link.at("rel"), link.at("href"), link.at("type")});
                 for (const auto& group : a.at("facets")) {
                     browse::FacetGroup g{{group["metadata"]["rel"], group["metadata"]["key"], group["metadata"]["title"]}, {}};
                     for (const auto& link : group.at("links")) {
                         browse::FacetLink l{link.at("rel"), link.at("href"), link.at("type"), link.at("title"), link.at("value"), {}};
                         if (link.contains("properties")) l.properties = browse::FacetProperties{link["properties"]["numberOfItems"]};
                         g.links.push_back(std::move(l));
                     }
                     whole.facets.push_back(std::move(g));
                 }
                 return json::write_json(whole);
             }},
            {"GET", "/api/v1/icons/all/content", "/api/v1/icons/all/content", "", runtime::CallerKey::server(), {},
             [](const nlohmann::json& a) {
                 nlohmann::json values = nlohmann::json::array();
                 for (const auto& [name, svg] : a.items()) values.push_back(svg);
                 return values;
             },
             3,
             [this](const nlohmann::json&) {
                 std::string out = "{";
                 for (const auto& [name, svg] : icons) {
                     if (out.size() > 1) out += ',';
                     json::append_json(out, name);
                     out += ':';
                     json::append_json(out, svg);
                 }
                 return out + "}";
             },
             true},
        };
    }
};

class RecordAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fat_ = new FatCatalogue(); }
    static void TearDownTestSuite() {
        delete fat_;
        fat_ = nullptr;
    }
    static Answer ask(const Road& road) { return fat_->send(road.method, road.target, road.token, road.body); }
    static FatCatalogue* fat_;
};

FatCatalogue* RecordAnswers::fat_ = nullptr;

// The roads of the table, each a row of the route tables.
std::vector<Road> roads_of_the_route_tables(FatCatalogue& fat) {
    auto roads = fat.roads();
    std::set<std::string> declared;
    for (const auto& route : route_catalogue()) declared.insert(route.method + " " + route.path);
    for (const auto& road : roads) EXPECT_TRUE(declared.contains(road.method + " " + road.path)) << road.path;
    return roads;
}

TEST_F(RecordAnswers, EveryRoadAnswersWholeInPiecesOfItsBoundWhateverItsRecordsHold) {
    for (const auto& road : roads_of_the_route_tables(*fat_)) {
        SCOPED_TRACE(road.method + " " + road.target);
        response::reset_record_piece_meter();
        const auto got = ask(road);
        ASSERT_EQ(got.status, 200) << got.text.substr(0, 300);
        ASSERT_FALSE(got.body.is_discarded()) << "not whole: " << got.text.size() << " bytes";
        const auto records = road.records(got.body);
        EXPECT_GE(records.size(), road.least_records);
        std::size_t largest = 0;
        for (const auto& r : records) largest = std::max(largest, r.dump().size());
        // Records at their bounds: the answer is many pieces long.
        EXPECT_GT(got.text.size(), 2 * piece + largest);
        // A road that splits a record's text holds a part of it: at most 4 KiB of source,
        // six bytes of JSON each, past the piece's room.
        if (road.splits_records) largest = 24 * 1024;
        const auto meter = response::record_piece_meter();
        EXPECT_LE(meter.largest_piece, piece + largest + 1024);
        EXPECT_GT(meter.largest_piece, 0u) << "the road's answer went through no piece writer";
        // A piece being written and a step of at most a few records at this size.
        EXPECT_LE(meter.most_held_by_one, piece + 3 * largest + 1024);
        EXPECT_LT(meter.most_held_by_one, got.text.size() / 2);
        if (road.whole) EXPECT_EQ(got.text, road.whole(got.body));
        if (road.path == "/api/v1/books/shelves") {
            // Sent again, it changes nothing and answers no book.
            const auto again = ask(road);
            EXPECT_EQ(again.status, 200);
            EXPECT_EQ(again.text, "[]");
        }
    }
}

TEST_F(RecordAnswers, EachRoadIsRefusedBeforeItsHeadWhileItsCallersPagesAreAllClaimed) {
    const auto share = runtime::place_row(runtime::Place::PagedAnswers).share;
    for (auto road : roads_of_the_route_tables(*fat_)) {
        // The anonymous icons' contents hold one icon and one piece, and take no claim.
        if (road.token.empty()) continue;
        SCOPED_TRACE(road.method + " " + road.target);
        if (road.path == "/api/v1/books/shelves") {
            // Every book on the shelf, and a request that takes them all off it.
            for (const auto id : fat_->books) {
                fat_->s.app.exec(fmt::format("INSERT OR IGNORE INTO book_shelf_mapping (book_id, shelf_id) VALUES ({}, {})", id,
                                             fat_->shelf));
            }
            road.body = fmt::format(R"({{"bookIds":[{}],"shelvesToAssign":[],"shelvesToUnassign":[{}]}})",
                                    fmt::join(fat_->books, ","), fat_->shelf);
        }
        {
            std::vector<core::db::Database> held;
            for (std::size_t i = 0; i < share; ++i) held.push_back(fat_->s.app.db().paged_answer({}, road.caller));
            const auto refused = ask(road);
            EXPECT_EQ(refused.status, 429) << refused.text.substr(0, 300);
        }
        if (road.path == "/api/v1/books/shelves") {
            // Refused with nothing written: the books are still on the shelf.
            EXPECT_EQ(fat_->s.scalar(fmt::format("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = {}", fat_->shelf)),
                      static_cast<std::int64_t>(fat_->books.size()));
        }
        const auto whole = ask(road);
        EXPECT_EQ(whole.status, 200) << whole.text.substr(0, 300);
        EXPECT_FALSE(whole.body.is_discarded());
        EXPECT_EQ(fat_->s.app.db().pages_kept(), 0u);
    }
}

TEST_F(RecordAnswers, ACallersShareOfAnswersAtOnceHoldsAShareOfPieces) {
    const auto share = runtime::place_row(runtime::Place::PagedAnswers).share;
    const auto target = fat_->s.app.url("/api/v1/books");
    std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", std::to_string(share)};
    for (std::size_t i = 0; i < share; ++i) {
        if (i) args.push_back("--next");
        args.insert(args.end(), {"-w", "%{http_code} %{size_download}\n", "-H", "Authorization: Bearer " + fat_->s.reader, "-o",
                                 "/dev/null", target});
    }
    const auto one = curl({"-H", "Authorization: Bearer " + fat_->s.reader, target}).out;
    response::reset_record_piece_meter();
    const auto all = curl(args).out;
    std::istringstream lines(all);
    std::string status;
    std::size_t size = 0, answered = 0;
    while (lines >> status >> size) {
        EXPECT_EQ(status, "200");
        EXPECT_EQ(size, one.size());
        ++answered;
    }
    EXPECT_EQ(answered, share);
    std::size_t largest = 0;
    for (const auto& r : nlohmann::json::parse(one)) largest = std::max(largest, r.dump().size());
    const auto meter = response::record_piece_meter();
    EXPECT_LE(meter.most_held, share * (piece + 3 * largest + 1024));
    EXPECT_LE(meter.most_held_by_one, piece + 3 * largest + 1024);
}

}  // namespace
}  // namespace folioark::api::testing
