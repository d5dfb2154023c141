/*
 * Merges and deletes categories, tags and moods with SQL prepared as text once for each kind. Both
 * public functions pick their statements by TermKind, then change the links in the mapping table
 * before removing the term those links point to.
 */
#include "core/repository/category_merge.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace folioark::core::repository::book_metadata {

namespace {

// The statements of one kind, formatted once from the kind's fixed table names.
struct TermStatements {
    // The initialiser in `statements` fills these by position, so the order here and the order
    // there must stay the same.
    std::string insert_term, find_exact, find_folded, books_of_term, link, unlink_all, delete_if_unused, delete_term;
};

const TermStatements& statements(TermKind kind) {
    static const auto make = [](TermKind k) {
        const TermTables& t = term_tables(k);
        return TermStatements{
            fmt::format("INSERT OR IGNORE INTO {} (name) VALUES (?)", t.table),
            fmt::format("SELECT id FROM {} WHERE name = ?", t.table),
            fmt::format("SELECT id FROM {} WHERE LOWER(name) = LOWER(?) ORDER BY id", t.table),
            fmt::format("SELECT book_id FROM {} WHERE {} = ?", t.mapping_table, t.key_column),
            fmt::format("INSERT OR IGNORE INTO {} (book_id, {}) VALUES (?, ?)", t.mapping_table, t.key_column),
            fmt::format("DELETE FROM {} WHERE {} = ?", t.mapping_table, t.key_column),
            fmt::format("DELETE FROM {} WHERE id = ? AND NOT EXISTS (SELECT 1 FROM {} WHERE {} = ?)", t.table,
                        t.mapping_table, t.key_column),
            fmt::format("DELETE FROM {} WHERE id = ?", t.table),
        };
    };
    // Indexed by the enum's integer value, so the entries must stand in the order of TermKind's
    // enumerators. The static is built at the first call, once even when threads race.
    static const TermStatements all[] = {make(TermKind::Category), make(TermKind::Tag), make(TermKind::Mood)};
    return all[static_cast<int>(kind)];
}

}  // namespace

std::vector<std::int64_t> merge_term(db::Connection& conn, TermKind kind, const std::vector<std::string>& targets,
                                     const std::vector<std::string>& to_merge) {
    const TermStatements& sql = statements(kind);
    std::vector<std::int64_t> affected;
    for (const auto& target : targets) {
        conn.execute(sql.insert_term, target);
        // The target is the term of exactly this name; a case-insensitive lookup could pick a
        // case variant and then merge the target into that variant.
        const auto target_id = conn.fetch_one<std::int64_t>(sql.find_exact, target);
        for (const auto& name : to_merge) {
            // One name can match several terms: "FANTASY" finds both "Fantasy" and "fantasy", and
            // each is merged in turn.
            for (const std::int64_t merged_id : conn.fetch_all<std::int64_t>(sql.find_folded, name)) {
                // Merging the target into itself would unlink all its books and delete it.
                if (merged_id == target_id) continue;
                for (const std::int64_t book_id : conn.fetch_all<std::int64_t>(sql.books_of_term, merged_id)) {
                    affected.push_back(book_id);
                    // A book may already carry the target; OR IGNORE then keeps its one link. Its
                    // id is reported all the same, because it loses the merged term.
                    conn.execute(sql.link, book_id, target_id);
                }
                conn.execute(sql.unlink_all, merged_id);
                // The id is bound twice, once for the term and once for the check that no link to
                // it is left.
                conn.execute(sql.delete_if_unused, merged_id, merged_id);
            }
        }
    }
    // A book that had two of the merged terms is listed twice. std::unique drops only neighbouring
    // equals, so the sort must come first.
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    return affected;
}

void delete_term(db::Connection& conn, TermKind kind, const std::vector<std::string>& names) {
    const TermStatements& sql = statements(kind);
    for (const auto& name : names) {
        const auto id = conn.fetch_optional<std::int64_t>(sql.find_exact, name);
        // An unknown name is passed over, so deleting the same term again does no harm.
        if (!id) continue;
        conn.execute(sql.unlink_all, *id);
        conn.execute(sql.delete_term, *id);
    }
}

}  // namespace folioark::core::repository::book_metadata
