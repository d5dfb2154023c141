/*
 * Presents highlights, notes and bookmarks, kept in three tables, as one filtered list. Each kind
 * has a prepared SELECT; the chosen ones are joined by UNION ALL into a subquery named t, and the
 * filters apply to that. The SQL text and its values are produced by separate functions, body and
 * bind_filters, which must go through the filters in the same order. Listing, key listing and
 * counting share both, so they agree on what matches, while find_entry and find_books build
 * statements of their own.
 */
#include "core/repository/notebook.hpp"

#include "core/query/sql_text.hpp"
#include "core/repository/row_fields.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace folioark::core::repository {
namespace {

// One kind of entry and its SQL. Both selects end in a WHERE clause whose single parameter is the
// user id: bind_filters counts on one parameter per branch, and find_entry appends a further AND
// to the full text.
struct Branch {
    std::string_view type;
    std::string_view full;   // the columns of a notebook entry
    std::string_view light;  // only what the filters and the order need, for the count and the keys
    std::string_view id;     // the entry's id column, within `full`
};

// UNION ALL pairs columns by position and takes their names from the first select, and a type
// filter can put any branch first. So each select in a set needs the same columns in the same
// order with the same names, with NULL or a literal where a table has no such column. The join on
// book_metadata drops entries whose book has no metadata row. primary_book_type is the type of the
// book's file with the lowest id, or NULL when it has no file.
constexpr std::array<Branch, 3> branches{{
    {"HIGHLIGHT",
     "SELECT a.id, 'HIGHLIGHT' AS entry_type, a.book_id, bm.title AS book_title, a.text AS text, a.note AS note, "
     "a.color AS color, a.style AS style, a.chapter_title AS chapter_title, (SELECT bf.book_type FROM book_file bf "
     "WHERE bf.book_id = a.book_id ORDER BY bf.id LIMIT 1) AS primary_book_type, a.created_at, a.updated_at, "
     "a.source AS source FROM annotation a JOIN book_metadata bm ON bm.book_id = a.book_id WHERE a.user_id = ?",
     "SELECT a.id, 'HIGHLIGHT' AS entry_type, a.book_id, bm.title AS book_title, a.text AS text, a.note AS note, "
     "a.created_at FROM annotation a JOIN book_metadata bm ON bm.book_id = a.book_id WHERE a.user_id = ?",
     "a.id"},
    {"NOTE",
     "SELECT n.id, 'NOTE' AS entry_type, n.book_id, bm.title AS book_title, n.selected_text AS text, "
     "n.note_content AS note, n.color AS color, NULL AS style, n.chapter_title AS chapter_title, (SELECT bf.book_type "
     "FROM book_file bf WHERE bf.book_id = n.book_id ORDER BY bf.id LIMIT 1) AS primary_book_type, n.created_at, "
     "n.updated_at, 'WEB' AS source FROM book_notes_v2 n JOIN book_metadata bm ON bm.book_id = n.book_id "
     "WHERE n.user_id = ?",
     "SELECT n.id, 'NOTE' AS entry_type, n.book_id, bm.title AS book_title, n.selected_text AS text, "
     "n.note_content AS note, n.created_at FROM book_notes_v2 n JOIN book_metadata bm ON bm.book_id = n.book_id "
     "WHERE n.user_id = ?",
     "n.id"},
    {"BOOKMARK",
     "SELECT b.id, 'BOOKMARK' AS entry_type, b.book_id, bm.title AS book_title, b.title AS text, b.notes AS note, "
     "b.color AS color, NULL AS style, NULL AS chapter_title, (SELECT bf.book_type FROM book_file bf "
     "WHERE bf.book_id = b.book_id ORDER BY bf.id LIMIT 1) AS primary_book_type, b.created_at, b.updated_at, "
     "'WEB' AS source FROM book_marks b JOIN book_metadata bm ON bm.book_id = b.book_id WHERE b.user_id = ?",
     "SELECT b.id, 'BOOKMARK' AS entry_type, b.book_id, bm.title AS book_title, b.title AS text, b.notes AS note, "
     "b.created_at FROM book_marks b JOIN book_metadata bm ON bm.book_id = b.book_id WHERE b.user_id = ?",
     "b.id"},
}};

// "t.book_id IN (...)" over the visible books, or nothing when no condition limits them.
std::string visible_condition(const query::SqlFilter& visible) {
    // bind_visible binds all values of the filter even when this returns no text, so a filter
    // without conditions must carry no binds. The conditions run where b is the book and bm its
    // metadata.
    if (visible.conditions.empty()) return {};
    return "t.book_id IN (SELECT b.id FROM book b JOIN book_metadata bm ON bm.book_id = b.id WHERE " +
           query::join(visible.conditions, " AND ") + ")";
}

// Takes the index of the last parameter already bound and returns the new last one: with i = 4 and
// two values it binds 5 and 6 and returns 6.
int bind_visible(db::Statement& st, int i, const query::SqlFilter& visible) {
    for (const auto& value : visible.binds) query::bind_value(st, ++i, value);
    return i;
}

// Picks the branches to query; no types given means all three. The result follows the table's
// order, and a type requested twice is still taken once. Types are compared exactly, so a list of
// unknown ones gives an empty result, which callers must catch before body would write "()", which
// is not valid SQL. The pointers refer to the constant table and stay valid.
std::vector<const Branch*> selected(const NotebookQuery& q) {
    std::vector<const Branch*> out;
    for (const auto& b : branches) {
        if (q.entry_types.empty() ||
            std::find(q.entry_types.begin(), q.entry_types.end(), b.type) != q.entry_types.end()) {
            out.push_back(&b);
        }
    }
    return out;
}

// The union of the selected branches and the filter behind it.
std::string body(const std::vector<const Branch*>& chosen, bool full, const NotebookQuery& q) {
    std::string sql = "(";
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) sql += " UNION ALL ";
        sql += full ? chosen[i]->full : chosen[i]->light;
    }
    sql += ") t";
    std::vector<std::string> conditions;
    if (q.book_id) conditions.emplace_back("t.book_id = ?");
    if (auto visible = visible_condition(q.visible_books); !visible.empty()) conditions.push_back(std::move(visible));
    if (q.search) {
        query::check_search_text(*q.search);
        // The parentheses keep the ORs together; without them an entry matching on note or title
        // would get past the book and visibility conditions joined by AND. A NULL note makes its
        // own test NULL but does not stop a match on the text or the title.
        conditions.push_back(
            "(t.text LIKE '%' || ? || '%' ESCAPE '\\' OR t.note LIKE '%' || ? || '%' ESCAPE '\\' OR t.book_title LIKE "
            "'%' || ? || '%' ESCAPE '\\')");
    }
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        sql += conditions[i];
    }
    return sql;
}

// Fills the parameters of the text made by body and returns the last index used. With three
// branches, a book id, two visibility values and a search, the user id takes 1 to 3, the book 4,
// visibility 5 and 6 and the search 7 to 9; the caller then binds the limit at 10 and the offset
// at 11. A filter added to body needs its binding at the same place here.
int bind_filters(db::Statement& st, std::size_t branch_count, const NotebookQuery& q) {
    int i = 0;
    for (std::size_t b = 0; b < branch_count; ++b) db::bind_value(st, ++i, q.user_id);
    if (q.book_id) db::bind_value(st, ++i, *q.book_id);
    i = bind_visible(st, i, q.visible_books);
    if (q.search) {
        const std::string written = query::escape_like(*q.search);
        for (int k = 0; k < 3; ++k) db::bind_value(st, ++i, written);
    }
    return i;
}

bool is_ascending(std::string_view direction) {
    // Setting bit 0x20 lowers an ASCII capital, so "ASC" and "Asc" both match. Other text, empty
    // included, makes the listings run newest first.
    return direction.size() == 3 && (direction[0] | 0x20) == 'a' && (direction[1] | 0x20) == 's' &&
           (direction[2] | 0x20) == 'c';
}

}  // namespace

NotebookEntryRow NotebookEntryRow::from_row(const db::Row& r) { return fields::decode_strict<NotebookEntryRow>(r); }

namespace notebook {

std::vector<NotebookEntryRow> find_entries(db::Connection& c, const NotebookQuery& q) {
    const auto chosen = selected(q);
    if (chosen.empty()) return {};
    // A sort direction cannot be a bound parameter, so one of two fixed words is written instead
    // of the caller's text.
    const std::string sql = "SELECT * FROM " + body(chosen, true, q) + " ORDER BY t.created_at " +
                            (is_ascending(q.sort_direction) ? "ASC" : "DESC") + " LIMIT ? OFFSET ?";
    auto st = c.prepare(sql);
    int i = bind_filters(*st, chosen.size(), q);
    db::bind_value(*st, ++i, q.limit);
    db::bind_value(*st, ++i, q.offset);
    std::vector<NotebookEntryRow> out;
    while (st->step()) out.push_back(NotebookEntryRow::from_row(st->row()));
    return out;
}

// Runs the same filters, order and paging as find_entries over the light selects, which skip the
// file type lookup. The type is part of the key because ids from three tables can coincide.
std::vector<NotebookEntryKey> find_entry_keys(db::Connection& c, const NotebookQuery& q) {
    const auto chosen = selected(q);
    if (chosen.empty()) return {};
    const std::string sql = "SELECT t.entry_type, t.id FROM " + body(chosen, false, q) + " ORDER BY t.created_at " +
                            (is_ascending(q.sort_direction) ? "ASC" : "DESC") + " LIMIT ? OFFSET ?";
    auto st = c.prepare(sql);
    int i = bind_filters(*st, chosen.size(), q);
    db::bind_value(*st, ++i, q.limit);
    db::bind_value(*st, ++i, q.offset);
    std::vector<NotebookEntryKey> out;
    while (st->step()) {
        const db::Row row = st->row();
        // Columns are read by position here, so this order must match the select list above.
        out.push_back({row.get<std::string>(0), row.get<std::int64_t>(1)});
    }
    return out;
}

std::optional<NotebookEntryRow> find_entry(db::Connection& c, std::int64_t user_id, const NotebookEntryKey& key) {
    const auto branch = std::find_if(branches.begin(), branches.end(), [&](const Branch& b) { return b.type == key.entry_type; });
    if (branch == branches.end()) return std::nullopt;
    // The text becomes, for a highlight, "... WHERE a.user_id = ? AND a.id = ?", so the user id is
    // bound first. An entry of another user is therefore not found.
    return c.fetch_optional<NotebookEntryRow>(std::string(branch->full) + " AND " + std::string(branch->id) + " = ?",
                                              user_id, key.id);
}

std::int64_t count_entries(db::Connection& c, const NotebookQuery& q) {
    const auto chosen = selected(q);
    if (chosen.empty()) return 0;
    // No limit or offset is added, so this is the total over all pages.
    auto st = c.prepare("SELECT COUNT(*) FROM " + body(chosen, false, q));
    bind_filters(*st, chosen.size(), q);
    // COUNT without GROUP BY yields exactly one row even when nothing matches, so a row is there
    // to read after one step.
    st->step();
    return st->row().get<std::int64_t>(0);
}

std::vector<std::pair<std::int64_t, std::optional<std::string>>> find_books(db::Connection& c, std::int64_t user_id,
                                                                           const std::optional<std::string>& search,
                                                                           const query::SqlFilter& visible_books) {
    // Plain UNION merges equal rows, so a book with highlights and notes is listed once. WHERE 1=1
    // lets each optional filter below be appended with AND, whichever is present.
    std::string sql =
        "SELECT DISTINCT t.book_id, t.book_title FROM ( SELECT a.book_id, bm.title AS book_title FROM annotation a "
        "JOIN book_metadata bm ON bm.book_id = a.book_id WHERE a.user_id = ? UNION SELECT n.book_id, bm.title AS "
        "book_title FROM book_notes_v2 n JOIN book_metadata bm ON bm.book_id = n.book_id WHERE n.user_id = ? UNION "
        "SELECT b.book_id, bm.title AS book_title FROM book_marks b JOIN book_metadata bm ON bm.book_id = b.book_id "
        "WHERE b.user_id = ? ) t WHERE 1=1";
    if (auto visible = visible_condition(visible_books); !visible.empty()) sql += " AND " + visible;
    if (search) {
        query::check_search_text(*search);
        sql += " AND t.book_title LIKE '%' || ? || '%' ESCAPE '\\'";
    }
    // The cut to 50 comes after filtering and sorting, so a search can reach books that the
    // unfiltered list leaves out.
    sql += " ORDER BY t.book_title LIMIT 50";
    auto st = c.prepare(sql);
    int i = 0;
    // Values follow the text: the user id once per table, then the visibility values, then the
    // search.
    for (int k = 0; k < 3; ++k) db::bind_value(*st, ++i, user_id);
    i = bind_visible(*st, i, visible_books);
    if (search) db::bind_value(*st, ++i, query::escape_like(*search));
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> out;
    while (st->step()) {
        const db::Row row = st->row();
        out.emplace_back(row.get<std::int64_t>(0), row.get<std::optional<std::string>>(1));
    }
    return out;
}

}  // namespace notebook
}  // namespace folioark::core::repository
