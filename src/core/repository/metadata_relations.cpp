/*
 * Keeps the author, category, mood and tag links of a book through one shared routine, with the
 * SQL of each kind picked from a table. replace_relation checks the lock, clears the old links and
 * hands the names to link_names; add_relation_names goes there directly and keeps what is linked.
 * link_names trims and bounds each name, makes sure its entity row exists, looks up the id and
 * links it. The steps are separate statements, so they rely on the caller's transaction to land
 * together.
 */
#include "core/repository/metadata_relations.hpp"

#include "core/repository/author_sort_name.hpp"
#include "core/repository/metadata_bounds.hpp"

#include <algorithm>

namespace folioark::core::repository::book_metadata {

namespace {

struct RelationStatements {
    const char* lock_read;
    const char* delete_links;
    const char* insert_entity;
    const char* find_id;
    const char* link;
    const char* count;
};

// Rows are picked by the numeric value of the kind, so their order must stay Authors, Categories,
// Moods, Tags, and a new RelationKind needs a row at its own index. The author row alone has an
// entity insert with two parameters, which link_names handles as a special case.
const RelationStatements& statements(RelationKind kind) {
    static constexpr RelationStatements all[] = {
        {"SELECT authors_locked FROM book_metadata WHERE book_id = ?",
         "DELETE FROM book_metadata_author_mapping WHERE book_id = ?",
         "INSERT OR IGNORE INTO author (name, sort_name) VALUES (?, ?)", "SELECT id FROM author WHERE name = ?",
         "INSERT OR IGNORE INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)",
         "SELECT COUNT(*) FROM book_metadata_author_mapping WHERE book_id = ?"},
        {"SELECT categories_locked FROM book_metadata WHERE book_id = ?",
         "DELETE FROM book_metadata_category_mapping WHERE book_id = ?", "INSERT OR IGNORE INTO category (name) VALUES (?)",
         "SELECT id FROM category WHERE name = ?",
         "INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) VALUES (?, ?)",
         "SELECT COUNT(*) FROM book_metadata_category_mapping WHERE book_id = ?"},
        {"SELECT moods_locked FROM book_metadata WHERE book_id = ?", "DELETE FROM book_metadata_mood_mapping WHERE book_id = ?",
         "INSERT OR IGNORE INTO mood (name) VALUES (?)", "SELECT id FROM mood WHERE name = ?",
         "INSERT OR IGNORE INTO book_metadata_mood_mapping (book_id, mood_id) VALUES (?, ?)",
         "SELECT COUNT(*) FROM book_metadata_mood_mapping WHERE book_id = ?"},
        {"SELECT tags_locked FROM book_metadata WHERE book_id = ?", "DELETE FROM book_metadata_tag_mapping WHERE book_id = ?",
         "INSERT OR IGNORE INTO tag (name) VALUES (?)", "SELECT id FROM tag WHERE name = ?",
         "INSERT OR IGNORE INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (?, ?)",
         "SELECT COUNT(*) FROM book_metadata_tag_mapping WHERE book_id = ?"},
    };
    return all[static_cast<int>(kind)];
}

// Length in bytes of a White_Space code point starting at `s`, 0 when there is none.
std::size_t space_at(std::string_view s) {
    // Plain char may be signed, and a byte such as 0xC2 would then be negative and never equal the
    // constants below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0, each two bytes in UTF-8. The size test comes first so that a name ending
    // in a lone 0xC2 is not read past its end.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                               // U+2000-200A, 2028, 2029, 202F
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the space that ends the text, found by trying its last one, two and three bytes. The
// match must fill the whole suffix: for "a b" the suffix " b" starts with a space of length 1, not
// 2, so nothing is cut. For a name ending in E3 80 80 (U+3000) the first two tries give 0 and the
// third gives 3.
std::size_t space_before(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (space_at(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

// Names past the per-book bound are left out and each name is cut to the name bound, whoever
// sent them (a file's or a provider's list is taken in part rather than refused). Two bounds
// stop the loop: the links the book holds, and the names read, repeats included, since a name
// repeated 900,000 times adds one link and would otherwise cost its statements 900,000 times
// inside the writer's transaction.
void link_names(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names) {
    const RelationStatements& sql = statements(kind);
    // Counting starts from the links already stored, so names added to a book at the bound are
    // left out. After replace_relation has cleared the links it starts at 0.
    auto linked = static_cast<std::size_t>(conn.fetch_one<std::int64_t>(sql.count, book_id));
    std::vector<std::string_view> read;
    for (const auto& raw : names) {
        if (linked >= metadata_bounds::max_list_names || read.size() >= metadata_bounds::max_list_names) break;
        // The second trim is needed because the cut to the name bound can fall right after a space
        // inside the name. Blank names are skipped before they are recorded, so they use up
        // neither bound.
        const std::string_view name = trim_name(metadata_bounds::bounded("name", trim_name(raw)));
        if (name.empty()) continue;
        const bool repeat = std::find(read.begin(), read.end(), name) != read.end();
        read.push_back(name);
        if (repeat) continue;
        if (kind == RelationKind::Authors) {
            const std::string sort_name = author::compute_sort_name(name);
            conn.execute(sql.insert_entity, name, sort_name);
            // The insert is ignored for an author that exists, so this fills in a sort name that
            // is still NULL and leaves one already set as it is.
            conn.execute("UPDATE author SET sort_name = ? WHERE name = ? AND sort_name IS NULL", sort_name, name);
        } else {
            conn.execute(sql.insert_entity, name);
        }
        // The id is read by name because an ignored insert assigns no row id, which makes
        // last_insert_rowid useless here.
        const auto id = conn.fetch_one<std::int64_t>(sql.find_id, name);
        // An existing link is ignored by the insert and must not count, so this depends on execute
        // returning the number of rows changed.
        linked += conn.execute(sql.link, book_id, id);
    }
}

}  // namespace

std::string_view trim_name(std::string_view name) {
    while (std::size_t n = space_at(name)) name.remove_prefix(n);
    while (std::size_t n = space_before(name)) name.remove_suffix(n);
    return name;
}

void replace_relation(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names) {
    const RelationStatements& sql = statements(kind);
    if (names.empty()) {
        conn.execute(sql.delete_links, book_id);
        return;
    }
    // The lock is read before anything is deleted, so a locked list keeps its links untouched.
    if (conn.fetch_one<bool>(sql.lock_read, book_id)) return;
    conn.execute(sql.delete_links, book_id);
    link_names(conn, book_id, kind, names);
}

void add_relation_names(db::Connection& conn, std::int64_t book_id, RelationKind kind, const std::vector<std::string>& names) {
    link_names(conn, book_id, kind, names);
}

void delete_relation_links(db::Connection& conn, std::int64_t book_id, RelationKind kind) {
    conn.execute(statements(kind).delete_links, book_id);
}

std::int64_t count_relation_links(db::Connection& conn, std::int64_t book_id, RelationKind kind) {
    return conn.fetch_one<std::int64_t>(statements(kind).count, book_id);
}

}  // namespace folioark::core::repository::book_metadata
