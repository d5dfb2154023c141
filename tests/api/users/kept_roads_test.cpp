// Every road that makes the server keep a record, driven from the declaration of what is kept:
// each kept kind has its roads here (the JSON routes, the Kobo and KOReader protocols), each
// road is refused 409 with the bound's text once its user has no bytes left in all and passes
// again once they have, the Kobo roads are refused past their kinds' rows, what each kind's
// rows take in the catalogue stays within the bytes declared for them, and after every road's
// writes and deletes the running totals are those a count from the tables finds.

#include "../router/app_fixture.hpp"

#include "core/auth/koreader_key.hpp"
#include "core/users/kept_totals.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/crypto/crypto.hpp"
#include "service/secrets/secret_box.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <unistd.h>

namespace folioark::api::testing::kept_roads {
namespace {

using nlohmann::json;
namespace ub = core::users;

// How a road is called: the web client's bearer token, a Kobo's token in the path, a Kobo's
// device id alone (its reading-services calls), or a KOReader's account headers.
enum class Via { Web, Kobo, KoboDevice, Koreader };

// One call that makes the server keep something, and the kind its bytes must be counted under. The
// table fills the fields by position, so their order is fixed: a road that sets its own device id
// must also give a prepare text, while the others may leave both off.
struct Road {
    std::string kind;
    Via via = Via::Web;
    std::string method;
    std::string path;  // {user}, {token} and {n} (the call's number) filled in
    // The body of the n-th call: each makes a record or grows one.
    std::function<json(int)> body;
    // Rows the road edits, made first ({user} the owner).
    std::string prepare = {};
    // The device id a Kobo sends ({n} the call's number).
    std::string device = "kept-device";
};

// Builds a Kobo state report for book 1 whose three stamps agree. The remainders keep the values
// legal however far the count runs: n = 75 gives minute 15 and 85 percent, and the percentage
// stays between 10 and 89. The location is a parameter so that a test can make the report as large
// as it needs.
const std::string kobo_state_body(int n, const std::string& location = "span-1") {
    return json{{"ReadingStates",
                 json::array({json{{"EntitlementId", "1"},
                                   {"LastModified", fmt::format("2026-01-02T10:{:02}:00Z", n % 60)},
                                   {"CurrentBookmark",
                                    {{"LastModified", fmt::format("2026-01-02T10:{:02}:00Z", n % 60)},
                                     {"ProgressPercent", 10 + n % 80},
                                     {"Location", {{"Value", location}, {"Type", "KoboSpan"}, {"Source", "c1.xhtml"}}}}},
                                   {"StatusInfo",
                                    {{"LastModified", fmt::format("2026-01-02T10:{:02}:00Z", n % 60)},
                                     {"Status", "Reading"}}}}})}}
        .dump();
}

// The order of the rows matters. The KOReader road signs in as 'kr', so it must come before the
// koreader_users road, whose prepare deletes that account. The kobo_settings road replaces the
// token, so the kobo_devices road follows it and sets 'kept-kobo' back on the row just made. Edits
// send values longer than the prepared ones, and kinds with one row for a user or book delete it
// first; otherwise a call might need no further bytes and could not be refused.
const std::vector<Road>& roads() {
    static const std::vector<Road> table{
        {"shelves", Via::Web, "POST", "/api/v1/shelves", [](int n) { return json{{"name", fmt::format("road {}", n)}}; }},
        {"shelves", Via::Web, "PUT", "/api/v1/shelves/900",
         [](int n) { return json{{"name", fmt::format("renamed to something longer {}", n)}}; },
         "INSERT OR IGNORE INTO shelf (id, user_id, name, icon) VALUES (900, {user}, 'r', 'shelf')"},
        {"shelf_books", Via::Web, "POST", "/api/v1/shelves/901/books/bulk",
         [](int) { return json{{"add", {1}}, {"remove", json::array()}}; },
         "INSERT OR IGNORE INTO shelf (id, user_id, name, icon) VALUES (901, {user}, 'b', 'shelf')"},
        {"shelf_books", Via::Web, "POST", "/api/v1/books/shelves",
         [](int) { return json{{"bookIds", {2}}, {"shelvesToAssign", {901}}, {"shelvesToUnassign", json::array()}}; },
         "INSERT OR IGNORE INTO shelf (id, user_id, name, icon) VALUES (901, {user}, 'b', 'shelf')"},
        {"magic_shelves", Via::Web, "POST", "/api/magic-shelves",
         [](int n) { return json{{"name", fmt::format("magic {}", n)}, {"filterJson", json::object()}}; }},
        {"magic_shelves", Via::Web, "POST", "/api/magic-shelves",
         [](int n) {
             // The id turns the same POST into an edit of the prepared row 902, whose name 'm'
             // grows. The prepare text writes its empty filter as doubled braces, which fill()
             // reduces to a single pair.
             return json{{"id", 902}, {"name", fmt::format("magic renamed longer {}", n)}, {"filterJson", json::object()}};
         },
         "INSERT OR IGNORE INTO magic_shelf (id, user_id, name, filter_json) VALUES (902, {user}, 'm', '{{}}')"},
        {"bookmarks", Via::Web, "POST", "/api/v1/bookmarks",
         [](int n) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * n)}}; }},
        {"bookmarks", Via::Web, "PUT", "/api/v1/bookmarks/903",
         [](int n) { return json{{"title", fmt::format("a longer title {}", n)}}; },
         "INSERT OR IGNORE INTO book_marks (id, user_id, book_id, cfi) VALUES (903, {user}, 1, 'c')"},
        {"annotations", Via::Web, "POST", "/api/v1/annotations",
         [](int n) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * n)}, {"text", "t"}}; }},
        {"annotations", Via::Web, "PUT", "/api/v1/annotations/904",
         [](int n) { return json{{"text", fmt::format("a longer text {}", n)}}; },
         "INSERT OR IGNORE INTO annotation (id, user_id, book_id, cfi, text) VALUES (904, {user}, 1, 'c', 't')"},
        {"annotations", Via::KoboDevice, "PATCH", "/api/v3/content/1/annotations",
         [](int n) {
             // The call's number is part of the highlight's id, so every call sends a highlight
             // the server has not seen. The book is named by the path alone.
             return json{{"updatedAnnotations",
                          {json{{"id", fmt::format("kobo-{}", n)}, {"highlightedText", "salt"}, {"highlightColor", "Yellow"}}}}};
         }},
        {"book_notes", Via::Web, "POST", "/api/v1/book-notes",
         [](int n) { return json{{"bookId", 1}, {"content", fmt::format("note {}", n)}}; }},
        {"book_notes", Via::Web, "POST", "/api/v1/book-notes",
         [](int n) { return json{{"id", 905}, {"bookId", 1}, {"content", fmt::format("a longer content {}", n)}}; },
         "INSERT OR IGNORE INTO book_notes (id, user_id, book_id, content) VALUES (905, {user}, 1, 'c')"},
        {"book_notes_v2", Via::Web, "POST", "/api/v2/book-notes",
         [](int n) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * n)}, {"noteContent", "n"}}; }},
        {"book_notes_v2", Via::Web, "PUT", "/api/v2/book-notes/906",
         [](int n) { return json{{"noteContent", fmt::format("a longer note {}", n)}}; },
         "INSERT OR IGNORE INTO book_notes_v2 (id, user_id, book_id, cfi, note_content) VALUES (906, {user}, 1, 'c', 'n')"},
        {"reading_sessions", Via::Web, "POST", "/api/v1/reading-sessions",
         [](int) {
             // The same body serves both calls: the first is refused and leaves no row, so the
             // second still makes a new one. The duration agrees with the two times, five minutes
             // being 300 seconds.
             return json{{"bookId", 1},
                         {"bookType", "EPUB"},
                         {"startTime", "2024-02-01T10:00:00Z"},
                         {"endTime", "2024-02-01T10:05:00Z"},
                         {"durationSeconds", 300}};
         }},
        {"pdf_annotations", Via::Web, "PUT", "/api/v1/pdf-annotations/book/1",
         [](int n) { return json{{"data", fmt::format("marks {}", n)}}; },
         "DELETE FROM pdf_annotations WHERE user_id = {user}"},
        {"book_progress", Via::Web, "POST", "/api/v1/books/status", [](int) { return json{{"bookIds", {1}}, {"status", "READ"}}; },
         "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_progress", Via::Web, "PUT", "/api/v1/books/personal-rating",
         [](int) { return json{{"bookIds", {1}}, {"rating", 4}}; }, "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_progress", Via::Web, "PUT", "/api/mobile/v1/books/1/status", [](int) { return json{{"status", "READING"}}; },
         "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_progress", Via::Web, "PUT", "/api/mobile/v1/books/1/rating", [](int) { return json{{"rating", 3}}; },
         "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_progress", Via::Koreader, "PUT", "/api/koreader/syncs/progress",
         [](int n) {
             // The document is the current_hash that SetUp() gives to file 1, which is how this
             // report finds book 1 without naming an id.
             return json{{"document", "doc1"},     {"progress", fmt::format("/body/DocFragment[{}]", n + 1)},
                         {"percentage", 0.5},      {"device", "KOReader"},
                         {"device_id", "k1"},      {"timestamp", 1767000000}};
         },
         "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_progress", Via::Kobo, "POST", "/api/kobo/{token}/v1/products/1/rating/4", [](int) { return json(); },
         "DELETE FROM user_book_progress WHERE user_id = {user}"},
        {"book_file_progress", Via::Web, "POST", "/api/v1/books/progress",
         [](int n) {
             // File 1 belongs to book 1 in SetUp(), so the two ids must change together.
             return json{{"bookId", 1},
                         {"fileProgress", {{"bookFileId", 1}, {"progressPercent", 10}, {"positionData", fmt::format("p{}", n)}}}};
         },
         "DELETE FROM user_book_file_progress WHERE user_id = {user}"},
        {"kobo_reading_states", Via::Kobo, "PUT", "/api/kobo/{token}/v1/library/1/state",
         [](int n) { return json::parse(kobo_state_body(n)); },
         "DELETE FROM kobo_reading_state WHERE user_id = {user}"},
        {"ebook_viewer_settings", Via::Web, "PUT", "/api/v1/books/1/viewer-setting",
         [](int n) { return json{{"ebookSettings", {{"fontFamily", fmt::format("serif {}", n)}}}}; },
         "DELETE FROM ebook_viewer_preference WHERE user_id = {user}"},
        {"pdf_viewer_settings", Via::Web, "PUT", "/api/v1/books/1/viewer-setting",
         [](int n) { return json{{"pdfSettings", {{"zoom", fmt::format("page-fit {}", n)}}}}; },
         "DELETE FROM pdf_viewer_preference WHERE user_id = {user}"},
        {"new_pdf_viewer_settings", Via::Web, "PUT", "/api/v1/books/1/viewer-setting",
         [](int n) { return json{{"newPdfSettings", {{"backgroundColor", fmt::format("#{:06}", n)}}}}; },
         "DELETE FROM new_pdf_viewer_preferences WHERE user_id = {user}"},
        {"cbx_viewer_settings", Via::Web, "PUT", "/api/v1/books/1/viewer-setting",
         [](int n) { return json{{"cbxSettings", {{"readingDirection", fmt::format("ltr {}", n)}}}}; },
         "DELETE FROM cbx_viewer_preference WHERE user_id = {user}"},
        {"user_settings", Via::Web, "PUT", "/api/v1/users/{user}/settings",
         [](int n) { return json{{"key", fmt::format("key{}", n)}, {"value", 1}}; }},
        {"user_settings", Via::Web, "PUT", "/api/v1/hardcover-sync-settings",
         [](int n) { return json{{"hardcoverApiKey", std::string(n, 'k')}, {"hardcoverSyncEnabled", true}}; }},
        {"user_settings", Via::Web, "PUT", "/api/v1/kobo-settings",
         [](int n) { return json{{"syncEnabled", true}, {"hardcoverApiKey", std::string(n, 'k')}}; }},
        {"email_recipients", Via::Web, "POST", "/api/v2/email/recipients",
         [](int n) { return json{{"email", fmt::format("r{}@example.org", n)}, {"name", "R"}}; }},
        {"email_recipients", Via::Web, "PUT", "/api/v2/email/recipients/907",
         [](int n) { return json{{"email", fmt::format("longer{}@example.org", n)}, {"name", "Longer name"}}; },
         "INSERT OR IGNORE INTO email_recipient_v2 (id, user_id, email, name) VALUES (907, {user}, 'a@b', 'A')"},
        {"email_providers", Via::Web, "POST", "/api/v2/email/providers",
         [](int n) {
             return json{{"name", fmt::format("p{}", n)}, {"host", "mail.example.org"}, {"port", 587},
                         {"username", "u"}, {"password", "p"}};
         }},
        {"email_providers", Via::Web, "PUT", "/api/v2/email/providers/908",
         [](int n) {
             // The name outgrows the prepared 'p', which is what makes this edit need bytes. The
             // set-default road after it uses the same provider 908, and its INSERT OR IGNORE then
             // leaves the edited row as it is.
             return json{{"name", fmt::format("longer name {}", n)}, {"host", "mail.example.org"}, {"port", 587},
                         {"username", "u"}, {"password", "p"}};
         },
         "INSERT OR IGNORE INTO email_provider_v2 (id, user_id, name, host, port, username, password, auth, start_tls) "
         "VALUES (908, {user}, 'p', 'h', 587, 'u', 'p', 1, 1)"},
        {"email_provider_choices", Via::Web, "PATCH", "/api/v2/email/providers/908/set-default", [](int) { return json(); },
         "INSERT OR IGNORE INTO email_provider_v2 (id, user_id, name, host, port, username, password, auth, start_tls) "
         "VALUES (908, {user}, 'p', 'h', 587, 'u', 'p', 1, 1); "
         "DELETE FROM user_email_provider_preference WHERE user_id = {user}"},
        {"opds_users", Via::Web, "POST", "/api/v2/opds-users",
         [](int n) { return json{{"username", fmt::format("opds-{}", n)}, {"password", "secret-word"}}; }},
        {"koreader_users", Via::Web, "PUT", "/api/v1/koreader-users/me",
         [](int n) { return json{{"username", fmt::format("reader-{}", n)}, {"password", "pass"}}; },
         "DELETE FROM koreader_user WHERE folioark_user_id = {user}"},
        {"kobo_settings", Via::Web, "PUT", "/api/v1/kobo-settings/token", [](int) { return json(); },
         "DELETE FROM kobo_user_settings WHERE user_id = {user}"},
        {"kobo_devices", Via::Kobo, "GET", "/api/kobo/{token}/v1/initialization", [](int) { return json(); },
         "UPDATE kobo_user_settings SET token = 'kept-kobo' WHERE user_id = {user}",
         "new-device-{n}"},
    };
    return table;
}

struct Answer {
    int status = 0;
    std::string text;
};

// Each test gets a fresh application with one user, the keeper, whose records and totals all the
// helpers below work on. Tests therefore cannot use up each other's room.
class KeptRoads : public ::testing::Test {
protected:
    void SetUp() override {
        // The id has to be known before anything else is seeded, since fill() writes it into the
        // statements. The permissions cover the OPDS, email, KOReader and Kobo roads of the table.
        keeper_id = app.add_user("keeper", {"permission_access_opds", "permission_email_book", "permission_sync_koreader",
                                            "permission_sync_kobo"});
        keeper = app.token_for(keeper_id, "keeper");
        // Several values here are repeated elsewhere and must stay equal: the token 'kept-kobo' in
        // fill(), the device 'kept-device' as the default of Road, the hash 'doc1' in the KOReader
        // body, and the account 'kr' with the password "pass" in call(). Book 2 is there so that
        // tests can add filler rows apart from those the roads make for book 1.
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1);"
            "INSERT INTO book_metadata (book_id, title) VALUES (1, 'Dune'), (2, 'Emma');"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, current_hash) "
            "VALUES (1, 1, 'dune.epub', '', 1, 'EPUB', 'doc1'), (2, 2, 'emma.pdf', '', 1, 'PDF', 'doc2');" +
            fill("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({user}, 1);"
                 "INSERT INTO kobo_user_settings (user_id, token) VALUES ({user}, 'kept-kobo');"
                 "INSERT INTO kobo_device (hardware_id, user_id) VALUES ('kept-device', {user});"
                 "INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', "
                 "'false');"
                 "INSERT INTO koreader_user (username, password, password_md5, sync_enabled, folioark_user_id) "
                 "VALUES ('kr', '', '" +
                 core::auth::koreader_key_for_storage("pass") + "', 1, {user})"));
    }

    // Fills the placeholders of SQL and paths; request bodies do not pass through it, so their
    // braces stay untouched. Text that goes through fmt::format first must write {{user}}, which
    // fmt reduces to the {user} replaced here.
    std::string fill(std::string text) const {
        for (const auto& [word, value] : {std::pair<std::string, std::string>{"{user}", std::to_string(keeper_id)},
                                          {"{token}", "kept-kobo"}, {"{{", "{"}, {"}}", "}"}}) {
            // The search goes on after the inserted value, so a replacement is not read again:
            // four opening braces become two, not one, just as fmt would do it.
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
                text.replace(at, word.size(), value);
        }
        return text;
    }

    // Runs one road through curl and waits for the answer. The number reaches the body and the
    // device id, so a caller that wants a new record must pass a number it has not used before.
    Answer call(const Road& road, int n) {
        const std::string body = road.body(n).dump();
        std::string device = road.device;
        if (const auto at = device.find("{n}"); at != std::string::npos) device.replace(at, 3, std::to_string(n));
        // The -w format adds the status after the body on a line of its own, which lets one output
        // string carry both.
        std::vector<std::string> args{"-X", road.method, "-w", "\n%{http_code}", app.url(fill(road.path))};
        switch (road.via) {
            case Via::Web: args.insert(args.end(), {"-H", "Authorization: Bearer " + keeper}); break;
            case Via::Kobo:
            // Both Kobo kinds send the device header. For Via::Kobo the token is already in the
            // path, while for Via::KoboDevice the header is all that leads to the user, so the
            // kobo_device row must exist.
            case Via::KoboDevice: args.insert(args.end(), {"-H", "X-Kobo-DeviceId: " + device}); break;
            case Via::Koreader:
                // KOReader sends the MD5 of the password in hex, not the password. The account
                // seeded in SetUp() holds the stored form of the same password, so the two must be
                // changed together.
                args.insert(args.end(), {"-H", "x-auth-user: kr", "-H", "x-auth-key: " + crypto::to_hex(crypto::md5("pass")),
                                         "-H", "Accept: application/vnd.koreader.v1+json"});
                break;
        }
        std::filesystem::path file;
        // An empty json() dumps as "null", which is how a road says that it has no body; no
        // content type is sent then either.
        if (!body.empty() && body != "null") {
            // A large body goes through a file: one argument may hold 128 KiB at most.
            file = app.dir() / fmt::format("kept-roads-body-{}", ::getpid());
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before curl opens the file. The name depends on the process only, which is enough
            // because calls run one after another and each removes its file.
            std::ofstream(file, std::ios::binary) << body;
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
        }
        const auto out = curl(args).out;
        if (!file.empty()) std::filesystem::remove(file);
        // The body may contain line breaks of its own, so only the last one parts it from the
        // status.
        const auto nl = out.rfind('\n');
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }

    template <class T>
    T query(const std::string& sql) {
        // The SQL is filled here, so callers can write {user} directly. The statement should yield
        // one row, as the counts and sums used with it do.
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) { return c.fetch_one<T>(fill(sql)); }));
    }
    // The padding is left out so that the result means real records only, whatever room is set at
    // the time. IFNULL is needed because a sum over no rows is NULL.
    std::int64_t kept_bytes() {
        return query<std::int64_t>("SELECT IFNULL(SUM(bytes), 0) FROM user_kept WHERE user_id = {user} AND kind <> 'padding'");
    }
    // Leaves the keeper `room` bytes in all (a row of the totals no table holds).
    void leave_room(std::int64_t room) {
        app.exec(fill("DELETE FROM user_kept WHERE kind = 'padding'"));
        // The old padding is gone by now and kept_bytes() ignores it anyway, so repeated calls do
        // not add up. With 5,000 bytes kept and a room of 1,048,576, the padding is the bound less
        // 1,053,576, and the user's total comes out exactly 1,048,576 below the bound. The size is
        // fixed at this moment, so rows made later use up the room.
        const auto pad = ub::default_user_kept_bytes - kept_bytes() - room;
        app.exec(fill(fmt::format("INSERT INTO user_kept (user_id, kind, records, bytes) VALUES ({{user}}, 'padding', 0, {})", pad)));
    }
    // Both lists are read in one go on the same connection, so no write can fall between them. The
    // padding has no table behind it and would always differ from a recount, so it is dropped from
    // the running side first.
    void expect_totals_true(const std::string& when) {
        app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            auto running = ub::running_totals(c);
            std::erase_if(running, [](const ub::KeptTotal& t) { return t.kind == "padding"; });
            EXPECT_EQ(running, ub::recounted_totals(c)) << when;
        }));
    }

    AppFixture app{[](AppState& state) { state.secrets = service::secrets::SecretBox::from_key(std::string(32, 'K')); }};
    std::int64_t keeper_id = 0;
    std::string keeper;
};

// Checks both directions. A misspelt kind in the table has no declaration, and a kind declared
// without a road here fails the second loop, so whoever adds a kind has to add its road as well.
TEST_F(KeptRoads, EveryKindHasItsRoads) {
    std::set<std::string> with_roads;
    for (const auto& road : roads()) {
        EXPECT_NE(ub::kind_named(road.kind), nullptr) << road.kind;
        with_roads.insert(road.kind);
    }
    for (const auto* kind : ub::kept_kinds) EXPECT_TRUE(with_roads.contains(std::string(kind->name))) << kind->name;
}

// With no byte left, every road is refused and keeps nothing; with room again, it passes. After
// every road's writes, and after each road that deletes, the running totals are a recount's.
TEST_F(KeptRoads, EveryRoadIsRefusedPastTheUsersBytesInAll) {
    // The number never goes back, so names, ids and addresses built from it do not collide between
    // roads. The first road uses 1 for the refused call and 2 for the passing one, the second 3
    // and 4, and the removals carry on from there.
    int n = 0;
    for (const auto& road : roads()) {
        SCOPED_TRACE(road.method + " " + road.path + " (" + road.kind + ")");
        // The prepared rows must exist before the room is set. They count as kept bytes, and rows
        // added afterwards would put the total past the intended room and spoil the `before`
        // value.
        if (!road.prepare.empty()) app.script(fill(road.prepare));
        const auto* kind = ub::kind_named(road.kind);
        ASSERT_NE(kind, nullptr);
        // Looks at the road's own kind only, since a call may also change the bytes of another
        // kind. The doubled braces survive fmt as {user} for query().
        const auto kind_bytes = [&] {
            return query<std::int64_t>(fmt::format(
                "SELECT IFNULL(SUM(bytes), 0) FROM user_kept WHERE user_id = {{user}} AND kind = '{}'", kind->name));
        };
        leave_room(0);
        const auto before = kind_bytes();
        const auto refused = call(road, ++n);
        // kind_named() hands back the declared object itself, so comparing addresses is enough to
        // tell the kind.
        if (kind == &ub::kind::kobo_devices) {
            // A new device id is served under its token, and not kept.
            EXPECT_LT(refused.status, 300) << refused.text.substr(0, 300);
        } else {
            // The status alone could come from another conflict, such as a name already taken, so
            // the text must also name the bound in bytes.
            EXPECT_EQ(refused.status, 409) << refused.text.substr(0, 300);
            EXPECT_NE(refused.text.find(ub::user_bytes_text(ub::default_user_kept_bytes)), std::string::npos)
                << refused.text.substr(0, 300);
        }
        EXPECT_EQ(kind_bytes(), before) << "a refused write was kept";
        leave_room(1024 * 1024);
        const auto passed = call(road, ++n);
        EXPECT_LT(passed.status, 300) << passed.text.substr(0, 300);
        // The comparison with the same `before` as above is strict, so an edit that succeeds
        // without making its row larger fails here.
        EXPECT_GT(kind_bytes(), before) << "the road kept nothing";
        if (kind == &ub::kind::kobo_devices) app.exec(fill("DELETE FROM kobo_device WHERE hardware_id <> 'kept-device'"));
    }
    // The filler is no longer wanted: the calls below only remove or reset, and the last check
    // expects the table of totals to be empty.
    app.exec(fill("DELETE FROM user_kept WHERE kind = 'padding'"));
    expect_totals_true("after every road");
    // The token renewed above unbound the user's devices: the Kobo syncs again before it sends
    // the deletions below, as an unbound device's highlights are refused.
    app.exec(fill("INSERT OR IGNORE INTO kobo_device (hardware_id, user_id) VALUES ('kept-device', {user})"));
    // The roads that delete or shrink, each of the records the roads above edited.
    const std::vector<Road> removals{
        {"shelves", Via::Web, "DELETE", "/api/v1/shelves/901", [](int) { return json(); }},
        {"bookmarks", Via::Web, "DELETE", "/api/v1/bookmarks/903", [](int) { return json(); }},
        {"annotations", Via::Web, "DELETE", "/api/v1/annotations/904", [](int) { return json(); }},
        {"annotations", Via::KoboDevice, "PATCH", "/api/v3/content/1/annotations",
         [](int) { return json{{"deletedAnnotationIds", json::array({"kobo-12", "kobo-13", "kobo-14"})}}; }},
        {"book_notes", Via::Web, "DELETE", "/api/v1/book-notes/905", [](int) { return json(); }},
        {"book_notes_v2", Via::Web, "DELETE", "/api/v2/book-notes/906", [](int) { return json(); }},
        {"pdf_annotations", Via::Web, "DELETE", "/api/v1/pdf-annotations/book/1", [](int) { return json(); }},
        {"email_recipients", Via::Web, "DELETE", "/api/v2/email/recipients/907", [](int) { return json(); }},
        {"email_providers", Via::Web, "DELETE", "/api/v2/email/providers/908", [](int) { return json(); }},
        {"book_progress", Via::Web, "POST", "/api/v1/books/reset-progress?type=KOREADER", [](int) { return json::array({1}); }},
        {"book_progress", Via::Web, "POST", "/api/v1/books/reset-personal-rating", [](int) { return json::array({1}); }},
    };
    for (const auto& road : removals) {
        SCOPED_TRACE(road.method + " " + road.path);
        const auto answer = call(road, ++n);
        EXPECT_LT(answer.status, 300) << answer.text.substr(0, 300);
        // Recounting after each removal ties a wrong total to the road that caused it, instead of
        // showing it only at the end.
        expect_totals_true(road.method + " " + road.path);
    }
    // A book and then the account go, and every row with them.
    app.exec("DELETE FROM book WHERE id = 1");
    // The book was deleted by plain SQL and not through a route, so this holds only if the totals
    // also follow rows that go along with their book.
    expect_totals_true("the book deleted");
    app.exec(fill("DELETE FROM users WHERE id = {user}"));
    // The count has no condition on the user, so a total left behind under any id or kind is
    // found.
    EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM user_kept"), 0);
}

// A Kobo uploads 500 made-up highlights of 16,000 bytes a call. Past the user's annotations
// the rest is refused; past their bytes in all likewise; what was kept stays within the room.
TEST_F(KeptRoads, AKoboUploadIsRefusedPastTheUsersBounds) {
    const auto upload = [&](int call_number) {
        json items = json::array();
        for (int i = 0; i < 500; ++i) {
            // The call's number is part of the id, so the second upload cannot pass as an update
            // of highlights from the first.
            items.push_back(json{{"id", fmt::format("made-up-{}-{}", call_number, i)},
                                 {"highlightedText", std::string(16000, 'h')},
                                 {"highlightColor", "Yellow"}});
        }
        const Road road{"annotations", Via::KoboDevice, "PATCH", "/api/v3/content/1/annotations",
                        [items](int) { return json{{"updatedAnnotations", items}}; }};
        return call(road, call_number);
    };
    const auto annotations = [&] { return query<std::int64_t>("SELECT COUNT(*) FROM annotation WHERE user_id = {user}"); };
    const auto& bound = ub::bound::annotations;
    // Adds rows until exactly 100 places are left, so that the 500 highlights cross the bound
    // partway through. They belong to book 2, while the upload goes to book 1.
    app.exec(fill(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                              "INSERT INTO annotation (user_id, book_id, cfi, text) SELECT {{user}}, 2, 'fill', 'fill' FROM n",
                              bound.max - 100)));
    const auto refused = upload(1);
    EXPECT_EQ(refused.status, 409) << refused.text.substr(0, 300);
    EXPECT_NE(refused.text.find(ub::user_bound_text(bound)), std::string::npos) << refused.text.substr(0, 300);
    // Unlike the single-record roads, a refused upload keeps what came before the bound: 100
    // highlights go in, 400 do not, and the answer is still 409.
    EXPECT_EQ(annotations(), bound.max);
    // The device may delete what it sent and send again: deletions come first.
    app.exec(fill("DELETE FROM annotation WHERE user_id = {user}"));
    constexpr std::int64_t room = 1024 * 1024;
    leave_room(room);
    // Taken after the deletion above, so the difference measured below is the second upload alone.
    const auto before = kept_bytes();
    const auto past_bytes = upload(2);
    EXPECT_EQ(past_bytes.status, 409) << past_bytes.text.substr(0, 300);
    EXPECT_NE(past_bytes.text.find(ub::user_bytes_text(ub::default_user_kept_bytes)), std::string::npos);
    EXPECT_GT(annotations(), 0);
    // The upload carries 500 × 16,000 = 8,000,000 bytes of text for a room of 1,048,576. Even if
    // nothing but the text counted, 65 highlights would fit, so some must be kept and some
    // refused.
    EXPECT_LT(annotations(), 500);
    EXPECT_LE(kept_bytes() - before, room);
    app.exec(fill("DELETE FROM user_kept WHERE kind = 'padding'"));
    expect_totals_true("after the uploads");
}

// A Kobo's reports far apart in its own time each make a reading session, up to the user's
// sessions; past them a report still moves the place and makes no session.
TEST_F(KeptRoads, KoboReportsMakeSessionsOnlyWithinTheBound) {
    // Makes report n, one day after report n - 1: report 1 is stamped 3 January at 15 percent with
    // 10 minutes read in all, report 2 is 4 January at 20 percent with 20 minutes. The number must
    // stay below 30 for the date to exist in January.
    const auto report = [&](int n) {
        // The location takes 61,440 bytes and has the same length in every report, so a later
        // report replaces the stored place without lengthening it.
        json state = json::parse(kobo_state_body(n, std::string(60 * 1024, 'l')));
        const auto stamp = fmt::format("2026-01-{:02}T10:00:00Z", 2 + n);
        auto& s = state["ReadingStates"][0];
        s["LastModified"] = stamp;
        s["CurrentBookmark"]["LastModified"] = stamp;
        s["CurrentBookmark"]["ProgressPercent"] = 10 + 5 * n;
        s["StatusInfo"]["LastModified"] = stamp;
        s["Statistics"] = {{"LastModified", stamp}, {"SpentReadingMinutes", 10 * n}, {"RemainingTimeMinutes", 100}};
        // The finished state is copied into the body function, which ignores the call's number
        // because the stamps were already set from it.
        const Road road{"kobo_reading_states", Via::Kobo, "PUT", "/api/kobo/{token}/v1/library/1/state",
                        [state](int) { return state; }};
        return call(road, n);
    };
    const auto sessions = [&] { return query<std::int64_t>("SELECT COUNT(*) FROM reading_sessions WHERE user_id = {user}"); };
    const auto percent = [&] {
        return query<double>("SELECT kobo_progress_percent FROM user_book_progress WHERE user_id = {user} AND book_id = 1");
    };
    // These two reports are asserted and not merely expected, because the filler below is counted
    // on exactly two sessions being there.
    ASSERT_LT(report(1).status, 300);
    const auto first = report(2);
    ASSERT_LT(first.status, 300) << first.text.substr(0, 300);
    // The first report's minutes are a session, the next a day later another.
    ASSERT_EQ(sessions(), 2);
    // At the sessions' bound.
    const auto& bound = ub::bound::reading_sessions;
    // Two sessions exist, so max - 2 more reach the bound exactly. Placing them on book 2 lets
    // them be removed later without touching the two made by reports.
    app.exec(fill(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                              "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, "
                              "duration_seconds) SELECT {{user}}, 2, 'EPUB', 'a', 'b', 60 FROM n",
                              bound.max - 2)));
    const auto at_bound = report(3);
    EXPECT_LT(at_bound.status, 300) << at_bound.text.substr(0, 300);
    EXPECT_EQ(sessions(), bound.max);
    // Report 3 carries 10 + 5 × 3 = 25 percent. Seeing it stored proves that the report was
    // applied and not just answered with success while the session was left out.
    EXPECT_EQ(percent(), 25);
    // Past the bytes in all: the place moves (its row does not grow), no session is made.
    app.exec(fill("DELETE FROM reading_sessions WHERE user_id = {user} AND book_id = 2"));
    // With the filler sessions deleted the bound on their number is far off again, so a missing
    // session after report 4 can only be due to the bytes.
    leave_room(64 * 1024);
    const auto past_bytes = report(4);
    EXPECT_LT(past_bytes.status, 300) << past_bytes.text.substr(0, 300);
    EXPECT_EQ(sessions(), 2);
    // Report 4 carries 10 + 5 × 4 = 30 percent, so the place has moved on once more although the
    // count of sessions stayed at two.
    EXPECT_EQ(percent(), 30);
    app.exec(fill("DELETE FROM user_kept WHERE kind = 'padding'"));
    expect_totals_true("after the reports");
}

}  // namespace
}  // namespace folioark::api::testing::kept_roads
