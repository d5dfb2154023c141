// What one user may keep, driven from the bounds table: each bound filled by one user up to
// its last place, the next create refused with 409 and the table's text, another user not
// held back, and a catalogue already over a bound still editable.

#include "../router/app_fixture.hpp"

#include "core/auth/password.hpp"
#include "core/repository/kobo_device.hpp"
#include "core/repository/magic_shelf.hpp"
#include "core/repository/shelf.hpp"
#include "core/users/kept_reference.hpp"
#include "core/users/user_bounds.hpp"
#include "service/secrets/secret_box.hpp"
#include "support/source_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
namespace ub = core::users;

// The answer to one `call`. `text` is the raw body, kept so that a failed check can print it, and
// `body` is the same text parsed. An empty answer leaves `body` null, and one that isn't JSON
// leaves it a discarded value, so check `status` before reading fields out of it.
struct BoundAnswer {
    int status = 0;
    json body;
    std::string text;
};

class UserBounds : public ::testing::Test {
protected:
    // Both users must exist before the script runs, since their ids are formatted into the mapping
    // rows. They share library 1 and its book 1, which the request bodies below name, so a refusal
    // of one user and not the other can't come from missing access to the book. GoogleTest makes a
    // new fixture for each test, so rows filled by one test don't count in the next.
    void SetUp() override {
        keeper_id = app.add_user("keeper", {"permission_access_opds", "permission_email_book", "permission_sync_koreader"});
        other_id = app.add_user("other", {"permission_access_opds", "permission_email_book"});
        keeper = app.token_for(keeper_id, "keeper");
        other = app.token_for(other_id, "other");
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);"
            "INSERT INTO book_metadata (book_id, title) VALUES (1, 'Dune');" +
            fmt::format("INSERT INTO user_library_mapping (user_id, library_id) VALUES ({}, 1), ({}, 1);", keeper_id,
                        other_id));
    }

    // Sends one request through curl and splits the output into body and status. The `-w` format
    // adds a newline and the status code after the body, so an answer `{"id":5}` with 201 comes
    // out as `{"id":5}`, a newline and `201`.
    BoundAnswer call(const std::string& method, const std::string& path, const std::string& token, const std::string& body) {
        // A large body goes through a file: one argument may hold 128 KiB at most.
        std::string data = body;
        // The switch to a file comes at 64 KiB, well below the limit on one argument. curl reads
        // the file named after `@`, and `--data-binary` sends its bytes unchanged. The process id
        // in the name keeps test processes that run side by side from overwriting each other's
        // body; within one process the calls follow one another.
        if (body.size() > 64 * 1024) {
            const auto file = std::filesystem::temp_directory_path() / fmt::format("user-bounds-body-{}", ::getpid());
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before curl opens it.
            std::ofstream(file, std::ios::binary) << body;
            data = "@" + file.string();
        }
        const auto out = curl({"-X", method, "-w", "\n%{http_code}", app.url(path), "-H", "Authorization: Bearer " + token,
                               "-H", "Content-Type: application/json", "--data-binary", data})
                             .out;
        // `data` differs from `body` only when the file was used; `substr(1)` drops the leading
        // `@` to get the path back.
        if (data != body) std::filesystem::remove(data.substr(1));
        // The last newline is the one `-w` wrote, so newlines inside the body stay part of it.
        // With no body the output is just a newline and the code, and `text` becomes empty.
        const auto nl = out.rfind('\n');
        BoundAnswer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // Parsing with exceptions off lets a plain-text or HTML error page come back as an answer,
        // so the caller's status check fails with the page's text instead of a parse error thrown
        // here.
        if (!a.text.empty()) a.body = json::parse(a.text, nullptr, false);
        return a;
    }
    // Counts with the same `ub::kept` function that belongs to the bounds table, not with SQL of
    // the test's own. The read is run on the application's runtime and the test thread waits for
    // its result.
    std::int64_t kept(const ub::UserBound& bound, std::int64_t user) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return ub::kept(c, bound, user); }));
    }
    // `count` rows for `user`, made by the SQL of one row over the numbers i of "n".
    void fill(std::string_view select_from_n, std::int64_t user, std::int64_t count) {
        // Two passes of formatting: the inner one puts in the user and turns `{{}}` into `{}`, and
        // the outer one takes the result as an argument, so braces left in it aren't read again.
        // With `count` 3 the numbers are 1, 2 and 3. The first row of the recursion comes out
        // whatever the limit is, so `count` must be at least 1.
        app.exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) {}", count,
                             fmt::format(fmt::runtime(select_from_n), fmt::arg("user", user))));
    }

    // Providers' passwords are sealed before they are stored.
    AppFixture app{[](AppState& state) { state.secrets = service::secrets::SecretBox::from_key(std::string(32, 'K')); }};
    std::int64_t keeper_id = 0, other_id = 0;
    std::string keeper, other;
};

// How a user makes one record of a bound through its route, and how the test fills the rest.
struct BoundMaker {
    // INSERT ... SELECT over the numbers i of a CTE "n", {user} the owner.
    std::string fill;
    std::string method;
    std::string path;  // {user} the caller
    // The request body of the i-th record made through the route.
    std::function<std::string(int)> body;
};

// One entry for each count bound that a route refuses, keyed by the bound's name. The SQL puts
// rows in directly, past the route and its check, which is also how a test gets a user over a
// bound. Filled rows are named `fill` and those sent through the route `made`, so where names
// carry a number the two kinds don't collide. The OPDS filler also puts the owner's id into the
// username, which keeps two owners' rows apart.
const std::map<std::string_view, BoundMaker>& bound_makers() {
    static const std::map<std::string_view, BoundMaker> table{
        {"shelves",
         {"INSERT INTO shelf (user_id, name, icon) SELECT {user}, 'fill ' || i, 'shelf' FROM n", "POST", "/api/v1/shelves",
          [](int i) { return json{{"name", fmt::format("made {}", i)}}.dump(); }}},
        {"magic_shelves",
         {"INSERT INTO magic_shelf (user_id, name, filter_json) SELECT {user}, 'fill ' || i, '{{}}' FROM n", "POST",
          "/api/magic-shelves",
          [](int i) { return json{{"name", fmt::format("made {}", i)}, {"filterJson", json::object()}}.dump(); }}},
        {"bookmarks",
         {"INSERT INTO book_marks (user_id, book_id, title) SELECT {user}, 1, 'fill' FROM n", "POST", "/api/v1/bookmarks",
          [](int i) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * i)}}.dump(); }}},
        {"annotations",
         {"INSERT INTO annotation (user_id, book_id, cfi, text) SELECT {user}, 1, 'fill', 'fill' FROM n", "POST",
          "/api/v1/annotations",
          [](int i) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * i)}, {"text", "made"}}.dump(); }}},
        {"book_notes",
         {"INSERT INTO book_notes (user_id, book_id, content) SELECT {user}, 1, 'fill' FROM n", "POST",
          "/api/v1/book-notes", [](int) { return json{{"bookId", 1}, {"content", "made"}}.dump(); }}},
        {"book_notes_v2",
         {"INSERT INTO book_notes_v2 (user_id, book_id, cfi, note_content) SELECT {user}, 1, 'fill', 'fill' FROM n",
          "POST", "/api/v2/book-notes",
          [](int i) { return json{{"bookId", 1}, {"cfi", fmt::format("/6/{}", 2 * i)}, {"noteContent", "made"}}.dump(); }}},
        {"reading_sessions",
         {"INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds) "
          "SELECT {user}, 1, 'EPUB', '2024-01-01T10:00:00Z', '2024-01-01T10:01:00Z', 60 FROM n",
          "POST", "/api/v1/reading-sessions",
          [](int) {
              // The number isn't used: each session sent is the same one. The duration agrees with
              // the times, 300 seconds from 10:00 to 10:05, just as the filler's 60 seconds agree
              // with its one minute.
              return json{{"bookId", 1},
                          {"bookType", "EPUB"},
                          {"startTime", "2024-02-01T10:00:00Z"},
                          {"endTime", "2024-02-01T10:05:00Z"},
                          {"durationSeconds", 300}}
                  .dump();
          }}},
        {"email_recipients",
         {"INSERT INTO email_recipient_v2 (user_id, email, name) SELECT {user}, 'fill' || i || '@example.org', 'f' FROM n",
          "POST", "/api/v2/email/recipients",
          [](int i) { return json{{"email", fmt::format("made{}@example.org", i)}, {"name", "Made"}}.dump(); }}},
        {"email_providers",
         {"INSERT INTO email_provider_v2 (user_id, name, host, port, username, password, auth, start_tls) "
          "SELECT {user}, 'fill ' || i, 'mail.example.org', 587, 'u', 'p', 1, 1 FROM n",
          "POST", "/api/v2/email/providers",
          [](int i) {
              return json{{"name", fmt::format("made {}", i)}, {"host", "mail.example.org"}, {"port", 587},
                          {"username", "u"}, {"password", "p"}}
                  .dump();
          }}},
        {"opds_users",
         {"INSERT INTO opds_user_v2 (user_id, username, password_hash) SELECT {user}, 'fill{user}-' || i, 'x' FROM n",
          "POST", "/api/v2/opds-users",
          [](int i) { return json{{"username", fmt::format("made-{}", i)}, {"password", "secret-word"}}.dump(); }}},
        {"user_settings",
         {"INSERT INTO user_settings (user_id, setting_key, setting_value) SELECT {user}, 'fill' || i, '1' FROM n", "PUT",
          "/api/v1/users/{user}/settings",
          [](int i) { return json{{"key", fmt::format("made{}", i)}, {"value", 1}}.dump(); }}},
    };
    return table;
}

// For each bound, SQL makes `max - 1` rows and the route makes the last one, so the route is seen
// to accept the place just below the bound and to refuse the one after it. The bounds are filled
// one after another in one database, so the keeper is already full in the earlier kinds when a
// later kind is tried; a count that took in another kind's rows would show here.
TEST_F(UserBounds, EachBoundIsFilledByOneUserAndTheNextRecordIsRefused) {
    for (const auto& bound : ub::user_bounds) {
        // A bound with no table has no rows to count. Kobo devices are counted, but a new one past
        // the bound replaces an old one instead of being refused, so the 409 expected below
        // doesn't apply to them.
        if (bound.table.empty() || bound.name == "kobo_devices") continue;  // sizes and devices below
        SCOPED_TRACE(std::string(bound.name));
        const auto found = bound_makers().find(bound.name);
        // An assertion that fails here ends the whole test, not just this turn of the loop, and so
        // keeps the iterator from being read at the end of the map.
        ASSERT_NE(found, bound_makers().end()) << "no route case for the bound " << bound.name;
        const BoundMaker& m = found->second;
        // The path is formatted for whichever user makes the call. Most paths have no placeholder
        // and come out unchanged; the settings route carries the caller's id.
        const auto path = [&](std::int64_t user) {
            return fmt::format(fmt::runtime(m.path), fmt::arg("user", user));
        };
        fill(m.fill, keeper_id, bound.max - 1);
        const auto last = call(m.method, path(keeper_id), keeper, m.body(1));
        ASSERT_LT(last.status, 300) << last.text;
        // Without exactly `max` rows at this point the refusal that follows would say nothing
        // about where the bound lies. It also means the user must start with no row of this kind.
        ASSERT_EQ(kept(bound, keeper_id), bound.max);
        const auto refused = call(m.method, path(keeper_id), keeper, m.body(2));
        EXPECT_EQ(refused.status, 409) << refused.text;
        EXPECT_EQ(refused.body["message"], ub::user_bound_text(bound));
        // The count is read again because a 409 alone doesn't show that nothing was written or
        // that no older row was dropped to make room.
        EXPECT_EQ(kept(bound, keeper_id), bound.max);
        // The bound is the keeper's own.
        const auto others = call(m.method, path(other_id), other, m.body(3));
        EXPECT_LT(others.status, 300) << others.text;
    }
}

// Lists each bound that has no route case in one run, because an `EXPECT` lets the loop go on,
// whereas the test above stops at the first one missing. A new count bound needs an entry in
// `bound_makers`, or a skip in both loops.
TEST_F(UserBounds, EveryCountBoundHasARouteCase) {
    for (const auto& bound : ub::user_bounds) {
        if (bound.table.empty() || bound.name == "kobo_devices") continue;
        EXPECT_TRUE(bound_makers().count(bound.name)) << bound.name;
    }
}

// A user already keeping more than the bound (a catalogue from before it) keeps every record,
// may still rename one, and may make a new one again once under the bound.
TEST_F(UserBounds, ACatalogueOverABoundKeepsWorking) {
    const auto& bound = ub::bound::shelves;
    // Only SQL can get the user here, since the route would stop at `max`.
    fill(bound_makers().at("shelves").fill, keeper_id, bound.max + 5);
    // The lowest id belongs to the first filled shelf. The deletion further down takes the highest
    // ids, so it doesn't touch the shelf renamed in between.
    const auto id = app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT MIN(id) FROM shelf WHERE user_id = ?", keeper_id);
    }));
    const auto listed = call("GET", "/api/v1/shelves", keeper, "");
    ASSERT_EQ(listed.status, 200);
    // The list must carry the rows past the bound too: the bound limits new records and doesn't
    // cut what is read.
    EXPECT_EQ(listed.body.size(), static_cast<std::size_t>(bound.max + 5));
    EXPECT_EQ(call("PUT", fmt::format("/api/v1/shelves/{}", id), keeper, R"({"name":"renamed"})").status, 200);
    EXPECT_EQ(call("POST", "/api/v1/shelves", keeper, R"({"name":"one more"})").status, 409);
    // Six rows go because `max + 5` less six is `max - 1`, which leaves one free place for the
    // create that follows. Deleting five would leave the user exactly at the bound, where a create
    // is still refused.
    app.exec(fmt::format("DELETE FROM shelf WHERE user_id = {} AND name LIKE 'fill %' AND id IN "
                         "(SELECT id FROM shelf WHERE user_id = {} ORDER BY id DESC LIMIT 6)",
                         keeper_id, keeper_id));
    EXPECT_EQ(call("POST", "/api/v1/shelves", keeper, R"({"name":"one more"})").status, 201);
}

// A magic shelf's rule is stored whole and read by every user's lists: its size is bounded.
TEST_F(UserBounds, AMagicShelfRuleOverItsSizeIsRefused) {
    const auto& bound = ub::size::magic_shelf_rule;
    // Builds a rule whose compact JSON comes close to `bytes`, by estimate and not exactly. The
    // callers therefore leave a margin, 200 bytes above the bound and 400 below it, and assert the
    // real size before sending the rule.
    const auto rule_of = [](std::size_t bytes) {
        // One text rule whose list of values fills the rule to `bytes` compact bytes (one list
        // looked up, so that its cost is no reason to refuse it).
        json values = json::array();
        json group{{"type", "group"}, {"join", "or"}, {"rules", json::array()}};
        // The 60 bytes stand in for the rule object wrapped around the list, which is really a
        // little shorter.
        std::size_t size = group.dump().size() + 60;
        // Each value is `v` and 200 digits, 201 bytes, plus two quotes and a comma: 204 in the
        // estimate. The loop stops once the estimate is within 120 bytes of the target, so the
        // last value can carry it at most 83 bytes past. Zero-padding the index keeps the values
        // equal in length yet different from each other.
        for (std::size_t i = 0; size + 120 < bytes; ++i) {
            values.push_back(fmt::format("v{:0200}", i));
            size += values.back().get<std::string>().size() + 3;
        }
        group["rules"].push_back(json{{"field", "title"}, {"operator", "includes_any"}, {"value", std::move(values)}});
        return group;
    };
    const auto big = rule_of(static_cast<std::size_t>(bound.max) + 200);
    ASSERT_GT(big.dump().size(), static_cast<std::size_t>(bound.max));
    const auto refused = call("POST", "/api/magic-shelves", keeper, json{{"name", "big"}, {"filterJson", big}}.dump());
    // A size bound answers 400, unlike a count bound's 409: the request itself is at fault, not
    // what the user already keeps.
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_EQ(refused.body["message"], fmt::format("Filter JSON must be at most {} bytes", bound.max));
    // The rule just under the bound has the same shape as the refused one, so its acceptance shows
    // that the size was the reason for the refusal, not the operator or the length of the list.
    const auto fits = rule_of(static_cast<std::size_t>(bound.max) - 400);
    ASSERT_LE(fits.dump().size(), static_cast<std::size_t>(bound.max));
    EXPECT_EQ(call("POST", "/api/magic-shelves", keeper, json{{"name", "fits"}, {"filterJson", fits}}.dump()).status, 201);
}

// A Kobo's device id is the device's to make up: past the bound a new id takes the place of
// the device whose last call is oldest (the one bound first among equal stamps), so that the
// count never grows.
TEST_F(UserBounds, KoboDevicesPastTheBoundTakeTheOldestPlace) {
    const auto& bound = ub::bound::kobo_devices;
    // `bind` is given a device and a token but no user, so this row is what ties the token to the
    // keeper. It has to be there before the first `bind`.
    app.exec(fmt::format("INSERT INTO kobo_user_settings (user_id, token) VALUES ({}, 'tok-k')", keeper_id));
    // One statement gives these rows the same time stamp, because SQLite's `now` doesn't change
    // within it. That makes the ties the test needs, and the rows go in by number, so `fill-1` is
    // the first among them.
    fill("INSERT INTO kobo_device (hardware_id, user_id, last_seen_at) SELECT 'fill-' || i, {user}, "
         "datetime('now', '-1 day') FROM n",
         keeper_id, bound.max - 1);
    // One device is made a day older than the rest, and not the first one bound, so that the
    // eviction must follow the stamp and not the order of binding.
    app.exec("UPDATE kobo_device SET last_seen_at = datetime('now', '-2 day') WHERE hardware_id = 'fill-7'");
    // Binds through the repository, not a route, in a write of its own for each device, so each
    // call finds the result of the one before.
    const auto bind = [&](const std::string& device) {
        app.runtime().block_on(
            app.db().write([&](core::db::Connection& c) { core::repository::kobo_device::bind(c, device, "tok-k"); }));
    };
    // Asks whether the device still has an owner; one that gave up its place has none.
    const auto bound_now = [&](const std::string& device) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            return core::repository::kobo_device::find_owner(c, device).has_value();
        }));
    };
    // This takes the last free place: `max - 1` filled devices and this one make `max`. From here
    // on each new id has to push one out: `one-too-many` takes the place of `fill-7`, the oldest,
    // and `one-more` that of `fill-1`, the first of the equal stamps.
    bind("last");
    EXPECT_EQ(kept(bound, keeper_id), bound.max);
    bind("one-too-many");
    EXPECT_EQ(kept(bound, keeper_id), bound.max);
    EXPECT_TRUE(bound_now("one-too-many"));
    EXPECT_FALSE(bound_now("fill-7")) << "the device unused longest gives way";
    bind("one-more");
    EXPECT_EQ(kept(bound, keeper_id), bound.max);
    EXPECT_FALSE(bound_now("fill-1")) << "among equal stamps the one bound first";
    // A device already kept is kept again without taking anyone's place.
    bind("last");
    EXPECT_EQ(kept(bound, keeper_id), bound.max);
    // `fill-2` is the next in line to give way, so its presence shows that binding a known device
    // again evicted no one.
    EXPECT_TRUE(bound_now("fill-2"));
}

// How a user sends one record with one field of a size bound set to a value, and how the test
// counts that user's records of its kind.
struct SizeMaker {
    std::string method;
    std::string path;  // {user} the caller
    // Returns the JSON value rather than its text; the test dumps it when sending. The argument is
    // the field's value, and the other fields are such as the route accepts.
    std::function<json(const std::string&)> body;
    // Holds a `{user}` placeholder that is filled in when the count is run, so SQL that is itself
    // built with `fmt` has to double these braces.
    std::string count;  // SQL over the records of user {user}
    // A value of exactly `bytes` bytes the route otherwise accepts (plain letters by default).
    std::function<std::string(std::size_t)> value = [](std::size_t bytes) { return std::string(bytes, 'x'); };
};

// One entry for each size bound tried through a route, keyed by the bound's name. The helper
// lambdas take the request key of the field under test and return a maker for it. Their inner
// lambdas capture that key by value, a pointer to a string literal, so the makers stay valid in
// the static table after this function returns.
const std::map<std::string_view, SizeMaker>& size_makers() {
    const auto bookmark = [](const char* key) {
        return SizeMaker{"POST", "/api/v1/bookmarks",
                         [key](const std::string& v) {
                             json b{{"bookId", 1}, {"cfi", "/6/2"}};
                             // Set last, so that a key the body already has, such as `cfi`, is
                             // replaced by the long value, while an optional one is added.
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM book_marks WHERE user_id = {user}"};
    };
    const auto annotation = [](const char* key) {
        return SizeMaker{"POST", "/api/v1/annotations",
                         [key](const std::string& v) {
                             json b{{"bookId", 1}, {"cfi", "/6/2"}, {"text", "made"}};
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM annotation WHERE user_id = {user}"};
    };
    const auto note_v1 = [](const char* key) {
        return SizeMaker{"POST", "/api/v1/book-notes",
                         [key](const std::string& v) {
                             json b{{"bookId", 1}, {"content", "made"}};
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM book_notes WHERE user_id = {user}"};
    };
    const auto note_v2 = [](const char* key) {
        return SizeMaker{"POST", "/api/v2/book-notes",
                         [key](const std::string& v) {
                             json b{{"bookId", 1}, {"cfi", "/6/2"}, {"noteContent", "made"}};
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM book_notes_v2 WHERE user_id = {user}"};
    };
    const auto progress = [](const char* key) {
        return SizeMaker{"POST", "/api/v1/books/progress",
                         [key](const std::string& v) {
                             // The field under test sits inside `fileProgress`, not at the top of
                             // the body. File 1 must exist as a `book_file` row, which the test
                             // inserts before its loop.
                             json f{{"bookFileId", 1}, {"progressPercent", 10}};
                             f[key] = v;
                             return json{{"bookId", 1}, {"fileProgress", f}};
                         },
                         "SELECT COUNT(*) FROM user_book_file_progress WHERE user_id = {user}"};
    };
    // Static because the lambda that uses it outlives this function inside the table. Each request
    // gets the next name, so two providers made for different fields don't share one; when `name`
    // is the field under test, the long value replaces it.
    static int provider_names = 0;
    const auto provider = [](const char* key) {
        return SizeMaker{"POST", "/api/v2/email/providers",
                         [key](const std::string& v) {
                             json b{{"name", fmt::format("p{}", ++provider_names)},
                                    {"host", "mail.example.org"},
                                    {"port", 587},
                                    {"username", "u"},
                                    {"password", "p"}};
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM email_provider_v2 WHERE user_id = {user}"};
    };
    // Works as the provider counter does: a new address for each request, unless `email` is the
    // field under test.
    static int recipients = 0;
    const auto recipient = [](const char* key) {
        return SizeMaker{"POST", "/api/v2/email/recipients",
                         [key](const std::string& v) {
                             json b{{"email", fmt::format("r{}@example.org", ++recipients)}, {"name", "Made"}};
                             b[key] = v;
                             return b;
                         },
                         "SELECT COUNT(*) FROM email_recipient_v2 WHERE user_id = {user}"};
    };
    // Makes an address of exactly `bytes` bytes. For 30 bytes and the first call: `a1`, then 16
    // letters, then the 12 bytes of the domain. `bytes` must be at least the length of the start
    // and the domain together, as the subtraction is unsigned and would wrap round.
    const auto address = [](std::size_t bytes) {
        static const std::string domain = "@example.org";
        static int n = 0;
        auto local = fmt::format("a{}", ++n);
        return local + std::string(bytes - local.size() - domain.size(), 'x') + domain;
    };
    // Built once, by a lambda called on the spot. It uses the helpers above by reference, which is
    // sound because it runs only while they exist; what it stores keeps copies.
    static const std::map<std::string_view, SizeMaker> table = [&] {
        std::map<std::string_view, SizeMaker> t{
            {"bookmark_cfi", bookmark("cfi")},
            {"bookmark_title", bookmark("title")},
            {"bookmark_color", bookmark("color")},
            {"bookmark_notes", bookmark("notes")},
            {"annotation_cfi", annotation("cfi")},
            {"annotation_text", annotation("text")},
            {"annotation_note", annotation("note")},
            {"annotation_color", annotation("color")},
            {"annotation_style", annotation("style")},
            {"annotation_chapter_title", annotation("chapterTitle")},
            {"book_note_title", note_v1("title")},
            {"book_note_content", note_v1("content")},
            {"note_v2_cfi", note_v2("cfi")},
            {"note_v2_selected_text", note_v2("selectedText")},
            {"note_v2_content", note_v2("noteContent")},
            {"note_v2_color", note_v2("color")},
            {"note_v2_chapter_title", note_v2("chapterTitle")},
            {"progress_position_data", progress("positionData")},
            {"progress_position_href", progress("positionHref")},
            {"email_recipient_email", recipient("email")},
            {"email_recipient_name", recipient("name")},
            {"email_provider_name", provider("name")},
            {"email_provider_host", provider("host")},
            {"email_provider_username", provider("username")},
            {"email_provider_password", provider("password")},
            {"email_provider_from_address", provider("fromAddress")},
            {"opds_user_username",
             {"POST", "/api/v2/opds-users",
              [](const std::string& v) { return json{{"username", v}, {"password", "secret-word"}}; },
              "SELECT COUNT(*) FROM opds_user_v2 WHERE user_id = {user}"}},
            {"user_setting_key",
             {"PUT", "/api/v1/users/{user}/settings", [](const std::string& v) { return json{{"key", v}, {"value", 1}}; },
              "SELECT COUNT(*) FROM user_settings WHERE user_id = {user}"}},
        };
        // The default value, a run of `x`, has no `@` or domain, so this one field needs a maker
        // that gives the wanted length and still the form of an address.
        t["email_recipient_email"].value = address;
        const auto shelf_with = [](const char* key) {
            return SizeMaker{"POST", "/api/v1/shelves",
                             [key](const std::string& v) {
                                 // The counter is shared by the makers of both shelf fields, as
                                 // both come from this one lambda. With the key and the number in
                                 // the name, no two of their requests ask for the same shelf name.
                                 static int n = 0;
                                 json b{{"name", fmt::format("with {} {}", key, ++n)}};
                                 b[key] = v;
                                 return b;
                             },
                             "SELECT COUNT(*) FROM shelf WHERE user_id = {user}"};
        };
        t["shelf_icon"] = shelf_with("icon");
        t["shelf_icon_type"] = shelf_with("iconType");
        const auto magic_with = [](const char* key) {
            return SizeMaker{"POST", "/api/magic-shelves",
                             [key](const std::string& v) {
                                 // A counter apart from the shelves' one, with the same purpose: a
                                 // new magic shelf name for each request.
                                 static int n = 0;
                                 json b{{"name", fmt::format("magic with {} {}", key, ++n)}, {"filterJson", json::object()}};
                                 b[key] = v;
                                 return b;
                             },
                             "SELECT COUNT(*) FROM magic_shelf WHERE user_id = {user}"};
        };
        t["magic_shelf_icon"] = magic_with("icon");
        t["magic_shelf_icon_type"] = magic_with("iconType");
        // Each viewer setting, by its key in the request ("ebookSettings.fontFamily").
        for (const auto* kind : ub::kept_kinds) {
            // The viewer settings are taken from the declaration itself instead of being listed
            // here, so a new viewer field with a dotted name gets its case without a change to
            // this table.
            for (const auto& f : kind->fields) {
                // The field is a path of two parts. For `ebookSettings.fontFamily` the dot is at
                // 13, which gives the group `ebookSettings` and the key `fontFamily`.
                const std::string_view field = f.bound->field;
                const auto dot = field.find('.');
                // Fields of other kinds, and those with no group before a dot, can't be sent in
                // the nested form used here and need an entry of their own.
                if (!f.bound->name.starts_with("viewer_") || dot == std::string_view::npos) continue;
                const std::string group(field.substr(0, dot));
                const std::string key(field.substr(dot + 1));
                // The body nests the value under its group, as in
                // `{"ebookSettings":{"fontFamily":"xxx"}}`. The group and key are captured as
                // strings of their own. In the count the table's name is put in now, and the
                // doubled braces leave `{user}` for the test to fill.
                t[f.bound->name] = {"PUT", "/api/v1/books/1/viewer-setting",
                                    [group, key](const std::string& v) { return json{{group, json{{key, v}}}}; },
                                    fmt::format("SELECT COUNT(*) FROM {} WHERE user_id = {{user}}", kind->table)};
            }
        }
        // The request also switches the sync on, which is a setting too. The count leaves out keys
        // with `enabled` in them, so the switch's own row can't pass for a stored API key.
        t["hardcover_api_key"] = {"PUT", "/api/v1/hardcover-sync-settings",
                                  [](const std::string& v) {
                                      return json{{"hardcoverApiKey", v}, {"hardcoverSyncEnabled", true}};
                                  },
                                  "SELECT COUNT(*) FROM user_settings WHERE user_id = {user} AND setting_key LIKE "
                                  "'%hardcover%' AND setting_key NOT LIKE '%enabled%'"};
        // The owner is in `folioark_user_id` here, not in `user_id` as in the other counts.
        t["koreader_user_username"] = {"PUT", "/api/v1/koreader-users/me",
                                       [](const std::string& v) { return json{{"username", v}, {"password", "pass"}}; },
                                       "SELECT COUNT(*) FROM koreader_user WHERE folioark_user_id = {user}"};
        static int shelf_names = 0;
        t["shelf_name"] = {"POST", "/api/v1/shelves", [](const std::string& v) { return json{{"name", v}}; },
                           "SELECT COUNT(*) FROM shelf WHERE user_id = {user}",
                           [](std::size_t bytes) {
                               // A number at the front keeps two names of the same length apart:
                               // the first value for 10 bytes is `s1-` and seven letters. `bytes`
                               // must not be less than the length of this front part.
                               const auto head = fmt::format("s{}-", ++shelf_names);
                               return head + std::string(bytes - head.size(), 'x');
                           }};
        // Takes its value maker from the `shelf_name` entry, so that entry has to be filled first:
        // on a missing key `operator[]` would add an empty maker and hand back its default value.
        // Both names also draw on one counter.
        t["magic_shelf_name"] = {"POST", "/api/magic-shelves",
                                 [](const std::string& v) { return json{{"name", v}, {"filterJson", json::object()}}; },
                                 "SELECT COUNT(*) FROM magic_shelf WHERE user_id = {user}", t["shelf_name"].value};
        const auto session = [](const char* key) {
            return SizeMaker{"POST", "/api/v1/reading-sessions",
                             [key](const std::string& v) {
                                 json b{{"bookId", 1},
                                        {"bookType", "EPUB"},
                                        {"startTime", "2024-02-01T10:00:00Z"},
                                        {"endTime", "2024-02-01T10:05:00Z"},
                                        {"durationSeconds", 300}};
                                 b[key] = v;
                                 return b;
                             },
                             "SELECT COUNT(*) FROM reading_sessions WHERE user_id = {user}"};
        };
        t["reading_session_start_location"] = session("startLocation");
        t["reading_session_end_location"] = session("endLocation");
        t["reading_session_duration_formatted"] = session("durationFormatted");
        t["pdf_annotation_data"] = {"PUT", "/api/v1/pdf-annotations/book/1",
                                    [](const std::string& v) { return json{{"data", v}}; },
                                    "SELECT COUNT(*) FROM pdf_annotations WHERE user_id = {user}"};
        static int setting_keys = 0;
        // The long text is the value, under a short new key each time, so an accepted request adds
        // a row instead of replacing the setting written before it.
        t["user_setting_value"] = {"PUT", "/api/v1/users/{user}/settings",
                                   [](const std::string& v) {
                                       return json{{"key", fmt::format("big{}", ++setting_keys)}, {"value", v}};
                                   },
                                   "SELECT COUNT(*) FROM user_settings WHERE user_id = {user}"};
        return t;
    }();
    return table;
}

// The bounds a device's own road checks first, with a bound of its own as strict or stricter
// (tests/api/kobo and tests/api/koreader_sync try those roads), and the rule whose value is a
// JSON document (its own test above).
const std::set<std::string_view>& checked_first_on_their_roads() {
    // The size test passes over these names. A size bound that is neither here nor in
    // `size_makers` makes that test fail, so a newly declared one has to be put in one of the two.
    static const std::set<std::string_view> names{
        "magic_shelf_rule",       "annotation_external_id", "annotation_external_location",
        "koreader_progress",      "koreader_device",        "koreader_device_id",
        "kobo_location",          "kobo_location_type",     "kobo_location_source",
        "epub_progress",          "epub_progress_href",     "kobo_state_entitlement",
        "kobo_state_bookmark",    "kobo_state_statistics",  "kobo_state_status",
        "kobo_state_stamp",       "kobo_device_id",
    };
    return names;
}

// Each field of a record at its size bound is kept; one byte more is refused with the field's
// text and nothing is written.
TEST_F(UserBounds, EachSizeBoundTakesAFieldAtItsBoundAndRefusesOneByteMore) {
    // The progress requests name file 1 of book 1, which the fixture doesn't make.
    app.exec("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type) "
             "VALUES (1, 1, 'dune.epub', '', 1, 'EPUB')");
    for (const auto& bound : ub::size_bounds()) {
        SCOPED_TRACE(std::string(bound.name));
        if (checked_first_on_their_roads().contains(bound.name)) continue;
        const auto found = size_makers().find(bound.name);
        ASSERT_NE(found, size_makers().end()) << "no route case for the size bound " << bound.name;
        const SizeMaker& m = found->second;
        const auto path = fmt::format(fmt::runtime(m.path), fmt::arg("user", keeper_id));
        // Run anew at each call, so the same lambda gives the count before, after the refusal and
        // after the accepted request.
        const auto count = [&] {
            return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
                return c.fetch_one<std::int64_t>(fmt::format(fmt::runtime(m.count), fmt::arg("user", keeper_id)));
            }));
        };
        const auto max = static_cast<std::size_t>(bound.max);
        const auto before = count();
        // The value that is too long goes first, so the unchanged count is checked before the
        // accepted request can add a row.
        const auto over = call(m.method, path, keeper, m.body(m.value(max + 1)).dump());
        // The values may be very long and an answer might repeat them, so a failure prints only
        // the first 300 bytes.
        EXPECT_EQ(over.status, 400) << over.text.substr(0, 300);
        EXPECT_EQ(over.body["message"], ub::size_bound_text(bound));
        EXPECT_EQ(count(), before) << "a refused record was written";
        // The progress row is one per file: the value at the bound replaces it.
        const auto at = call(m.method, path, keeper, m.body(m.value(max)).dump());
        EXPECT_LT(at.status, 300) << at.text.substr(0, 300);
        // The count may grow or stay, but a row must exist. A first progress field takes it from 0
        // to 1; a second one finds 1 and leaves 1, as it writes to the same row. The type is
        // spelled out because the literal is an `int` and `before` is not.
        EXPECT_GE(count(), std::max<std::int64_t>(before, 1));
    }
}

// A name bound counts characters: a name of as many characters in more bytes is kept.
TEST_F(UserBounds, ANameBoundCountsCharacters) {
    const auto& bound = ub::size::bookmark_title;
    std::string title;
    // These two bytes are one character in UTF-8, so the title has `max` characters in twice as
    // many bytes. A check that counted bytes would refuse it.
    for (std::int64_t i = 0; i < bound.max; ++i) title += "\xc3\xa9";
    const auto at = call("POST", "/api/v1/bookmarks", keeper, json{{"bookId", 1}, {"cfi", "/6/2"}, {"title", title}}.dump());
    EXPECT_EQ(at.status, 200) << at.text.substr(0, 300);
    // One character more than the bound. The `cfi` differs from the first bookmark's, so the
    // request doesn't repeat a place already marked.
    const auto over = call("POST", "/api/v1/bookmarks", keeper,
                           json{{"bookId", 1}, {"cfi", "/6/4"}, {"title", title + "\xc3\xa9"}}.dump());
    EXPECT_EQ(over.status, 400);
    // Written out rather than taken from the bounds table, so this also pins the number 1000 and
    // the word for characters that a client sees.
    EXPECT_EQ(over.body["message"], "title must be at most 1000 characters");
}

// An edit is bounded as a create is, and a refused edit leaves the record as it was.
TEST_F(UserBounds, AnEditPastASizeBoundLeavesTheRecord) {
    // The record is made with a short text first, so that there is a known value for the refused
    // edit to leave alone.
    const auto made = call("POST", "/api/v2/book-notes", keeper,
                           json{{"bookId", 1}, {"cfi", "/6/2"}, {"noteContent", "kept"}}.dump());
    ASSERT_EQ(made.status, 200) << made.text;
    const auto id = made.body["id"].get<std::int64_t>();
    const auto over = call("PUT", fmt::format("/api/v2/book-notes/{}", id), keeper,
                           json{{"noteContent", std::string(static_cast<std::size_t>(ub::size::note_v2_content.max) + 1, 'x')}}
                               .dump());
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body["message"], ub::size_bound_text(ub::size::note_v2_content));
    // Read straight from the table, so the check covers what is stored and not what a route would
    // answer.
    EXPECT_EQ(app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
                  return c.fetch_one<std::string>("SELECT note_content FROM book_notes_v2 WHERE id = ?", id);
              })),
              "kept");
}

// The docs' tables of what a user keeps are the declaration's, as scripts/docs-reference writes them.
TEST_F(UserBounds, TheDocsListEveryKindAndBound) {
    // Reads the page from the source tree. If it can't be opened, `page` stays empty, neither
    // marker is found and the assertions below report it.
    std::ifstream in(std::string(folioark::test::source_dir()) + "/docs/reference/limits-and-shares.md");
    std::stringstream page;
    page << in.rdbuf();
    // The newline after the first marker and the one before the second are part of the markers, so
    // the text between them is compared without either, and the generated tables must come without
    // that extra newline at the end.
    const std::string begin = "<!-- generated by scripts/docs-reference: begin -->\n";
    const std::string end = "\n<!-- generated by scripts/docs-reference: end -->";
    const auto from = page.str().find(begin);
    const auto to = page.str().find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // Cuts out what lies between the markers. The first marker is 52 bytes long, so with it at 100
    // and the second at 500 the text starts at 152 and runs for 348 bytes.
    EXPECT_EQ(page.str().substr(from + begin.size(), to - from - begin.size()), ub::kept_reference_markdown())
        << "scripts/docs-reference rewrites the tables";
}

// Another user at the magic-shelf bound, every rule at its size bound, all public: a reader's
// lists and counts carry the reader's own shelves and one bounded page of the others'.
TEST_F(UserBounds, OthersPublicMagicShelvesReachAReaderAPageAtATime) {
    namespace ms = core::repository::magic_shelf;
    const std::string big_rule =
        json{{"rules", json::array({json{{"field", "title"}, {"operator", "contains"},
                                         {"value", std::string(static_cast<std::size_t>(9000), 'q')}}})}}
            .dump();
    // Seven such values make a rule just under its byte bound.
    json rule = json::parse(big_rule);
    // One more copy of the rule adds 9051 bytes: 9000 letters, 50 bytes of JSON around them and a
    // comma. Asking for 9100 bytes of room keeps the result below the bound.
    while (rule.dump().size() + 9100 < static_cast<std::size_t>(ub::size::magic_shelf_rule.max)) {
        rule["rules"].push_back(rule["rules"][0]);
    }
    const std::string text = rule.dump();
    app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
        // The rows go in by SQL in a single write, which spares a large request for each of them.
        // The numbers are padded to three digits so that the order by name is also the order of
        // making.
        for (std::int64_t i = 0; i < ub::bound::magic_shelves.max; ++i) {
            c.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, ?, 1)", other_id,
                      fmt::format("other {:03}", i), text);
        }
        for (int i = 0; i < 3; ++i) {
            // The reader's own shelves are private and sort last by name. If the page were cut
            // from one list of everyone's shelves, these would be the first to drop out.
            c.execute("INSERT INTO magic_shelf (user_id, name, filter_json) VALUES (?, ?, '{}')", keeper_id,
                      fmt::format("zz own {}", i));
        }
    }));
    // Works out how many of the others' shelves fit: the row limit, or the byte limit divided by
    // what one shelf takes, whichever is less. The 9 is the length of a name such as `other 000`.
    // The division drops the remainder, since a shelf that fits only in part isn't listed.
    const auto page_rows = std::min<std::int64_t>(
        ms::others_page_rows, ms::others_page_bytes / static_cast<std::int64_t>(text.size() + 9));
    const auto listed = call("GET", "/api/magic-shelves", keeper, "");
    ASSERT_EQ(listed.status, 200);
    ASSERT_TRUE(listed.body.is_array());
    EXPECT_EQ(listed.body.size(), static_cast<std::size_t>(page_rows + 3));
    // The page's byte limit is compared with names and rules, not with the whole answer, so 64 KiB
    // are allowed on top for the remaining fields and the reader's own shelves.
    EXPECT_LE(listed.text.size(), static_cast<std::size_t>(ms::others_page_bytes + 64 * 1024));
    // The reader's own come whatever their names; the others' page is the first by name.
    EXPECT_EQ(listed.body.back()["name"], "zz own 2");
    // Own and others' shelves come as one list ordered by name, which puts the first of the others
    // at the front and the reader's last one at the back.
    EXPECT_EQ(listed.body.front()["name"], "other 000");
    const auto mobile = call("GET", "/api/mobile/v1/shelves/magic", keeper, "");
    EXPECT_EQ(mobile.status, 200);
    EXPECT_LE(mobile.text.size(), static_cast<std::size_t>(ms::others_page_bytes + 64 * 1024));
    const auto counts = call("GET", "/api/v1/books/counts", keeper, "");
    ASSERT_EQ(counts.status, 200) << counts.text;
    // The counts have one entry per shelf, so equal sizes show that they follow the same page as
    // the list.
    EXPECT_EQ(counts.body["magicShelves"].size(), static_cast<std::size_t>(page_rows + 3)) << counts.text;
    // The owner sees every one of their own.
    EXPECT_EQ(call("GET", "/api/magic-shelves", other, "").body.size(),
              static_cast<std::size_t>(ub::bound::magic_shelves.max));
}

// Owners of rules near their size bound, more of them than the page's bytes hold, made before
// the owner of an ordinary shelf: the smaller shelf counts first against the page's bytes, so it
// stays on every reader's list and in their counts.
TEST_F(UserBounds, LargeRulesOfManyOwnersLeaveASmallerShelfOnThePage) {
    namespace ms = core::repository::magic_shelf;
    json rule{{"rules", json::array()}};
    while (rule.dump().size() + 9100 < static_cast<std::size_t>(ub::size::magic_shelf_rule.max)) {
        rule["rules"].push_back(json{{"field", "title"}, {"operator", "contains"}, {"value", std::string(9000, 'q')}});
    }
    const std::string text = rule.dump();
    // The division gives the number of large rules the page's bytes could hold, and four more
    // owners make sure that they can't all fit. Each of them has a single shelf, so a limit per
    // owner wouldn't thin them out.
    const auto owners = ms::others_page_bytes / static_cast<std::int64_t>(text.size()) + 4;
    std::vector<std::int64_t> large;
    for (std::int64_t i = 0; i < owners; ++i) large.push_back(app.add_user(fmt::format("large{:02}", i), {}));
    // Added after the large owners, so that taking shelves purely by the age of the account would
    // reach this one last, with the bytes already used up.
    const auto plain = app.add_user("plain", {});
    app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
        for (const auto owner : large) {
            c.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, 'large', ?, 1)", owner, text);
        }
        c.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, 'plain', ?, 1)", plain,
                  std::string(R"({"rules":[{"field":"title","operator":"equals","value":"Dune"}]})"));
    }));
    // The counts are keyed by the shelf's id written as text, so the id has to be looked up.
    const auto id = app.runtime().block_on(app.db().read(
        [](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT id FROM magic_shelf WHERE name = 'plain'"); }));
    const auto listed = call("GET", "/api/magic-shelves", keeper, "");
    ASSERT_EQ(listed.status, 200);
    EXPECT_LE(listed.text.size(), static_cast<std::size_t>(ms::others_page_bytes + 64 * 1024));
    // Fewer entries than there are large owners, even with the plain shelf among them, means that
    // some large shelves were left out. Without this the test could pass with no pressure on the
    // page at all.
    EXPECT_LT(listed.body.size(), static_cast<std::size_t>(owners)) << "the large ones pass the page's bytes";
    EXPECT_TRUE(std::any_of(listed.body.begin(), listed.body.end(), [](const json& s) { return s["name"] == "plain"; }));
    const auto counts = call("GET", "/api/v1/books/counts", keeper, "");
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    // The rule asks for the title `Dune`, which is the one book there is, so the count is 1. The
    // fallback of -1 tells a shelf missing from the counts from one that matched nothing.
    EXPECT_EQ(counts.body["magicShelves"].value(std::to_string(id), -1), 1) << counts.text.substr(0, 300);
}

// Another user at the shelf bound, every shelf public and holding every book: a reader's shelf
// lists, a book's detail and a page of books carry the reader's own shelves and one bounded
// page of the others', so their size follows that page, not what the other user keeps.
TEST_F(UserBounds, OthersPublicShelvesReachAReaderAPageAtATime) {
    namespace sh = core::repository::shelf;
    // Long names make the answers' size depend mainly on how many shelves they carry, so the size
    // checks below would notice a list that ignores the page.
    const std::string long_name(900, 'n');
    // Two more books in the same library, so that a page of books repeats the shelves several
    // times. The setting turns on the OPDS server, which is asked for its shelves further down.
    app.script(
        "INSERT INTO book (id, library_id, library_path_id) VALUES (2, 1, 1), (3, 1, 1);"
        "INSERT INTO book_metadata (book_id, title) VALUES (2, 'Emma'), (3, 'Ubik');"
        "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');");
    app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
        for (std::int64_t i = 0; i < ub::bound::shelves.max; ++i) {
            c.execute("INSERT INTO shelf (user_id, name, icon, is_public) VALUES (?, ?, 'shelf', 1)", other_id,
                      fmt::format("other {:03} {}", i, long_name));
            // Has to be read before the next statement, because the insert into the mapping table
            // changes the last row id.
            const auto shelf = c.last_insert_rowid();
            c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, ? FROM book", shelf);
        }
        // The reader's own come whatever their names and however many others' there are.
        for (int i = 0; i < 2; ++i) {
            c.execute("INSERT INTO shelf (user_id, name, icon) VALUES (?, ?, 'shelf')", keeper_id, fmt::format("zz own {}", i));
        }
        // The reader's own shelves hold book 1 only, while the others' hold all three. That is why
        // book 1 is expected on `page + 2` shelves and the other two on `page`.
        c.execute("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT 1, id FROM shelf WHERE user_id = ?", keeper_id);
    }));
    const auto page = static_cast<std::size_t>(sh::others_page_rows);
    // A shelf's record without its name is well under this many bytes.
    const std::size_t per_shelf = long_name.size() + 512;

    for (const std::string path : {"/api/v1/shelves", "/api/mobile/v1/shelves"}) {
        const auto listed = call("GET", path, keeper, "");
        ASSERT_EQ(listed.status, 200) << path << listed.text.substr(0, 300);
        ASSERT_TRUE(listed.body.is_array()) << path;
        EXPECT_EQ(listed.body.size(), page + 2) << path;
        EXPECT_EQ(listed.body.front()["name"], "other 000 " + long_name) << path;
        EXPECT_EQ(listed.body.back()["name"], "zz own 1") << path;
        EXPECT_LE(listed.text.size(), (page + 2) * per_shelf) << path;
    }
    // The OPDS catalogue is read under a login of its own with a name and password, not with the
    // bearer token, so the test needs this account and calls curl directly instead of through
    // `call`.
    app.exec(fmt::format("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES ({}, 'ekeeper', '{}')",
                         keeper_id, core::auth::hash_password("opds-pass", 4)));
    const auto opds = curl({"-u", "ekeeper:opds-pass", "-w", "\n%{http_code}", app.url("/api/v1/opds/shelves")}).out;
    ASSERT_TRUE(opds.ends_with("\n200")) << opds.substr(0, 300);
    std::size_t entries = 0;
    // Counts the shelf entries in the feed's text without parsing the XML. Each search starts one
    // byte past the last match, which moves it on to the next entry.
    for (auto at = opds.find("<id>urn:folioark:shelf:"); at != std::string::npos;
         at = opds.find("<id>urn:folioark:shelf:", at + 1))
        ++entries;
    EXPECT_EQ(entries, page + 2);

    const auto detail = call("GET", "/api/v1/books/1", keeper, "");
    ASSERT_EQ(detail.status, 200) << detail.text.substr(0, 300);
    EXPECT_EQ(detail.body["shelves"].size(), page + 2);
    EXPECT_LE(detail.text.size(), (page + 2) * per_shelf + 16 * 1024);
    const auto books = call("GET", "/api/v1/books", keeper, "");
    ASSERT_EQ(books.status, 200) << books.text.substr(0, 300);
    // Accepts the books either as a bare array or as a page object with the array under `content`.
    const json& list = books.body.is_array() ? books.body : books.body["content"];
    ASSERT_EQ(list.size(), 3u) << books.text.substr(0, 300);
    for (const auto& book : list) EXPECT_EQ(book["shelves"].size(), book["id"] == 1 ? page + 2 : page) << book["id"];
    EXPECT_LE(books.text.size(), 3 * ((page + 2) * per_shelf + 16 * 1024));
    // The book's shelves and the lists agree: no shelf off the page is named on a book.
    std::set<std::int64_t> listed_ids;
    // The loop runs over a member of the temporary answer; binding the range to it keeps the whole
    // answer alive until the loop ends.
    for (const auto& s : call("GET", "/api/v1/shelves", keeper, "").body) listed_ids.insert(s["id"].get<std::int64_t>());
    // Each shelf on the book must be on the list. As both have `page + 2` entries, they then name
    // the same shelves.
    for (const auto& s : detail.body["shelves"]) EXPECT_TRUE(listed_ids.count(s["id"].get<std::int64_t>())) << s["id"];

    // The owner sees every one of their own.
    EXPECT_EQ(call("GET", "/api/v1/shelves", other, "").body.size(), static_cast<std::size_t>(ub::bound::shelves.max));
}

// Whose shelves are on the page of others' public ones. One user at their bound of public shelves
// and magic shelves, every name sorting before everyone else's, beside owners of one each: the
// owners take turns, so each of them keeps a place and that user has only the places left. With
// more owners than places, the page holds each of the first owners' first shelf, in the order
// their accounts were made, whatever the later ones name theirs.
TEST_F(UserBounds, NoOwnerFillsThePageOfOthersPublicShelves) {
    struct Kind {
        const char* name;
        std::int64_t places;
        std::int64_t bound;
        const char* list;
        // Both statements take the user first and the name second, so the loops below can run
        // either kind with the same arguments.
        const char* insert;  // (user, name)
    };
    const Kind kinds[] = {
        {"shelves", core::repository::shelf::others_page_rows, ub::bound::shelves.max, "/api/v1/shelves",
         "INSERT INTO shelf (user_id, name, icon, is_public) VALUES (?, ?, 'shelf', 1)"},
        {"magic shelves", core::repository::magic_shelf::others_page_rows, ub::bound::magic_shelves.max,
         "/api/magic-shelves", "INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, '{}', 1)"},
    };
    std::vector<std::int64_t> owners;
    // Half as many owners as the shelf page has places, which leaves room for the user with many
    // shelves. The same accounts serve both kinds.
    for (std::int64_t i = 0; i < kinds[0].places / 2; ++i) owners.push_back(app.add_user(fmt::format("owner{:03}", i), {}));
    std::vector<std::int64_t> late;
    // Returns the names on the reader's list. The keeper has no shelves in this test, so the list
    // is the others' page alone. The status is checked with `EXPECT` because an `ASSERT` returns
    // without a value and can't stand in a lambda that returns one.
    const auto listed_names = [&](const Kind& kind) {
        const auto listed = call("GET", kind.list, keeper, "");
        EXPECT_EQ(listed.status, 200) << kind.name << listed.text.substr(0, 300);
        std::set<std::string> names;
        for (const auto& s : listed.body) names.insert(s["name"].get<std::string>());
        return names;
    };
    for (const auto& kind : kinds) {
        // The number of owners comes from the shelves' page, so it must be checked against the
        // magic shelves' page too: with the pushing user they have to leave at least one place
        // over.
        ASSERT_LT(static_cast<std::int64_t>(owners.size()) + 1, kind.places) << kind.name;
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            // A name starting with `0` sorts before those starting with `m`, so a page filled
            // simply by name would be taken up by this one user.
            for (std::int64_t i = 0; i < kind.bound; ++i) c.execute(kind.insert, other_id, fmt::format("0 push {:03}", i));
            for (const auto owner : owners) c.execute(kind.insert, owner, fmt::format("m {}", owner));
        }));
        auto names = listed_names(kind);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kind.places)) << kind.name;
        for (const auto owner : owners) EXPECT_TRUE(names.contains(fmt::format("m {}", owner))) << kind.name << " " << owner;
        // Each owner's first by name came first; the pushing user had the rest, from its first.
        const auto pushed = kind.places - static_cast<std::int64_t>(owners.size());
        EXPECT_TRUE(names.contains(fmt::format("0 push {:03}", pushed - 1))) << kind.name;
        EXPECT_FALSE(names.contains(fmt::format("0 push {:03}", pushed))) << kind.name;
    }
    // The magic shelves' counts read the same page.
    const auto counts = call("GET", "/api/v1/books/counts", keeper, "");
    ASSERT_EQ(counts.status, 200) << counts.text.substr(0, 300);
    EXPECT_EQ(counts.body["magicShelves"].size(), static_cast<std::size_t>(kinds[1].places)) << counts.text.substr(0, 300);

    // More owners than places: the accounts made last are the ones past the page.
    for (std::int64_t i = 0; i < kinds[0].places; ++i) late.push_back(app.add_user(fmt::format("late{:03}", i), {}));
    for (const auto& kind : kinds) {
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            // `!` sorts before both `0` and `m`, so these would come first if names decided which
            // owners get a place.
            for (const auto owner : late) c.execute(kind.insert, owner, fmt::format("! late {}", owner));
        }));
        const auto names = listed_names(kind);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kind.places)) << kind.name;
        // The pushing user is down to a single shelf, its first by name, because there are now
        // enough owners to use up the page in the first round of turns.
        EXPECT_TRUE(names.contains("0 push 000")) << kind.name;
        for (const auto owner : owners) EXPECT_TRUE(names.contains(fmt::format("m {}", owner))) << kind.name << " " << owner;
        // The places left after the earlier owners and the pushing user. With 50 places and 25
        // owners that is 24, so the late owners 0 to 23 are listed and number 24 is the first one
        // left out.
        const auto room = static_cast<std::size_t>(kind.places) - owners.size() - 1;
        for (std::size_t i = 0; i < late.size(); ++i) {
            EXPECT_EQ(names.contains(fmt::format("! late {}", late[i])), i < room) << kind.name << " " << i;
        }
    }
}

}  // namespace
}  // namespace folioark::api::testing
