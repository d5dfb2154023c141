/*
 * Finds the books that match a filter, one page at a time, and falls back to looser matching when
 * nothing matches. fuzzy_search tries search_books, then search_books with a loose author match,
 * then fuzzy_title_search, and stops at the first that reports a total above zero. search_books
 * turns the filter into joins, conditions and binds that have to stay in step, and hands a
 * full-text query to ranked_page, which reads the ids and ranks of the hits and lets rerank_page
 * choose the page. Scores blend the index's rank with a Jaro-Winkler similarity of query and
 * title, taken over lower-cased code points.
 */
#include "core/query/search.hpp"

#include "core/fuzzy/fuzzy.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/sql_text.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace folioark::core::query::book_search {
namespace {

struct SortColumn {
    std::string_view key;
    std::string_view column;
};
// Keys are written in lower case because sort_column lower-cases the request's key before
// comparing. The columns go into the ORDER BY as they stand, and those under the alias ubp need
// the progress join, which search_books adds for them.
constexpr SortColumn sort_columns[] = {
    {"series", "bm.series_name"},
    {"seriesname", "bm.series_name"},
    {"addedon", "b.added_on"},
    {"language", "bm.language"},
    {"narrator", "bm.narrator"},
    {"pagecount", "bm.page_count"},
    {"publisher", "bm.publisher"},
    {"publisheddate", "bm.published_date"},
    {"seriesnumber", "bm.series_number"},
    {"amazonrating", "bm.amazon_rating"},
    {"goodreadsrating", "bm.goodreads_rating"},
    {"hardcoverrating", "bm.hardcover_rating"},
    {"ranobedbrating", "bm.ranobedb_rating"},
    {"amazonreviewcount", "bm.amazon_review_count"},
    {"goodreadsreviewcount", "bm.goodreads_review_count"},
    {"hardcoverreviewcount", "bm.hardcover_review_count"},
    {"readstatus", "ubp.read_status"},
    {"lastreadtime", "ubp.last_read_time"},
    {"datefinished", "ubp.date_finished"},
    {"personalrating", "ubp.personal_rating"},
};

// Any key outside the table sorts by title: a request's text never reaches the ORDER BY.
std::string_view sort_column(std::string_view sort) {
    const std::string key = text::to_lower(sort);
    for (const auto& c : sort_columns) {
        if (c.key == key) return c.column;
    }
    return "bm.title";
}

// True for "desc" in any ASCII case; anything else, such as "" or "descending", sorts ascending.
// The length test comes first, so the loop can index four characters without a further check.
bool is_desc(std::string_view dir) {
    if (dir.size() != 4) return false;
    constexpr std::string_view desc = "desc";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = dir[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != desc[i]) return false;
    }
    return true;
}

// The text as one element per character, so that an accented letter weighs as much in a similarity
// as a plain one. Bytes that do not decode become U+FFFD, which keeps their place and makes them
// equal to one another.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const int cp = text::next_code_point(s, i);
        out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    }
    return out;
}

// Similarity from 0 (nothing shared) to 1 (equal). For "martha" and "marhta" all 6 letters match
// and 2 stand out of order, so jaro is (1 + 1 + 5/6) / 3 = 0.944; the shared prefix of 3 lifts it
// to 0.944 + 0.3 * 0.056 = 0.961.
double jaro_winkler(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t longer = std::max(a.size(), b.size());
    // How far apart two equal letters may stand and still match: 2 for a longer text of 6. The
    // test keeps the unsigned subtraction from wrapping when the longer text has a single letter.
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both ends are clipped to b. When a is much longer than b, `from` can pass `to`, and the
        // inner loop then does not run.
        const std::size_t from = i > window ? i - window : 0;
        const std::size_t to = std::min(i + window + 1, b.size());
        for (std::size_t j = from; j < to; ++j) {
            // A letter of b is used up by its first match, so a repeated letter in a cannot count
            // the same one twice.
            if (b_matched[j] || a[i] != b[j]) continue;
            a_matched[i] = b_matched[j] = true;
            ++matches;
            break;
        }
    }
    // Leaves before the formula below divides by the number of matches.
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Walks the matched letters of both texts in step. Both flag lists hold the same number of
        // matches, so the search for the next k ends inside b.
        if (!a_matched[i]) continue;
        while (!b_matched[k]) ++k;
        // A swapped pair is counted here once for each of its two letters; the formula halves the
        // count.
        if (a[i] != b[k]) ++transpositions;
        ++k;
    }
    const double m = static_cast<double>(matches);
    const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                         (m - static_cast<double>(transpositions) / 2.0) / m) /
                        3.0;
    // Only texts already alike gain from a common prefix. The gain is at most 0.4 of the distance
    // to 1, so the result cannot pass 1.
    if (jaro <= 0.7) return jaro;
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

// The query comes in lowered and decoded, so a caller does that once for a whole list; only
// `other` is lowered here. A query passed in its original case would lose matches on its capitals.
double similarity_of_lowered(const std::u32string& query, std::string_view other) {
    return jaro_winkler(query, code_points(text::to_lower(other)));
}

// The full-text rank's share of a hit's score: 0.6 for the best rank among the hits, 0 for the
// worst (lower ranks are better), 0.6 for all when they are equal.
double rank_share(double rank, double min, double range) {
    // With ranks -8, -5 and -2, min is -8 and range 6, giving shares 0.6, 0.3 and 0. The test on
    // the range also keeps a division by zero out when there is one hit or all ranks are equal.
    return std::abs(range) < 2.220446049250313e-16 ? 0.6 : 0.6 * (1.0 - (rank - min) / range);
}

// The title's share is at most 0.4, reached by a title equal to the query.
constexpr double title_weight = 0.4;

// Both rerank_hits and rerank_page score through here, so their orders agree. The result lies
// between 0 and 1, and rerank_page relies on title_weight being the most a title can add.
double blended_score(double rank_share, double similarity) { return rank_share + title_weight * similarity; }

// Looked for in the join texts to tell whether the progress join is already there, so it has to
// stay a part of what progress_join writes.
constexpr std::string_view progress_join_marker = "user_book_progress ubp";

// The user id stands in the ON clause: in the WHERE it would drop the books the user has no
// progress for. It is written as a number instead of a bind, so the joins hold no "?" and the
// binds follow the conditions alone.
std::string progress_join(std::int64_t user_id) {
    return fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {}", user_id);
}

// Holds no "?", so it can be added after any other condition without touching the binds.
constexpr std::string_view files_or_physical =
    "(EXISTS (SELECT 1 FROM book_file WHERE book_id = b.id AND is_book = 1) OR COALESCE(b.is_physical, 0) = 1)";

// The library list condition; an empty list matches nothing and never writes "IN ()".
void library_list(const std::optional<std::vector<std::int64_t>>& ids, std::vector<std::string>& conditions,
                  std::vector<SqlBind>& binds) {
    // No list adds no condition and leaves every library in, the opposite of an empty list.
    if (!ids) return;
    if (ids->empty()) conditions.emplace_back("1 = 0");
    else conditions.push_back(id_in_list("b.library_id", *ids, false, binds));
}

// The author names of the books, by book, read in pieces of the id list.
std::unordered_map<std::int64_t, std::vector<std::string>> author_names_of(db::Connection& conn,
                                                                           const std::vector<std::int64_t>& ids) {
    // A book without a named author gets no entry, which callers must tell from an entry without a
    // match.
    std::unordered_map<std::int64_t, std::vector<std::string>> out;
    for (std::size_t from = 0; from < ids.size(); from += id_chunk_size) {
        const std::size_t n = std::min(id_chunk_size, ids.size() - from);
        auto st = conn.prepare(fmt::format(
            "SELECT bam.book_id, a.name FROM author a JOIN book_metadata_author_mapping bam ON a.id = bam.author_id WHERE "
            "bam.book_id IN ({})",
            placeholders(n)));
        // Parameters count from 1, and each piece has its own statement with exactly n of them,
        // the last piece being shorter.
        for (std::size_t i = 0; i < n; ++i) st->bind_integer(static_cast<int>(i + 1), ids[from + i]);
        while (st->step()) {
            const db::Row r = st->row();
            auto name = r.get<std::optional<std::string>>(1);
            if (name) out[r.get<std::int64_t>(0)].push_back(std::move(*name));
        }
    }
    return out;
}

// size x page, held at the largest 64-bit value: the list callers ask for page 0 of the largest
// size, and a later page of that size must not wrap round to a negative offset.
std::int64_t offset_of(std::int64_t page, std::int64_t size) {
    if (page <= 0 || size <= 0) return 0;
    // Tested by division, because the product itself would be a signed overflow. Pages count from
    // 0: page 2 of size 20 starts at 40.
    if (page > INT64_MAX / size) return INT64_MAX;
    return page * size;
}

// One page cut from a list already in memory; the list is taken by value so its rows can be moved
// out. Of 45 rows, page 2 of size 20 skips 40 and takes 5. A page past the end or a size of zero
// or less is empty.
template <class T>
std::vector<T> page_slice(std::vector<T> all, std::int64_t page, std::int64_t size) {
    const auto skip = static_cast<std::size_t>(offset_of(page, size));
    if (skip >= all.size() || size <= 0) return {};
    // Limited to what is left before it is added to skip, so the sum stays inside the list even
    // for the largest size.
    const std::size_t take = std::min(all.size() - skip, static_cast<std::size_t>(size));
    return {std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip)),
            std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip + take))};
}

// The titles of the books, by id.
std::unordered_map<std::int64_t, std::string> titles_of(db::Connection& conn, std::span<const std::int64_t> ids) {
    // An id without a metadata row is simply absent from the result, so a caller cannot count on
    // finding each id it asked for.
    if (ids.empty()) return {};
    std::vector<SqlBind> binds;
    auto st = conn.prepare("SELECT book_id, title FROM book_metadata WHERE " + id_in_list("book_id", ids, false, binds));
    bind_list(*st, binds);
    std::unordered_map<std::int64_t, std::string> out;
    out.reserve(ids.size());
    while (st->step()) {
        const db::Row r = st->row();
        out.emplace(r.get<std::int64_t>(0), r.get<std::string>(1));
    }
    return out;
}

}  // namespace

// Lowers both sides itself, so it takes texts as stored or typed. search_books also measures
// author names with it.
double title_similarity(std::string_view a, std::string_view b) {
    return jaro_winkler(code_points(text::to_lower(a)), code_points(text::to_lower(b)));
}

// Scores each hit and puts the list in order of score, best first. rerank_page must give the same
// order for a single page, so a change to the scoring or to the tie rule belongs in both.
void rerank_hits(std::string_view query, std::vector<SearchHit>& hits) {
    // With no hits, minmax_element would return end iterators, which the lines below dereference.
    if (hits.empty()) return;
    const auto [lo, hi] = std::minmax_element(hits.begin(), hits.end(),
                                              [](const SearchHit& x, const SearchHit& y) { return x.rank < y.rank; });
    const double min = lo->rank;
    const double range = hi->rank - min;
    const std::u32string q = code_points(text::to_lower(query));
    std::vector<std::pair<double, std::size_t>> scored;
    scored.reserve(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        scored.emplace_back(blended_score(rank_share(hits[i].rank, min, range), similarity_of_lowered(q, hits[i].title)), i);
    }
    // The pairs start in hit order and only the scores are compared, so a stable sort leaves equal
    // scores in that order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<SearchHit> out;
    out.reserve(hits.size());
    for (const auto& [score, i] : scored) out.push_back(hits[i]);
    hits = std::move(out);
}

// Gives positions in `ranks`, not ids: those from `skip` on, at most `take`, in the order of the
// blended score. The reader is handed positions and must return one title for each, in the same
// order. It may be called several times, with no position asked for twice.
std::vector<std::size_t> rerank_page(std::string_view query, std::span<const double> ranks, std::size_t skip,
                                     std::size_t take, const TitleReader& titles_of) {
    const std::size_t n = ranks.size();
    if (take == 0 || skip >= n) return {};
    // How many of the best hits must be known to fill the page, between 1 and n. Taking the
    // minimum first keeps skip + take from wrapping for a huge take.
    const std::size_t wanted = skip + std::min(take, n - skip);
    const auto [lo, hi] = std::minmax_element(ranks.begin(), ranks.end());
    const double min = *lo;
    const double range = *hi - min;
    std::vector<double> shares(n);
    for (std::size_t i = 0; i < n; ++i) shares[i] = rank_share(ranks[i], min, range);
    const std::u32string q = code_points(text::to_lower(query));
    std::vector<double> scores(n);
    // Fills the scores of these positions only. The others keep 0, which is harmless because only
    // positions already read become candidates.
    const auto score = [&](std::span<const std::size_t> which) {
        const std::vector<std::string> titles = titles_of(which);
        for (std::size_t j = 0; j < which.size(); ++j) {
            scores[which[j]] = blended_score(shares[which[j]], similarity_of_lowered(q, titles[j]));
        }
    };

    // Titles are read in batches, best rank shares first. The page's last score is at least the
    // lowest of the best `wanted` scores seen so far; once the next rank share plus the most a
    // title can add stays under that floor, no hit left can reach the page and its title is
    // never read. The margin keeps a hit whose bound only rounding puts under the floor.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Descending shares are what the partition_point below needs; the index as second key makes
    // the order the same on each run.
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return shares[x] > shares[y] || (shares[x] == shares[y] && x < y); });
    // A min-heap of the best `wanted` scores so far, so its top is the score a new hit has to
    // reach.
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    std::size_t read = 0;
    // The first batch is `wanted` hits, which fills the heap and so sets a floor for the second
    // round. Doubling keeps the number of reads small when the floor cuts off little.
    for (std::size_t batch = wanted; read < n; batch *= 2) {
        std::size_t end = n;
        if (best.size() == wanted) {
            const double floor = best.top();
            // The end of the hits that can still reach the floor. With wanted 1 and shares 0.6 and
            // 0.5, a first title equal to the query scores 1.0; the second hit can reach 0.9 at
            // most, so its title is not read.
            end = static_cast<std::size_t>(
                std::partition_point(order.begin() + static_cast<std::ptrdiff_t>(read), order.end(),
                                     [&](std::size_t i) { return shares[i] + title_weight + 1e-9 >= floor; }) -
                order.begin());
            if (end == read) break;
        }
        end = std::min(end, read + batch);
        score(std::span(order).subspan(read, end - read));
        for (std::size_t j = read; j < end; ++j) {
            best.push(scores[order[j]]);
            if (best.size() > wanted) best.pop();
        }
        read = end;
    }
    // Holds at least `wanted` positions, since the first batch read that many, so the slice
    // returned below stays in range.
    std::vector<std::size_t> candidates(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(read));
    std::sort(candidates.begin(), candidates.end());
    // Candidates in hit order and a stable sort: equal scores keep the order of the hits, as
    // in rerank_hits.
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t x, std::size_t y) { return scores[x] > scores[y]; });
    return {candidates.begin() + static_cast<std::ptrdiff_t>(skip), candidates.begin() + static_cast<std::ptrdiff_t>(wanted)};
}

// The second value of each ranked pair is an index into `candidates`. A negative skip counts as 0,
// a page past the end is empty, and an index outside `candidates` throws.
std::vector<BookRow> page_of_hits(std::span<const std::pair<double, std::size_t>> ranked, std::int64_t skip,
                                  std::int64_t take, const std::vector<TitledBookRow>& candidates) {
    std::vector<BookRow> out;
    if (take <= 0) return out;
    const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, skip));
    for (std::size_t i = from; i < ranked.size() && out.size() < static_cast<std::size_t>(take); ++i) {
        out.push_back(candidates.at(ranked[i].second).book);
    }
    return out;
}

// Splits the text at white space and makes each word a quoted prefix term: the text war "pe gives
// "war"* and """pe"*. White space alone gives an empty list.
std::vector<std::string> fts_prefix_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    const auto flush = [&] {
        if (word.empty()) return;
        std::string phrase = "\"";
        for (const char c : word) {
            // Inside a quoted term a quote is written twice; a single one would end the term
            // early.
            if (c == '"') phrase += '"';
            phrase += c;
        }
        phrase += "\"*";
        out.push_back(std::move(phrase));
        word.clear();
    };
    // next_code_point moves i past the character it reads, so the bytes from start to i are copied
    // unchanged, even when they do not decode.
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const int cp = text::next_code_point(text, i);
        if (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) flush();
        else word.append(text.substr(start, i - start));
    }
    // The last word has no white space after it to end it.
    flush();
    return out;
}

namespace {

// The page of a full-text search. Every hit's id and rank are read, for the total and for the
// ranks' range the scores are measured against; titles only for the hits that can reach the
// page, and whole rows only for the page's books. The index's rows are the metadata rows (the
// triggers keep them in step), so the metadata is joined only when a condition reads it.
BookPage ranked_page(db::Connection& conn, std::string_view search, const BookSearchFilter& filter,
                     const std::string& joins, const std::string& where, const std::vector<SqlBind>& binds) {
    // Goes by the text "bm.", so a condition or join that reads the metadata has to use that
    // alias. The metadata join is written before the other joins because they may refer to bm.
    const bool reads_metadata = joins.find("bm.") != std::string::npos || where.find("bm.") != std::string::npos;
    auto st = conn.prepare(fmt::format(
        "SELECT b.id, fts.rank{} FROM book b {}JOIN book_metadata_fts fts ON b.id = fts.rowid {} WHERE {}",
        reads_metadata ? ", bm.title" : "", reads_metadata ? "JOIN book_metadata bm ON b.id = bm.book_id " : "", joins,
        where));
    bind_list(*st, binds);
    // Only a file type or an author join can meet a book twice; the first meeting counts, as
    // in a DISTINCT.
    const bool may_repeat = filter.file_type || filter.author;
    std::unordered_set<std::int64_t> seen;
    std::vector<std::int64_t> ids;
    std::vector<double> ranks;
    std::vector<std::string> titles;
    while (st->step()) {
        const db::Row r = st->row();
        const auto id = r.get<std::int64_t>(0);
        if (may_repeat && !seen.insert(id).second) continue;
        // ids, ranks and titles grow together, so one position means the same hit in each; a
        // repeated book has to be skipped before any of them is touched. titles stays empty when
        // the metadata is not joined.
        ids.push_back(id);
        ranks.push_back(r.get<double>(1));
        if (reads_metadata) titles.push_back(r.get<std::string>(2));
    }
    BookPage out;
    out.total = static_cast<std::int64_t>(ids.size());
    // A size of zero or less becomes a take of 0: the page is empty, but the total still stands.
    const auto page = rerank_page(
        search, ranks, static_cast<std::size_t>(offset_of(filter.page, filter.size)),
        static_cast<std::size_t>(std::max<std::int64_t>(0, filter.size)), [&](std::span<const std::size_t> positions) {
            std::vector<std::string> wanted;
            wanted.reserve(positions.size());
            if (reads_metadata) {
                for (const std::size_t i : positions) wanted.push_back(titles[i]);
                return wanted;
            }
            std::vector<std::int64_t> of;
            of.reserve(positions.size());
            for (const std::size_t i : positions) of.push_back(ids[i]);
            auto found = titles_of(conn, of);
            // Each id occurs once in the list, so moving its title out is fine. An id without a
            // title row gets an empty title, which adds nothing to its score for a non-empty
            // query.
            for (const std::int64_t id : of) wanted.push_back(std::move(found[id]));
            return wanted;
        });
    std::vector<std::int64_t> page_ids;
    page_ids.reserve(page.size());
    for (const std::size_t i : page) page_ids.push_back(ids[i]);
    out.books = repository::book::find_in_order(conn, page_ids);
    return out;
}

}  // namespace

// Binds are matched to "?" by position, so each condition that has one must push its value at the
// same moment, and in the same order. With fuzzy_author the author is first matched as a part of
// the name and then by similarity.
BookPage search_books(db::Connection& conn, const BookSearchFilter& filter, const ContentRestrictionFilter& restrictions,
                      bool fuzzy_author) {
    std::vector<std::string> joins;
    std::vector<std::string> conditions{"COALESCE(b.deleted, 0) = 0"};
    std::vector<SqlBind> binds;
    library_list(filter.library_ids, conditions, binds);
    append_filter(conditions, binds, restrictions);
    check_search_text(filter.search);
    check_search_text(filter.author);
    const bool full_text = filter.search && !filter.search->empty();
    if (full_text) {
        // Folded, quoted prefix terms grouped behind the column filter. A text that folds to
        // nothing holds no word the index could have, so it has no hit.
        const auto match = fuzzy::fts_match_expression(*filter.search);
        if (!match) return {};
        conditions.emplace_back("book_metadata_fts MATCH ?");
        binds.emplace_back(*match);
    }
    if (filter.library_id) {
        conditions.emplace_back("b.library_id = ?");
        binds.emplace_back(*filter.library_id);
    }
    if (filter.shelf_id) {
        joins.emplace_back("JOIN book_shelf_mapping bsm ON b.id = bsm.book_id");
        conditions.emplace_back("bsm.shelf_id = ?");
        binds.emplace_back(*filter.shelf_id);
    }
    if (filter.status) {
        joins.push_back(progress_join(filter.user_id));
        // The progress join is a left join, so a book the user never opened has a NULL status and
        // counts as unread. The other statuses compare with "=", which drops such books.
        if (*filter.status == "UNREAD") {
            conditions.emplace_back("(ubp.read_status IS NULL OR ubp.read_status = 'UNREAD')");
        } else {
            conditions.emplace_back("ubp.read_status = ?");
            binds.emplace_back(*filter.status);
        }
    }
    if (filter.file_type) {
        // A book with two files of this type comes twice out of this join; the DISTINCT in the
        // list and count, and `seen` in ranked_page, bring it back to one.
        joins.emplace_back("JOIN book_file bf_filter ON b.id = bf_filter.book_id");
        conditions.emplace_back("bf_filter.book_type = ? AND bf_filter.is_book = 1");
        binds.emplace_back(*filter.file_type);
    }
    if (filter.author) {
        joins.emplace_back("JOIN book_metadata_author_mapping bam_filter ON bm.book_id = bam_filter.book_id");
        joins.emplace_back("JOIN author a_filter ON bam_filter.author_id = a_filter.id");
        if (fuzzy_author) {
            conditions.emplace_back("a_filter.name LIKE ? COLLATE NOCASE ESCAPE '\\'");
            // escape_like makes "%" and "_" in the name plain characters, matching the ESCAPE in
            // the condition.
            binds.emplace_back(fmt::format("%{}%", escape_like(*filter.author)));
        } else {
            conditions.emplace_back("a_filter.name = ? COLLATE NOCASE");
            binds.emplace_back(*filter.author);
        }
    }
    if (filter.language) {
        conditions.emplace_back("bm.language = ?");
        binds.emplace_back(*filter.language);
    }
    if (filter.require_files_or_physical) conditions.emplace_back(files_or_physical);
    const std::string_view column = sort_column(filter.sort);
    // Sorting by a progress column needs the join even without a status filter. With one it is
    // already there, and a second join would declare the alias ubp twice.
    if (column.starts_with("ubp.") &&
        std::none_of(joins.begin(), joins.end(), [](const std::string& j) { return j.find(progress_join_marker) != std::string::npos; })) {
        joins.push_back(progress_join(filter.user_id));
    }
    const std::string join_text = join(joins, " ");
    const std::string where = join(conditions, " AND ");

    // Full-text hits are ordered by score, so the requested sort column and direction play no part
    // from here on.
    if (full_text) return ranked_page(conn, *filter.search, filter, join_text, where, binds);

    const std::string order = fmt::format("{} COLLATE NOCASE {}", column, is_desc(filter.dir) ? "DESC" : "ASC");
    const std::string list_sql = fmt::format(
        "SELECT DISTINCT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {} ORDER BY {}", join_text,
        where, order);
    if (fuzzy_author && filter.author) {
        // Every listed book is a candidate, so each page and the total cover all books whose
        // author is close to the one asked for, not only those of the first SQL page.
        const auto candidates = fetch_rows<BookRow>(conn, list_sql, binds);
        std::vector<std::int64_t> ids;
        ids.reserve(candidates.size());
        for (const auto& b : candidates) ids.push_back(b.id);
        const auto names = author_names_of(conn, ids);
        std::vector<BookRow> kept;
        for (const auto& b : candidates) {
            const auto it = names.find(b.id);
            if (it == names.end()) continue;
            const bool close = std::any_of(it->second.begin(), it->second.end(), [&](const std::string& name) {
                // One close author is enough. For "Ann", both "Anne" and "Joanna" pass the LIKE,
                // but "Anne" scores about 0.94 and is kept, while "Joanna" scores about 0.83 and
                // is dropped.
                return title_similarity(*filter.author, name) >= 0.85;
            });
            if (close) kept.push_back(b);
        }
        BookPage out;
        out.total = static_cast<std::int64_t>(kept.size());
        out.books = page_slice(std::move(kept), filter.page, filter.size);
        return out;
    }
    BookPage out;
    // Counts distinct books to agree with the DISTINCT of the list. It has to run before the size
    // and offset join the binds, as its text has no "?" for them.
    out.total = fetch_count(
        conn,
        fmt::format("SELECT COUNT(DISTINCT b.id) FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {}", join_text, where),
        binds);
    binds.emplace_back(filter.size);
    binds.emplace_back(offset_of(filter.page, filter.size));
    out.books = fetch_rows<BookRow>(conn, list_sql + " LIMIT ? OFFSET ?", binds);
    return out;
}

// Looks for the text inside titles and subtitles and ranks what it finds by title similarity
// alone, so a match in the subtitle only tends to rank low. The total counts the candidates read,
// at most 200, and the pages are cut from that same list.
BookPage fuzzy_title_search(db::Connection& conn, std::string_view search, const std::optional<std::vector<std::int64_t>>& library_ids,
                            std::optional<std::int64_t> library_id, bool require_files_or_physical, std::int64_t page,
                            std::int64_t size, const ContentRestrictionFilter& restrictions) {
    std::vector<std::string> conditions{"COALESCE(b.deleted, 0) = 0",
                                        "(bm.title LIKE ? COLLATE NOCASE ESCAPE '\\' OR bm.subtitle LIKE ? COLLATE "
                                        "NOCASE ESCAPE '\\')"};
    check_search_text(search);
    // Found as typed: "%" and "_" are letters of the text, as the full-text search takes them.
    const std::string pattern = fmt::format("%{}%", escape_like(search));
    // The pattern is bound twice, for title and subtitle, and comes first because that condition
    // precedes all others with a "?".
    std::vector<SqlBind> binds{pattern, pattern};
    library_list(library_ids, conditions, binds);
    append_filter(conditions, binds, restrictions);
    if (library_id) {
        conditions.emplace_back("b.library_id = ?");
        binds.emplace_back(*library_id);
    }
    if (require_files_or_physical) conditions.emplace_back(files_or_physical);
    std::vector<TitledBookRow> candidates;
    auto st = conn.prepare(fmt::format(
        "SELECT DISTINCT b.*, bm.title AS bm_title FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {} LIMIT 200",
        join(conditions, " AND ")));
    bind_list(*st, binds);
    while (st->step()) {
        const db::Row r = st->row();
        candidates.push_back({BookRow::from_row(r), r.get<std::string>("bm_title")});
    }
    const std::u32string q = code_points(text::to_lower(search));
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < candidates.size(); ++i) scored.emplace_back(similarity_of_lowered(q, candidates[i].title), i);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    BookPage out;
    out.total = static_cast<std::int64_t>(candidates.size());
    out.books = page_of_hits(scored, offset_of(page, size), size, candidates);
    return out;
}

// Each step runs only when the one before found nothing. The restrictions are read once and passed
// to each step, so a looser match cannot show a book they hide.
BookPage fuzzy_search(db::Connection& conn, const BookSearchFilter& filter) {
    if (filter.library_ids && filter.library_ids->empty()) return {};
    const ContentRestrictionFilter restrictions = filter.apply_restrictions
                                                      ? content_restriction::restriction_conditions(conn, filter.user_id)
                                                      : ContentRestrictionFilter{};
    BookPage exact = search_books(conn, filter, restrictions, false);
    // Tests the total and not the page's rows: a page past the end of an exact result stays empty
    // instead of switching to a looser list.
    if (exact.total != 0) return exact;
    if (filter.author && !filter.search) {
        BookPage fuzzy = search_books(conn, filter, restrictions, true);
        if (fuzzy.total >= 1) return fuzzy;
    }
    if (filter.search && !filter.search->empty()) {
        BookPage titles = fuzzy_title_search(conn, *filter.search, filter.library_ids, filter.library_id,
                                             filter.require_files_or_physical, filter.page, filter.size, restrictions);
        if (titles.total >= 1) return titles;
    }
    return exact;
}

}  // namespace folioark::core::query::book_search
