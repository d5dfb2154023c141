/*
 * Merges or removes metadata values across books and returns the ids of the books it changed,
 * sorted and without repeats. Authors, categories, moods and tags are rows linked to books through
 * mapping tables; series names, publishers and languages are plain columns of `book_metadata`.
 * `statements` supplies the SQL for a type, and its `relation` flag decides which of the two paths
 * runs. Books whose lock for the field is set keep their value. The work takes several statements
 * and no transaction is opened here, so grouping them is up to the caller.
 */
#include "core/repository/metadata_consolidation.hpp"

#include "core/repository/author_sort_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace folioark::core::repository::metadata_values {

namespace {

// The statements of one kind, formatted once from its fixed names.
struct Statements {
    // Tells which strings are filled: the first group when true, the second when false. The other
    // group stays empty and must not be executed.
    bool relation = false;
    std::string find_exact, find_folded, books_of_value, link, unlink_unlocked, delete_if_unused;
    std::string books_of_field, set_field, books_with_field, clear_field;
};

// Table and column names cannot be bound as parameters, so they are formatted in, from the
// literals in `statements`; the values themselves stay bound.
Statements relation_statements(const char* table, const char* mapping, const char* key, const char* lock) {
    Statements s;
    s.relation = true;
    s.find_exact = fmt::format("SELECT id FROM {} WHERE name = ?", table);
    // Can match several rows, such as "Horror" and "horror". SQLite's built-in LOWER folds ASCII
    // letters only, so "É" and "é" stay different.
    s.find_folded = fmt::format("SELECT id FROM {} WHERE LOWER(name) = LOWER(?) ORDER BY id", table);
    // The LEFT JOIN keeps books that have no metadata row, and COALESCE reads their lock as 0.
    // That agrees with `unlink_unlocked`, which spares just the books whose lock is 1.
    s.books_of_value = fmt::format(
        "SELECT m.book_id, COALESCE(bm.{0}, 0) FROM {1} m LEFT JOIN book_metadata bm ON bm.book_id = m.book_id "
        "WHERE m.{2} = ? ORDER BY m.book_id",
        lock, mapping, key);
    // OR IGNORE lets a merge pass over a link that the mapping's uniqueness rule rejects, as when
    // the book already has the target.
    s.link = fmt::format("INSERT OR IGNORE INTO {} (book_id, {}) VALUES (?, ?)", mapping, key);
    s.unlink_unlocked = fmt::format(
        "DELETE FROM {0} WHERE {1} = ? AND book_id NOT IN (SELECT book_id FROM book_metadata WHERE {2} = 1)", mapping, key,
        lock);
    s.delete_if_unused =
        fmt::format("DELETE FROM {} WHERE id = ? AND NOT EXISTS (SELECT 1 FROM {} WHERE {} = ?)", table, mapping, key);
    return s;
}

Statements field_statements(const char* column, const char* lock) {
    Statements s;
    // Carries the same condition as `set_field`, so the ids read just before the update are those
    // of the rows it changes.
    s.books_of_field =
        fmt::format("SELECT book_id FROM book_metadata WHERE LOWER({0}) = LOWER(?) AND {1} = 0", column, lock);
    s.set_field = fmt::format("UPDATE book_metadata SET {0} = ? WHERE LOWER({0}) = LOWER(?) AND {1} = 0", column, lock);
    // Removal compares the exact text where merging ignores case: removing "Saga" leaves "saga" in
    // place.
    s.books_with_field = fmt::format("SELECT book_id FROM book_metadata WHERE {0} = ? AND {1} = 0", column, lock);
    s.clear_field = fmt::format("UPDATE book_metadata SET {0} = NULL WHERE {0} = ? AND {1} = 0", column, lock);
    return s;
}

const Statements& statements(MetadataType type) {
    // Built on the first call and shared afterwards. The enum value is the index, so the entries
    // must stay in the order of `MetadataType`.
    static const Statements all[] = {
        relation_statements("author", "book_metadata_author_mapping", "author_id", "authors_locked"),
        relation_statements("category", "book_metadata_category_mapping", "category_id", "categories_locked"),
        relation_statements("mood", "book_metadata_mood_mapping", "mood_id", "moods_locked"),
        relation_statements("tag", "book_metadata_tag_mapping", "tag_id", "tags_locked"),
        field_statements("series_name", "series_name_locked"),
        field_statements("publisher", "publisher_locked"),
        field_statements("language", "language_locked"),
    };
    return all[static_cast<int>(type)];
}

std::int64_t ensure_row(db::Connection& writer, MetadataType type, const std::string& name) {
    if (type == MetadataType::Authors) {
        // An author row also needs its sort name. If the author already exists the insert is
        // ignored and the stored sort name stays.
        writer.execute("INSERT OR IGNORE INTO author (name, sort_name) VALUES (?, ?)", name, author::compute_sort_name(name));
    } else {
        // Index 0 belongs to authors, handled above, hence the nullptr. The table ends at tags, so
        // this function may be called for relation types only, which `consolidate` ensures by
        // returning early for the others.
        static const char* const inserts[] = {nullptr, "INSERT OR IGNORE INTO category (name) VALUES (?)",
                                              "INSERT OR IGNORE INTO mood (name) VALUES (?)",
                                              "INSERT OR IGNORE INTO tag (name) VALUES (?)"};
        writer.execute(inserts[static_cast<int>(type)], name);
    }
    // Looks the id up by name because an ignored insert creates no row whose id could be taken.
    return writer.fetch_one<std::int64_t>(statements(type).find_exact, name);
}

// Drops the links of the unlocked books to the row, then the row once nothing links to it;
// returns the books whose link went.
std::vector<std::int64_t> unlink_value(db::Connection& writer, const Statements& sql, std::int64_t row_id) {
    std::vector<std::int64_t> unlocked;
    // The books have to be collected before the delete below, which removes the links that
    // identify them.
    for (const auto& [book_id, locked] : writer.fetch_all<std::tuple<std::int64_t, std::int64_t>>(sql.books_of_value, row_id)) {
        if (!locked) unlocked.push_back(book_id);
    }
    writer.execute(sql.unlink_unlocked, row_id);
    // A locked book keeps its link, and the row then survives for it. The id is passed twice, for
    // the row itself and for the test on its links.
    writer.execute(sql.delete_if_unused, row_id, row_id);
    return unlocked;
}

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> ids) {
    // std::unique drops only neighbouring repeats, so the sort must come first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

std::vector<std::int64_t> consolidate(db::Connection& writer, MetadataType type, const std::vector<std::string>& targets,
                                      const std::vector<std::string>& values) {
    const Statements& sql = statements(type);
    std::vector<std::int64_t> affected;
    if (!sql.relation) {
        for (const auto& target : targets) {
            for (const auto& value : values) {
                // Read before the update, after which the rows may no longer match. A column holds
                // one value, so the first target usually wins: with targets "Saga" and "Epic" and
                // value "Old", the first pass turns "Old" into "Saga" and the second finds no
                // "Old".
                for (const auto id : writer.fetch_all<std::int64_t>(sql.books_of_field, value)) affected.push_back(id);
                writer.execute(sql.set_field, target, value);
            }
        }
        return sorted_unique(std::move(affected));
    }
    // Without a target the loop below would strip the values and link nothing in their place, so
    // an empty list changes nothing.
    if (targets.empty()) return affected;
    std::vector<std::int64_t> target_ids;
    for (const auto& target : targets) {
        const auto id = ensure_row(writer, type, target);
        // Target names may repeat and resolve to the same row; its id is kept once.
        if (std::find(target_ids.begin(), target_ids.end(), id) == target_ids.end()) target_ids.push_back(id);
    }
    for (const auto& value : values) {
        for (const auto row_id : writer.fetch_all<std::int64_t>(sql.find_folded, value)) {
            // A target keeps its row and its links, whatever else names it.
            if (std::find(target_ids.begin(), target_ids.end(), row_id) != target_ids.end()) continue;
            // Only the books that lost this link receive the targets. If row 7 is linked to book 1
            // and locked book 2, book 1 moves to the targets while book 2 keeps row 7, which
            // therefore stays.
            const auto moved = unlink_value(writer, sql, row_id);
            for (const auto book_id : moved) {
                affected.push_back(book_id);
                for (const auto target_id : target_ids) writer.execute(sql.link, book_id, target_id);
            }
        }
    }
    return sorted_unique(std::move(affected));
}

std::vector<std::int64_t> remove(db::Connection& writer, MetadataType type, const std::vector<std::string>& values) {
    const Statements& sql = statements(type);
    std::vector<std::int64_t> affected;
    for (const auto& value : values) {
        if (!sql.relation) {
            for (const auto id : writer.fetch_all<std::int64_t>(sql.books_with_field, value)) affected.push_back(id);
            writer.execute(sql.clear_field, value);
            continue;
        }
        const auto row_id = writer.fetch_optional<std::int64_t>(sql.find_exact, value);
        // A name that no row carries is skipped, and the remaining values are still removed.
        if (!row_id) continue;
        for (const auto id : unlink_value(writer, sql, *row_id)) affected.push_back(id);
    }
    return sorted_unique(std::move(affected));
}

}  // namespace folioark::core::repository::metadata_values
