/*
 * Reads and writes shelves and the book_shelf_mapping rows that put books on them. Reads made for
 * a viewer share one subquery, visible_ids_sql, so listing, lookup by book and counting agree on
 * which shelves that user sees. Writes that add or change stored content go through kept::write
 * with the owner and a kind, and do their SQL on the connection it hands back; removals run
 * directly on the writer. Book ids that arrive in bulk are made distinct and queried in chunks.
 */
#include "core/repository/shelf.hpp"

#include "core/db/id_chunks.hpp"
#include "core/repository/atomically.hpp"
#include "core/repository/book.hpp"
#include "core/repository/kept.hpp"
#include "core/repository/others_page.hpp"
#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <fmt/format.h>

#include <set>

namespace folioark::core::repository::shelf {

// A request naming books that do not exist is told which, instead of failing on the
// mapping's reference to the book table. A book in the trash exists: it may be shelved.
void refuse_missing_books(db::Connection& c, std::span<const std::int64_t> book_ids) {
    // Starts as everything asked for and loses each id that is found, so what is left is missing.
    // The set also drops duplicates and puts the ids in the error text in ascending order.
    std::set<std::int64_t> missing(book_ids.begin(), book_ids.end());
    // A separate copy, because the chunks are spans over this vector while the set shrinks during
    // the walk.
    const std::vector<std::int64_t> asked(missing.begin(), missing.end());
    db::for_each_id_chunk(asked, [&](std::span<const std::int64_t> chunk) {
        for (const auto id : fetch_all_in<std::int64_t>(c, "SELECT id FROM book WHERE id IN ({placeholders})", chunk))
            missing.erase(id);
    });
    if (missing.empty()) return;
    // Bounds the message: 23 missing books give twenty ids followed by " and 3 more".
    constexpr std::size_t named = 20;
    std::string list;
    std::size_t n = 0;
    for (const std::int64_t id : missing) {
        if (n++ == named) break;
        list += (list.empty() ? "" : ", ") + std::to_string(id);
    }
    if (missing.size() > named) list += fmt::format(" and {} more", missing.size() - named);
    throw ApiError::not_found("Books not found: " + list);
}

ShelfRow ShelfRow::from_row(const db::Row& r) { return fields::decode<ShelfRow>(r); }

BookShelfRow BookShelfRow::from_row(const db::Row& r) { return fields::decode<BookShelfRow>(r); }

// Builds SQL text that selects all of the user's own shelves plus a page of other users' shelves,
// limited in rows and bytes. The user id is an integer written into the text, not a bound
// parameter, so a caller can embed the result anywhere without shifting the positions of its own
// question marks. The callers use it inside IN, where the order of the ids carries no meaning.
std::string visible_ids_sql(std::int64_t user_id) {
    // A NULL icon counts nothing.
    static constexpr OthersPage page{"shelf", others_page_rows, others_page_bytes,
                                     "length(CAST(m.name AS BLOB)) + COALESCE(length(CAST(m.icon AS BLOB)), 0)"};
    return fmt::format("SELECT id FROM shelf WHERE user_id = {} UNION ALL {}", user_id, others_page_ids_sql(page, user_id));
}

std::vector<ShelfRow> find_visible(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<ShelfRow>(
        fmt::format("SELECT * FROM shelf WHERE id IN ({}) ORDER BY name", visible_ids_sql(user_id)));
}

std::optional<ShelfRow> find_by_id(db::Connection& conn, std::int64_t shelf_id) {
    return conn.fetch_optional<ShelfRow>("SELECT * FROM shelf WHERE id = ?", shelf_id);
}

ShelfRow create(db::Connection& writer, std::int64_t user_id, std::string_view name, std::optional<std::string_view> icon,
                std::optional<std::string_view> icon_type, bool is_public) {
    namespace size = users::size;
    // The three sizes are handed over with the write, so the texts listed here must be the same
    // ones the insert stores.
    return kept::write(writer, users::kind::shelves, user_id,
                       {{size::shelf_name, name}, {size::shelf_icon, icon}, {size::shelf_icon_type, icon_type}},
                       [&](db::Connection& c) {
                           c.execute("INSERT INTO shelf (user_id, name, icon, icon_type, is_public) VALUES (?, ?, ?, ?, ?)",
                                     user_id, name, icon, icon_type, is_public ? 1 : 0);
                           // Read back on the same connection, right after the insert.
                           auto row = find_by_id(c, c.last_insert_rowid());
                           if (!row) throw ApiError::internal("Shelf not found after insert");
                           return std::move(*row);
                       });
}

void delete_(db::Connection& writer, std::int64_t shelf_id) {
    // The row count doubles as the existence check, so no lookup is needed first; a second delete
    // of the same shelf reports not found.
    if (writer.execute("DELETE FROM shelf WHERE id = ?", shelf_id) == 0) throw ApiError::not_found("Shelf not found");
}

void add_book(db::Connection& writer, std::int64_t owner, std::span<const std::int64_t> book_ids,
              std::span<const std::int64_t> shelf_ids) {
    // With either list empty there are no pairs to add, so the call returns before the book check:
    // missing book ids given with no shelves raise nothing.
    if (book_ids.empty() || shelf_ids.empty()) return;
    // One unit, so a bulk addition that fails on a missing book or shelf, or past the owner's
    // bytes, adds nothing rather than an arbitrary prefix of the pairs.
    kept::write(writer, users::kind::shelf_books, owner, {}, [&](db::Connection& c) {
        // Checked inside the unit, ahead of the first insert, so the caller gets the list of
        // missing ids and not a constraint error.
        refuse_missing_books(c, book_ids);
        for (const std::int64_t book_id : book_ids) {
            for (const std::int64_t shelf_id : shelf_ids) {
                // A pair already present is skipped, so repeating a request is harmless. OR IGNORE
                // covers uniqueness conflicts but not foreign key violations, which still fail the
                // statement.
                c.execute("INSERT OR IGNORE INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", book_id, shelf_id);
            }
        }
    });
}

std::vector<ShelfRow> find_by_book(db::Connection& conn, std::int64_t book_id, std::optional<std::int64_t> viewing_user_id) {
    // With a viewer, only shelves that user can see are returned. Without one, every shelf holding
    // the book is, private ones of all users included, so leave the viewer out only where that is
    // wanted.
    if (viewing_user_id) {
        return conn.fetch_all<ShelfRow>(
            fmt::format("SELECT s.* FROM shelf s JOIN book_shelf_mapping bsm ON s.id = bsm.shelf_id WHERE bsm.book_id = ? "
                        "AND s.id IN ({}) ORDER BY s.name",
                        visible_ids_sql(*viewing_user_id)),
            book_id);
    }
    return conn.fetch_all<ShelfRow>(
        "SELECT s.* FROM shelf s JOIN book_shelf_mapping bsm ON s.id = bsm.shelf_id WHERE bsm.book_id = ? ORDER BY s.name",
        book_id);
}

std::int64_t count_books(db::Connection& conn, std::int64_t shelf_id) {
    // Books in the trash keep their mapping but are not counted; a NULL deleted flag counts as not
    // deleted.
    return conn.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM book_shelf_mapping bsm JOIN book b ON bsm.book_id = b.id WHERE bsm.shelf_id = ? AND "
        "COALESCE(b.deleted, 0) = 0",
        shelf_id);
}

// Uses the same filter as count_books, so the two agree on unchanged data; change both conditions
// together.
std::vector<std::int64_t> live_book_ids(db::Connection& conn, std::int64_t shelf_id) {
    return conn.fetch_all<std::int64_t>(
        "SELECT bsm.book_id FROM book_shelf_mapping bsm JOIN book b ON bsm.book_id = b.id WHERE bsm.shelf_id = ? AND "
        "COALESCE(b.deleted, 0) = 0 ORDER BY bsm.book_id",
        shelf_id);
}

void update(db::Connection& writer, std::int64_t owner, std::int64_t shelf_id, std::string_view name, std::string_view icon,
            std::optional<std::string_view> icon_type, bool is_public) {
    namespace size = users::size;
    kept::write(writer, users::kind::shelves, owner,
                {{size::shelf_name, name}, {size::shelf_icon, icon}, {size::shelf_icon_type, icon_type}},
                [&](db::Connection& c) {
                    // Replaces all four values at once, so a caller that changes one must pass the
                    // current values of the others.
                    c.execute("UPDATE shelf SET name = ?, icon = ?, icon_type = ?, is_public = ? WHERE id = ?", name, icon,
                              icon_type, is_public ? 1 : 0, shelf_id);
                });
}

std::vector<BookShelfRow> find_by_books(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                       std::int64_t viewing_user_id) {
    // The doubled braces survive this format call as {placeholders}, which fetch_all_in needs for
    // the book ids; single braces would be taken as a format argument here. A book on two visible
    // shelves yields two rows, and a book on none yields no row.
    const std::string sql = fmt::format(
        "SELECT bsm.book_id, s.* FROM shelf s JOIN book_shelf_mapping bsm ON s.id = bsm.shelf_id WHERE s.id IN ({}) AND "
        "bsm.book_id IN ({{placeholders}}) ORDER BY bsm.book_id, s.name",
        visible_ids_sql(viewing_user_id));
    return fetch_all_in<BookShelfRow>(conn, sql, book_ids);
}

std::vector<BookOnShelf> add_pairs(db::Connection& writer, std::int64_t owner, std::span<const BookOnShelf> pairs) {
    if (pairs.empty()) return {};
    return kept::write(writer, users::kind::shelf_books, owner, {}, [&](db::Connection& c) {
        std::vector<BookOnShelf> added;
        for (const auto& pair : pairs) {
            c.execute("INSERT OR IGNORE INTO book_shelf_mapping (book_id, shelf_id) VALUES (?, ?)", pair.book_id,
                      pair.shelf_id);
            // An ignored insert changes no rows, so only pairs that are new are reported. If the
            // same pair is passed twice, it appears once in the result.
            if (c.changes() > 0) added.push_back(pair);
        }
        return added;
    });
}

// Returns the pairs that were really on a shelf, in the order given; a pair that was not there is
// passed over without an error. It starts no unit of its own, so a caller that wants all or
// nothing must provide one.
std::vector<BookOnShelf> remove_pairs(db::Connection& writer, std::span<const BookOnShelf> pairs) {
    std::vector<BookOnShelf> removed;
    for (const auto& pair : pairs) {
        writer.execute("DELETE FROM book_shelf_mapping WHERE book_id = ? AND shelf_id = ?", pair.book_id, pair.shelf_id);
        if (writer.changes() > 0) removed.push_back(pair);
    }
    return removed;
}

// Filters the list and keeps its order and repeats: asked for 5, 3, 5, 9 with 9 missing, it
// returns 5, 3, 5. A book in the trash still has its row and so counts as existing.
std::vector<std::int64_t> existing_books(db::Connection& c, std::span<const std::int64_t> book_ids) {
    std::set<std::int64_t> found;
    const std::set<std::int64_t> distinct(book_ids.begin(), book_ids.end());
    const std::vector<std::int64_t> asked(distinct.begin(), distinct.end());
    db::for_each_id_chunk(asked, [&](std::span<const std::int64_t> chunk) {
        for (const auto id : fetch_all_in<std::int64_t>(
                 c, "SELECT id FROM book WHERE id IN ({placeholders})", chunk))
            found.insert(id);
    });
    std::vector<std::int64_t> out;
    for (const auto id : book_ids) {
        if (found.contains(id)) out.push_back(id);
    }
    return out;
}

// Looks at the mapping alone, so a book in the trash still counts as held, and who may see the
// shelf plays no part.
bool holds(db::Connection& c, std::int64_t book_id, std::int64_t shelf_id) {
    return c.fetch_optional<std::int64_t>("SELECT 1 FROM book_shelf_mapping WHERE book_id = ? AND shelf_id = ?", book_id,
                                          shelf_id)
        .has_value();
}

// Counts shelves, not books: the result is how many shelves visible to the viewer hold this one
// book, and 0 when none does. The viewer's id is already in the text, which leaves book_id as the
// single bound value.
std::int64_t count_visible_holding(db::Connection& c, std::int64_t book_id, std::int64_t viewer_id) {
    return c.fetch_one<std::int64_t>(
        fmt::format("SELECT COUNT(*) FROM book_shelf_mapping m WHERE m.book_id = ? AND m.shelf_id IN ({})",
                    visible_ids_sql(viewer_id)),
        book_id);
}

}  // namespace folioark::core::repository::shelf
