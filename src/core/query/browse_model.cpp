/*
 * Turns the text parameters of a browse request into checked values and gives the SQL each sort
 * key stands for. Facet and sort keys are looked up in two constant tables and an unknown one
 * throws, while an unknown match mode falls back to And. The flow for sorting is parse_sort first,
 * then sort_expression for each key of its list, which takes its SQL from the table or builds it
 * from numbers and fixed column names, so request text does not become part of an ORDER BY.
 * Nothing here touches the database or keeps state between requests.
 */
#include "core/query/browse_model.hpp"

#include "core/error/api_error.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace folioark::core::query {

// And leaves the switch for the last return, so a value outside the enumerators also gets "AND"
// instead of running off the end.
std::string_view match_mode_name(MatchMode mode) {
    switch (mode) {
        case MatchMode::Or: return "OR";
        case MatchMode::Not: return "NOT";
        case MatchMode::And: break;
    }
    return "AND";
}

namespace book_browse {
namespace {

// The stated size must match the list: with fewer names the remaining entries would be empty
// strings, and is_facet_key would accept an empty key.
constexpr std::array<std::string_view, 27> facet_keys{
    "tag",      "mood",         "genre",          "author",   "comic_team",      "comic_location", "comic_character",
    "series",   "language",     "narrator",       "publisher", "content_rating", "library",        "shelf",
    "shelf_status", "file_type", "read_status",   "personal_rating", "age_rating", "published_year", "comic_creator",
    "file_size", "page_count",  "match_score",    "amazon_rating", "goodreads_rating", "hardcover_rating"};

// Columns of the table aliased bm. The "locked" sort joins all of them with AND, so a name the
// table lacks would make that sort fail as a statement.
constexpr std::string_view lock_columns[] = {
    "title_locked", "subtitle_locked", "publisher_locked", "published_date_locked", "description_locked",
    "isbn_13_locked", "isbn_10_locked", "page_count_locked", "language_locked", "rating_locked", "cover_locked",
    "series_name_locked", "series_number_locked", "series_total_locked", "authors_locked", "categories_locked",
    "tags_locked", "moods_locked", "asin_locked", "narrator_locked", "abridged_locked", "age_rating_locked",
    "content_rating_locked", "audiobook_cover_locked", "douban_id_locked", "douban_rating_locked",
    "douban_review_count_locked", "reviews_locked", "goodreads_id_locked", "comicvine_id_locked", "hardcover_id_locked",
    "hardcover_book_id_locked", "google_id_locked", "amazon_rating_locked", "amazon_review_count_locked",
    "goodreads_rating_locked", "goodreads_review_count_locked", "hardcover_rating_locked",
    "hardcover_review_count_locked", "lubimyczytac_id_locked", "lubimyczytac_rating_locked", "ranobedb_id_locked",
    "ranobedb_rating_locked", "audible_id_locked", "audible_rating_locked", "audible_review_count_locked",
    "external_url_locked"};
static_assert(std::size(lock_columns) == 47);

// The extra source a sort's SQL reads: ubp for Progress, sa for Authors, pf and lp for File. A new
// entry that uses one of these aliases must name its join, or the query is not told to supply it.
enum class Join { None, Progress, Authors, File };
struct SortEntry {
    std::string_view key;
    std::string_view sql;  // empty for the computed ones
    // Only handed on in SortExpression; the SQL text of the entry carries no collation itself.
    bool nocase;
    Join join;
};

// The requestable sort keys in their fixed order.
constexpr SortEntry sort_table[] = {
    {"addedOn", "b.added_on", false, Join::None},
    {"title", "bm.title", true, Join::None},
    {"seriesName", "bm.series_name", true, Join::None},
    {"seriesNumber", "bm.series_number", false, Join::None},
    {"publisher", "bm.publisher", true, Join::None},
    {"publishedDate", "bm.published_date", false, Join::None},
    {"amazonRating", "bm.amazon_rating", false, Join::None},
    {"amazonReviewCount", "bm.amazon_review_count", false, Join::None},
    {"goodreadsRating", "bm.goodreads_rating", false, Join::None},
    {"goodreadsReviewCount", "bm.goodreads_review_count", false, Join::None},
    {"hardcoverRating", "bm.hardcover_rating", false, Join::None},
    {"hardcoverReviewCount", "bm.hardcover_review_count", false, Join::None},
    {"ranobedbRating", "bm.ranobedb_rating", false, Join::None},
    {"narrator", "bm.narrator", true, Join::None},
    {"pageCount", "bm.page_count", false, Join::None},
    {"language", "bm.language", true, Join::None},
    {"personalRating", "ubp.personal_rating", false, Join::Progress},
    {"lastReadTime", "ubp.last_read_time", false, Join::Progress},
    {"readStatus", "ubp.read_status", false, Join::Progress},
    {"dateFinished", "ubp.date_finished", false, Join::Progress},
    {"readingProgress", "", false, Join::Progress},
    {"author", "sa.names", true, Join::Authors},
    {"authorSurnameVorname", "sa.sort_names", true, Join::Authors},
    {"fileName", "pf.file_name", true, Join::File},
    {"filePath", "lp.path || '/' || CASE WHEN COALESCE(pf.file_sub_path, '') = '' THEN '' ELSE pf.file_sub_path || '/' END || pf.file_name", true, Join::File},
    {"fileSizeKb", "pf.file_size_kb", false, Join::File},
    {"locked", "", false, Join::None},
    {"bookType", "pf.book_type", true, Join::File},
    {"random", "", false, Join::None},
};
static_assert(std::size(sort_table) == 29);
// Every key counts once in an order, so an ORDER BY holds at most the table and "id". SQLite's
// planner tracks ORDER BY terms in 64-bit masks and stops looking at an ORDER BY of 64 terms or
// more; SQLite 3.40 then drops a LEFT JOIN it believes unused although the sort reads it, and
// the sort reads a table it never opened (a crash of the whole server, not an error).
static_assert(std::size(sort_table) + 1 < 64);

// Exact, case-sensitive match; the pointer refers to the constant table and stays valid. "id" is
// not in the table, so a request naming it is refused and only parse_sort itself can add it.
const SortEntry* find_sort(std::string_view key) {
    for (const auto& e : sort_table) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// Both constants are below 2^32, so a value reduced by the modulus times the factor still fits in
// 64 unsigned bits.
constexpr std::uint64_t random_modulus = 4294967291ULL;
constexpr std::uint64_t random_factor = 2654435761ULL;

}  // namespace

bool is_facet_key(std::string_view key) {
    return std::find(facet_keys.begin(), facet_keys.end(), key) != facet_keys.end();
}

// Only the outer blanks of a parameter are trimmed: " tag: x " gives key "tag" and value " x",
// while "tag :x" fails because "tag " is no known key.
FacetMap parse_facets(const std::vector<std::string>& params) {
    FacetMap out;
    for (const std::string& param : params) {
        const std::string_view trimmed = text::trim(param);
        if (trimmed.empty()) continue;
        // Only the first colon separates, so a value may hold more of them: "shelf:magic:12" is
        // key "shelf" with value "magic:12".
        const std::size_t colon = trimmed.find(':');
        // Refuses a missing colon, an empty key (":x") and an empty value ("tag:").
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == trimmed.size()) {
            throw ApiError::bad_request(fmt::format("Facet must be in key:value form: {}", trimmed));
        }
        const std::string_view key = trimmed.substr(0, colon);
        if (!is_facet_key(key)) throw ApiError::bad_request(fmt::format("Unknown facet: {}", key));
        auto& values = out[std::string(key)];
        const std::string_view value = trimmed.substr(colon + 1);
        // A repeated value selects nothing more; it counts once.
        if (std::find(values.begin(), values.end(), value) == values.end()) values.emplace_back(value);
    }
    return out;
}

// Unlike facets and sort keys, an unknown word is no error: " Or " gives Or, and "xor" gives And.
MatchMode parse_match_mode(const std::optional<std::string>& text) {
    if (!text) return MatchMode::And;
    const std::string mode = text::to_lower(text::trim(*text));
    if (mode == "or") return MatchMode::Or;
    if (mode == "not") return MatchMode::Not;
    return MatchMode::And;
}

// Example: "-title, addedOn,title" gives title descending, addedOn ascending, id ascending. Absent
// or blank text gives id alone.
std::vector<SortKey> parse_sort(const std::optional<std::string>& text) {
    std::vector<SortKey> out;
    if (text && !text::trim(*text).empty()) {
        const std::string_view whole = *text;
        std::size_t from = 0;
        while (true) {
            const std::size_t comma = whole.find(',', from);
            const std::string_view raw = whole.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
            std::string_view piece = text::trim(raw);
            // A trailing comma also ends here: "title," leaves an empty last piece.
            if (piece.empty()) throw ApiError::bad_request(fmt::format("Empty sort key in: {}", whole));
            bool descending = false;
            if (piece.front() == '-') {
                descending = true;
                // The second trim allows "- title". Just one minus is taken off, so "--title"
                // becomes the unknown key "-title".
                piece = text::trim(piece.substr(1));
                if (piece.empty()) throw ApiError::bad_request(fmt::format("Empty sort key in: {}", whole));
            }
            if (!find_sort(piece)) throw ApiError::bad_request(fmt::format("Unknown sort key: {}", piece));
            // A key already in the order leaves nothing for a repeat to sort: it counts once,
            // in its first place and direction.
            const bool repeated = std::any_of(out.begin(), out.end(), [&](const SortKey& k) { return k.key == piece; });
            if (!repeated) out.push_back({std::string(piece), descending});
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
    }
    // The id settles ties between rows equal under every other key; without it such rows could
    // change places between two page queries, showing a book twice or not at all.
    out.push_back({"id", false});
    return out;
}

const std::vector<std::string_view>& sort_keys() {
    static const std::vector<std::string_view> keys = [] {
        std::vector<std::string_view> k;
        for (const auto& e : sort_table) k.push_back(e.key);
        return k;
    }();
    return keys;
}

// The same seed gives the same multiplier and so the same order on every page. The result lies
// between 1 and the modulus minus 1: seed 1 gives 2654435761, seed -1 gives 1640531530.
std::uint64_t random_multiplier(std::int64_t seed) {
    const auto m = static_cast<std::int64_t>(random_modulus);
    std::int64_t r = seed % m;
    // In C++ the remainder takes the sign of the seed; a negative one cast to unsigned would
    // become a huge number and the product would wrap.
    if (r < 0) r += m;
    const std::uint64_t product = (static_cast<std::uint64_t>(r) * random_factor) % random_modulus;
    // Multiplying by 0 would give every book the same sort value. Seed 0 therefore uses the plain
    // factor, and so sorts like seed 1.
    return product == 0 ? random_factor : product;
}

SortExpression sort_expression(std::string_view key, const BrowseContext& ctx) {
    const SortEntry* e = find_sort(key);
    // Reached for "id", which needs no join.
    if (!e) return {"b.id"};
    SortExpression out;
    out.nocase = e->nocase;
    out.needs_progress = e->join == Join::Progress;
    out.needs_authors = e->join == Join::Authors;
    out.needs_primary_file = e->join == Join::File;
    // The highest of three progress figures. COALESCE is needed because SQLite's MAX with several
    // arguments is NULL as soon as one of them is: NULL, 40 and a best file of 55 give 55. The
    // user id is an integer, so it can be written into the text without a bind.
    if (e->key == "readingProgress") {
        out.sql = fmt::format(
            "MAX(COALESCE(ubp.koreader_progress_percent, 0), COALESCE(ubp.kobo_progress_percent, 0), "
            "COALESCE((SELECT MAX(ufp.progress_percent) FROM user_book_file_progress ufp JOIN book_file ubf ON "
            "ufp.book_file_id = ubf.id WHERE ubf.book_id = b.id AND ufp.user_id = {}), 0))",
            ctx.user_id);
    } else if (e->key == "locked") {
        // The parentheses keep the AND chain one term wherever the expression is placed. A single
        // column at 0 makes the whole 0, so ascending order puts such books before fully locked
        // ones.
        out.sql = "(";
        for (std::size_t i = 0; i < std::size(lock_columns); ++i) {
            if (i > 0) out.sql += " AND ";
            out.sql += "bm.";
            out.sql += lock_columns[i];
        }
        out.sql += ")";
    } else if (e->key == "random") {
        // With seed 1, ids 1, 2 and 3 get 2654435761, 1013904231 and 3668339992, so the ascending
        // order is 2, 1, 3. The product stays within SQLite's signed 64-bit integers for ids up to
        // 2^31.
        out.sql = fmt::format("((b.id * {}) % {})", random_multiplier(ctx.random_seed), random_modulus);
    } else {
        out.sql = e->sql;
    }
    return out;
}

}  // namespace book_browse
}  // namespace folioark::core::query
