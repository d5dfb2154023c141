// The look over the catalogue file while serving, on files damaged by bytes as a failing disk
// leaves them: a b-tree page's header overwritten, and an index entry changed under its table
// (which SQLite's quick check, the start's, does not see).

#include "service/health/catalogue_watch.hpp"

#include "core/db/db_test_support.hpp"
#include "core/repository/health.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace folioark::service::health {
namespace {

using core::db::Connection;
using core::db::Database;
using core::db::testing::run;
using core::db::testing::TempDir;

// Three hundred rows over several pages, then their index (so that its pages come after the
// table's), all in the main file (no log).
void make_catalogue(const std::string& path) {
    auto db = run(Database::connect(path));
    run(db.write([](Connection& c) {
        c.execute("CREATE TABLE shelf_item (id INTEGER PRIMARY KEY, title TEXT NOT NULL)");
        for (int n = 0; n < 300; ++n) {
            c.execute("INSERT INTO shelf_item (title) VALUES (?)", "Book title number " + std::to_string(1000 + n));
        }
        c.execute("CREATE INDEX shelf_item_title ON shelf_item (title)");
    }));
    run(db.write([](Connection& c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); }));
}

std::int64_t root_page(const std::string& path, const std::string& name) {
    auto db = run(Database::connect(path));
    return run(db.read([name](Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT rootpage FROM sqlite_schema WHERE name = ?", name);
    }));
}

constexpr std::size_t kPage = 4096;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_at(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The cell count of the table's root page made absurd: the pages no longer parse.
void break_table_page(const std::string& path) {
    write_at(path, (root_page(path, "shelf_item") - 1) * kPage + 3, "\xff\xff");
}

// The first title inside the index changed by a byte (1000 to 0000, so that it still sorts
// first): every page still parses, but the index no longer holds what its table says.
void change_an_index_entry(const std::string& path) {
    const std::string file = read_all(path);
    const std::string key = "Book title number 1000";
    // The index's pages come after the table's: the last occurrence of a title is the index's.
    const auto at = file.rfind(key);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(file.find(key), at) << "the title is not in both the table and the index";
    write_at(path, at + key.size() - 4, "0");
}

// What a check of the whole file finds: its findings, or the error that it is malformed.
std::vector<std::string> whole_file_check(const std::string& path, std::vector<std::string> (*check)(Connection&)) {
    try {
        auto db = run(Database::connect(path));
        return run(db.read([check](Connection& c) { return check(c); }));
    } catch (const core::DatabaseError& e) {
        return {e.what()};
    }
}

std::vector<std::string> full_check(const std::string& path) {
    return whole_file_check(path, core::repository::health::integrity_problems);
}

std::vector<std::string> quick_check(const std::string& path) {
    return whole_file_check(path, core::repository::health::quick_check_problems);
}

TEST(CatalogueWatch, APassFindsWhatTheFullCheckFinds) {
    struct Case {
        const char* name;
        void (*damage)(const std::string&);
        bool quick_check_sees_it;
    };
    const Case cases[] = {
        {"a table page overwritten", break_table_page, true},
        {"an index entry changed", change_an_index_entry, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file("folioark.db");
        make_catalogue(path);
        EXPECT_EQ(run(check_catalogue_pass(path, 0)), std::nullopt) << "a sound file";
        c.damage(path);
        ASSERT_FALSE(full_check(path).empty()) << "the fixture is not damaged";
        EXPECT_EQ(quick_check(path).empty(), !c.quick_check_sees_it);
        const auto found = run(check_catalogue_pass(path, 0));
        ASSERT_TRUE(found.has_value());
        EXPECT_NE(found->find("shelf_item"), std::string::npos) << *found;
    }
}

// Found with no statement of the server meeting it: the database is marked damaged, which is
// what health answers DOWN on, and the watch ends.
TEST(CatalogueWatch, MarksTheDatabaseDamagedAndEnds) {
    TempDir dir;
    const auto path = dir.file("folioark.db");
    make_catalogue(path);
    auto db = run(Database::connect(path));
    change_an_index_entry(path);
    std::atomic<bool> ended{false};
    runtime::spawn(
        core::db::testing::test_runtime().executor(),
        [](Database db, std::atomic<bool>& ended) -> runtime::Task<void> {
            co_await watch_catalogue(db, CatalogueWatchPace{std::chrono::seconds(0), 0});
            ended = true;
        }(db, ended),
        "catalogue check");
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return ended.load(); }));
    const auto damage = db.damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_NE(damage->find("the check while serving found: table shelf_item"), std::string::npos) << *damage;
}

}  // namespace
}  // namespace folioark::service::health
