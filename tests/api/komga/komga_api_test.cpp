// The Komga-compatible API over real HTTP (curl) against the assembled application: who may
// reach what (one table of caller, path and answer), the records' wire forms, paging, the
// clean transformation, thumbnails with their entity tags, and the file download.

#include "../router/app_fixture.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/password.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// Drives the Komga routes of an application seeded with two libraries, six accounts and five
// books, and compares status, headers and JSON with what those rows imply. The usual road is
// call(), which runs curl and cuts its output into an Answer; the two tests that watch single
// pieces of a streamed body build the handler and pull the body themselves. SetUp must finish
// before a request is made, because it switches the API on and creates the accounts, books and
// payloads whose ids go into the paths. Tests that add rows build on the seeded ones, so their
// totals may include both.
constexpr std::string_view cover_hash = "c0ffee12";
// The leading bytes are not valid UTF-8, so an answer carrying the thumbnail does not parse as
// JSON. Tests compare it through Answer::text, not body.
const std::string cover_bytes = std::string("\xFF\xD8\xFF\xE0", 4) + "thumbnail of the first issue";
// book() records the SHA-256 of this text as current_hash, so hash and payload agree. The recorded
// size of 2048 KB has nothing to do with its length: size assertions check the column, not the
// payload.
const std::string archive_bytes = "PK\x03\x04 pretend comic archive, 40 bytes of it.";

// An RFC 3339 date-time (the ISO-8601 profile client apps decode these fields with): full-date
// "T" full-time, seconds with an optional fraction, and a required offset, each part in range.
bool is_rfc3339_date_time(const std::string& text) {
    // Groups 1 to 6 are the date and time parts, 7 the optional fraction, 8 the whole offset, and
    // 9 and 10 the offset's hours and minutes, which stay unmatched for Z. regex_match has to
    // consume the whole text, so 2024-01-01T10:00:00 fails here for want of an offset.
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2})))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    const auto n = [&](int i) { return std::stoi(m[i].str()); };
    const int year = n(1), month = n(2), day = n(3);
    // 2024 is a leap year by the rule of four and 2000 by the rule of 400, while 1900 is not one.
    // The date-time test stores 2024-02-29, which passes only because February gets 29 days here.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first, so that month 0 or 13 returns before days[month - 1] could index
    // outside the twelve entries.
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
    // Second 60 is let through because RFC 3339 allows a leap second; 61 is refused.
    if (n(4) > 23 || n(5) > 59 || n(6) > 60) return false;
    // Z has to be tested first: groups 9 and 10 are empty then, and std::stoi would throw on them.
    // For +05:30 they give 5 and 30, both in range.
    return m[8] == "Z" || (n(9) <= 23 && n(10) <= 59);
}

// Every member of the answer named like a date-time field, at any depth.
void collect_times(const json& value, std::vector<std::pair<std::string, std::string>>& out) {
    static const std::set<std::string> names{"created", "lastModified", "fileLastModified", "createdDate",
                                             "lastModifiedDate"};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // A string is taken without its quotes and a value of another type as its dump, so a
            // null or a number under one of these names reaches the format check as text and fails
            // there instead of being passed over. Results are appended, which lets one vector
            // gather several answers.
            if (names.contains(key)) out.emplace_back(key, member.is_string() ? member.get<std::string>() : member.dump());
            else collect_times(member, out);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) collect_times(element, out);
    }
}

// GoogleTest makes a new instance for each test. SetUp inserts fixed library ids 1 and 2, so it
// needs a catalogue that does not hold them yet.
class KomgaApi : public ::testing::Test {
protected:
    AppFixture app{"*", 4000, true};
    std::int64_t admin_id = 0, reader_id = 0, restricted_id = 0, nolib_id = 0, noopds_id = 0, other_id = 0;
    // blue1 and blue2 form one series in library 1, and hidden sits alone in library 2. deleted is
    // a complete book flagged as deleted. bare has no file, series name, number, added time or
    // cover.
    std::int64_t blue1 = 0, blue2 = 0, hidden = 0, deleted = 0, bare = 0;

    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin", "permission_access_opds"});
        reader_id = app.add_user("reader", {"permission_access_opds"});
        restricted_id = app.add_user("restricted", {"permission_access_opds"});
        nolib_id = app.add_user("nolib", {"permission_access_opds"});
        // This user gets a library and working credentials but not the OPDS permission, so the 403
        // expected for it can be put down to the permission alone.
        noopds_id = app.add_user("noopds", {});
        other_id = app.add_user("other", {"permission_access_opds"});
        // bcrypt at its lowest cost: the checks are real, just quick.
        const std::string hash = core::auth::hash_password("komga-pass", 4);
        // Only the first element spells out std::pair; it fixes the element type and the braced
        // ones convert to it. The six accounts share one password hash, and the "-app" added to
        // the name here is what call() adds when it signs in.
        for (const auto& [name, id] : {std::pair{"admin", admin_id}, {"reader", reader_id}, {"restricted", restricted_id},
                                       {"nolib", nolib_id}, {"noopds", noopds_id}, {"other", other_id}})
            app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(id) +
                     ", '" + std::string(name) + "-app', '" + hash + "')");
        // Library 1 has two paths, and the one with the lower id is the root its record must show.
        // Library 2 owns path 3, a number book() relies on. The switch is stored as 'TRUE', so
        // each request answered under the default setting also shows that capitals are accepted.
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Alpha', 'book'), (2, 'Beta', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/comics/a'), (2, 1, '/comics/a2'),"
            " (3, 2, '/comics/b');"
            "INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE');");
        // admin and nolib get no mapping, with opposite results: admin still sees both libraries,
        // while nolib sees none.
        for (const auto id : {reader_id, restricted_id, noopds_id, other_id})
            app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(id) + ", 1)");
        // blue2 is the one book given the tag Gore below, so this account loses blue2 and keeps
        // blue1 and bare in library 1.
        app.exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
                 std::to_string(restricted_id) + ", 'TAG', 'EXCLUDE', 'Gore')");
        // Inserted first of its series, blue1 has the lowest id in it; tests expect the series
        // name and the series thumbnail to come from it. It is also the only seeded book with a
        // recorded cover hash.
        blue1 = book(1, "Spider-Man: Blue #1", "Spider-Man: Blue", "1", "2024-01-01 10:00:00", std::string(cover_hash));
        blue2 = book(1, "Spider-Man: Blue #2", "Spider-Man: Blue", "2.5", "2024-01-02 10:00:00", "");
        hidden = book(2, "Hidden Thing", "Hidden", "1", "2024-01-03 10:00:00", "");
        deleted = book(1, "Gone Issue", "Gone", "1", "2024-01-04 10:00:00", "");
        bare = book(1, "Loose Page", "", "", "", "", false);
        // The file row and its payload stay in place, so a 404 for this book's file comes from the
        // flag and not from a missing object.
        app.exec("UPDATE book SET deleted = 1 WHERE id = " + std::to_string(deleted));
        app.script("INSERT INTO tag (name) VALUES ('Gore');"
                   "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT " +
                   std::to_string(blue2) + ", id FROM tag WHERE name = 'Gore';");
        app.exec("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES (1, " +
                 std::to_string(admin_id) + ", 'private picks', '{}', 0), (2, " + std::to_string(admin_id) +
                 ", 'Public Picks', '{}', 1)");
        // The thumbnail as a cover save leaves it: recorded, naming the cover it was cut with.
        app.runtime().block_on(core::blob::put_recorded(app.db(), *app.state().blob, "thumbnails/" + std::to_string(blue1) + ".jpg",
                                                        std::string(cover_bytes), std::nullopt, "picture",
                                                        core::blob::RecordingCheck::book(blue1), std::string(cover_hash)));
        // Left under blue2's id by a book of an older catalogue: blue2 records no cover.
        put("thumbnails/" + std::to_string(blue2) + ".jpg", cover_bytes);
    }

    // A live comic with one CBZ file whose payload is in the store; `series` "" leaves the
    // series name NULL, `number` "" the series number.
    std::int64_t book(int library, const std::string& title, const std::string& series, const std::string& number,
                      const std::string& added, const std::string& hash, bool with_file = true) {
        // Library 1 uses path 1 and any other value path 3, so the helper fits just the two seeded
        // libraries. The texts are spliced into the statements as they are and must not contain a
        // single quote.
        app.exec("INSERT INTO book (library_id, library_path_id, added_on, book_cover_hash) VALUES (" +
                 std::to_string(library) + ", " + std::to_string(library == 1 ? 1 : 3) + ", " + text_or_null(added) +
                 ", " + text_or_null(hash) + ")");
        // Reads back the id of the row just inserted. This holds while ids grow and nothing else
        // inserts a book between the two statements.
        const auto id = scalar("SELECT MAX(id) FROM book");
        app.exec("INSERT INTO book_metadata (book_id, title, series_name, series_number, description) VALUES (" +
                 std::to_string(id) + ", '" + title + "', " + text_or_null(series) + ", " +
                 (number.empty() ? "NULL" : number) + ", 'About " + title + "')");
        if (with_file) {
            const std::string name = "issue-" + std::to_string(id) + ".cbz";
            // No exact byte size is recorded here, so answers derive it from the kilobytes: 2048 x
            // 1024 = 2097152, shown as "2.0 MiB".
            app.exec("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, file_size_kb, "
                     "current_hash) VALUES (" +
                     std::to_string(id) + ", '" + name + "', '', 1, 'CBX', 2048, '" +
                     crypto::to_hex(crypto::sha256(archive_bytes)) + "')");
            // The object key is made from the book id, the file id and the file name, so the
            // payload can be stored only after both rows exist.
            const auto file_id = scalar("SELECT MAX(id) FROM book_file");
            put(core::blob::object_key_for_book_file(id, file_id, name), archive_bytes);
        }
        return id;
    }
    // An empty text always becomes SQL NULL, so this helper cannot be used to store an empty
    // string.
    static std::string text_or_null(const std::string& s) { return s.empty() ? "NULL" : "'" + s + "'"; }
    // Blocks until the write is done, so a request made afterwards finds the payload. No book and
    // no cover hash is passed along, which is what the case of the unrecorded blue2 thumbnail
    // needs.
    void put(const std::string& key, const std::string& bytes) {
        app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, key, bytes));
    }
    // For statements that yield a single integer. The lambda may hold the statement by reference
    // because block_on does not return before the read has ended.
    std::int64_t scalar(const std::string& statement) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(statement); }));
    }

    // headers begins with the status line and is lower-cased as a whole, values included. body is
    // a second view of text, parsed as JSON.
    struct Answer {
        int status = 0;
        json body;
        std::string text;
        std::string headers;
    };
    // `who` is an account name ("reader" signs in as reader-app), "" for no credentials.
    Answer call(const std::string& who, const std::string& path, const std::string& method = "GET",
                std::vector<std::string> extra = {}) {
        // "-D -" sends the response head to standard output ahead of the body, and "-w" adds a
        // newline and the status code after it. An empty list therefore arrives as the head, a
        // blank line, "[]", a newline and "200", which the code below takes apart from both ends.
        std::vector<std::string> args{"-X", method, "-D", "-", "-w", "\n%{http_code}", app.url("/komga/api" + path)};
        if (!who.empty()) args.insert(args.end(), {"-u", who + "-app:komga-pass"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = curl(args).out;
        Answer a;
        // The search runs from the end because a body may contain newlines of its own; the one
        // written by "-w" is always the last.
        const auto nl = out.rfind('\n');
        a.status = std::stoi(out.substr(nl + 1));
        const auto split = out.find("\r\n\r\n");
        // Header names travel in whatever case; compare them lower-cased.
        a.headers = out.substr(0, split);
        // std::tolower is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast to unsigned char.
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Skips the four bytes of the blank line and stops just before the newline that precedes
        // the status code, so text is the exact body.
        a.text = out.substr(split + 4, nl - split - 4);
        // With exceptions turned off, a body that is not JSON yields a discarded value instead of
        // a throw. Images and plain-text refusals can thus pass through here and be checked by
        // text or status.
        a.body = json::parse(a.text, nullptr, false);
        return a;
    }
};

// Besides the single answers, the rows fix which refusal comes first. Without credentials
// /v1/books/abc gives 400 and POST /v1/books 405, so these are turned down before the account is
// looked at, whereas /v1/readlists gives 401. The wording depends on the caller too: the
// administrator reads "Library not found" for an absent library, a limited user a bare "Not found"
// for one outside its list.
TEST_F(KomgaApi, AccessTableOfCallersAndPaths) {
    const auto b = [](std::int64_t id) { return std::to_string(id); };
    struct Case {
        std::string why, who, method, path;
        int status;
        std::string message;  // "" where the body is not the JSON error body
    };
    const std::vector<Case> cases{
        {"no credentials", "", "GET", "/v1/libraries", 401, "Missing Authorization header"},
        {"owner without the OPDS right", "noopds", "GET", "/v1/libraries", 403, "OPDS access not permitted"},
        {"a library outside the user's list is 'not found'", "reader", "GET", "/v1/libraries/2", 404, "Not found"},
        {"no library at all", "nolib", "GET", "/v1/libraries/1", 404, "Not found"},
        {"an absent library for an administrator", "admin", "GET", "/v1/libraries/99", 404, "Library not found"},
        {"a book of another library", "reader", "GET", "/v1/books/" + b(hidden), 403, "No access to this library"},
        {"a book hidden by a content restriction", "restricted", "GET", "/v1/books/" + b(blue2), 403,
         "Access denied by content restriction"},
        {"a soft-deleted book, administrator", "admin", "GET", "/v1/books/" + b(deleted), 404, "Book not found"},
        {"a soft-deleted book's file, administrator", "admin", "GET", "/v1/books/" + b(deleted) + "/file", 404,
         "Book not found"},
        {"a soft-deleted book's page, administrator", "admin", "GET", "/v1/books/" + b(deleted) + "/pages/1", 404,
         "Book not found"},
        {"a soft-deleted book's thumbnail", "reader", "GET", "/v1/books/" + b(deleted) + "/thumbnail", 404,
         "Book not found"},
        {"a thumbnail never made", "reader", "GET", "/v1/books/" + b(bare) + "/thumbnail", 404, "Cover not found"},
        {"a thumbnail its book's row does not record", "reader", "GET", "/v1/books/" + b(blue2) + "/thumbnail", 404,
         "Cover not found"},
        {"a book without files", "admin", "GET", "/v1/books/" + b(bare) + "/file", 404, "No files found"},
        {"a series of an unseen library", "reader", "GET", "/v1/series/2-hidden", 404, "Not found"},
        {"a series id without a library part", "reader", "GET", "/v1/series/akira", 404, "Invalid series ID"},
        {"a negative library part", "reader", "GET", "/v1/series/-1-x/books", 404, "Invalid series ID"},
        {"a series nobody has", "reader", "GET", "/v1/series/1-nothing", 404, "Series not found"},
        {"a malformed book id before the credentials", "", "GET", "/v1/books/abc", 400, ""},
        {"a negative page number", "reader", "GET", "/v1/books/" + b(blue1) + "/pages/-1", 400, ""},
        {"a wrong method before the credentials", "", "POST", "/v1/books", 405, ""},
        {"an unoffered path with any method", "reader", "POST", "/v1/readlists", 501, "Not Implemented"},
        {"an unoffered path still needs credentials", "", "POST", "/v1/readlists", 401, "Missing Authorization header"},
        {"a literal segment is not a series id", "reader", "GET", "/v1/series/new", 501, "Not Implemented"},
        {"a literal segment is not a book id", "reader", "GET", "/v1/books/list", 501, "Not Implemented"},
        {"an unoffered path takes any book segment", "reader", "GET", "/v1/books/abc/manifest", 501, "Not Implemented"},
        {"an unknown path", "reader", "GET", "/v1/unknown", 404, "Not Found"},
        {"an unknown path deeper down", "reader", "DELETE", "/v1/books/1/unknown/x", 404, "Not Found"},
        {"a flag that is not true or false", "reader", "GET", "/v1/series?clean=yes", 400, ""},
        {"a repeated page", "reader", "GET", "/v1/books?page=2&page=3", 400, ""},
        {"a page that is not a number is ignored where only clean is read", "reader", "GET",
         "/v1/books/" + b(blue1) + "?page=abc", 200, ""},
    };
    for (const auto& c : cases) {
        const auto a = call(c.who, c.path, c.method);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        // Rows without a message are the refusals that are not in the JSON error form and the one
        // 200. They must skip this block, because value() throws when the body is not an object.
        if (!c.message.empty()) {
            // The defaults "" and 0 turn a missing member into an ordinary mismatch that prints
            // the row, instead of an exception that would end the whole table.
            EXPECT_EQ(a.body.value("message", ""), c.message) << c.why << ": " << a.text;
            EXPECT_EQ(a.body.value("status", 0), c.status) << c.why;
            EXPECT_FALSE(a.body.contains("details")) << c.why;
        }
    }
    // The query refusals are the router's plain text.
    EXPECT_EQ(call("reader", "/v1/books?page=2&page=3").text.rfind("Failed to deserialize query string", 0), 0u);
}

TEST_F(KomgaApi, SwitchedOffAnswersForbiddenAfterTheCredentials) {
    struct Case {
        std::string value;
        bool on;
    };
    // The stored value is compared without regard to case but is not trimmed: "True" switches the
    // API on, "true " with a trailing space does not, and neither do "1" and "yes".
    for (const auto& c : std::vector<Case>{{"true", true}, {"True", true}, {"true ", false}, {"1", false}, {"yes", false}}) {
        app.exec("UPDATE app_settings SET val = '" + c.value + "' WHERE category = 'komga'");
        EXPECT_EQ(call("reader", "/v1/libraries").status, c.on ? 200 : 403) << c.value;
    }
    app.exec("DELETE FROM app_settings WHERE category = 'komga'");
    // A missing row counts as off. The switch is looked at after the credentials and before the
    // path, so /v1/unknown gives 403 here where it gives 404 with the API on, and 401 when nobody
    // signs in.
    for (const std::string path : {"/v1/libraries", "/v1/unknown", "/v2/users/me", "/v1/books/1/file"}) {
        const auto a = call("reader", path);
        EXPECT_EQ(a.status, 403) << path;
        EXPECT_EQ(a.body.value("message", ""), "Komga API is disabled") << path;
        EXPECT_EQ(call("", path).status, 401) << path;
    }
    // Only the "komga" row counts, not the copy under "general".
    app.exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'komga_api_enabled', 'true')");
    EXPECT_EQ(call("reader", "/v1/libraries").status, 403);
}

TEST_F(KomgaApi, LibrariesInByteOrderWithTheirFirstRoot) {
    const auto a = call("admin", "/v1/libraries");
    ASSERT_EQ(a.status, 200) << a.text;
    ASSERT_EQ(a.body.size(), 2u);
    EXPECT_EQ(a.body[0]["id"], "1");
    EXPECT_EQ(a.body[0]["root"], "/comics/a");
    EXPECT_EQ(a.body[0]["scanInterval"], "EVERY_6H");
    // Keys leave the server in byte order: analyzeDimensions first, unavailable last.
    EXPECT_EQ(a.text.find("{\"analyzeDimensions\":"), 1u) << a.text;
    // The closing brace in the searched text is what shows that the member is the last of its
    // record.
    EXPECT_NE(a.text.find("\"unavailable\":false}"), std::string::npos);
    EXPECT_EQ(call("reader", "/v1/libraries").body.size(), 1u);
    // nolib passes the credential and permission checks, so having no library shows as an empty
    // list and not as a refusal.
    EXPECT_EQ(call("nolib", "/v1/libraries").text, "[]");
}

TEST_F(KomgaApi, SeriesAreDerivedFromTheVisibleBooks) {
    // The reader sees two Blue issues and the loose page (a series of its own, by title).
    auto page = call("reader", "/v1/series?page=0&size=20");
    ASSERT_EQ(page.status, 200) << page.text;
    // The live and deleted books make four series; Hidden lies in library 2 and Gone has only a
    // deleted book, which leaves two for this caller. The loose page's series sorts first, so the
    // Blue one is at index 1.
    ASSERT_EQ(page.body["totalElements"], 2);
    const auto& blue = page.body["content"][1];
    // The id is the library id, a dash and a key made from the name: lower-cased, with the colon
    // and the space each turned into a dash. "Spider-Man: Blue" in library 1 thus gives two dashes
    // in a row.
    EXPECT_EQ(blue["id"], "1-spider-man--blue");
    EXPECT_EQ(blue["booksCount"], 2);
    EXPECT_EQ(blue["oneshot"], false);
    EXPECT_EQ(blue["name"], "Spider-Man: Blue #1") << "named by the lowest-id book's title";
    EXPECT_FALSE(blue["metadata"].contains("ageRating"));
    EXPECT_EQ(blue["metadata"]["language"], "en");
    EXPECT_EQ(blue["metadata"]["totalBookCount"], 2);

    // The restricted user's series counts only the book the restriction lets through.
    page = call("restricted", "/v1/series?library_id=1&unpaged=true");
    const auto& all = page.body["content"];
    ASSERT_EQ(all.size(), 2u) << page.text;
    // blue2 carries the excluded tag, so one visible book remains and oneshot turns true with it:
    // the flag follows what the caller may see, not what the catalogue holds.
    EXPECT_EQ(all[1]["booksCount"], 1);
    EXPECT_EQ(all[1]["oneshot"], true);

    // Detail by id answers the record whose id is the one asked for; a limited user asking for
    // another library's series through library_id gets an empty page, not an error.
    const auto detail = call("reader", "/v1/series/1-spider-man--blue");
    EXPECT_EQ(detail.body["id"], "1-spider-man--blue");
    const auto empty = call("reader", "/v1/series?library_id=2&clean=true");
    // Cleaning removes the empty list but leaves the zero total and the flags, so a client can
    // still tell an empty page that is both first and last.
    EXPECT_EQ(empty.body["totalElements"], 0);
    EXPECT_FALSE(empty.body.contains("content")) << "clean drops the empty content list";
    EXPECT_EQ(empty.body["last"], true);
    EXPECT_EQ(empty.body["first"], true);
}

// The page members an unpaged answer of `n` records has besides its content, every one.
json unpaged_fields(std::size_t n) {
    // An unpaged answer is one page whatever n is: size, pageSize and both element counts equal n,
    // and totalPages stays 1. For n = 0 only the counts and the empty flag change. The same sort
    // object appears on the page and inside pageable.
    const json sort = {{"empty", true}, {"sorted", false}, {"unsorted", true}};
    return {{"empty", n == 0},
            {"first", true},
            {"last", true},
            {"number", 0},
            {"numberOfElements", n},
            {"pageable", {{"offset", 0}, {"pageNumber", 0}, {"pageSize", n}, {"paged", false}, {"unpaged", true}, {"sort", sort}}},
            {"size", n},
            {"sort", sort},
            {"totalElements", n},
            {"totalPages", 1}};
}

// The members of a page but its content.
json without_content(json page) {
    // The page is taken by value, so the caller's body keeps its content for later checks. Erasing
    // an absent key does nothing, which covers cleaned empty answers that have no content member.
    page.erase("content");
    return page;
}

// The script names the new books by looking for those without metadata, which works because book()
// gives every seeded one a metadata row. Each new name ends in the book's id, so 600 books make
// 600 series.
TEST_F(KomgaApi, UnpagedListingOfManySeriesFindsEveryOnesBooks) {
    // More series than one statement may name, and than one batch of the streamed answer
    // holds: each still gets its own books, and the page counts every one.
    app.script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
        " INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-02-01 00:00:00' FROM n;"
        "INSERT INTO book_metadata (book_id, title, series_name) SELECT id, 'Issue ' || id, 'Many ' || id FROM book"
        " WHERE id NOT IN (SELECT book_id FROM book_metadata);");
    const auto a = call("admin", "/v1/series?unpaged=true");
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 300);
    // The 600 added series and the three seeded ones the administrator sees: Blue, Hidden and the
    // loose page. The deleted book adds none.
    ASSERT_EQ(a.body["content"].size(), 603u);
    EXPECT_EQ(without_content(a.body), unpaged_fields(603));
    std::set<std::string> ids;
    for (const auto& series : a.body["content"]) {
        EXPECT_EQ(series["booksCount"], series["id"] == "1-spider-man--blue" ? 2 : 1) << series["id"];
        ids.insert(series["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 603u) << "a series sent twice";
    // In the listing's order, as its pages have it.
    std::vector<json> paged;
    // At 100 to a page, 603 series fill seven pages, the last holding three. Comparing ids in
    // sequence catches a changed order as well as a lost or doubled series.
    for (int page = 0; page < 7; ++page) {
        const auto p = call("admin", "/v1/series?size=100&page=" + std::to_string(page));
        for (const auto& series : p.body["content"]) paged.push_back(series["id"]);
    }
    std::vector<json> unpaged;
    for (const auto& series : a.body["content"]) unpaged.push_back(series["id"]);
    EXPECT_EQ(unpaged, paged);
}

// The whole listings are sent in pieces as they are read; for a small catalogue each answers
// what one read of it answers: the records of the page that holds them all, in the same order
// and form, and every page member with its value, written as every Komga answer is (members
// in byte order, compact).
TEST_F(KomgaApi, StreamedWholeListingsAnswerWhatOneReadAnswers) {
    // A stored time for every record, so that two answers read apart are the same.
    app.exec("UPDATE book SET added_on = '2024-01-05 10:00:00' WHERE id = " + std::to_string(bare));
    // records is the number the named caller should see, worked out from the seeded rows. Library
    // 3 does not exist, yet the administrator gets an empty page for it, and 1-gone is a series
    // whose only book is deleted.
    const struct {
        const char* why;
        const char* who;
        std::string path;
        std::size_t records;
    } cases[] = {
        {"the series", "admin", "/v1/series?unpaged=true", 3},
        {"the series, cleaned", "admin", "/v1/series?unpaged=true&clean=true", 3},
        {"the series of one library, restricted", "restricted", "/v1/series?library_id=1&unpaged=true", 2},
        {"a library with no series", "admin", "/v1/series?library_id=3&unpaged=true", 0},
        {"no series, cleaned", "admin", "/v1/series?library_id=3&unpaged=true&clean=true", 0},
        {"a series' books", "reader", "/v1/series/1-spider-man--blue/books?unpaged=true", 2},
        {"a series' books, cleaned", "reader", "/v1/series/1-spider-man--blue/books?unpaged=true&clean=true", 2},
        {"a series' books, restricted", "restricted", "/v1/series/1-spider-man--blue/books?unpaged=true", 1},
        {"a series with no books left", "admin", "/v1/series/1-gone/books?unpaged=true&clean=true", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto whole = call(c.who, c.path);
        ASSERT_EQ(whole.status, 200) << whole.text;
        // curl has already joined the chunks by the time call() returns, so this header is the
        // only sign left of how the answer was sent.
        EXPECT_NE(whole.headers.find("transfer-encoding: chunked"), std::string::npos) << "not sent in pieces";
        ASSERT_TRUE(whole.body.is_object()) << whole.text;
        // json keeps object members sorted by key and dump() writes no blanks, so equal texts
        // prove both the byte order of the members and the compact form.
        EXPECT_EQ(whole.text, whole.body.dump()) << "not written as the other answers are";
        // The same records as the page of 100 that holds them all, read at once.
        std::string paged_path = c.path;
        // 12 is the length of "unpaged=true", which every path in the table contains. The other
        // parameters stay as they are, so the two requests differ in paging alone.
        paged_path.replace(paged_path.find("unpaged=true"), 12, "size=100");
        const auto paged = call(c.who, paged_path);
        ASSERT_EQ(paged.status, 200) << paged.text;
        const bool cleaned = c.path.find("clean=true") != std::string::npos;
        // Such an answer has no content member to compare. It must not be looked up below either,
        // since operator[] on a const json requires the key to exist.
        if (c.records == 0 && cleaned) {
            EXPECT_FALSE(whole.body.contains("content")) << "clean drops the empty content list";
        } else {
            ASSERT_TRUE(whole.body["content"].is_array());
            EXPECT_EQ(whole.body["content"].size(), c.records);
            EXPECT_EQ(whole.body["content"], paged.body["content"]);
        }
        // The same expected members serve the cleaned and the plain rows, so cleaning may not take
        // a false, a zero or a nested sort object away from the page.
        EXPECT_EQ(without_content(whole.body), unpaged_fields(c.records));
        if (cleaned) EXPECT_EQ(whole.text.find("Lock"), std::string::npos);
    }
}

// A whole listing read while its rows change: what goes out after its first piece is read
// against the catalogue as it is then, and the page members written after the content count
// what the answer sent, never what the listing found at first.
TEST_F(KomgaApi, AWholeListingCountsWhatItSentWhenRowsVanishWhileItIsSent) {
    // The 900 new ids are consecutive, so half are even and half odd: 450 books share the series
    // "Long Run" and 450 form a series each. Both roads thus start from at least 450 records.
    app.script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900)"
        " INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-02-01 00:00:00' FROM n;"
        "INSERT INTO book_metadata (book_id, title, series_name, series_number) SELECT id, 'Issue ' || id,"
        " CASE WHEN id % 2 = 0 THEN 'Long Run' ELSE 'Single ' || id END, NULL FROM book"
        " WHERE id NOT IN (SELECT book_id FROM book_metadata);");
    // The handler is called directly and not through curl, so the test can stop between two pieces
    // and change rows at a known point.
    const http::Handler handler = build_app(app.state());
    const struct {
        const char* why;
        std::string path;
        std::string gone;  // the rows removed once the first piece is out
    } roads[] = {
        {"the series", "/komga/api/v1/series?unpaged=true",
         "UPDATE book SET deleted = 1 WHERE id IN (SELECT book_id FROM book_metadata WHERE title LIKE 'Issue %')"},
        {"a series' books", "/komga/api/v1/series/1-long-run/books?unpaged=true",
         "DELETE FROM book WHERE id IN (SELECT book_id FROM book_metadata WHERE series_name = 'Long Run')"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.why);
        // The first road leaves its rows flagged as deleted, so they are brought back before each
        // road. The second removes rows for good, which is why it has to come last.
        app.exec("UPDATE book SET deleted = 0 WHERE id IN (SELECT book_id FROM book_metadata WHERE title LIKE 'Issue %')");
        http::Headers headers;
        headers.add("authorization", "Basic " + crypto::base64_encode("admin-app:komga-pass"));
        // No connection exists to supply the host and the peer address, so the test sets both by
        // hand.
        headers.add("host", "127.0.0.1");
        auto req = std::make_shared<http::Request>("GET", road.path, std::move(headers));
        req->set_peer("127.0.0.1");
        auto res = app.runtime().block_on(handler(*req));
        ASSERT_EQ(res.status(), 200);
        // body points into res, so res has to outlive the loop that pulls the pieces.
        auto* body = std::get_if<http::StreamBody>(&res.body());
        ASSERT_NE(body, nullptr) << "answered whole, not streamed";
        std::string text = app.runtime().block_on(body->next()).value_or("");
        ASSERT_TRUE(text.starts_with("{\"content\":[")) << text.substr(0, 100);
        // Members are written in byte order, which puts totalElements after content. Its absence
        // shows that the content is not finished; otherwise removing rows now would prove nothing.
        ASSERT_EQ(text.find("\"totalElements\""), std::string::npos) << "the whole listing came in its first piece";
        app.exec(road.gone);
        while (auto piece = app.runtime().block_on(body->next())) text += *piece;
        const auto page = json::parse(text, nullptr, false);
        ASSERT_TRUE(page.is_object()) << text.substr(0, 200);
        const std::size_t sent = page["content"].size();
        EXPECT_GT(sent, 0u);
        // The first piece had already gone out, so something was sent, yet fewer than the 450
        // records there were at the start. The exact number depends on where the pieces were cut,
        // so the test takes it from the answer and holds the page members to it.
        EXPECT_LT(sent, 450u) << "rows removed while the answer was sent went out";
        EXPECT_EQ(without_content(page), unpaged_fields(sent));
    }
}

// A series longer than a batch: its books come whole, in order, those without a number
// numbered by their place in the series across the batches.
TEST_F(KomgaApi, AWholeSeriesLongerThanABatchIsNumberedAcrossItsBatches) {
    // These books have no series number. Their titles carry the id padded to three digits, so that
    // text order and id order agree and the expected sequence is plain.
    app.script(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450)"
        " INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-02-01 00:00:00' FROM n;"
        "INSERT INTO book_metadata (book_id, title, series_name) SELECT id, printf('Issue %03d', id), 'Long Run'"
        " FROM book WHERE id NOT IN (SELECT book_id FROM book_metadata);");
    const auto a = call("reader", "/v1/series/1-long-run/books?unpaged=true");
    ASSERT_EQ(a.status, 200) << a.text.substr(0, 300);
    const auto& books = a.body["content"];
    ASSERT_EQ(books.size(), 450u);
    EXPECT_EQ(without_content(a.body), unpaged_fields(450));
    for (std::size_t i = 0; i < books.size(); ++i) {
        // The first book is 1 and the last 450. Counting that began again with each batch would
        // repeat small numbers part of the way through.
        EXPECT_EQ(books[i]["number"], i + 1) << i;
        EXPECT_EQ(books[i]["seriesId"], "1-long-run") << i;
    }
    // The same books in the same order as its pages of 100.
    std::vector<json> paged, unpaged;
    // 450 books at 100 to a page make five pages, the last with 50.
    for (int page = 0; page < 5; ++page) {
        const auto p = call("reader", "/v1/series/1-long-run/books?size=100&page=" + std::to_string(page));
        for (const auto& book : p.body["content"]) paged.push_back(book["id"]);
    }
    for (const auto& book : books) unpaged.push_back(book["id"]);
    EXPECT_EQ(unpaged, paged);
}

// Client apps decode every listing as a page with each of these members required, unpaged
// ones included; a bare array (or a missing member) fails their decode and the app shows
// nothing. Unpaged, the page is the first and only one and holds every record.
TEST_F(KomgaApi, EveryListingAnswersAPageUnpagedToo) {
    // The sort object occurs twice in a page, at the top and inside pageable, and both are put
    // through this check.
    const auto is_sort = [](const json& s) {
        return s.is_object() && s["empty"].is_boolean() && s["sorted"].is_boolean() && s["unsorted"].is_boolean();
    };
    // records is what content holds, not the total. The row for page 1 of size 1 gets one of three
    // series, which is why totals are compared only for the unpaged rows.
    const struct {
        const char* why;
        std::string path;
        std::size_t records;
        bool unpaged;
    } cases[] = {
        {"a series' books, as the app opens a series", "/v1/series/1-spider-man--blue/books?unpaged=true"
                                                       "&media_status=READY&deleted=false", 2, true},
        {"the collections, as the app lists its filters", "/v1/collections?unpaged=true", 2, true},
        {"the series", "/v1/series?unpaged=true", 3, true},
        {"an unpaged listing of nothing", "/v1/series?library_id=3&unpaged=true", 0, true},
        {"a paged listing", "/v1/series?size=1&page=1", 1, false},
        {"the books", "/v1/books?size=2", 2, false},
    };
    for (const auto& c : cases) {
        const auto a = call("admin", c.path);
        ASSERT_EQ(a.status, 200) << c.why << ": " << a.text;
        const json& p = a.body;
        ASSERT_TRUE(p.is_object()) << c.why << ": " << a.text;
        for (const char* key : {"totalElements", "totalPages", "number", "size", "numberOfElements"})
            EXPECT_TRUE(p[key].is_number_integer()) << c.why << ": " << key;
        for (const char* key : {"first", "last", "empty"}) EXPECT_TRUE(p[key].is_boolean()) << c.why << ": " << key;
        EXPECT_TRUE(is_sort(p["sort"])) << c.why;
        const json& pageable = p["pageable"];
        EXPECT_TRUE(is_sort(pageable["sort"])) << c.why;
        for (const char* key : {"offset", "pageNumber", "pageSize"})
            EXPECT_TRUE(pageable[key].is_number_integer()) << c.why << ": pageable." << key;
        ASSERT_TRUE(p["content"].is_array()) << c.why;
        EXPECT_EQ(p["content"].size(), c.records) << c.why;
        EXPECT_EQ(p["numberOfElements"], c.records) << c.why;
        EXPECT_EQ(p["empty"], c.records == 0) << c.why;
        EXPECT_EQ(pageable["unpaged"], c.unpaged) << c.why;
        EXPECT_EQ(pageable["paged"], !c.unpaged) << c.why;
        if (c.unpaged) {
            EXPECT_EQ(p["totalElements"], c.records) << c.why;
            EXPECT_EQ(p["totalPages"], 1) << c.why;
            EXPECT_EQ(p["number"], 0) << c.why;
            EXPECT_EQ(p["first"], true) << c.why;
            EXPECT_EQ(p["last"], true) << c.why;
        }
    }
    // Pages count from 0 and the offset is page times size, so page 1 of size 1 starts at record
    // 1.
    EXPECT_EQ(call("admin", "/v1/series?size=1&page=1").body["pageable"]["offset"], 1);
}

TEST_F(KomgaApi, SeriesBooksCarryTheRequestedSeriesAndPageNumbers) {
    const auto a = call("reader", "/v1/series/1-spider-man--blue/books?size=1&page=1");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["totalElements"], 2);
    EXPECT_EQ(a.body["totalPages"], 2);
    EXPECT_EQ(a.body["first"], false);
    EXPECT_EQ(a.body["last"], true);
    const auto& issue = a.body["content"][0];
    EXPECT_EQ(issue["id"], std::to_string(blue2));
    EXPECT_EQ(issue["seriesTitle"], "spider-man--blue") << "the name key as asked for";
    // number is the book's place in the series, counted across pages, while numberSort is the
    // stored series number. blue2 is second, so it is 2 here although 2.5 is stored, and although
    // it is the first record of its page.
    EXPECT_EQ(issue["number"], 2);
    EXPECT_EQ(issue["metadata"]["number"], "2");
    // Searched in the raw text because json treats 1 and 1.0 as equal, which would hide the form
    // in which the number was written.
    EXPECT_NE(a.text.find("\"numberSort\":2.5"), std::string::npos) << a.text;
    // A whole series number keeps its fraction on the wire.
    EXPECT_NE(call("reader", "/v1/series/1-spider-man--blue/books?size=1").text.find("\"numberSort\":1.0,"),
              std::string::npos);
    EXPECT_EQ(issue["media"]["mediaProfile"], "DIVINA");
    EXPECT_EQ(issue["sizeBytes"], 2097152);
    EXPECT_EQ(issue["size"], "2.0 MiB");
    EXPECT_FALSE(issue.contains("readProgress"));
    EXPECT_FALSE(issue["metadata"].contains("releaseDate"));
}

TEST_F(KomgaApi, BookListingPagesAndCleansRecords) {
    // Live books the admin sees: both Blue issues, the hidden one and the loose page.
    auto a = call("admin", "/v1/books?size=500");
    ASSERT_EQ(a.status, 200) << a.text;
    // The size is held between 1 and 100 and the page at 0 or more: 500 becomes 100, and in the
    // next request size 0 becomes 1 and page -3 becomes 0.
    EXPECT_EQ(a.body["size"], 100);
    EXPECT_EQ(a.body["totalElements"], 4);
    a = call("admin", "/v1/books?size=0&page=-3&unpaged=true");
    EXPECT_EQ(a.body["size"], 1);
    EXPECT_EQ(a.body["number"], 0);
    EXPECT_EQ(a.body["content"].size(), 1u) << "unpaged is ignored by this listing";
    // Four books fill one page, so page 9 lies past the end. It is answered as an empty page that
    // is last but not first, not as an error.
    a = call("admin", "/v1/books?page=9");
    EXPECT_EQ(a.body["empty"], true);
    EXPECT_EQ(a.body["first"], false);
    EXPECT_EQ(a.body["last"], true);

    const auto loose = call("admin", "/v1/books/" + std::to_string(bare) + "?clean=true");
    ASSERT_EQ(loose.status, 200) << loose.text;
    EXPECT_EQ(loose.text.find("Lock"), std::string::npos) << loose.text;
    EXPECT_FALSE(loose.body["metadata"].contains("tags"));
    EXPECT_EQ(loose.body["url"], "") << "empty texts stay";
    // This book has no file, so the media type and size are the fallbacks for that case.
    EXPECT_EQ(loose.body["media"]["mediaType"], "application/zip");
    EXPECT_EQ(loose.body["size"], "0 B");
    // Without a series name the title supplies the key, which makes the book a series of its own.
    EXPECT_EQ(loose.body["seriesId"], "1-loose-page");
    // The added time is NULL for this book in this test, so there is no stored value to compare
    // and only the offset is checked.
    EXPECT_NE(loose.body["created"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(KomgaApi, PagesAreOneImageStandingForTheFile) {
    auto a = call("reader", "/v1/books/" + std::to_string(blue1) + "/pages");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.text, "[{\"number\":1,\"fileName\":\"issue-" + std::to_string(blue1) +
                          ".cbz\",\"mediaType\":\"application/x-cbz\",\"width\":0,\"height\":0,\"fileSize\":2097152,"
                          "\"sizeBytes\":2097152,\"size\":\"2.0 MiB\"}]");
    // A file whose exact size is recorded is answered in bytes, not rounded to kilobytes.
    app.exec("UPDATE book_file SET file_size_bytes = 2096641 WHERE book_id = " + std::to_string(blue1));
    const auto exact = nlohmann::json::parse(call("reader", "/v1/books/" + std::to_string(blue1) + "/pages").text);
    // 2096641 is 2047 x 1024 + 513, which rounds up to the 2048 KB also stored. A size worked out
    // from the kilobytes would be 2097152, so this value can only come from the byte column.
    EXPECT_EQ(exact[0]["fileSize"], 2096641);
    EXPECT_EQ(exact[0]["sizeBytes"], 2096641);
    EXPECT_EQ(nlohmann::json::parse(call("reader", "/v1/books/" + std::to_string(blue1)).text)["sizeBytes"], 2096641);
    EXPECT_EQ(call("reader", "/v1/books/" + std::to_string(bare) + "/pages").text, "[]");
    // The list offers a single page, but numbers beside it are answered with the same cover image.
    // Only a negative one is refused, as the access table has it.
    for (const std::string n : {"0", "1", "999"}) {
        a = call("reader", "/v1/books/" + std::to_string(blue1) + "/pages/" + n);
        EXPECT_EQ(a.status, 200) << n;
        EXPECT_EQ(a.text, cover_bytes) << n;
    }
}

TEST_F(KomgaApi, ThumbnailsRevalidateOnlyOnTheExactTag) {
    const std::string path = "/v1/books/" + std::to_string(blue1) + "/thumbnail";
    const std::string tag = "\"" + std::string(cover_hash) + "\"";
    auto a = call("reader", path);
    ASSERT_EQ(a.status, 200) << a.text;
    // The tag is the cover hash in quotes. call() lower-cases the headers, values included, so
    // this comparison works because cover_hash has no capitals.
    EXPECT_NE(a.headers.find("etag: " + tag), std::string::npos) << a.headers;
    EXPECT_NE(a.headers.find("cache-control: public, max-age=86400"), std::string::npos);
    EXPECT_NE(a.headers.find("content-type: image/jpeg"), std::string::npos);
    a = call("reader", path, "GET", {"-H", "If-None-Match: " + tag});
    EXPECT_EQ(a.status, 304);
    // The newline in front ties each name to the start of a header line, so a longer name ending
    // the same way cannot match. The 304 has to leave all three headers out.
    for (const std::string name : {"\netag:", "\ncache-control:", "\ncontent-type:"})
        EXPECT_EQ(a.headers.find(name), std::string::npos) << name << " in " << a.headers;
    // A weak tag, a list that contains the tag and the hash without quotes each get the full
    // answer: the header value has to equal the tag as a whole.
    for (const std::string& other : {"W/" + tag, tag + ", \"x\"", std::string(cover_hash)})
        EXPECT_EQ(call("reader", path, "GET", {"-H", "If-None-Match: " + other}).status, 200) << other;
    // The series thumbnail is that of its first visible book.
    a = call("reader", "/v1/series/1-spider-man--blue/thumbnail");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, cover_bytes);
}

TEST_F(KomgaApi, FileIsAlwaysTheWholeFile) {
    const auto a = call("reader", "/v1/books/" + std::to_string(blue1) + "/file", "GET", {"-H", "Range: bytes=0-3"});
    ASSERT_EQ(a.status, 200) << a.text;
    // The request asks for four bytes, yet the status is 200, not 206, and the payload is
    // complete.
    EXPECT_EQ(a.text, archive_bytes);
    EXPECT_NE(a.headers.find("accept-ranges: bytes"), std::string::npos);
    EXPECT_NE(a.headers.find("content-disposition: attachment; filename=\"issue-"), std::string::npos) << a.headers;
    // HEAD answers as GET without the body.
    const auto head = call("reader", "/v1/books/" + std::to_string(blue1) + "/file", "HEAD", {"-I"});
    // "-I" tells curl that no body follows. With "-X HEAD" alone it would wait for the bytes that
    // a content length announces.
    EXPECT_EQ(head.status, 200);
}

TEST_F(KomgaApi, CurrentUserAndCollections) {
    auto a = call("admin", "/v2/users/me");
    ASSERT_EQ(a.status, 200) << a.text;
    // The answer identifies the caller by the sign-in account's own row, not by the row of the
    // user it belongs to, so the id is looked up in that table.
    const auto admin_account = scalar("SELECT id FROM opds_user_v2 WHERE username = 'admin-app'");
    // Compared as text because the order counts: this record starts with id and email and does not
    // follow the byte order of the listings.
    EXPECT_EQ(a.text, "{\"id\":\"" + std::to_string(admin_account) +
                          "\",\"email\":\"\",\"roles\":[\"USER\"],\"sharedAllLibraries\":true,\"sharedLibrariesIds\":[],"
                          "\"labelsAllow\":[],\"labelsExclude\":[]}");
    a = call("reader", "/v2/users/me");
    EXPECT_EQ(a.body["sharedAllLibraries"], false);
    // A limited user gets the ids of its libraries as strings. The administrator above gets an
    // empty list, with sharedAllLibraries standing for all of them.
    EXPECT_EQ(a.body["sharedLibrariesIds"], json::array({"1"}));

    // The owner sees both shelves, byte order putting "Public Picks" first; another user only
    // the public one.
    a = call("admin", "/v1/collections");
    ASSERT_EQ(a.body["totalElements"], 2) << a.text;
    // Capital P (80) comes before small p (112) in byte order. An order without regard to case
    // would put "private picks" first, as r precedes u.
    EXPECT_EQ(a.body["content"][0]["name"], "Public Picks");
    a = call("other", "/v1/collections?unpaged=true");
    ASSERT_EQ(a.body["content"].size(), 1u) << a.text;
    EXPECT_EQ(a.body["content"][0]["seriesCount"], 0);
    EXPECT_EQ(a.body["content"][0]["ordered"], false);
}

// `count` live books of library 1 in the series `series`, titled "{series} #n", added in order;
// the id of the first.
std::int64_t add_series(AppFixture& app, const std::string& series, int count, const std::string& description = "x") {
    app.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
               ") INSERT INTO book (library_id, library_path_id, added_on) SELECT 1, 1, '2024-02-01 00:00:00' FROM n;");
    // Titles end in the book's id, not in its place in the series. All books without metadata are
    // taken into this series, so none may be left over from elsewhere, and neither text may
    // contain a single quote.
    app.exec("INSERT INTO book_metadata (book_id, title, series_name, description) SELECT id, '" + series +
             " #' || id, '" + series + "', '" + description + "' FROM book WHERE id NOT IN (SELECT book_id FROM book_metadata)");
    return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT MIN(book_id) FROM book_metadata WHERE series_name = ?", series);
    }));
}

// A series' authors, genres and tags are its books' names each once, however many books carry
// them, and at most a book's worth of each: a series of many books with names of their own
// answers a record that stays small, where it once grew with books times names.
TEST_F(KomgaApi, ASeriesRecordListsEachNameOnceAndAtMostItsBound) {
    const std::int64_t first = add_series(app, "Crowded", 150);
    const std::string fat(1000, 'w');
    // Each of the 150 books gets the shared writer, a writer of its own with a long name, the
    // shared category and a tag of its own. That makes 151 distinct authors, 150 tags and one
    // genre, so two of the lists pass the bound of 100 and one tests the removal of repeats.
    app.script("INSERT INTO author (name) VALUES ('Shared Writer');"
               "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT book_id, (SELECT id FROM author WHERE"
               " name = 'Shared Writer') FROM book_metadata WHERE series_name = 'Crowded';"
               "INSERT INTO author (name) SELECT 'Writer ' || book_id || ' " + fat + "' FROM book_metadata WHERE"
               " series_name = 'Crowded';"
               "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT bm.book_id, a.id FROM"
               " book_metadata bm JOIN author a ON a.name = 'Writer ' || bm.book_id || ' " + fat + "';"
               "INSERT INTO category (name) VALUES ('Action');"
               "INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT book_id, (SELECT id FROM"
               " category WHERE name = 'Action') FROM book_metadata WHERE series_name = 'Crowded';"
               "INSERT INTO tag (name) SELECT 'Tag ' || book_id FROM book_metadata WHERE series_name = 'Crowded';"
               "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT bm.book_id, t.id FROM book_metadata bm"
               " JOIN tag t ON t.name = 'Tag ' || bm.book_id;");
    const auto detail = call("reader", "/v1/series/1-crowded");
    const auto listed = call("reader", "/v1/series?size=100");
    ASSERT_EQ(detail.status, 200) << detail.text.substr(0, 300);
    json from_list;
    for (const auto& series : listed.body["content"])
        if (series["id"] == "1-crowded") from_list = series;
    // The detail and the listing's row go through the same checks, so the bound has to hold on
    // both roads.
    for (const auto& [why, record] : {std::pair{"the series", detail.body}, std::pair{"its row of the listing", from_list}}) {
        SCOPED_TRACE(why);
        EXPECT_EQ(record["booksCount"], 150);
        const auto& authors = record["booksMetadata"]["authors"];
        ASSERT_EQ(authors.size(), 100u) << "not bounded, or not every distinct name up to the bound";
        std::set<std::string> names;
        for (const auto& author : authors) {
            names.insert(author["name"].get<std::string>());
            EXPECT_EQ(author["role"], "writer");
        }
        EXPECT_EQ(names.size(), 100u) << "an author listed twice";
        // The books by id, each book's names under NOCASE: the shared writer comes first, once.
        EXPECT_EQ(authors[0]["name"], "Shared Writer");
        // first is the lowest book id, so its own writer follows directly after the shared one.
        // The next books add only their own names.
        EXPECT_EQ(authors[1]["name"], "Writer " + std::to_string(first) + " " + fat);
        EXPECT_EQ(record["metadata"]["genres"], json::array({"Action"}));
        EXPECT_EQ(record["metadata"]["tags"].size(), 100u);
        EXPECT_EQ(record["booksMetadata"]["tags"], record["metadata"]["tags"]);
        // The bound applies to the lists of names; the book counts still cover all 150.
        EXPECT_EQ(record["metadata"]["totalBookCount"], 150);
    }
    // A hundred names of a thousand characters and the rest of the record.
    EXPECT_LT(detail.text.size(), 110u * 1024) << "the record grows with the books";
}

// Names of one key (Batman and batman; a name written with the Kelvin sign and one with K; a
// name beginning with the dotted capital I) are one series wherever it is read: the listing's
// rows of each name, the series and its books.
TEST_F(KomgaApi, TheNamesOfOneKeyAreOneSeriesOnEveryRoad) {
    add_series(app, "Batman", 2);
    add_series(app, "batman", 1);
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the e of "elvin" would become part of the last byte.
    add_series(app, "\xE2\x84\xAA" "elvin", 1);
    add_series(app, "Kelvin", 1);
    // Unicode lower-cases this letter to i followed by a combining dot, which fits the dash after
    // the i in 1-i-nce. No split is needed, since n is not a hex digit.
    add_series(app, "\xC4\xB0nce", 2);
    // books counts over all spellings and rows counts the spellings: two Batman and one batman
    // make 3 books, listed as two rows that share an id and both report 3.
    const struct {
        std::string id;
        int books;
        int rows;  // rows of the listing that are this series
    } cases[] = {{"1-batman", 3, 2}, {"1-kelvin", 2, 2}, {"1-i-nce", 2, 1}};
    const auto listing = call("admin", "/v1/series?unpaged=true");
    ASSERT_EQ(listing.status, 200) << listing.text.substr(0, 300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        int rows = 0;
        for (const auto& series : listing.body["content"])
            if (series["id"] == c.id) {
                ++rows;
                EXPECT_EQ(series["booksCount"], c.books);
            }
        EXPECT_EQ(rows, c.rows);
        const auto detail = call("admin", "/v1/series/" + c.id);
        ASSERT_EQ(detail.status, 200) << detail.text;
        EXPECT_EQ(detail.body["booksCount"], c.books);
        const auto books = call("admin", "/v1/series/" + c.id + "/books?unpaged=true");
        EXPECT_EQ(books.body["content"].size(), static_cast<std::size_t>(c.books)) << books.text.substr(0, 300);
        EXPECT_EQ(call("admin", "/v1/series/" + c.id + "/books").body["totalElements"], c.books);
        // The detail request above has already found this series, so the 404 here means that there
        // is no thumbnail, not that the id is unknown.
        EXPECT_EQ(call("admin", "/v1/series/" + c.id + "/thumbnail").status, 404) << "no cover, but found";
    }
    EXPECT_EQ(call("admin", "/v1/series/1-Batman").status, 404) << "a key is matched exactly";
}

// The pieces of every listing that builds records stay about 256 KiB (one record more at most)
// however large its records are: the content is cut between records, not between batches of a
// count of them.
TEST_F(KomgaApi, ListingsGoOutInPiecesOfAboutAQuarterMebibyteHoweverLargeTheirRecords) {
    // A fat book carries 65,536 bytes of description and 100 author names of 1000 characters
    // (three digits and 997 letters), some 165,000 bytes in all. Two such records already exceed
    // 256 KiB.
    const std::string description(64 * 1024, 'd');
    add_series(app, "Fat", 12, description);
    // Twelve series of one book each give the series listing enough large records to be cut as
    // well, since the books of "Fat" make only one record there.
    for (int i = 0; i < 12; ++i) add_series(app, "Fat single " + std::to_string(i), 1, description);
    // A hundred authors of a thousand characters to every one of these books.
    app.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
               " INSERT INTO author (name) SELECT printf('%03d', i) || '" + std::string(997, 'a') + "' FROM n;"
               "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT bm.book_id, a.id FROM book_metadata"
               " bm, author a WHERE bm.series_name LIKE 'Fat%';");
    const http::Handler handler = build_app(app.state());
    // Paged listings are included because they too are expected as a streamed body, not as one
    // whole text.
    for (const std::string path : {"/komga/api/v1/series?unpaged=true", "/komga/api/v1/series?size=100",
                                   "/komga/api/v1/series/1-fat/books?unpaged=true",
                                   "/komga/api/v1/series/1-fat/books?size=100", "/komga/api/v1/books?size=100"}) {
        SCOPED_TRACE(path);
        http::Headers headers;
        headers.add("authorization", "Basic " + crypto::base64_encode("admin-app:komga-pass"));
        headers.add("host", "127.0.0.1");
        auto req = std::make_shared<http::Request>("GET", path, std::move(headers));
        req->set_peer("127.0.0.1");
        auto res = app.runtime().block_on(handler(*req));
        ASSERT_EQ(res.status(), 200);
        auto* body = std::get_if<http::StreamBody>(&res.body());
        ASSERT_NE(body, nullptr) << "answered whole, not in pieces";
        std::string text;
        std::size_t largest = 0, pieces = 0;
        while (auto piece = app.runtime().block_on(body->next())) {
            largest = std::max(largest, piece->size());
            ++pieces;
            text += *piece;
        }
        const auto page = json::parse(text, nullptr, false);
        ASSERT_TRUE(page.is_object()) << text.substr(0, 200);
        std::size_t record = 0;
        for (const auto& entry : page["content"]) record = std::max(record, entry.dump().size());
        EXPECT_GT(record, 64u * 1024) << "the fixture's records are not fat";
        EXPECT_GT(pieces, 2u);
        // A piece is cut only between records, so one just short of 262,144 bytes may still take
        // in a whole record more. The extra 1024 leaves room for what surrounds the records.
        EXPECT_LE(largest, 256u * 1024 + record + 1024) << pieces << " pieces";
        EXPECT_EQ(page["numberOfElements"], page["content"].size());
    }
}

TEST_F(KomgaApi, DateTimesAreRfc3339WithTheStoredUtcTime) {
    // The stored texts as the database writes them, one with a fraction.
    app.exec("UPDATE book SET added_on = '2024-03-01 08:00:00.250' WHERE id = " + std::to_string(bare));
    // Without a WHERE clause both shelves get the same times, so the checks on the first shelf do
    // not depend on the order of the listing.
    app.exec("UPDATE magic_shelf SET created_at = '2023-12-31 23:59:59', updated_at = '2024-02-29 00:00:00'");
    std::vector<std::pair<std::string, std::string>> times;
    for (const std::string& path : std::vector<std::string>{
             "/v1/books/" + std::to_string(blue1), "/v1/books?size=10", "/v1/series/1-spider-man--blue",
             "/v1/series?unpaged=true", "/v1/series/1-spider-man--blue/books", "/v1/collections",
             "/v1/books/" + std::to_string(bare)}) {
        const auto a = call("admin", path);
        ASSERT_EQ(a.status, 200) << path << ": " << a.text;
        const auto before = times.size();
        collect_times(a.body, times);
        // Without this check a path whose answer held none of the collected names would pass
        // unnoticed.
        EXPECT_GT(times.size(), before) << path;
    }
    for (const auto& [name, value] : times) EXPECT_TRUE(is_rfc3339_date_time(value)) << name << " = " << value;

    const auto book = call("admin", "/v1/books/" + std::to_string(blue1)).body;
    for (const json& value : std::vector<json>{book["created"], book["lastModified"], book["fileLastModified"],
                                               book["metadata"]["created"], book["metadata"]["lastModified"]})
        EXPECT_EQ(value, "2024-01-01T10:00:00+00:00");
    // The fraction is kept digit for digit, its trailing zero included, and no fraction is
    // invented for the times above that were stored without one.
    EXPECT_EQ(call("admin", "/v1/books/" + std::to_string(bare)).body["created"], "2024-03-01T08:00:00.250+00:00");
    const auto series = call("admin", "/v1/series/1-loose-page").body;
    // The loose page is the only book of its series, so the series times have to be its own.
    EXPECT_EQ(series["created"], "2024-03-01T08:00:00.250+00:00");
    EXPECT_EQ(series["booksMetadata"]["lastModified"], "2024-03-01T08:00:00.250+00:00");
    const auto shelves = call("admin", "/v1/collections?unpaged=true").body["content"];
    EXPECT_EQ(shelves[0]["createdDate"], "2023-12-31T23:59:59+00:00");
    EXPECT_EQ(shelves[0]["lastModifiedDate"], "2024-02-29T00:00:00+00:00");
}

TEST_F(KomgaApi, UnofferedPathsAreAnsweredWithoutAnErrorInTheLog) {
    // Created before the first request, so that the events of all three are captured.
    LogCapture logs;
    // What a client's home screen asks for on every visit.
    for (const std::string path : {"/v1/books/ondeck", "/v1/series/new", "/v1/series/updated"}) {
        const auto a = call("reader", path);
        EXPECT_EQ(a.status, 501) << path;
        EXPECT_EQ(a.body.value("message", ""), "Not Implemented") << path;
    }
    // Counts trace events so that the loop cannot pass on an empty capture, where the check
    // against errors would never run.
    std::size_t traced = 0;
    for (const auto& event : logs.events()) {
        // 501 belongs to the server-error statuses, yet for these paths it is an expected answer
        // and must not be logged at Error level.
        EXPECT_NE(event.level, log::Level::Error) << event.target << ": " << event.message;
        if (event.target == log::request_trace_target) ++traced;
    }
    EXPECT_GT(traced, 0u) << "the requests went through the trace";
}

}  // namespace
}  // namespace folioark::api::testing
