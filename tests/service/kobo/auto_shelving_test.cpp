// Automatic shelving of a newly added book onto the Kobo shelves of the users who asked for it,
// on a real migrated database: who gets it (sync and auto-add on, may see the book as the sync
// would send it, content restrictions included, has a Kobo shelf), which formats qualify, and
// what is logged.

#include "service/kobo/auto_add.hpp"
#include "core/repository/shelf.hpp"
#include "core/repository/store_fixture.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

// Runs auto_add_to_kobo_shelves against users and books built for one test, then reads the outcome
// from book_shelf_mapping and from the captured log. kobo_user makes a user with settings,
// permissions and a shelf, and keeps the shelf id in shelves_, where on_shelf finds it by user id.
// Users and books have to exist before run, and a CapturedLog has to be alive while run works for
// its lines to be seen. The log filter is changed for the length of a test and put back
// afterwards.
class KoboAutoShelving : public repository::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books');");
        // Read before init replaces it, or TearDown would restore the test's own filter.
        before_ = log::current_filter();
        // Debug is opened for the one target the tests look at, so its messages are captured at
        // Info and at Debug alike.
        log::init(log::Filter(log::Level::Info).target("folioark_api::kobo_settings", log::Level::Debug));
    }
    void TearDown() override {
        log::init(before_);
        StoreTest::TearDown();
    }
    // A user with Kobo settings (sync and auto-add as given), a permission row and a Kobo shelf.
    std::int64_t kobo_user(const std::string& name, bool sync = true, bool auto_add = true, bool admin = false,
                           bool library = true) {
        const auto id = add_user(name);
        write([&](db::Connection& c) {
            // A permission row that add_user may already have made is kept; the UPDATE then sets
            // the admin flag whichever way the row came about.
            c.execute("INSERT OR IGNORE INTO user_permissions (user_id) VALUES (?)", id);
            c.execute("UPDATE user_permissions SET permission_admin = ? WHERE user_id = ?", admin ? 1 : 0, id);
            c.execute("INSERT INTO kobo_user_settings (user_id, token, sync_enabled, auto_add_to_shelf) VALUES (?, ?, ?, ?)",
                      id, name + "-token", sync ? 1 : 0, auto_add ? 1 : 0);
            // on_shelf looks this id up with at(), which throws for a user not made by kobo_user.
            shelves_[id] = repository::shelf::create(c, id, "Kobo", "pi pi-tablet", "PRIME_NG", false).id;
        });
        // Without this mapping an ordinary user has no access to library 1, while an administrator
        // still has.
        if (library) sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(id) + ", 1)");
        return id;
    }
    bool on_shelf(std::int64_t user, std::int64_t book) {
        return read([&](db::Connection& c) {
            // Exactly one row is asked for, so a book mapped twice to the same shelf would count
            // as a failure too.
            return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book_shelf_mapping WHERE book_id = ? AND shelf_id = ?",
                                             book, shelves_.at(user)) == 1;
        });
    }
    void run(std::int64_t book) { rt_.block_on(auto_add_to_kobo_shelves(*db_, book)); }
    std::int64_t book(const char* type, std::optional<std::int64_t> kb) {
        const auto id = add_book(std::string("Book ") + type, {type});
        // An empty kb is stored as NULL, a file of unknown size. The update reaches the files of
        // the whole book, which here is a single one.
        write([&](db::Connection& c) { c.execute("UPDATE book_file SET is_book = 1, file_size_kb = ? WHERE book_id = ?", kb, id); });
        return id;
    }

    std::map<std::int64_t, std::int64_t> shelves_;
    log::Filter before_;
};

// sync_off, no_auto and stranger each miss one condition that reader meets, so a wrong result
// points at that condition. The administrator has no library mapping either and differs from
// stranger by the admin flag.
TEST_F(KoboAutoShelving, WhoGetsTheBook) {
    const auto reader = kobo_user("reader");
    const auto sync_off = kobo_user("syncoff", false, true);
    const auto no_auto = kobo_user("noauto", true, false);
    const auto stranger = kobo_user("stranger", true, true, false, false);
    const auto admin = kobo_user("admin", true, true, true, false);
    const auto epub = book("EPUB", 10);
    runtime::testing::CapturedLog log;
    run(epub);
    EXPECT_TRUE(on_shelf(reader, epub));
    EXPECT_TRUE(on_shelf(admin, epub)) << "an administrator sees every library";
    EXPECT_FALSE(on_shelf(sync_off, epub));
    EXPECT_FALSE(on_shelf(no_auto, epub));
    EXPECT_FALSE(on_shelf(stranger, epub));
    EXPECT_TRUE(log.contains("folioark_api::kobo_settings: Book is not available for user, skipping Kobo auto-add book_id=" +
                             std::to_string(epub) + " user_id=" + std::to_string(stranger)));
    // Again: already there, still logged as added.
    runtime::testing::CapturedLog again;
    run(epub);
    EXPECT_TRUE(again.contains("folioark_api::kobo_settings: Auto-added book to Kobo shelf book_id=" +
                               std::to_string(epub) + " user_id=" + std::to_string(reader)));
}

TEST_F(KoboAutoShelving, TheSyncsOwnRuleDecidesContentRestrictionsIncluded) {
    // What the sync would not send from the shelf (a book the user's content restrictions hide)
    // is not put there either; an administrator's restrictions, as in the sync, do not apply.
    const auto reader = kobo_user("reader");
    const auto admin = kobo_user("admin", true, true, true, false);
    const auto open_book = book("EPUB", 10);
    // Same format and size as open_book, so the tag added below is what separates the two.
    const auto spicy = book("EPUB", 10);
    sql("INSERT INTO tag (id, name) VALUES (1, 'spicy');"
        "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(spicy) + ", 1);");
    for (const auto user : {reader, admin}) {
        // The tag is stored as 'spicy' and the restriction as 'SPICY': the match has to ignore
        // letter case for the reader to be refused.
        sql("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
            std::to_string(user) + ", 'TAG', 'EXCLUDE', 'SPICY')");
    }
    runtime::testing::CapturedLog log;
    run(open_book);
    run(spicy);
    EXPECT_TRUE(on_shelf(reader, open_book));
    EXPECT_FALSE(on_shelf(reader, spicy));
    EXPECT_TRUE(on_shelf(admin, spicy));
    EXPECT_TRUE(log.contains("folioark_api::kobo_settings: Book is not available for user, skipping Kobo auto-add book_id=" +
                             std::to_string(spicy) + " user_id=" + std::to_string(reader)));
}

TEST_F(KoboAutoShelving, WhichFormatsQualify) {
    const auto reader = kobo_user("reader");
    // Conversion is switched on, so for the comics below the size alone decides.
    sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_cbx_to_epub', 'true'), "
        "('kobo_conversion', 'conversion_limit_in_mb_for_cbx', '2')");
    // The limit is inclusive: 2 MB is 2048 KB, which passes, and 2049 KB does not. An unknown size
    // is refused rather than taken as small, and a PDF is refused at 1 KB because its format does
    // not qualify.
    const auto at_limit = book("CBX", 2 * 1024);
    const auto past_limit = book("CBX", 2 * 1024 + 1);
    const auto unknown = book("CBX", std::nullopt);
    const auto pdf = book("PDF", 1);
    for (const auto id : {at_limit, past_limit, unknown, pdf}) run(id);
    EXPECT_TRUE(on_shelf(reader, at_limit));
    EXPECT_FALSE(on_shelf(reader, past_limit));
    EXPECT_FALSE(on_shelf(reader, unknown));
    EXPECT_FALSE(on_shelf(reader, pdf));
}

TEST_F(KoboAutoShelving, AUserWithoutAKoboShelfIsPassedOverQuietly) {
    const auto reader = kobo_user("reader");
    // The settings row stays, so the user still asks for automatic shelving and merely lacks the
    // shelf.
    write([&](db::Connection& c) { repository::shelf::delete_(c, shelves_.at(reader)); });
    const auto epub = book("EPUB", 10);
    runtime::testing::CapturedLog log;
    run(epub);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("kobo_settings"), std::string::npos) << line;
    // No shelf was created to replace the deleted one.
    EXPECT_EQ(read([&](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM shelf"); }), 0);
}

TEST_F(KoboAutoShelving, NobodyAskingLooksNothingUp) {
    runtime::testing::CapturedLog log;
    // This run has to come before kobo_user: with no user asking, the work ends before the book is
    // looked up.
    run(12345);  // no such book, but no user wants one either: no warning about it
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Book not found"), std::string::npos) << line;
    kobo_user("reader");
    runtime::testing::CapturedLog after;
    // The same missing id again, now with one user asking, so the lookup takes place and its
    // failure is logged.
    run(12345);
    EXPECT_TRUE(after.contains("folioark_api::kobo_settings: Book not found for Kobo auto-add book_id=12345"));
}

}  // namespace
}  // namespace folioark::service::kobo
