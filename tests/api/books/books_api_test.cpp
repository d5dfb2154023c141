// The books read routes over real HTTP (curl) against the assembled application on a migrated
// catalogue: who may read what, the full record key by key against a golden file, private
// shelves, the batch fetch, recommendations and per-book viewer settings. Book and metadata
// rows, which only the libraries API and the ingest create, are written by plain SQL; files,
// relations, shelves, reading state and settings through their repositories.

#include "../router/app_fixture.hpp"

#include "api/books/assembly.hpp"
#include "api/books/notify.hpp"
#include "core/query/search.hpp"
#include "platform/json/write.hpp"
#include "core/auth/password.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/metadata_relations.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "core/repository/user_library.hpp"
#include "stomp/frame.hpp"

#include "support/condition.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace folioark::api::testing {
namespace {

namespace repo = core::repository;

using core::models::enums::ReadStatus;

// One HTTP answer in two forms. `text` is the exact body, for tests that compare bytes; `body` is
// the same text parsed with key order kept. An empty answer, such as a 204, leaves `body` null,
// and text that is not JSON leaves it a discarded value, so a test can still look at `status`.
struct BookAnswer {
    int status = 0;
    std::string text;
    nlohmann::ordered_json body;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own
// application and the catalogue written by SetUp. Expected lists and counts in the tests follow
// from that catalogue: a book, tag, shelf or library grant added in SetUp changes several of them
// at once.
class BooksApi : public ::testing::Test {
protected:
    // Runs `fn` on a write connection and blocks until it is done, handing back whatever `fn`
    // returns. Because of the wait, the lambdas passed here may capture locals and members by
    // reference and fill in ids that the next statement uses.
    template <class F>
    auto write(F fn) {
        return app.runtime().block_on(app.db().write(std::move(fn)));
    }

    // Writes the book row, its metadata row and four relation lists in one go and returns the new
    // id. An empty list gives the book none of that kind. The library id is also used as
    // library_path_id, which fits because SetUp gives library 1 path 1 and library 2 path 2; a
    // library with another path id would need its own parameter.
    std::int64_t add_book(std::int64_t library, const std::string& title, std::vector<std::string> authors,
                          std::vector<std::string> categories, std::vector<std::string> tags, std::vector<std::string> moods) {
        return write([&](core::db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, library);
            // Must be read before the metadata insert below, after which the last row id would no
            // longer be the one made by the book insert.
            const std::int64_t book = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", book, title);
            namespace rel = repo::book_metadata;
            rel::replace_relation(c, book, rel::RelationKind::Authors, authors);
            rel::replace_relation(c, book, rel::RelationKind::Categories, categories);
            rel::replace_relation(c, book, rel::RelationKind::Tags, tags);
            rel::replace_relation(c, book, rel::RelationKind::Moods, moods);
            return book;
        });
    }

    // The order matters: users come first because tokens, restrictions and shelves need their ids,
    // then libraries and paths, then books, and last the files, shelves and reading state that
    // point at books.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        member_id = app.add_user("member", {});
        // The outsider is never given a library, so every book is out of reach for that account,
        // while `restricted` gets the same library as `member` and differs from it by the tag rule
        // alone.
        outsider_id = app.add_user("outsider", {});
        restricted_id = app.add_user("restricted", {});
        admin = app.token_for(admin_id, "admin");
        member = app.token_for(member_id, "member");
        outsider = app.token_for(outsider_id, "outsider");
        restricted = app.token_for(restricted_id, "restricted");
        // The exclusion names the tag by its text, so it takes effect through the 'Gore' tag given
        // to `gory` below. Spelling the two differently would make the restricted user see what
        // the member sees.
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Comics', 'star');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/lib/books'), (2, 2, '/lib/comics');"
            "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
            std::to_string(restricted_id) + ", 'TAG', 'EXCLUDE', 'Gore');");

        // The books are created in ascending id order, and tests that sort an answer compare it
        // with lists written in this order. The relations also set up the recommendations for
        // `dune`: `messiah` shares author and category, `gory` and `watchmen` the category,
        // `audio` the author. `deleted` shares the author too, so its absence there comes from the
        // flag set below.
        dune = add_book(1, "Dune", {"Frank Herbert"}, {"Science Fiction"}, {"Desert"}, {"Epic"});
        messiah = add_book(1, "Dune Messiah", {"Frank Herbert"}, {"Science Fiction"}, {}, {});
        gory = add_book(1, "Gory Tale", {}, {"Science Fiction"}, {"Gore"}, {});
        watchmen = add_book(2, "Watchmen", {}, {"Science Fiction"}, {}, {});
        audio = add_book(1, "Audio Dune", {"Frank Herbert"}, {}, {}, {});
        deleted = add_book(1, "Gone", {"Frank Herbert"}, {}, {}, {});
        // `dune` gets a wide spread of values for the golden record: whole and fractional numbers,
        // a NULL subtitle, a palette kept as JSON text, and two locks set while the others keep
        // their defaults. Changing one of them means the golden file has to change as well.
        app.script(
            "UPDATE book SET deleted = 1 WHERE id = " + std::to_string(deleted) + ";"
            "UPDATE book SET book_cover_hash = 'c0ffee', metadata_match_score = 87.5 WHERE id = " + std::to_string(dune) + ";"
            "UPDATE book_metadata SET subtitle = NULL, publisher = 'Chilton', published_date = '1965-08-01', "
            "description = 'Desert planet.', isbn_13 = '9780441013593', page_count = 412, language = 'en', "
            "rating = 4.0, series_name = 'Dune', series_number = 1.5, amazon_rating = 4.6, "
            "cover_updated_on = '2024-01-05T10:00:00Z', cover_palette = '[\"#112233\",\"#445566\"]', "
            "title_locked = 1, reviews_locked = 1 WHERE book_id = " + std::to_string(dune) + ";");

        write([&](core::db::Connection& c) {
            namespace bf = repo::book_file;
            // `dune` has two files that are books and one that is not, `map.cbz`, so its record
            // covers both kinds. The ids of the epub and the pdf are kept because the viewer
            // settings are read through a file id.
            dune_epub = bf::create(c, {.book_id = dune, .file_name = "Dune.epub", .file_sub_path = "Herbert",
                                       .book_type = "EPUB", .file_size_kb = 812})
                            .id;
            dune_pdf = bf::create(c, {.book_id = dune, .file_name = "Dune.pdf", .file_sub_path = "",
                                      .book_type = "PDF", .file_size_kb = 4000})
                           .id;
            bf::create(c, {.book_id = dune, .file_name = "map.cbz", .file_sub_path = "Herbert", .is_book = false,
                           .book_type = "CBX", .archive_type = "ZIP"});
            comic_file = bf::create(c, {.book_id = watchmen, .file_name = "Watchmen.cbz", .file_sub_path = "",
                                        .book_type = "CBX"})
                             .id;
            // The second chapter deliberately has no title, end or duration, while chapter_count
            // says 2. The batch test expects both chapters in the full form, so an incomplete
            // chapter must not be dropped.
            audio_file = bf::create(c, {.book_id = audio, .file_name = "Audio Dune", .file_sub_path = "",
                                        .is_folder_based = true, .book_type = "AUDIOBOOK", .duration_seconds = 3600,
                                        .bitrate = 64, .sample_rate = 44100, .channels = 2, .codec = "aac",
                                        .chapter_count = 2,
                                        .chapters_json = R"([{"index":0,"title":"One","startTimeMs":0,"endTimeMs":5,"durationMs":5},{"index":1,"startTimeMs":5}])"})
                             .id;
            const std::int64_t one = 1, two = 2;
            // Member and restricted user are granted library 1 alone. The administrator gets no
            // grant and still sees `watchmen` in library 2, so that access comes from the
            // permission and not from a row here.
            repo::user_library::set_user_libraries(c, member_id, std::span(&one, 1));
            repo::user_library::set_user_libraries(c, restricted_id, std::span(&one, 1));
            (void)two;
            namespace shelf = repo::shelf;
            // One private shelf of the member, one public and one private shelf of the
            // administrator; the last argument is what makes `shared` visible to others. All three
            // receive `dune` below, so a difference in the shelves shown for it comes from owner
            // and visibility, not from contents.
            favourites = shelf::create(c, member_id, "Favourites", "heart", std::nullopt, false).id;
            shared = shelf::create(c, admin_id, "Shared", "book", std::nullopt, true).id;
            secret = shelf::create(c, admin_id, "Secret", "lock", std::nullopt, false).id;
            // The padded text goes in by SQL after the shelf exists. The member's record of `dune`
            // carries this shelf, so the golden test reads a book on a shelf whose stored sort has
            // blanks round both parts.
            c.execute("UPDATE shelf SET sort = ' title , desc ' WHERE id = ?", shared);
            const std::int64_t books[] = {dune};
            shelf::add_book(c, member_id, books, std::span(&favourites, 1));
            shelf::add_book(c, admin_id, books, std::span(&shared, 1));
            shelf::add_book(c, admin_id, books, std::span(&secret, 1));
            namespace ubp = repo::user_book_progress;
            ubp::set_read_status(c, member_id, dune, ReadStatus::Reading);
            ubp::set_personal_rating(c, member_id, dune, 4);
            // The two calls above create the member's progress row; this UPDATE adds to it. Placed
            // before them it would match no row, and SQL reports that as success, so the values
            // would silently be missing.
            c.execute("UPDATE user_book_progress SET last_read_time = '2024-02-01T08:00:00Z', "
                      "koreader_progress_percent = 12.5 WHERE user_id = ? AND book_id = ?",
                      member_id, dune);
            // Progress is also kept per file: the epub stands at 33.0 while the book's row above
            // holds 12.5. Different numbers make a mix-up between the two sources show in the
            // record.
            repo::user_book_file_progress::upsert(c, member_id, dune_epub, std::string("epubcfi(/6/4)"),
                                                  std::string("ch1.xhtml"), 33.0);
        });
        // Runs last so that it covers all books and files created above. Without a fixed time the
        // creation moment would enter the record and the golden comparison would differ from run
        // to run. Books that a test adds later keep their own time.
        app.script("UPDATE book SET added_on = '2024-01-01T00:00:00Z';"
                 "UPDATE book_file SET added_on = NULL;");
    }

    // Sends one request with the curl program. `-w` makes curl print a newline and the status code
    // after the body, and the output is split at the last newline, so newlines inside the body
    // survive: `{"a":1}` followed by a newline and 200 gives status 200 and text `{"a":1}`. An
    // empty token sends no Authorization header at all, which is how the tests make an anonymous
    // request.
    BookAnswer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        BookAnswer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // The `false` turns off exceptions, so a body that is not JSON does not end the test here
        // before its status has been compared.
        if (!a.text.empty()) a.body = nlohmann::ordered_json::parse(a.text, nullptr, false);
        return a;
    }

    // Takes both list shapes of the API: plain book records, and recommendations, where the record
    // sits under "book" beside its score. The order of the answer is kept, so callers that do not
    // care about order sort the result themselves. A null list gives an empty result.
    static std::vector<std::int64_t> ids_of(const nlohmann::ordered_json& list) {
        std::vector<std::int64_t> out;
        for (const auto& b : list) out.push_back(b.contains("book") ? b["book"]["id"].get<std::int64_t>() : b["id"].get<std::int64_t>());
        return out;
    }
    // `rest` is appended as it stands, so it must bring its own slash and query and be URL-encoded
    // already.
    std::string book_path(std::int64_t id, const std::string& rest = "") const {
        return "/api/v1/books/" + std::to_string(id) + rest;
    }

    // Declared before the other members, so it is built first; the ids and tokens below stay zero
    // or empty until SetUp fills them from this application.
    AppFixture app;
    std::int64_t admin_id = 0, member_id = 0, outsider_id = 0, restricted_id = 0;
    std::string admin, member, outsider, restricted;
    std::int64_t dune = 0, messiah = 0, gory = 0, watchmen = 0, audio = 0, deleted = 0;
    std::int64_t dune_epub = 0, dune_pdf = 0, comic_file = 0, audio_file = 0;
    std::int64_t favourites = 0, shared = 0, secret = 0;
};

// Every route of the group for the four kinds of caller, on a book of library 1 that carries
// the tag the restricted user excludes.
TEST_F(BooksApi, AccessMatrixOverEveryRoute) {
    // One request with the status expected for each caller. The two texts are compared for the
    // outsider and the restricted user, whose refusals have different reasons: no library against
    // a hidden tag.
    struct Row {
        std::string name, method, path;
        std::optional<std::string> body;
        int admin, member, outsider, restricted;
        std::string outsider_text, restricted_text;
    };
    // This file belongs to `dune`, while the settings rows ask for `gory`, which has no files. The
    // 200 for administrator and member therefore also shows that the file need not belong to the
    // book, and the 403s show that access is decided on the book in the path.
    const std::string file = std::to_string(dune_epub);
    const std::vector<Row> rows{
        {"details", "GET", book_path(gory), {}, 200, 200, 403, 403, "No access to this library",
         "Access denied by content restriction"},
        {"recommendations", "GET", book_path(gory, "/recommendations"), {}, 200, 200, 403, 403,
         "No access to this library", "Access denied by content restriction"},
        {"viewer settings read", "GET", book_path(gory, "/viewer-setting?bookFileId=" + file), {}, 200, 200, 403, 403,
         "No access to this library", "Access denied by content restriction"},
        {"viewer settings write", "PUT", book_path(gory, "/viewer-setting"), R"({"pdfSettings":{"zoom":"1"}})", 204, 204,
         403, 403, "No access to this library", "Access denied by content restriction"},
        {"soft-deleted book", "GET", book_path(deleted), {}, 404, 404, 404, 404, "Book not found", "Book not found"},
    };
    // Must stay in the same order as `expected` below, because the two are paired by index; 2 is
    // the outsider and 3 the restricted user in the message checks.
    const std::vector<std::pair<std::string, std::string>> callers{
        {"admin", admin}, {"member", member}, {"outsider", outsider}, {"restricted", restricted}};
    for (const auto& row : rows) {
        const int expected[] = {row.admin, row.member, row.outsider, row.restricted};
        for (std::size_t i = 0; i < callers.size(); ++i) {
            const auto answer = call(row.method, row.path, callers[i].second, row.body);
            EXPECT_EQ(answer.status, expected[i]) << row.name << " as " << callers[i].first << ": " << answer.text;
            if (i == 2) {
                EXPECT_EQ(answer.body.value("message", ""), row.outsider_text) << row.name;
            }
            if (i == 3) {
                EXPECT_EQ(answer.body.value("message", ""), row.restricted_text) << row.name;
            }
        }
        // The soft-deleted book also answers 401 here and not the 404 of the signed-in callers, so
        // a request without a token does not learn whether a book exists.
        EXPECT_EQ(call(row.method, row.path, "", row.body).status, 401) << row.name;
    }

    // The lists leave out what a caller may not see instead of refusing.
    const std::string all = std::to_string(dune) + "," + std::to_string(gory) + "," + std::to_string(watchmen) + "," +
                            std::to_string(deleted);
    // What each caller may see, in ascending id order. `deleted` appears for nobody, the member
    // lacks `watchmen` from library 2, and the restricted user lacks `gory` as well.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> lists{
        {admin, {dune, messiah, gory, watchmen, audio}},
        {member, {dune, messiah, gory, audio}},
        {outsider, {}},
        {restricted, {dune, messiah, audio}}};
    for (const auto& [token, visible] : lists) {
        // The listing has its own order, so it is sorted before the comparison. The batch answer
        // further down is not sorted, because ascending ids are part of what it promises.
        auto listed = ids_of(call("GET", "/api/v1/books", token).body);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, visible);
        std::vector<std::int64_t> batch_expected;
        // Three of the four requested ids are candidates; the deleted book is requested but never
        // expected. For the restricted user, who sees `dune`, `messiah` and `audio`, this leaves
        // just `dune`; for the member it leaves `dune` and `gory`.
        for (const auto id : {dune, gory, watchmen}) {
            if (std::find(visible.begin(), visible.end(), id) != visible.end()) batch_expected.push_back(id);
        }
        EXPECT_EQ(ids_of(call("GET", "/api/v1/books/batch?ids=" + all, token).body), batch_expected);
    }
    // No token is refused, unlike the outsider's token, which got an empty list above.
    EXPECT_EQ(call("GET", "/api/v1/books", "").status, 401);
    EXPECT_EQ(call("GET", "/api/v1/books/batch?ids=1", "").status, 401);
}

// The full record of one book, written as the API writes it, against the golden file: key
// order, keys left out against keys written as null, number forms, nested records.
TEST_F(BooksApi, FullRecordMatchesGoldenFile) {
    // Read as the member, because SetUp gives that user the rating, reading state, file progress
    // and private shelf that fill the personal parts of the record.
    const auto answer = call("GET", book_path(dune), member);
    ASSERT_EQ(answer.status, 200) << answer.text;
    const std::string golden_path = std::string(FOLIOARK_SOURCE_DIR) + "/tests/api/books/golden/book_dto.json";
    // FOLIOARK_UPDATE_GOLDEN=1 rewrites the file from this answer (review the diff before committing).
    if (std::getenv("FOLIOARK_UPDATE_GOLDEN")) std::ofstream(golden_path) << answer.body.dump(2) << "\n";
    // The temporary stream that writes the file closes at the end of its statement, so a rewritten
    // file is complete before it is opened here. In such a run the key by key comparison reads
    // back its own answer; it tests the record only when the variable is not set.
    std::ifstream in(golden_path);
    ASSERT_TRUE(in) << "golden file missing";
    std::stringstream golden_text;
    golden_text << in.rdbuf();
    const auto golden = nlohmann::ordered_json::parse(golden_text.str());

    // Key by key, in order, so that a difference names its key.
    std::vector<std::string> got, want;
    // Turns a JSON value into one line per object, array and leaf, in document order.
    // `{"a":[1.5],"b":null}` gives " {", ".a [1", ".a[0] = 1.5" and ".b = null". A key written as
    // null thus has a line while a key left out has none, and array lengths are compared before
    // elements. It is a std::function because the lambda calls itself by name.
    const std::function<void(const nlohmann::ordered_json&, const std::string&, std::vector<std::string>&)> flatten =
        [&](const nlohmann::ordered_json& v, const std::string& path, std::vector<std::string>& out) {
            if (v.is_object()) {
                out.push_back(path + " {");
                for (const auto& [k, e] : v.items()) flatten(e, path + "." + k, out);
            } else if (v.is_array()) {
                out.push_back(path + " [" + std::to_string(v.size()));
                for (std::size_t i = 0; i < v.size(); ++i) flatten(v[i], path + "[" + std::to_string(i) + "]", out);
            } else {
                out.push_back(path + " = " + v.dump());
            }
        };
    flatten(answer.body, "", got);
    flatten(golden, "", want);
    // Runs to the longer of the two lists, with "<end>" standing in for the shorter, so extra keys
    // at the end are found too. ASSERT stops at the first difference, since one missing key would
    // shift every line after it. The number printed is the index in the flattened list, not a line
    // of the file.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        ASSERT_EQ(i < got.size() ? got[i] : "<end>", i < want.size() ? want[i] : "<end>") << "at line " << i;
    }
    // And the exact text: numbers keep their written form (4.0, 1.5, 87.5).
    EXPECT_EQ(answer.text, golden.dump());
}

// `dune` is on all three shelves. The member sees Shared because it is public, and the
// administrator does not see the member's Favourites. The names come back alphabetically and not
// by id: Secret was created after Shared but stands before it.
TEST_F(BooksApi, ShelvesShowOnlyPublicAndOwnAlsoToAdministrators) {
    const auto names = [](const nlohmann::ordered_json& book) {
        std::vector<std::string> out;
        for (const auto& s : book["shelves"]) out.push_back(s["name"]);
        return out;
    };
    EXPECT_EQ(names(call("GET", book_path(dune), member).body), (std::vector<std::string>{"Favourites", "Shared"}));
    EXPECT_EQ(names(call("GET", book_path(dune), admin).body), (std::vector<std::string>{"Secret", "Shared"}));
    // The batch route has to apply the same shelf rule as the single record, or a private shelf
    // name would show up there.
    const auto batch = call("GET", "/api/v1/books/batch?ids=" + std::to_string(dune), member);
    EXPECT_EQ(names(batch.body[0]), (std::vector<std::string>{"Favourites", "Shared"}));

    // The listing's shelf filter: another user's private shelf holds nothing, for anyone.
    const auto listed = [&](std::int64_t shelf, const std::string& token) {
        return ids_of(call("GET", "/api/v1/books?shelfId=" + std::to_string(shelf), token).body);
    };
    EXPECT_EQ(listed(favourites, member), std::vector<std::int64_t>{dune});
    EXPECT_EQ(listed(shared, member), std::vector<std::int64_t>{dune});
    // A shelf the caller may not see gives an empty list, the same as a shelf without books, so
    // the answer does not tell that it exists.
    EXPECT_EQ(listed(secret, member), std::vector<std::int64_t>{});
    EXPECT_EQ(listed(secret, admin), std::vector<std::int64_t>{dune});
    EXPECT_EQ(listed(favourites, admin), std::vector<std::int64_t>{});
}

TEST_F(BooksApi, ListingFiltersAndRefusals) {
    // The status is the caller's own: it is the member who is reading `dune`, so this filter is
    // asked with the member's token and not the administrator's.
    EXPECT_EQ(ids_of(call("GET", "/api/v1/books?status=READING", member).body), std::vector<std::int64_t>{dune});
    EXPECT_EQ(ids_of(call("GET", "/api/v1/books?fileType=AUDIOBOOK", admin).body), std::vector<std::int64_t>{audio});
    EXPECT_EQ(ids_of(call("GET", "/api/v1/books?libraryId=2", admin).body), std::vector<std::int64_t>{watchmen});
    // Paging keys are read but the list is whole.
    EXPECT_EQ(call("GET", "/api/v1/books?page=1&size=1", admin).body.size(), 5u);
    // `page` has no effect on the result, yet its value is still checked, so a number that does
    // not parse is a 400.
    EXPECT_EQ(call("GET", "/api/v1/books?page=x", admin).status, 400);
    // A key given twice is refused instead of one of the two values being picked.
    EXPECT_EQ(call("GET", "/api/v1/books?libraryId=1&libraryId=2", admin).status, 400);
    // A title the full-text search misses is still found by the fuzzy title search.
    EXPECT_EQ(ids_of(call("GET", "/api/v1/books?search=Messia", admin).body).front(), messiah);
    // Descriptions stay in the listing.
    const auto list = call("GET", "/api/v1/books?status=READING", member);
    EXPECT_EQ(list.body[0]["metadata"]["description"], "Desert planet.");
}

// The whole listing goes out in pieces as it is built; what arrives is byte for byte the
// answer built in one go, over enough books for several pieces, for callers who see all,
// some (a library, a restriction) or none of them, in several orders and with a search.
TEST_F(BooksApi, WholeListingStreamsTheAnswerBuiltInOneGo) {
    // Adds 700 books. `1 + i % 3 / 2` is integer arithmetic read left to right: i = 3 and i = 4
    // give 1, i = 5 gives 2, so about a third go to library 2. The titles are scrambled by the
    // multiplication so that title order differs from id order, and the shared added_on creates
    // ties in the date order. The last statement depends on the 'Gore' tag from SetUp; without it
    // the join would insert nothing and the restricted user would see as much as the member.
    app.script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) INSERT INTO book (library_id, "
        "library_path_id, added_on) SELECT 1 + i % 3 / 2, 1 + i % 3 / 2, '2024-03-01T00:00:00Z' FROM n;"
        "INSERT INTO book_metadata (book_id, title, series_name, series_number) SELECT id, 'Bulk ' || (id * 7919 % 1000), "
        "'Bulk Saga', id % 9 FROM book WHERE id NOT IN (SELECT book_id FROM book_metadata);"
        "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT b.id, t.id FROM book b, tag t WHERE t.name = 'Gore' "
        "AND b.id % 5 = 0 AND b.id NOT IN (SELECT book_id FROM book_metadata_tag_mapping WHERE tag_id = t.id);");
    // `libraries` has two empty-looking states with opposite meanings: nullopt sets no limit, as
    // for the administrator, while an empty vector allows no library at all, as for the outsider.
    struct Viewer {
        std::string token;
        std::int64_t id;
        std::optional<std::vector<std::int64_t>> libraries;
    };
    const Viewer callers[] = {{admin, admin_id, std::nullopt},
                              {member, member_id, std::vector<std::int64_t>{1}},
                              {restricted, restricted_id, std::vector<std::int64_t>{1}},
                              {outsider, outsider_id, std::vector<std::int64_t>{}}};
    // `text` is sent in the URL and the other fields fill the filter of the expected answer, so
    // both must say the same thing. The empty text is paired with title ascending, which is the
    // listing's order when none is asked for.
    struct Query {
        std::string text;
        std::string sort = "title", dir = "asc";
        std::optional<std::string> search;
    };
    const Query queries[] = {{"", "title", "asc", std::nullopt},
                             {"?sort=addedOn&dir=desc", "addedOn", "desc", std::nullopt},
                             {"?search=Bulk%2012", "title", "asc", "Bulk 12"}};
    for (const auto& caller : callers) {
        for (const auto& q : queries) {
            // Builds the expected text with the search and record builder called directly, in one
            // read. The filter pages its results, so `size` is raised to the maximum to get them
            // all. Restrictions are switched on for each caller, which changes nothing for users
            // without a restriction row.
            const std::string expected = app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
                core::query::BookSearchFilter f;
                f.sort = q.sort;
                f.dir = q.dir;
                f.search = q.search;
                f.library_ids = caller.libraries;
                f.size = std::numeric_limits<std::int64_t>::max();
                f.user_id = caller.id;
                f.apply_restrictions = true;
                return folioark::json::write_json(books::build_book_dtos(c, core::query::book_search::fuzzy_search(c, f).books, caller.id));
            }));
            const auto answer = call("GET", "/api/v1/books" + q.text, caller.token);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.text, expected) << q.text << " for user " << caller.id;
            // Guards against both sides being wrong in the same way, for example both empty: the 5
            // visible books from SetUp plus the 700 added here make 705.
            if (caller.id == admin_id && q.text.empty()) {
                EXPECT_EQ(answer.body.size(), 705u);
            }
        }
    }
}

TEST_F(BooksApi, BatchOrderFormsAndRefusals) {
    const auto ids = [&](const std::string& q) { return ids_of(call("GET", "/api/v1/books/batch?" + q, admin).body); };
    const std::string d = std::to_string(dune), m = std::to_string(messiah), g = std::to_string(gory);
    // The ids are sent as gory, dune, messiah and come back ascending, so a client cannot rely on
    // getting its own order.
    EXPECT_EQ(ids("ids=" + g + "," + d + "," + m), (std::vector<std::int64_t>{dune, messiah, gory}));
    // A blank before an id makes that element unreadable, and it is left out instead of failing
    // the request, so `messiah` is missing.
    EXPECT_EQ(ids("ids=" + d + ",%20" + m), std::vector<std::int64_t>{dune});
    // With `dune` as 1 and `messiah` as 2 the decoded value is "1,1,x,,+2": the repeated 1 counts
    // once, "x" and the empty element are skipped, and "+2" is read as 2.
    EXPECT_EQ(ids("ids=" + d + "," + d + ",x,,%2B" + m), (std::vector<std::int64_t>{dune, messiah}));
    // A value without a single usable id is an empty list, while leaving the key out altogether is
    // a 400, as checked below.
    EXPECT_EQ(ids("ids=,,"), std::vector<std::int64_t>{});
    EXPECT_EQ(call("GET", "/api/v1/books/batch?ids=1&ids=2", admin).status, 400);
    EXPECT_EQ(call("GET", "/api/v1/books/batch", admin).status, 400);
    EXPECT_EQ(call("GET", "/api/v1/books/batch?ids=1&withDescription=maybe", admin).status, 400);

    const auto full = call("GET", "/api/v1/books/batch?ids=" + d, admin).body[0];
    EXPECT_EQ(full["metadata"]["description"], "Desert planet.");
    EXPECT_TRUE(full["metadata"].contains("isbn13"));
    // Switching the description off keeps its key and writes null, unlike the list form below,
    // where the key is gone.
    const auto bare = call("GET", "/api/v1/books/batch?ids=" + d + "&withDescription=false", admin).body[0];
    EXPECT_TRUE(bare["metadata"]["description"].is_null());
    // The list form: the same 29 keys, the compact metadata.
    const auto grid = call("GET", "/api/v1/books/batch?ids=" + d + "&fields=%20GrId%20", admin).body[0];
    // Must be an ASSERT, because the loop below moves two iterators and checks the end of one
    // alone; a shorter `grid` would be read past its end. The request also shows that the form's
    // name is matched without regard to case or surrounding blanks.
    ASSERT_EQ(grid.size(), full.size());
    auto gk = grid.begin();
    for (auto fk = full.begin(); fk != full.end(); ++fk, ++gk) EXPECT_EQ(gk.key(), fk.key());
    EXPECT_FALSE(grid["metadata"].contains("description"));
    EXPECT_TRUE(grid["metadata"].contains("isbn13"));
    // The title lock is set on `dune`, so its absence here comes from the compact form and not
    // from the value. Of the two locks checked, the cover's is the one that form keeps.
    EXPECT_FALSE(grid["metadata"].contains("titleLocked"));
    EXPECT_EQ(grid["metadata"]["coverLocked"], false);
    // An audiobook's chapter list goes in the full form, not in the list form.
    const auto a = std::to_string(audio);
    EXPECT_EQ(call("GET", "/api/v1/books/batch?ids=" + a, admin).body[0]["metadata"]["audiobookMetadata"]["chapters"].size(), 2u);
    const auto compact_audio = call("GET", "/api/v1/books/batch?ids=" + a + "&fields=grid", admin).body[0];
    EXPECT_FALSE(compact_audio["metadata"]["audiobookMetadata"].contains("chapters"));
    // The count remains although the chapters are left out, so a list can still show how many
    // there are.
    EXPECT_EQ(compact_audio["metadata"]["audiobookMetadata"]["chapterCount"], 2);
}

TEST_F(BooksApi, RecommendationsRankLimitAndFilter) {
    const auto recs = [&](const std::string& token, const std::string& query = "") {
        return call("GET", book_path(dune, "/recommendations" + query), token);
    };
    // Messiah shares the author and the category (2); the others one of them (1).
    const auto all = recs(admin).body;
    // Four of the six books: `dune` does not recommend itself, and `deleted` is missing although
    // it shares the author.
    ASSERT_EQ(all.size(), 4u) << all.dump();
    EXPECT_EQ(all[0]["book"]["id"], messiah);
    // Two shared relations give 1.0 and one gives 0.5. The tag and the mood of `dune`, which no
    // other book has, do not pull the best score below 1.0.
    EXPECT_EQ(all[0]["similarityScore"], 1.0);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]["similarityScore"], 0.5);
    EXPECT_EQ(recs(admin, "?limit=1").body.size(), 1u);
    // Zero and negative limits are raised to 1 instead of being refused or giving an empty list,
    // and a limit above the number of matches, such as 500, simply returns them all. Text that is
    // no number and a repeated key are still 400.
    EXPECT_EQ(recs(admin, "?limit=0").body.size(), 1u);
    EXPECT_EQ(recs(admin, "?limit=-3").body.size(), 1u);
    EXPECT_EQ(recs(admin, "?limit=500").body.size(), 4u);
    EXPECT_EQ(recs(admin, "?limit=x").status, 400);
    EXPECT_EQ(recs(admin, "?limit=1&limit=2").status, 400);

    // Sorted because several of these books tie at 0.5 and their order among themselves is not
    // fixed by this test. The member loses `watchmen` from library 2, and the restricted user
    // loses `gory` too.
    auto seen = ids_of(recs(member).body);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{messiah, gory, audio}));
    seen = ids_of(recs(restricted).body);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{messiah, audio}));

    // The card record: metadata always written here, file types of book files only.
    const auto card = all[0]["book"];
    ASSERT_TRUE(card.contains("metadata"));
    EXPECT_TRUE(card["metadata"]["coverUpdatedOn"].is_null());
    EXPECT_EQ(card["title"], "Dune Messiah");
    EXPECT_FALSE(card.contains("readStatus"));
    // `messiah` was created without files, so the list is present and empty.
    EXPECT_EQ(card["fileTypes"].size(), 0u);
    EXPECT_EQ(card["authors"][0]["name"], "Frank Herbert");
    // A book sharing nothing gets an empty list.
    EXPECT_EQ(call("GET", book_path(watchmen, "/recommendations"), admin).body.size(), 3u);
    // `watchmen` has no author and still found three books through its category, so a book with no
    // relations at all is needed to get nothing. The raw text is compared to make sure the answer
    // is an empty array and not null.
    const auto lonely = add_book(1, "Lonely", {}, {}, {}, {});
    EXPECT_EQ(call("GET", book_path(lonely, "/recommendations"), admin).text, "[]");
}

TEST_F(BooksApi, ViewerSettingsPerFileType) {
    // Both helpers act as the member on `dune`; requests for another user or book are written out
    // in full below.
    const auto put = [&](const std::string& body) { return call("PUT", book_path(dune, "/viewer-setting"), member, body); };
    const auto get = [&](std::int64_t file) {
        return call("GET", book_path(dune, "/viewer-setting?bookFileId=" + std::to_string(file)), member);
    };
    // Before anything is stored the group is left out entirely, instead of being sent with null
    // values.
    EXPECT_EQ(get(dune_epub).text, "{}");
    // Fills all four groups in one request. Two names are worth following: "viewMode" in the comic
    // group is stored as pageViewMode, while "pageViewMode" in the new PDF group is no known key
    // there and is ignored, as the reads below show. ASSERT, because the rest of the test builds
    // on this write.
    ASSERT_EQ(put(R"({"pdfSettings":{"zoom":"page-fit"},"newPdfSettings":{"scrollMode":"vertical","pageViewMode":"x"},)"
                  R"("ebookSettings":{"fontSize":18,"gap":0.5,"isDark":true,"theme":"sepia"},)"
                  R"("cbxSettings":{"viewMode":"SINGLE_PAGE","readingDirection":"RTL"}})")
                  .status,
              204);
    EXPECT_EQ(get(dune_epub).text,
              R"({"ebookSettings":{"fontFamily":null,"fontSize":18,"gap":0.5,"hyphenate":null,"isDark":true,)"
              R"("justify":null,"lineHeight":null,"maxBlockSize":null,"maxColumnCount":null,"maxInlineSize":null,)"
              R"("theme":"sepia","flow":null}})");
    // A PDF file brings both PDF groups and nothing of the ebook or comic group, although those
    // have rows for this book as well.
    EXPECT_EQ(get(dune_pdf).text,
              R"({"pdfSettings":{"zoom":"page-fit","spread":null},"newPdfSettings":{"zoom":null,"spread":null,)"
              R"("fitMode":null,"scrollMode":"vertical","backgroundColor":null,"viewMode":null}})");
    // The file only picks the format: a comic file of another book reads this book's comic group.
    EXPECT_EQ(get(comic_file).text,
              R"({"cbxSettings":{"fitMode":null,"pageSpread":null,"scrollMode":null,"backgroundColor":null,)"
              R"("pageViewMode":"SINGLE_PAGE","readingDirection":"RTL"}})");
    // An audiobook has no viewer group, so the answer stays empty even with all four groups
    // stored.
    EXPECT_EQ(get(audio_file).text, "{}");

    // A group replaces its row, except that a missing reading direction keeps the stored one.
    ASSERT_EQ(put(R"({"cbxSettings":{"fitMode":"WIDTH"},"ebookSettings":null})").status, 204);
    // The new comic group named only fitMode, so the stored pageViewMode falls back to null,
    // whereas the reading direction survives.
    EXPECT_EQ(get(comic_file).body["cbxSettings"]["pageViewMode"], nullptr);
    EXPECT_EQ(get(comic_file).body["cbxSettings"]["readingDirection"], "RTL");
    // A group sent as null is treated as not sent: the ebook row keeps its 18.
    EXPECT_EQ(get(dune_epub).body["ebookSettings"]["fontSize"], 18);

    // Refusals write nothing.
    EXPECT_EQ(put(R"({"ebookSettings":{"fontSize":16.5},"pdfSettings":{"zoom":"changed"}})").status, 422);
    // The two names stand for the same comic setting, so giving both is refused instead of letting
    // one win.
    EXPECT_EQ(put(R"({"cbxSettings":{"viewMode":"a","pageViewMode":"b"}})").status, 422);
    EXPECT_EQ(put(R"({"cbxSettings":{},"cbxSettings":{}})").status, 422);
    // The first refused body had a valid PDF group beside the wrong font size. That the zoom is
    // still "page-fit" shows that the whole body is checked before any group is written.
    EXPECT_EQ(get(dune_pdf).body["pdfSettings"]["zoom"], "page-fit");
    // An array names no group, and it is accepted as a request that changes nothing.
    EXPECT_EQ(put("[]").status, 204);
    EXPECT_EQ(call("GET", book_path(dune, "/viewer-setting"), member).status, 400);
    EXPECT_EQ(call("GET", book_path(dune, "/viewer-setting?bookFileId=x"), member).status, 400);
    const auto missing = call("GET", book_path(dune, "/viewer-setting?bookFileId=99999"), member);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Book file not found");
    // Settings are the caller's own.
    EXPECT_EQ(call("GET", book_path(dune, "/viewer-setting?bookFileId=" + std::to_string(dune_epub)), admin).text, "{}");

    // A theme kept by an earlier build past today's 256 characters: the web client sends the
    // group back whole, and saving it unchanged beside another edit is never refused, while a
    // new or grown value past the bound still is, and writes nothing.
    const std::string kept_long(300, 't');
    // Written by SQL because the API would refuse the text. It updates the ebook row stored
    // earlier in this test; without that row the statement would change nothing and the PUT below
    // would be a new value over the bound.
    app.script(fmt::format("UPDATE ebook_viewer_preference SET theme = '{}' WHERE user_id = {} AND book_id = {}", kept_long,
                           member_id, dune));
    // Doubled braces are how fmt writes a single one, so this gives
    // {"ebookSettings":{"fontSize":20,"theme":"..."}}.
    const auto ebook_with = [](const std::string& theme, int size) {
        return fmt::format(R"({{"ebookSettings":{{"fontSize":{},"theme":"{}"}}}})", size, theme);
    };
    EXPECT_EQ(put(ebook_with(kept_long, 20)).status, 204);
    EXPECT_EQ(get(dune_epub).body["ebookSettings"]["fontSize"], 20);
    EXPECT_EQ(get(dune_epub).body["ebookSettings"]["theme"], kept_long);
    // One value is longer than the kept one, the other has the same length but different
    // characters, so being no longer than the stored text is not enough to pass. The font size
    // must stay 20 and not become the 22 sent along.
    for (const auto& grown : {kept_long + "t", std::string(300, 'u')}) {
        const auto refused = put(ebook_with(grown, 22));
        EXPECT_EQ(refused.status, 400) << refused.text;
        EXPECT_EQ(get(dune_epub).body["ebookSettings"]["fontSize"], 20);
    }
    // Another book's row holds no such value: there the same text is new.
    EXPECT_EQ(call("PUT", book_path(messiah, "/viewer-setting"), member, ebook_with(kept_long, 20)).status, 400);
}


// The change notification goes to the acting user's sessions alone, with that user's records of
// the changed books they may still see, ascending id, each once.
TEST_F(BooksApi, ChangeNotificationReachesOnlyTheActingUser) {
    const auto destination = std::string(stomp::events::kBookMetadataBatchUpdate);
    std::map<std::string, runtime::Receiver<std::string>> queues;
    const std::map<std::string, std::int64_t> ids{{"member", member_id}, {"admin", admin_id}, {"restricted", restricted_id}};
    // Three sessions subscribe to the same destination, so a silent queue later means that the
    // message was not addressed to that user, not that nobody listened.
    for (const std::string user : {"member", "admin", "restricted"}) {
        auto rx = app.runtime().block_on(app.broker().register_session(user, ids.at(user), user));
        app.runtime().block_on(app.broker().subscribe(user, "s", "/user" + destination));
        queues.emplace(user, std::move(*rx));
    }
    // A state put together by hand around the application's own database and publisher, so that
    // the notification can be called directly, without a request, and its publisher can be
    // exchanged at the end of the test.
    AppState state{app.db(), config::AppConfig{}, nullptr, core::auth::jwt::JwtService::from_secret(jwt_secret)};
    state.events = app.events();
    // Empties the user's queue and returns the JSON body of each frame. It does not wait, so a
    // message still on its way would be missed; call `settled` first. Since it drains the queue, a
    // later call returns only newer messages.
    const auto received = [&](const std::string& user) {
        std::vector<nlohmann::ordered_json> out;
        while (auto text = queues.at(user).try_receive()) {
            auto f = std::get<stomp::frame::StompFrame>(stomp::frame::parse(*text));
            out.push_back(nlohmann::ordered_json::parse(f.body.value_or("")));
        }
        return out;
    };
    // Told after its caller, on the user's lane: until the lanes are idle again.
    const auto settled = [&] {
        return folioark::testing::comes_to_hold([&] { return app.events().fan_out_load().lanes == 0; });
    };
    // Out of order, with `dune` twice, a book of a library the member lacks and a deleted one.
    // What remains is `dune` and `gory`, ascending and once each.
    const std::vector<std::int64_t> changed{gory, dune, dune, watchmen, deleted};
    app.runtime().block_on(books::notify_books_changed(state, member_id, changed));
    ASSERT_TRUE(settled());
    const auto got = received("member");
    // One message carries the whole batch. ASSERT, because the lines below index into it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ids_of(got[0]), (std::vector<std::int64_t>{dune, gory}));
    EXPECT_EQ(got[0][0]["readStatus"], "READING");  // the member's own reading state
    // The administrator may see all these books but did not make the change, so what counts here
    // is who acted and not who has access.
    EXPECT_TRUE(received("admin").empty());

    // Nothing visible: no message at all.
    const std::vector<std::int64_t> hidden{gory};
    app.runtime().block_on(books::notify_books_changed(state, restricted_id, hidden));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(received("restricted").empty());
    // Without a broker nothing is sent and nothing fails.
    state.events = stomp::events::EventPublisher();
    app.runtime().block_on(books::notify_books_changed(state, member_id, changed));
    EXPECT_TRUE(received("member").empty());
}


// Books the JSON listings hide from a reader stay hidden in every OPDS feed too: a restricted
// account (a child's, say) must not find their titles, authors, series, covers or downloads
// there. The administrator's reader is the control that the fixture lists them at all.
TEST_F(BooksApi, OpdsFeedsApplyTheReadersContentRestrictions) {
    // Gives `gory` an author, a series and a place on the public shelf, so that each filtered feed
    // below has it as a match. Without these rows those feeds would be empty for both readers and
    // the restricted one would prove nothing.
    write([&](core::db::Connection& c) {
        namespace rel = repo::book_metadata;
        rel::replace_relation(c, gory, rel::RelationKind::Authors, {"Grim Writer"});
        c.execute("UPDATE book_metadata SET series_name = 'Gore Saga' WHERE book_id = ?", gory);
        const std::int64_t books[] = {gory};
        repo::shelf::add_book(c, admin_id, books, std::span(&shared, 1));
    });
    const auto hash = core::auth::hash_password("reader-pass", 4);
    // Feed readers sign in with accounts of their own, tied to a user by user_id: 'kid' to the
    // restricted user and 'boss' to the administrator. The server setting, the users' permission
    // and these accounts are put in place together before the first feed is read.
    app.script("UPDATE user_permissions SET permission_access_opds = 1 WHERE user_id IN (" + std::to_string(restricted_id) +
               ", " + std::to_string(admin_id) + ");"
               "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"
               "INSERT INTO opds_user_v2 (user_id, username, password_hash, sort_order) VALUES (" +
               std::to_string(restricted_id) + ", 'kid', '" + hash + "', 'RECENT'), (" + std::to_string(admin_id) +
               ", 'boss', '" + hash + "', 'RECENT');");
    // Signs in with HTTP Basic instead of a token and returns the output with the status still at
    // its end, which does not disturb the text searches below.
    const auto feed = [&](const std::string& user, const std::string& path) {
        const auto r = curl({"-u", user + ":reader-pass", "-w", "\n%{http_code}", app.url(path)});
        EXPECT_TRUE(r.out.ends_with("\n200")) << user << " " << path << ": " << r.out;
        return r.out;
    };
    // Searched for separately from the title, since an entry could drop the title and still offer
    // the download.
    const std::string gory_link = "/api/v1/opds/" + std::to_string(gory) + "/download";
    const std::vector<std::string> paths{
        "/api/v1/opds/catalog",   "/api/v1/opds/recent",
        "/api/v1/opds/surprise",  "/api/v1/opds/catalog?q=Gory",
        "/api/v1/opds/catalog?shelfId=" + std::to_string(shared),
        "/api/v1/opds/catalog?author=Grim%20Writer", "/api/v1/opds/catalog?series=Gore%20Saga",
    };
    for (const auto& path : paths) {
        const auto kid = feed("kid", path);
        EXPECT_EQ(kid.find("Gory Tale"), std::string::npos) << path << ": " << kid;
        EXPECT_EQ(kid.find(gory_link), std::string::npos) << path;
        EXPECT_EQ(kid.find("Grim Writer"), std::string::npos) << path;
        EXPECT_NE(feed("boss", path).find("Gory Tale"), std::string::npos) << "control: " << path;
    }
    // The counterpart for the restricted reader: its feed is not simply empty, so the missing
    // title above is due to the filter.
    EXPECT_NE(feed("kid", "/api/v1/opds/catalog").find("Dune Messiah"), std::string::npos);
    // `gory` is the only book of this author and of 'Gore Saga', so both names would reveal it
    // even without a book being listed.
    EXPECT_EQ(feed("kid", "/api/v1/opds/authors").find("Grim Writer"), std::string::npos);
    EXPECT_NE(feed("kid", "/api/v1/opds/authors").find("Frank Herbert"), std::string::npos);
    EXPECT_EQ(feed("kid", "/api/v1/opds/series").find("Gore Saga"), std::string::npos);
    EXPECT_NE(feed("boss", "/api/v1/opds/series").find("Gore Saga"), std::string::npos);
    // The feed's count is of what it lists.
    EXPECT_NE(feed("kid", "/api/v1/opds/recent").find("<opensearch:totalResults>3</opensearch:totalResults>"),
              std::string::npos);
    // Without restrictions the count takes a shorter way; it still leaves the deleted book out.
    EXPECT_NE(feed("boss", "/api/v1/opds/recent").find("<opensearch:totalResults>5</opensearch:totalResults>"),
              std::string::npos);
}

// An author is visible to a non-administrator only through a book he may see; an invisible
// one answers like an unknown one. Public shelves count only the books the viewer may see.
TEST_F(BooksApi, AuthorsAndShelfCountsShowOnlyWhatTheCallerMaySee) {
    // Makes one author per situation: Grim Writer only on the restricted book, Alan Moore only in
    // library 2, and 'Nobody Yet' on no book at all. The shared shelf now holds `dune`, `gory` and
    // `watchmen`.
    write([&](core::db::Connection& c) {
        namespace rel = repo::book_metadata;
        rel::replace_relation(c, gory, rel::RelationKind::Authors, {"Grim Writer"});
        rel::replace_relation(c, watchmen, rel::RelationKind::Authors, {"Alan Moore"});
        c.execute("INSERT INTO author (name) VALUES ('Nobody Yet')");
        const std::int64_t books[] = {gory, watchmen};
        repo::shelf::add_book(c, admin_id, books, std::span(&shared, 1));
    });
    // Reads the id from the database, because the API does not give it to callers who may not see
    // the author.
    const auto author_id = [&](const std::string& name) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT id FROM author WHERE name = '" + name + "'");
        }));
    };
    const auto names_in = [](const nlohmann::ordered_json& list) {
        std::set<std::string> out;
        for (const auto& a : list) out.insert(a["name"].get<std::string>());
        return out;
    };
    struct Case {
        std::string who, token;
        std::set<std::string> visible;
    };
    // Serves both as the names to ask for and as what the administrator should see, which includes
    // the author without books.
    const std::set<std::string> everyone{"Frank Herbert", "Grim Writer", "Alan Moore", "Nobody Yet"};
    const std::vector<Case> cases{
        {"admin", admin, everyone},
        {"member of library 1", member, {"Frank Herbert", "Grim Writer"}},
        {"restricted member of library 1", restricted, {"Frank Herbert"}},
        {"member of no library", outsider, {}},
    };
    // Four routes must agree on who is visible: by id, by name, the plain list and the paged one.
    // A hidden author is a 404 by id but a 200 with null by name, so the two are checked
    // differently.
    for (const auto& c : cases) {
        for (const auto& name : everyone) {
            const bool visible = c.visible.contains(name);
            const auto one = call("GET", "/api/v1/authors/" + std::to_string(author_id(name)), c.token);
            EXPECT_EQ(one.status, visible ? 200 : 404) << c.who << " / " << name;
            if (!visible) {
                EXPECT_EQ(one.body.value("message", ""), "Author not found") << c.who << " / " << name;
            }
            std::string encoded = name;
            // A plus sign stands for a blank in a query string, so "Grim Writer" is sent as
            // "Grim+Writer".
            std::replace(encoded.begin(), encoded.end(), ' ', '+');
            const auto by_name = call("GET", "/api/v1/authors/by-name?name=" + encoded, c.token);
            EXPECT_EQ(by_name.status, 200);
            EXPECT_EQ(by_name.body.is_null(), !visible) << c.who << " / " << name << ": " << by_name.text;
        }
        EXPECT_EQ(names_in(call("GET", "/api/v1/authors", c.token).body), c.visible) << c.who;
        // The page size is well above the four authors, so the first page holds them all.
        EXPECT_EQ(names_in(call("GET", "/api/v1/authors/page?size=200", c.token).body["content"]), c.visible) << c.who;
    }
    // Naming the other library shows nothing of it.
    EXPECT_EQ(names_in(call("GET", "/api/v1/authors/page?library=2", member).body["content"]), std::set<std::string>{});
    EXPECT_EQ(names_in(call("GET", "/api/v1/authors/page?library=2", admin).body["content"]),
              std::set<std::string>{"Alan Moore"});

    const auto shared_count = [&](const std::string& token) {
        for (const auto& s : call("GET", "/api/v1/shelves", token).body) {
            if (s["id"] == shared) return s["bookCount"].get<std::int64_t>();
        }
        // A shelf missing from the list gives -1, which cannot be mistaken for a real count of 0.
        return std::int64_t{-1};
    };
    EXPECT_EQ(shared_count(admin), 3) << "the owner counts every book";
    // The member counts `dune` and `gory`, since `watchmen` is in library 2; the restricted user
    // below is left with `dune`.
    EXPECT_EQ(shared_count(member), 2);
    EXPECT_EQ(shared_count(restricted), 1);
    // The single shelf must give the same count as the list, or it would tell the restricted user
    // that hidden books are on it.
    EXPECT_EQ(call("GET", "/api/v1/shelves/" + std::to_string(shared), restricted).body["bookCount"], 1);
}

}  // namespace
}  // namespace folioark::api::testing
