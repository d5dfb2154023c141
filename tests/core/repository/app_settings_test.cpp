/*
 * Exercises the settings store against a newly migrated database in a temporary directory. Values
 * go in through set on a connection from db.write and come back through get, get_category or
 * get_all on one from db.read. Raw SQL for the row count and row id shows what the table really
 * holds, next to what the repository functions report.
 */
#include "core/repository/app_settings.hpp"

#include "../db/db_test_support.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

namespace folioark::core::repository::app_settings {
namespace {

using db::testing::run;

class AppSettings : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }
    std::int64_t rows() {
        return run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM app_settings"); }));
    }
    // Declared before db because db's initialiser takes its path from dir, and because members are
    // destroyed in reverse order, so the database goes before its directory.
    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

TEST_F(AppSettings, EmptyStoreGivesNoValues) {
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get(conn, "general", "oidc_enabled"); })), std::nullopt);
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return get_category(conn, "kobo_conversion"); })).empty());
    EXPECT_TRUE(run(db.read([&](core::db::Connection& conn) { return get_all(conn); })).empty());
}

// Keeping the id tells an in-place update from a delete followed by an insert, which a row count
// of 1 alone could not do.
TEST_F(AppSettings, SetReplacesInPlaceAndKeepsTheRowId) {
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "move_file_pattern", "{title}"); }));
    const auto id_before = run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT id FROM app_settings"); }));
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "move_file_pattern", "{authors}/{title}"); }));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(run(db.read([](db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT id FROM app_settings"); })), id_before);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get(conn, "general", "move_file_pattern"); })), "{authors}/{title}");
}

TEST_F(AppSettings, CategoriesAreKeptApartExceptInTheFullMap) {
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "opds_server_enabled", "true"); }));
    run(db.write([&](core::db::Connection& conn) { return set(conn, "opds", "opds_server_enabled", "false"); }));
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "pdf_cache_size_in_mb", "512"); }));
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get(conn, "opds", "opds_server_enabled"); })), "false");
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get_category(conn, "general"); })),
              (SettingsMap{{"opds_server_enabled", "true"}, {"pdf_cache_size_in_mb", "512"}}));
    const auto all = run(db.read([&](core::db::Connection& conn) { return get_all(conn); }));
    // Three rows give two entries, as this map is keyed by name alone. Which category's value wins
    // for the shared name is left unasserted, so callers can't take it from here.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.contains("opds_server_enabled"));
}

TEST_F(AppSettings, EmptyValueAndCaseSensitiveNames) {
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "oidc_redirect_uris", ""); }));
    run(db.write([&](core::db::Connection& conn) { return set(conn, "general", "OIDC_ENABLED", "true"); }));
    // An empty string is a stored value and comes back as one; std::nullopt is kept for names that
    // have no row.
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get(conn, "general", "oidc_redirect_uris"); })), std::string());
    EXPECT_EQ(run(db.read([&](core::db::Connection& conn) { return get(conn, "general", "oidc_enabled"); })), std::nullopt);
}

TEST_F(AppSettings, ReaderConnectionCannotWrite) {
    // The write fails on the connection itself, and the count afterwards shows that no row slipped
    // in.
    EXPECT_THROW(run(db.read([](db::Connection& c) { set(c, "general", "x", "y"); })), DatabaseError);
    EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace folioark::core::repository::app_settings
