/*
 * Starts the application for a test, seeds its database, and lets the test ask the same question
 * twice: over HTTP and straight from the database file. SetUp adds the users first, because their
 * ids go into the tokens and into the seed script. A request then goes through curl and comes back
 * as an Answer, while python_json works out the expected figure from the stored rows. Both ways
 * rest on the one app member, so they see the same data.
 */
#pragma once
// A generated catalogue of a few hundred books served by the assembled application: three
// libraries, twenty authors, six genres, series with and without numbers, reading states of
// one member, shelves and magic shelves of two users, a few deleted books. Rows are written
// by plain SQL (the generator is one statement per table), so the tests can ask Python's
// sqlite3 for the same figures over the same file.

#include "../router/app_fixture.hpp"

#include "service/remote_fetch/remote_fetch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace folioark::api::testing {

// One reply in three forms, filled by Catalogue::call. The text is kept beside the parsed body so
// a test can also check a reply that is not JSON.
struct Answer {
    int status = 0;
    std::string text;
    // Stays null when the reply has no text, and becomes a discarded value when the text does not
    // parse. The ordered type keeps object keys as they were sent, so key order can be checked
    // too.
    nlohmann::ordered_json body;
};

// Access differs by user: member is mapped to libraries 1 and 2, other to library 1, and admin and
// outsider to none, admin holding permission_admin instead. Each library has 100 books, two of
// them deleted, so member's libraries hold 196 books that are not deleted and other's library
// holds 98. Library 3 is mapped to nobody.
class Catalogue : public ::testing::Test {
protected:
    // The seed script spells 300 out in its recursive queries instead of reading this constant, so
    // the two have to change together.
    static constexpr int book_count = 300;

    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        member_id = app.add_user("member", {});
        other_id = app.add_user("other", {});
        outsider_id = app.add_user("outsider", {});
        admin = app.token_for(admin_id, "admin");
        member = app.token_for(member_id, "member");
        other = app.token_for(other_id, "other");
        outsider = app.token_for(outsider_id, "outsider");
        // The ids as decimal text, to be spliced into the script where rows belong to one of the
        // two users.
        const std::string m = std::to_string(member_id), o = std::to_string(other_id);
        // block_on returns once the write has finished, so the rows are there before the test body
        // starts, and the lambda may hold m and o by reference. The script inserts fixed ids, such
        // as libraries 1 to 3 and books 1 to 300, and so needs tables without those rows.
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            // Columns follow from the book number. Book 130 is 'Book 130 River' in library 2,
            // added 2024-11-19, number 9 of 'saga 0', by author 11, in categories 5 and 1, PAUSED
            // and last read at 00:02:10, with an EPUB file. The edge cases are deliberate data for
            // the tests to keep: 'Saga 1' and 'saga 1' differ only in case, library 1's books have
            // no series number, books 84 apart such as 1 and 85 share their added_on, and author
            // 21 has no book. Changing a modulus shifts these overlaps.
            c.execute_script(
                "INSERT INTO library (id, name, icon) VALUES (1, 'Fiction', 'book'), (2, 'Comics', 'star'), (3, 'Hidden', "
                "'lock');"
                "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/f'), (2, 2, '/c'), (3, 3, '/h');"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO book (id, library_id, library_path_id, added_on, deleted) SELECT i, 1 + i % 3, 1 + i % 3, "
                "printf('2024-%02d-%02dT10:00:00Z', 1 + i % 12, 1 + i % 28), CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END FROM n;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO book_metadata (book_id, title, series_name, series_number, published_date, search_text) SELECT i, "
                "printf('Book %03d %s', i, CASE i % 5 WHEN 0 THEN 'River' WHEN 1 THEN 'Mountain' WHEN 2 THEN 'Glass "
                "Orchard' WHEN 3 THEN 'Ember' ELSE 'Harbor' END), CASE WHEN i % 4 = 0 THEN NULL WHEN i % 4 = 1 THEN "
                "printf('Saga %d', i % 9) ELSE printf('saga %d', i % 5) END, CASE WHEN i % 3 = 0 THEN NULL ELSE i % 11 END, "
                "printf('%d-05-01', 1950 + i % 40), printf('book %03d', i) FROM n;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                "INSERT INTO author (id, name, sort_name) SELECT i, printf('Author %02d', i), printf('%02d, Author', i) FROM "
                "n;"
                "INSERT INTO author (id, name, sort_name) VALUES (21, 'Lonely Writer', 'Writer, Lonely');"
                "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT book_id, 1 + book_id % 20 FROM "
                "book_metadata;"
                "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT book_id, 1 + (book_id + 3) % 20 FROM "
                "book_metadata WHERE book_id % 7 = 0;"
                "INSERT INTO category (id, name) VALUES (1, 'Fantasy'), (2, 'Science Fiction'), (3, 'Horror'), (4, "
                "'Romance'), (5, 'History'), (6, 'Poetry');"
                "INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT book_id, 1 + book_id % 6 FROM "
                "book_metadata;"
                "INSERT INTO book_metadata_category_mapping (book_id, category_id) SELECT book_id, 1 + (book_id + 2) % 6 "
                "FROM book_metadata WHERE book_id % 10 = 0;"
                "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + m + ", 1), (" + m + ", 2), (" + o +
                ", 1);"
                "INSERT INTO user_book_progress (user_id, book_id, read_status, last_read_time) SELECT " + m +
                ", id, CASE id % 4 WHEN 0 THEN 'READ' WHEN 1 THEN 'READING' WHEN 2 THEN 'PAUSED' ELSE 'UNREAD' END, "
                "printf('2025-01-01T00:%02d:%02dZ', id / 60, id % 60) FROM book WHERE id % 5 = 0 OR id % 13 = 0;"
                "UPDATE user_book_progress SET koreader_progress_percent = 10 WHERE book_id % 2 = 0;"
                // Every 13th book has one file, an audiobook for every third of them, with the
                // member's position in it: the file-progress branches of the dashboard sections.
                "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type) SELECT id, printf('book-%03d', id), "
                "'', CASE WHEN id % 3 = 0 THEN 'AUDIOBOOK' ELSE 'EPUB' END FROM book WHERE id % 13 = 0;"
                "INSERT INTO user_book_file_progress (user_id, book_file_id, progress_percent, last_read_time) SELECT " + m +
                ", id, 40, '2025-01-02T00:00:00Z' FROM book_file;"
                "INSERT INTO shelf (id, user_id, name, icon, is_public) VALUES (1, " + m + ", 'Mine', 'heart', 0), (2, " + o +
                ", 'Shared', 'book', 1), (3, " + o + ", 'Private', 'lock', 0);"
                "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 1 FROM book WHERE id % 6 = 0;"
                "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 2 FROM book WHERE id % 8 = 0;"
                "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 3 FROM book WHERE id % 9 = 0;"
                "INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) VALUES (1, " + m +
                ", 'Rivers', '{\"join\":\"and\",\"rules\":[{\"field\":\"title\",\"operator\":\"contains\",\"value\":\"River\"}]}', 0), "
                "(2, " + o + ", 'Embers', '{\"join\":\"and\",\"rules\":[{\"field\":\"title\",\"operator\":\"contains\",\"value\":\"Ember\"}]}', 1), "
                "(3, " + o + ", 'Harbors', '{\"join\":\"and\",\"rules\":[{\"field\":\"title\",\"operator\":\"contains\",\"value\":\"Harbor\"}]}', 0);");
        }));
    }

    Answer get(const std::string& path, const std::string& token) { return call("GET", path, token); }

    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::vector<std::string> extra = {}) {
        // With -g curl leaves brackets and braces in the URL alone instead of expanding them as
        // patterns. The -w format adds the status on a line of its own after the body.
        std::vector<std::string> args{"-g", "-X", method, "-w", "\n%{http_code}", app.url(path)};
        // An empty token sends no Authorization header at all, which is how a test asks as an
        // anonymous caller.
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = curl(args).out;
        // The last newline is the one -w added, so a body may have newlines of its own: "[]\n200"
        // splits into the text "[]" and the status 200.
        const auto nl = out.rfind('\n');
        Answer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // Parsing without exceptions lets a plain-text reply through, so the test can still check
        // its status and text.
        if (!a.text.empty()) a.body = nlohmann::ordered_json::parse(a.text, nullptr, false);
        return a;
    }

    // What Python prints for `code` as JSON, run with `db` open on the served database file and
    // the member's id in MEMBER.
    nlohmann::json python_json(const std::string& code) {
        const std::string prelude = "import sqlite3, json, sys\ndb = sqlite3.connect(sys.argv[1])\nMEMBER = " +
                                    std::to_string(member_id) + "\n";
        // After -c and its code, the next argument is sys.argv[1], which is where the prelude
        // looks for the database path.
        const auto r = run_process({"python3", "-c", prelude + code, (app.dir() / "folioark.db").string()});
        // A fatal assertion cannot be used in a function that returns a value. A failed script is
        // reported here with its error output, and the parse below then gives a discarded value
        // instead of throwing.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Keeps the order of the list, so a comparison checks sorting as well as membership. Each
    // entry needs an integer "id".
    static std::vector<std::int64_t> ids_of(const nlohmann::ordered_json& list) {
        std::vector<std::int64_t> out;
        for (const auto& b : list) out.push_back(b["id"].get<std::int64_t>());
        return out;
    }

    // A local object store (author photos) and downloads that may reach this machine's
    // loopback image hosts and nothing else internal.
    AppFixture app{"*", 4000, true, stomp::handler::HandlerSettings{}, std::nullopt, [](AppState& state) {
                       state.remote_url_policy = std::make_shared<service::remote_fetch::UrlPolicy>(
                           service::remote_fetch::UrlPolicy::strict_except(
                               {boost::asio::ip::make_address("127.0.0.1")}));
                   }};
    std::int64_t admin_id = 0, member_id = 0, other_id = 0, outsider_id = 0;
    std::string admin, member, other, outsider;
};

}  // namespace folioark::api::testing
