#pragma once
// A real migrated database in a fresh directory per test, with helpers that add the rows
// the stores hang off (users, books with metadata and files).

#include "core/db/database.hpp"
#include "core/repository/user.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace folioark::core::repository::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/folioark-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        db_.emplace(rt_.block_on(db::Database::connect(::folioark::testing::fresh_catalogue(dir_ + "/folioark.db"))));
        rt_.block_on(db_->run_migrations());
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs fn on the writer connection (reads see its own writes).
    template <class F>
    auto write(F fn) {
        return rt_.block_on(db_->write(std::move(fn)));
    }
    // Runs fn on a read-only connection.
    template <class F>
    auto read(F fn) {
        return rt_.block_on(db_->read(std::move(fn)));
    }
    void sql(const std::string& statement) {
        write([&](db::Connection& c) { c.execute_script(statement); });
    }

    std::int64_t add_user(const std::string& username) {
        return write([&](db::Connection& c) {
            return user::create(c, username, "$2b$04$hash", username, std::nullopt, models::enums::ProvisioningMethod::Local)
                .id;
        });
    }

    // A book with a metadata row titled `title`; files listed by type get book_file rows.
    std::int64_t add_book(const std::string& title, std::initializer_list<const char*> file_types = {}) {
        return write([&](db::Connection& c) {
            if (!c.fetch_optional<std::int64_t>("SELECT id FROM library WHERE id = 1")) {
                c.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')");
                c.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')");
            }
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)");
            const std::int64_t book = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", book, title);
            for (const char* type : file_types) {
                c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type) VALUES (?, 'f', '', ?)",
                          book, type);
            }
            return book;
        });
    }
    std::int64_t file_of(std::int64_t book, int index = 0) {
        return read([&](db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT id FROM book_file WHERE book_id = ? ORDER BY id LIMIT 1 OFFSET ?",
                                             book, index);
        });
    }

    // The text of the database error fn throws, or "ok".
    std::string error_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const DatabaseError& e) {
            return e.what();
        } catch (const ApiError& e) {
            return std::string(to_string(e.kind())) + ": " + e.payload();
        }
        return "ok";
    }

    runtime::Runtime rt_{2};
    std::string dir_;
    std::optional<db::Database> db_;
};

}  // namespace folioark::core::repository::testing
