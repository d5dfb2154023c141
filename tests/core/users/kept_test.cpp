// What a caller can make the server keep, against the schema the migrations make and against the
// one road that writes it: every table is declared (kept, or the server's with a reason), every
// text column of a kept table is a bounded field or the server's own, the running totals stay
// those a count from the tables finds whatever road changes the rows (cascades included), and
// the write refuses growth past a bound in rows, in bytes of a field or a row, and in bytes in
// all, while an edit that does not grow passes.

#include "../db/db_test_support.hpp"

#include "core/db/database.hpp"
#include "core/repository/kept.hpp"
#include "core/users/kept_totals.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/text/limits.hpp"
#include "support/fresh_catalogue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace folioark::core::users {
namespace {

using db::Connection;
using db::testing::run;
using db::testing::TempDir;
namespace kept = repository::kept;

class Kept : public ::testing::Test {
protected:
    void open(std::int64_t kept_bytes = 0) {
        db.reset();
        const auto file = dir.file(fmt::format("folioark-{}.db", ++opened));
        db.emplace(run(db::Database::connect(folioark::testing::fresh_catalogue(file), true, kept_bytes)));
    }
    void SetUp() override { open(); }

    template <class F>
    auto on_writer(F fn) {
        return run(db->write(std::move(fn)));
    }
    void exec(const std::string& sql) {
        on_writer([&](Connection& c) { c.execute_script(sql); });
    }
    void expect_totals_true(const std::string& when) {
        on_writer([&](Connection& c) {
            const auto running = running_totals(c);
            const auto counted = recounted_totals(c);
            EXPECT_EQ(running.size(), counted.size()) << when;
            for (std::size_t i = 0; i < std::min(running.size(), counted.size()); ++i) {
                EXPECT_EQ(running[i], counted[i]) << when << ": " << running[i].kind << " of user " << running[i].user_id
                                                  << " kept " << running[i].records << "/" << running[i].bytes
                                                  << ", counted " << counted[i].records << "/" << counted[i].bytes;
            }
        });
    }
    // A user, a library and two books with a file each.
    void seed() {
        exec(
            "INSERT INTO users (id, username, password_hash, name) VALUES (1, 'ann', 'x', 'Ann'), (2, 'bob', 'x', 'Bob');"
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1);"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type) "
            "VALUES (1, 1, 'a.epub', '', 1, 'EPUB'), (2, 2, 'b.epub', '', 1, 'EPUB');");
    }
    std::int64_t count(const std::string& sql) {
        return on_writer([&](Connection& c) { return c.fetch_one<std::int64_t>(sql); });
    }

    TempDir dir;
    int opened = 0;
    std::optional<db::Database> db;
};

std::set<std::string> words(std::string_view text) {
    std::set<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

TEST_F(Kept, EveryTableOfTheSchemaIsDeclaredOnce) {
    const auto tables = on_writer([](Connection& c) {
        return c.fetch_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_stat%' ESCAPE '\\' "
            "ORDER BY name");
    });
    std::set<std::string> declared;
    for (const auto* kind : kept_kinds) EXPECT_TRUE(declared.insert(std::string(kind->table)).second) << kind->table;
    for (const auto* h : history_kinds) EXPECT_TRUE(declared.insert(std::string(h->table)).second) << h->table;
    for (const auto& t : server_tables()) {
        EXPECT_TRUE(declared.insert(std::string(t.table)).second) << t.table << " is declared twice";
        EXPECT_FALSE(t.reason.empty()) << t.table;
    }
    for (const auto& table : tables) {
        EXPECT_TRUE(declared.erase(table)) << "the table " << table
                                           << " is neither a kept kind nor a table the server keeps with a reason";
    }
    for (const auto& gone : declared) ADD_FAILURE() << "the declaration names " << gone << ", which the schema lacks";
}

// A row kept as history holds a request's words only in the columns its declaration cuts.
TEST_F(Kept, EveryTextColumnOfAHistoryTableIsCutOrTheServers) {
    for (const auto* kind : history_kinds) {
        SCOPED_TRACE(std::string(kind->name));
        const auto columns = on_writer([&](Connection& c) {
            return c.fetch_all<std::tuple<std::string, std::string>>("SELECT name, type FROM pragma_table_info(?)",
                                                                     kind->table);
        });
        ASSERT_FALSE(columns.empty());
        std::set<std::string> declared = words(kind->server_columns);
        for (const auto& f : kind->cut_fields) EXPECT_TRUE(declared.insert(std::string(f.column)).second) << f.column;
        for (const auto& [name, type] : columns) {
            if (type.find("INT") != std::string::npos || type == "REAL") continue;
            EXPECT_TRUE(declared.erase(name)) << "the text column " << kind->table << "." << name << " is not declared";
        }
        for (const auto& gone : declared) ADD_FAILURE() << "no column " << gone;
        EXPECT_FALSE(kind->rows.empty()) << "a history kind is bounded as it is written";
        EXPECT_FALSE(kind->retention.empty());
    }
}

TEST_F(Kept, EveryTextColumnOfAKeptTableIsABoundedFieldOrTheServers) {
    for (const auto* kind : kept_kinds) {
        SCOPED_TRACE(std::string(kind->name));
        const auto columns = on_writer([&](Connection& c) {
            return c.fetch_all<std::tuple<std::string, std::string>>("SELECT name, type FROM pragma_table_info(?)",
                                                                     kind->table);
        });
        ASSERT_FALSE(columns.empty());
        std::set<std::string> fields;
        for (const auto& f : kind->fields) fields.insert(std::string(f.column));
        const auto server = words(kind->server_columns);
        std::set<std::string> present;
        for (const auto& [name, type] : columns) {
            present.insert(name);
            const bool number = type.find("INT") != std::string::npos || type == "REAL";
            if (number) continue;
            EXPECT_TRUE(fields.contains(name) || server.contains(name))
                << "the text column " << kind->table << "." << name << " has no bound";
        }
        for (const auto& f : fields) EXPECT_TRUE(present.contains(f)) << "no column " << f;
        // The copies an index keeps of a field are counted in the row's bytes.
        for (const auto& f : kind->fields) {
            const auto copies = on_writer([&](Connection& c) {
                return c.fetch_one<std::int64_t>(
                    "SELECT COUNT(*) FROM pragma_index_list(?) AS il, pragma_index_info(il.name) AS ii WHERE ii.name = ?",
                    kind->table, f.column);
            });
            EXPECT_EQ(copies, f.copies) << "indexes keeping " << kind->table << "." << f.column;
        }
        for (const auto& s : server) EXPECT_TRUE(present.contains(s)) << "no column " << s;
        // A row within its fields' bounds is within the row's.
        std::int64_t sum = row_allowance;
        for (const auto& f : kind->fields) sum += (1 + f.copies) * f.bound->max_bytes();
        if (kind != &kind::user_settings) {
            EXPECT_LE(sum, kind->row_bytes);
        }
        if (kind->rows) EXPECT_EQ(kind->rows->table, kind->table);
        else EXPECT_FALSE(kind->rows_per.empty());
    }
}

// Rows written, grown, shrunk and deleted by hand and by cascades (a book, a shelf, an account):
// each time the kept totals are those counted afresh.
TEST_F(Kept, TheRunningTotalsStayThoseOfARecount) {
    seed();
    expect_totals_true("seeded");
    const std::pair<const char*, const char*> steps[] = {
        {"rows of every kind",
         "INSERT INTO shelf (id, user_id, name, icon) VALUES (1, 1, 'one', 'shelf'), (2, 1, 'two', 'shelf');"
         "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (1, 1), (2, 1), (1, 2);"
         "INSERT INTO magic_shelf (user_id, name, filter_json) VALUES (1, 'm', '{}');"
         "INSERT INTO book_marks (user_id, book_id, cfi, title) VALUES (1, 1, '/6/2', 't');"
         "INSERT INTO annotation (user_id, book_id, cfi, text, note) VALUES (1, 1, '/6/4', 'hi', NULL), (2, 2, 'x', 'y', 'z');"
         "INSERT INTO book_notes (user_id, book_id, content) VALUES (1, 2, 'note');"
         "INSERT INTO book_notes_v2 (user_id, book_id, cfi, note_content) VALUES (1, 1, 'c', 'n');"
         "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds, "
         "start_location) VALUES (1, 1, 'EPUB', 'a', 'b', 60, 'loc');"
         "INSERT INTO pdf_annotations (user_id, book_id, data, version) VALUES (1, 1, 'data', 1);"
         "INSERT INTO user_book_progress (user_id, book_id, koreader_progress) VALUES (1, 1, 'p'), (1, 2, NULL);"
         "INSERT INTO user_book_file_progress (user_id, book_file_id, progress) VALUES (1, 1, 'pp');"
         "INSERT INTO kobo_reading_state (user_id, entitlement_id, current_bookmark_json) VALUES (1, '1', '{}'), "
         "(1, 'elsewhere', '{}');"
         "INSERT INTO ebook_viewer_preference (user_id, book_id, font_family) VALUES (1, 1, 'serif');"
         "INSERT INTO cbx_viewer_preference (user_id, book_id, fit_mode) VALUES (1, 2, 'w');"
         "INSERT INTO user_settings (user_id, setting_key, setting_value) VALUES (1, 'k', 'v');"
         "INSERT INTO email_recipient_v2 (user_id, email, name) VALUES (1, 'a@b', 'A');"
         "INSERT INTO koreader_user (username, password, password_md5, folioark_user_id) VALUES ('ko', 'p', 'm', 1);"
         "INSERT INTO kobo_user_settings (user_id, token) VALUES (1, 'tok');"
         "INSERT INTO kobo_device (hardware_id, user_id) VALUES ('dev', 1);"},
        {"texts grown and shrunk",
         "UPDATE annotation SET note = 'a longer note than before' WHERE user_id = 1;"
         "UPDATE book_notes SET content = 'n' WHERE user_id = 1;"
         "UPDATE user_book_progress SET kobo_location = 'somewhere', koreader_progress = NULL;"
         "UPDATE shelf SET name = 'renamed' WHERE id = 1;"},
        {"a row deleted", "DELETE FROM book_marks; DELETE FROM book_shelf_mapping WHERE book_id = 2;"},
        {"a KOReader account losing its user", "UPDATE koreader_user SET folioark_user_id = NULL;"},
        {"a book deleted, its rows with it", "DELETE FROM book WHERE id = 1;"},
        {"a shelf deleted, its books with it",
         "INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (2, 2); DELETE FROM shelf WHERE id = 2;"},
        {"an account deleted", "DELETE FROM users WHERE id = 2;"},
        {"the rest", "DELETE FROM users WHERE id = 1;"},
    };
    for (const auto& [what, sql] : steps) {
        exec(sql);
        expect_totals_true(what);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_kept"), 0);
}

// A catalogue whose triggers are missing or older has its totals counted afresh when migrated.
TEST_F(Kept, TheMigrationsMakeTheTotalsOfAnOlderCatalogue) {
    seed();
    exec("INSERT INTO annotation (user_id, book_id, cfi, text) VALUES (1, 1, 'c', 't');"
         "DROP TRIGGER kept_annotations_insert;"
         "INSERT INTO annotation (user_id, book_id, cfi, text) VALUES (1, 2, 'c', 'not counted');"
         "UPDATE user_kept SET bytes = bytes + 1000 WHERE kind = 'annotations';");
    run(db->run_migrations());
    expect_totals_true("migrated again");
    EXPECT_EQ(count("SELECT records FROM user_kept WHERE user_id = 1 AND kind = 'annotations'"), 2);
    // Current triggers are left as they are: the totals are not counted again.
    exec("UPDATE user_kept SET bytes = 7 WHERE kind = 'annotations'");
    run(db->run_migrations());
    EXPECT_EQ(count("SELECT bytes FROM user_kept WHERE user_id = 1 AND kind = 'annotations'"), 7);
}

// Each kind's rows at its bounds, every field at its maximum (characters of four bytes where a
// field counts characters) and the server's own texts of a timestamp's length, take no more of
// the catalogue than the bytes the declaration gives them.
TEST_F(Kept, RowsAtTheirBoundsTakeNoMoreThanTheirDeclaredBytes) {
    constexpr int rows = 6;
    std::string setup =
        "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a');";
    for (int i = 1; i <= rows; ++i) {
        setup += fmt::format(
            "INSERT INTO users (id, username, password_hash, name) VALUES ({0}, 'u{0}', 'x', 'U');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES ({0}, 1, 1);"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type) "
            "VALUES ({0}, {0}, 'f{0}', '', 1, 'EPUB');"
            "INSERT INTO shelf (id, user_id, name, icon) VALUES ({0}, {0}, 's', 'i');"
            "INSERT INTO email_provider_v2 (id, user_id, name, host, port, username, password, auth, start_tls) "
            "VALUES ({0}, {0}, 'p', 'h', 1, 'u', 'p', 1, 1);",
            i);
    }
    exec(setup);
    const auto size = [&] {
        return on_writer([](Connection& c) {
            return c.fetch_one<std::int64_t>("PRAGMA page_count") * c.fetch_one<std::int64_t>("PRAGMA page_size");
        });
    };
    for (const auto* kind : kept_kinds) {
        SCOPED_TRACE(std::string(kind->name));
        if (kind == &kind::shelves) continue;  // made above, one a user
        const auto columns = on_writer([&](Connection& c) {
            return c.fetch_all<std::tuple<std::string, std::string, std::int64_t>>(
                "SELECT name, type, pk FROM pragma_table_info(?)", kind->table);
        });
        const auto before = size();
        on_writer([&](Connection& c) {
            for (int i = 1; i <= rows; ++i) {
                std::string names, marks;
                std::vector<std::string> values;
                for (const auto& [name, type, pk] : columns) {
                    const bool number = type.find("INT") != std::string::npos || type == "REAL";
                    if (number && pk && name == "id") continue;
                    names += (names.empty() ? "" : ", ") + name;
                    const auto field = std::find_if(kind->fields.begin(), kind->fields.end(),
                                                    [&](const FieldColumn& f) { return f.column == name; });
                    if (number) {
                        // Every reference names row i's own user, book, file, shelf or provider.
                        marks += std::string(marks.empty() ? "" : ", ") + std::to_string(i);
                        continue;
                    }
                    marks += std::string(marks.empty() ? "" : ", ") + "?";
                    std::string value = std::to_string(i) + "-";
                    if (field == kind->fields.end()) {
                        value.resize(32, 's');
                    } else if (field->bound->characters) {
                        while (static_cast<std::int64_t>(text::char_count(value)) < field->bound->max) value += "\xf0\x9f\x93\x9a";
                    } else {
                        value.resize(static_cast<std::size_t>(field->bound->max), 'x');
                    }
                    values.push_back(std::move(value));
                }
                auto st = c.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", kind->table, names, marks));
                for (std::size_t v = 0; v < values.size(); ++v) st->bind_text(static_cast<int>(v + 1), values[v]);
                while (st->step()) {
                }
            }
        });
        const auto grown = size() - before;
        // A few pages more for the table's and its indexes' new pages.
        EXPECT_LE(grown, rows * (kind->row_bytes + row_overhead) + 16 * 4096) << kind->table;
    }
    expect_totals_true("rows at their bounds");
}

struct Refusal {
    int kind = 0;  // 0 none, else the ApiErrorKind
    std::string text;
};

// Writes one note of `content` for user 1 through the one road.
Refusal note(Connection& c, std::string_view content, std::optional<std::int64_t> edit = std::nullopt) {
    try {
        kept::write(c, kind::book_notes, 1, {{size::book_note_content, content}}, [&](Connection& w) {
            if (edit) {
                w.execute("UPDATE book_notes SET content = ? WHERE id = ?", content, *edit);
            } else {
                w.execute("INSERT INTO book_notes (user_id, book_id, content) VALUES (1, 1, ?)", content);
            }
        });
    } catch (const ApiError& e) {
        return {static_cast<int>(e.kind()), e.payload()};
    }
    return {};
}

TEST_F(Kept, APlaceInRowsIsTakenOnceAndAnEditOfAUserOverTheBoundPasses) {
    seed();
    const auto max = bound::book_notes.max;
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT INTO book_notes (user_id, book_id, content) SELECT 1, 1, 'fill' FROM n",
                     max - 1));
    EXPECT_EQ(on_writer([](Connection& c) { return note(c, "last").kind; }), 0);
    const auto refused = on_writer([](Connection& c) { return note(c, "one too many"); });
    EXPECT_EQ(refused.kind, static_cast<int>(ApiErrorKind::Conflict));
    EXPECT_EQ(refused.text, user_bound_text(bound::book_notes));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_notes WHERE user_id = 1"), max);
    // Over the bound from before it: every note stays, each may be edited, none added.
    exec("INSERT INTO book_notes (user_id, book_id, content) VALUES (1, 1, 'old'), (1, 1, 'old')");
    EXPECT_EQ(on_writer([](Connection& c) { return note(c, "edited", 1).kind; }), 0);
    EXPECT_EQ(on_writer([](Connection& c) { return note(c, "new").kind; }), static_cast<int>(ApiErrorKind::Conflict));
    // Another user's bound is their own.
    exec("INSERT INTO book_notes (user_id, book_id, content) VALUES (2, 1, 'theirs')");
    expect_totals_true("at the bound");
}

TEST_F(Kept, BytesInAllAreTheOwnersAcrossKindsAndOnlyGrowthIsRefused) {
    // Three rows of 60 KiB (and their few numbers and times) fit, with less than 4 KiB to spare.
    constexpr std::int64_t bound = 186000;
    open(bound);
    seed();
    const std::string big(60 * 1024, 'x');
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, big).kind; }), 0);
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, big).kind; }), 0);
    // Another kind fills the same total.
    on_writer([&](Connection& c) {
        kept::write(c, kind::annotations, 1, {{size::annotation_text, big}}, [&](Connection& w) {
            w.execute("INSERT INTO annotation (user_id, book_id, cfi, text) VALUES (1, 1, 'c', ?)", big);
        });
    });
    const auto refused = on_writer([&](Connection& c) { return note(c, big); });
    EXPECT_EQ(refused.kind, static_cast<int>(ApiErrorKind::Conflict));
    EXPECT_EQ(refused.text, user_bytes_text(bound));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_notes WHERE user_id = 1"), 2);
    const auto first = count("SELECT MIN(id) FROM book_notes");
    // An edit that grows is refused; one that keeps or shrinks the size passes.
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, std::string(64 * 1024, 'x'), first).kind; }),
              static_cast<int>(ApiErrorKind::Conflict));
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, std::string(big.size(), 'y'), first).kind; }), 0);
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, "short", first).kind; }), 0);
    EXPECT_EQ(on_writer([&](Connection& c) { return note(c, big).kind; }), 0);
    // Another user keeps as much.
    exec("INSERT INTO book_notes (user_id, book_id, content) VALUES (2, 1, '" + big + "')");
    expect_totals_true("at the bytes");
}

TEST_F(Kept, FieldsAndRowsPastTheirBytesAreRefusedBeforeAnythingIsWritten) {
    seed();
    const std::string over(static_cast<std::size_t>(size::book_note_content.max) + 1, 'x');
    const auto refused = on_writer([&](Connection& c) { return note(c, over); });
    EXPECT_EQ(refused.kind, static_cast<int>(ApiErrorKind::BadRequest));
    EXPECT_EQ(refused.text, size_bound_text(size::book_note_content));
    // A column no value names, filled past the row's bytes, is found by the totals.
    const auto grown = on_writer([&](Connection& c) -> Refusal {
        try {
            kept::write(c, kind::book_notes, 1, {}, [&](Connection& w) {
                w.execute("INSERT INTO book_notes (user_id, book_id, content, created_at) VALUES (1, 1, 'c', ?)",
                          std::string(static_cast<std::size_t>(kind::book_notes.row_bytes), 'x'));
            });
        } catch (const ApiError& e) {
            return {static_cast<int>(e.kind()), e.payload()};
        }
        return {};
    });
    EXPECT_EQ(grown.kind, static_cast<int>(ApiErrorKind::BadRequest));
    EXPECT_EQ(grown.text, row_bytes_text(kind::book_notes));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_notes"), 0);
    // A value of a field of another kind is a road the declaration misses.
    EXPECT_THROW(on_writer([](Connection& c) {
                     kept::write(c, kind::book_notes, 1, {{size::annotation_text, "t"}}, [](Connection&) {});
                 }),
                 ApiError);
}

// Inside a caller's transaction a refused write is undone alone: the caller's own work stays
// when it goes on without the record.
TEST_F(Kept, ARefusalInsideATransactionUndoesOnlyItsWrite) {
    seed();
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT INTO book_notes (user_id, book_id, content) SELECT 1, 1, 'fill' FROM n",
                     bound::book_notes.max));
    run(db->transaction([](Connection& c) {
        c.execute("INSERT INTO book_marks (user_id, book_id, cfi) VALUES (1, 1, 'kept')");
        EXPECT_THROW(kept::write(c, kind::book_notes, 1, {}, [](Connection& w) {
                         w.execute("INSERT INTO book_notes (user_id, book_id, content) VALUES (1, 1, 'no')");
                     }),
                     kept::Refused);
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_marks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM book_notes"), bound::book_notes.max);
    expect_totals_true("after the refusal");
}

}  // namespace
}  // namespace folioark::core::users
