/*
 * Ranks other books by what they share with one source book, in a single SQL statement built to
 * fit the lists given. Each non-empty list adds a SELECT counting matches per book; the outer
 * query sums those counts, sorts and limits. SQL text and bind values grow side by side, so their
 * order must stay the same.
 */
#include "core/repository/book_recommendation.hpp"

#include "core/repository/placeholders.hpp"

#include <string>

namespace folioark::core::repository::book_recommendation {

std::vector<std::pair<std::int64_t, std::int64_t>> score_candidates(db::Connection& conn, std::int64_t source_book_id,
                                                                    std::span<const std::int64_t> category_ids,
                                                                    std::span<const std::int64_t> author_ids,
                                                                    std::int64_t limit) {
    if (category_ids.empty() && author_ids.empty()) return {};
    std::string parts;
    std::vector<std::int64_t> binds;
    if (!category_ids.empty()) {
        parts += "SELECT bcm.book_id, COUNT(*) AS score FROM book_metadata_category_mapping bcm WHERE bcm.category_id IN (" +
                 placeholders(category_ids.size()) + ") AND bcm.book_id != ? GROUP BY bcm.book_id";
        binds.insert(binds.end(), category_ids.begin(), category_ids.end());
        // The source id follows its own list because its placeholder closes this SELECT; the
        // author half pushes it again for its own. Categories {3, 5}, author {9}, source 7 and
        // limit 10 bind as 3, 5, 7, 9, 7, 10.
        binds.push_back(source_book_id);
    }
    if (!author_ids.empty()) {
        // UNION ALL keeps equal rows from both halves. A book with two shared categories and two
        // shared authors yields (id, 2) twice and totals 4; plain UNION would merge the rows and
        // total 2.
        if (!parts.empty()) parts += " UNION ALL ";
        parts += "SELECT bam.book_id, COUNT(*) AS score FROM book_metadata_author_mapping bam WHERE bam.author_id IN (" +
                 placeholders(author_ids.size()) + ") AND bam.book_id != ? GROUP BY bam.book_id";
        binds.insert(binds.end(), author_ids.begin(), author_ids.end());
        binds.push_back(source_book_id);
    }
    binds.push_back(limit);
    auto st = conn.prepare("SELECT book_id, SUM(score) AS total_score FROM (" + parts +
                           ") GROUP BY book_id ORDER BY total_score DESC LIMIT ?");
    // SQLite numbers its parameters from 1.
    int index = 1;
    for (const std::int64_t v : binds) st->bind_integer(index++, v);
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    while (st->step()) out.emplace_back(st->row().get<std::int64_t>(0), st->row().get<std::int64_t>(1));
    return out;
}

}  // namespace folioark::core::repository::book_recommendation
