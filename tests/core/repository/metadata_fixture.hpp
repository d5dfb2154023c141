#pragma once
// A migrated catalogue in a temporary directory with helpers to add books and look at rows
// the way an outside reader would (plain SQL, not the code under test).

#include "../db/db_test_support.hpp"
#include "core/db/database.hpp"
#include "support/fresh_catalogue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::core::repository::testing {

using db::testing::run;

class MetadataFixture {
public:
    MetadataFixture() {
        run(db.run_migrations());
        write("INSERT INTO library (name, icon) VALUES ('Main', 'book')");
        write("INSERT INTO library_path (library_id, path) VALUES (1, '/books')");
    }

    // A book with a metadata row holding `title`.
    std::int64_t add_book(const std::string& title = "", std::optional<std::string> cover_hash = std::nullopt) {
        return run(db.write([&](db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id, book_cover_hash) VALUES (1, 1, ?)", cover_hash);
            const auto id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, title);
            return id;
        }));
    }

    void write(const std::string& sql) {
        run(db.write([&](db::Connection& c) { c.execute_script(sql); }));
    }
    // One value of the first row of `sql`, as text ("NULL" for NULL).
    std::string value(const std::string& sql) {
        return run(db.read([&](db::Connection& c) {
            auto st = c.prepare(sql);
            if (!st->step()) return std::string("<no row>");
            const db::Row r = st->row();
            if (r.kind(0) == db::ValueKind::Null) return std::string("NULL");
            return std::string(r.text(0));
        }));
    }
    std::int64_t count(const std::string& sql) {
        return run(db.read([&](db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }

    db::testing::TempDir dir;
    db::Database db = run(db::Database::connect(::folioark::testing::fresh_catalogue(dir.file("folioark.db"))));
};

}  // namespace folioark::core::repository::testing
