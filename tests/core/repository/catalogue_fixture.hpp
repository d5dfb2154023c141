#pragma once
// A catalogue database the real migrations made (a copy of the build tree's template, see
// support/fresh_catalogue.hpp) in a fresh temporary file, with small helpers that insert users,
// libraries, paths and books by plain SQL (the repositories under test never create these rows
// themselves).

#include "../db/db_test_support.hpp"
#include "core/error/api_error.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace folioark::core::repository::testing {

using db::testing::run;

class CatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { run(db.run_migrations()); }

    // Runs one statement on the writer and returns the new row id.
    template <class... A>
    std::int64_t insert(const std::string& sql, const A&... args) {
        return run(db.write([&](db::Connection& c) {
            c.execute(sql, args...);
            return c.last_insert_rowid();
        }));
    }
    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        run(db.write([&](db::Connection& c) { c.execute(sql, args...); }));
    }
    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return run(db.read([&](db::Connection& c) { return c.fetch_one<T>(sql, args...); }));
    }

    std::int64_t add_user(const std::string& username) {
        return insert("INSERT INTO users (username, password_hash, name) VALUES (?, 'x', ?)", username, username);
    }
    std::int64_t add_library(const std::string& name) {
        return insert("INSERT INTO library (name, icon) VALUES (?, 'book')", name);
    }
    std::int64_t add_path(std::int64_t library_id, const std::string& path = "/books") {
        return insert("INSERT INTO library_path (library_id, path) VALUES (?, ?)", library_id, path);
    }
    std::int64_t new_book(std::int64_t library_id, std::int64_t path_id) {
        return insert("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library_id, path_id);
    }

    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

// Runs a task that must fail with an ApiError, or a DatabaseError (returned as the ApiError
// the API answers it with), and returns the error.
template <class T>
ApiError api_error_of(runtime::Task<T> task) {
    try {
        run(std::move(task));
    } catch (const ApiError& e) {
        return e;
    } catch (const DatabaseError& e) {
        return ApiError(e);
    }
    ADD_FAILURE() << "expected an ApiError";
    return ApiError::internal("no error");
}

}  // namespace folioark::core::repository::testing
