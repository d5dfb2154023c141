/*
 * Gives each test its own migrated database on disk and small blocking helpers to fill it and to
 * run asynchronous checks against it. SetUp creates the directory, connects and migrates, and
 * TearDown closes the database and deletes the directory, so a derived fixture that overrides
 * SetUp has to call this one before it uses a helper. Helpers that change data pass a function to
 * the database and wait for it on the shared runtime, which means their effect is stored when they
 * return. Tokens are signed by the fixture's JWT service, and a test hands the same service to the
 * code that verifies them.
 */
#pragma once
// A migrated catalogue database in a fresh directory and a JWT service per test. Users,
// rights and library assignments are made through their repositories; libraries and books,
// which only the libraries API and the ingest pipeline create, by plain SQL.

#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::auth::testing {

namespace repo = core::repository;
using core::ApiError;
using core::ApiErrorKind;

inline constexpr std::string_view test_secret = "an-access-token-secret-of-32-bytes-or-more";

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/folioark-auth-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_.emplace(rt_.block_on(core::db::Database::connect(::folioark::testing::fresh_catalogue(dir_ + "/folioark.db"))));
        rt_.block_on(db_->run_migrations());
    }
    void TearDown() override {
        // The database is let go before its directory is deleted, so that it does not hold files
        // that are being removed.
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Valid only between SetUp and TearDown, because the optional is empty outside of them.
    const core::db::Database& db() const { return *db_; }

    // Blocks the test thread until the task is done. What the task throws comes out here, which
    // the tests on refusals rely on.
    template <class T>
    T run(runtime::Task<T> task) {
        return rt_.block_on(std::move(task));
    }
    // The ApiError a task fails with; fails the test when it succeeds or throws anything else.
    template <class T>
    ApiError error_of(runtime::Task<T> task) {
        try {
            rt_.block_on(std::move(task));
        } catch (const ApiError& e) {
            return e;
        }
        // ADD_FAILURE records the failure without leaving the function, so a placeholder error is
        // still needed as the return value.
        ADD_FAILURE() << "no ApiError";
        return ApiError::internal("none");
    }
    // Hands back whatever the function returns, which is how the helpers below get new ids out of
    // a write.
    template <class F>
    auto write(F fn) {
        return rt_.block_on(db_->write(std::move(fn)));
    }

    // None still creates the default rights row, while NoRow creates no row at all. Tests of a
    // user without rights need to pick the right one of the two.
    enum class Grant { None, NoRow, Admin };
    std::int64_t add_user(const std::string& username, Grant rights = Grant::None) {
        return write([&](core::db::Connection& c) {
            const auto id = repo::user::create(c, username, "$2b$04$hash", username, std::nullopt,
                                               core::models::enums::ProvisioningMethod::Local)
                                .id;
            if (rights == Grant::None) repo::permissions::create_default(c, id);
            if (rights == Grant::Admin) repo::permissions::create(c, id);
            return id;
        });
    }
    // Reads the row, changes the one flag and writes it back, so the other flags keep their
    // values. The user needs a rights row: for one added with NoRow there is nothing to read and
    // value() throws.
    void set_flag(std::int64_t user_id, bool repo::UserPermissionsRow::*flag, bool value) {
        write([&](core::db::Connection& c) {
            auto row = repo::permissions::find_by_user_id(c, user_id).value();
            row.*flag = value;
            repo::permissions::update(c, user_id, row);
        });
    }
    void delete_user(std::int64_t user_id) {
        write([&](core::db::Connection& c) { c.execute("DELETE FROM users WHERE id = ?", user_id); });
    }
    // Replaces the user's assignments with this list, and an empty list removes them all.
    void assign(std::int64_t user_id, std::vector<std::int64_t> library_ids) {
        rt_.block_on((*db_).transaction([&](core::db::Connection& conn) { return repo::user_library::set_user_libraries(conn, user_id, std::move(library_ids)); }));
    }

    std::int64_t add_library(const std::string& name) {
        return write([&](core::db::Connection& c) {
            c.execute("INSERT INTO library (name, icon) VALUES (?, 'book')", name);
            // Read before the next insert, which would change the last row id to that of the path
            // row.
            const auto id = c.last_insert_rowid();
            c.execute("INSERT INTO library_path (library_id, path) VALUES (?, ?)", id, "/" + name);
            return id;
        });
    }
    std::int64_t add_book(std::int64_t library_id, const std::string& title = "A book") {
        return write([&](core::db::Connection& c) {
            // The library must come from add_library, which gives it the one path row that the
            // book has to refer to.
            const auto path = c.fetch_one<std::int64_t>("SELECT id FROM library_path WHERE library_id = ?", library_id);
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library_id, path);
            const auto id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, title);
            return id;
        });
    }

    // Moves the time of issue into the past, and the lifetime counts from there: with a lifetime
    // of 3600 and issued_ago of 3720, the token ran out 120 seconds ago.
    std::string token_for(std::int64_t user_id, const std::string& username, std::int64_t lifetime = 3600,
                          std::int64_t issued_ago = 0) {
        const auto now = static_cast<std::uint64_t>(static_cast<std::int64_t>(core::auth::unix_now()) - issued_ago);
        return core::auth::jwt::create_access_token(jwt_, user_id, username, false, static_cast<std::uint64_t>(lifetime),
                                                    now);
    }

    // Declared before the database so that it is destroyed after it, as the database's tasks are
    // run here.
    runtime::Runtime rt_{2};
    std::string dir_;
    // Optional because connecting needs the directory that SetUp creates, and so that TearDown can
    // close it early.
    std::optional<core::db::Database> db_;
    core::auth::jwt::JwtService jwt_ = core::auth::jwt::JwtService::from_secret(test_secret);
};

}  // namespace folioark::api::auth::testing
