/*
 * Builds SQL text for browsing books by facet: filter conditions, count expressions, sort terms
 * and the joins they need, all written against the aliases b for book and bm for book_metadata.
 * facet_condition looks a key up in the mapping, column and bucket tables first or branches on its
 * name, then appends conditions and their bind values. Placeholders are positional, so binds have
 * to be appended in the same order as the question marks appear in the text. Bucket facets share
 * one set of ranges between filter, counts and labels, so a value returned by the counts selects
 * the same range when sent back as a filter. from_clause searches the finished conditions for bm,
 * so it has to be called after they have been built.
 */
#include "core/query/facets.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/shelf.hpp"
#include "platform/json/codecs.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/decimal.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace folioark::core::query::book_browse {
namespace {

// Bounds are in kilobytes, matching rf.file_size_kb: 1024 is 1 MB and 1048576 is 1 GB. The lower
// bound is inclusive and the upper exclusive, so a file of exactly 10240 KB falls in bucket 2, not
// 1. The key is what requests and counts carry; the label is only for display.
constexpr FacetBucket file_size_buckets[] = {
    {"0", "< 1 MB", 0, 1024},           {"1", "1\u201310 MB", 1024, 10240},
    {"2", "10\u201350 MB", 10240, 51200}, {"3", "50\u2013100 MB", 51200, 102400},
    {"4", "250\u2013500 MB", 256000, 512000}, {"5", "0.5\u20131 GB", 512000, 1048576},
    {"6", "1\u20132 GB", 1048576, 2097152}, {"7", "5+ GB", 5242880, std::nullopt},
};
// A book of exactly 50 pages is in bucket 1 because upper bounds are exclusive. The last bucket
// has no upper bound, so it takes everything from 1000 pages up.
constexpr FacetBucket page_count_buckets[] = {
    {"0", "< 50 pages", 0, 50},          {"1", "50\u2013100 pages", 50, 100},   {"2", "100\u2013200 pages", 100, 200},
    {"3", "200\u2013400 pages", 200, 400}, {"4", "400\u2013600 pages", 400, 600}, {"5", "600\u20131000 pages", 600, 1000},
    {"6", "1000+ pages", 1000, std::nullopt},
};
// Shared by the three rating facets in bucket_facet, so a change here moves the ranges of all of
// them. A rating of 4.5 belongs to bucket 5, as the upper bound of bucket 4 excludes it.
constexpr FacetBucket rating_buckets[] = {
    {"0", "0 to 1", 0, 1}, {"1", "1 to 2", 1, 2},       {"2", "2 to 3", 2, 3},
    {"3", "3 to 4", 3, 4}, {"4", "4 to 4.5", 4, 4.5}, {"5", "4.5+", 4.5, std::nullopt},
};
// The top upper bound is 101 because upper bounds are exclusive: with 100 a perfect score would
// fall out of the range. A fractional score such as 94.5 counts as Excellent, since that range
// runs up to but not including 95.
constexpr FacetBucket match_score_buckets[] = {
    {"0", "Outstanding (95\u2013100%)", 95, 101}, {"1", "Excellent (90\u201394%)", 90, 95},
    {"2", "Great (80\u201389%)", 80, 90},         {"3", "Good (70\u201379%)", 70, 80},
    {"4", "Fair (50\u201369%)", 50, 70},          {"5", "Weak (30\u201349%)", 30, 50},
    {"6", "Poor (0\u201329%)", 0, 30},
};

// The books on the shelves a user sees: their own and the page of other users' public ones.
std::string visible_shelf_books(std::int64_t user_id) {
    // The user id is an integer written straight into the text, so the fragment has no placeholder
    // and can be used several times in a statement without shifting the binds.
    return fmt::format("SELECT fbs.book_id FROM book_shelf_mapping fbs WHERE fbs.shelf_id IN ({})",
                       repository::shelf::visible_ids_sql(user_id));
}

// One value that is not a signed decimal rejects the whole list, so callers get either every
// number, in request order, or an exception.
std::vector<std::int64_t> parse_ints(std::string_view key, const std::vector<std::string>& values) {
    std::vector<std::int64_t> out;
    for (const auto& v : values) {
        const auto n = text::parse_signed_decimal(v);
        if (!n) throw ApiError::bad_request(fmt::format("Invalid {} facet value: {}", key, v));
        out.push_back(*n);
    }
    return out;
}

// Appends in list order, one bind per value, to match a placeholder list of the same length.
void text_binds(const std::vector<std::string>& values, std::vector<SqlBind>& binds) {
    for (const auto& v : values) binds.emplace_back(v);
}

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through intact.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Shortest decimal form of a bucket bound: 0, 50, 1024, 4.5.
std::string bound(double v) { return fmt::format("{}", v); }

// For bucket 4 of a rating this gives (bm.amazon_rating >= 4 AND bm.amazon_rating < 4.5); an open
// bucket gives a single comparison. Either form can be joined with OR or placed in a CASE branch.
// A NULL column makes the result NULL, not false, which matters to callers that negate it.
std::string bucket_range(std::string_view column, const FacetBucket& b) {
    if (b.upper) return fmt::format("({} >= {} AND {} < {})", column, bound(b.lower), column, bound(*b.upper));
    return fmt::format("{} >= {}", column, bound(b.lower));
}

// The role is later compared without regard to case, so the mapping that matters most is
// coverArtist to COVER_ARTIST: plain upper-casing would give COVERARTIST, without the underscore.
// An empty role stays empty, which the comic_creator filter reads as any role.
std::string normalise_role(std::string_view role) {
    if (role == "inker") return "INKER";
    if (role == "editor") return "EDITOR";
    if (role == "colorist") return "COLORIST";
    if (role == "letterer") return "LETTERER";
    if (role == "penciller") return "PENCILLER";
    if (role == "coverArtist" || role == "coverartist" || role == "cover_artist") return "COVER_ARTIST";
    return ascii_upper(role);
}

// Adds the pieces as one condition each (AND), or joined with " OR " inside parentheses,
// with "NOT " in front for NOT.
void combine_pieces(const std::vector<std::string>& pieces, MatchMode mode, std::vector<std::string>& conditions) {
    if (mode == MatchMode::And) {
        conditions.insert(conditions.end(), pieces.begin(), pieces.end());
        return;
    }
    // There must be at least one piece here, as an empty list would leave bare parentheses, which
    // SQL rejects. The parentheses keep the OR from mixing with the conditions around it and make
    // NOT apply to the whole group.
    conditions.push_back(fmt::format("{}({})", mode == MatchMode::Not ? "NOT " : "", join(pieces, " OR ")));
}

// Each value becomes one piece: "none" for books on no visible shelf, a "magic:" value for a shelf
// defined by a rule or a list of ids, and otherwise a numeric shelf id. Binds are gathered in
// piece order and handed over only after every value has been accepted.
void shelf_condition(const BrowseContext& ctx, const std::vector<std::string>& values, MatchMode mode,
                     std::vector<std::string>& conditions, std::vector<SqlBind>& binds) {
    std::vector<std::string> pieces;
    std::vector<SqlBind> piece_binds;
    for (const auto& v : values) {
        if (text::ascii_lower(v) == "none") {
            pieces.push_back(fmt::format("b.id NOT IN ({})", visible_shelf_books(ctx.user_id)));
        } else if (v.size() >= 6 && v.starts_with("magic:")) {
            // A stored rule wins over a list of book ids when both maps hold the same shelf.
            if (const auto f = ctx.magic_shelf_filters.find(v); f != ctx.magic_shelf_filters.end()) {
                if (f->second.condition) {
                    // The subquery declares its own b and bm, which hide the outer ones, so the
                    // rule's condition and joins work unchanged inside it.
                    pieces.push_back(fmt::format(
                        "b.id IN (SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE ({}))",
                        f->second.join, *f->second.condition));
                    piece_binds.insert(piece_binds.end(), f->second.binds.begin(), f->second.binds.end());
                } else {
                    // A rule without a condition matches no book. The piece is kept rather than
                    // skipped, so that And yields nothing and Not excludes nothing on its account.
                    pieces.emplace_back("1 = 0");
                }
            } else if (const auto l = ctx.magic_shelf_book_ids.find(v); l != ctx.magic_shelf_book_ids.end()) {
                // A missing or empty id list is likewise a shelf with no books, written as a false
                // condition instead of an empty list.
                if (!l->second || l->second->empty()) pieces.emplace_back("1 = 0");
                else pieces.push_back(id_in_list("b.id", *l->second, false, piece_binds));
            } else {
                throw ApiError::bad_request(fmt::format("Invalid magic shelf id: {}", v));
            }
        } else {
            const auto id = text::parse_signed_decimal(v);
            if (!id) throw ApiError::bad_request(fmt::format("Invalid shelf facet value: {}", v));
            // Ownership or the public flag is tested on the shelf itself, not through the visible
            // shelf list, so a public shelf outside the user's page of public shelves still
            // matches. Another user's private shelf matches no book and raises no error.
            pieces.push_back(fmt::format(
                "b.id IN (SELECT fbs.book_id FROM book_shelf_mapping fbs JOIN shelf fs ON fbs.shelf_id = fs.id WHERE "
                "fbs.shelf_id = ? AND (fs.user_id = {} OR COALESCE(fs.is_public, 0) = 1))",
                ctx.user_id));
            piece_binds.emplace_back(*id);
        }
    }
    combine_pieces(pieces, mode, conditions);
    binds.insert(binds.end(), piece_binds.begin(), piece_binds.end());
}

}  // namespace

// The names returned are pasted into SQL as identifiers, which cannot be bound, so they have to
// remain constants from this table and never come from the request.
std::optional<MappingTables> mapping_facet_tables(std::string_view key) {
    if (key == "tag") return MappingTables{"book_metadata_tag_mapping", "tag_id", "tag"};
    if (key == "mood") return MappingTables{"book_metadata_mood_mapping", "mood_id", "mood"};
    if (key == "genre") return MappingTables{"book_metadata_category_mapping", "category_id", "category"};
    if (key == "author") return MappingTables{"book_metadata_author_mapping", "author_id", "author"};
    if (key == "comic_team") return MappingTables{"comic_metadata_team_mapping", "team_id", "comic_team"};
    if (key == "comic_location") return MappingTables{"comic_metadata_location_mapping", "location_id", "comic_location"};
    if (key == "comic_character") return MappingTables{"comic_metadata_character_mapping", "character_id", "comic_character"};
    return std::nullopt;
}

// These facets hold one text value per book directly in the metadata row, so they need no
// subquery, unlike those of mapping_facet_tables.
std::optional<std::string_view> facet_column(std::string_view key) {
    if (key == "series") return "bm.series_name";
    if (key == "language") return "bm.language";
    if (key == "narrator") return "bm.narrator";
    if (key == "publisher") return "bm.publisher";
    if (key == "content_rating") return "bm.content_rating";
    return std::nullopt;
}

// The rf alias of file_size exists only where the caller brings in book_file under that name, as
// both the filter and the count expression do. The other columns belong to the b and bm rows.
std::optional<BucketFacet> bucket_facet(std::string_view key) {
    if (key == "file_size") return BucketFacet{"rf.file_size_kb", file_size_buckets};
    if (key == "page_count") return BucketFacet{"bm.page_count", page_count_buckets};
    if (key == "match_score") return BucketFacet{"b.metadata_match_score", match_score_buckets};
    if (key == "amazon_rating") return BucketFacet{"bm.amazon_rating", rating_buckets};
    if (key == "goodreads_rating") return BucketFacet{"bm.goodreads_rating", rating_buckets};
    if (key == "hardcover_rating") return BucketFacet{"bm.hardcover_rating", rating_buckets};
    return std::nullopt;
}

// Matches the state a user has given a book, where having no progress row, or a NULL status,
// counts as unread. And gives the same condition as Or, because the subquery yields a single
// status per book.
void read_status_condition(std::int64_t user_id, const std::vector<std::string>& values, MatchMode mode,
                           std::vector<std::string>& conditions, std::vector<SqlBind>& binds) {
    std::vector<std::string> upper;
    bool unread = false;
    for (const auto& v : values) {
        std::string u = text::to_upper(v);
        constexpr auto statuses = json::EnumCodec<models::enums::ReadStatus>::texts;
        // The check runs on the upper-cased text, so "reading" and "READING" are treated alike,
        // and the upper-cased form is what gets bound.
        if (std::find(statuses.begin(), statuses.end(), u) == statuses.end()) {
            throw ApiError::bad_request(fmt::format("Invalid read_status facet value: {}", v));
        }
        if (u == "UNREAD" || u == "UNSET") unread = true;
        upper.push_back(std::move(u));
    }
    // The subquery contains no placeholder, so it can appear twice in a condition while only the
    // status list takes binds.
    const std::string e = fmt::format(
        "(SELECT fp.read_status FROM user_book_progress fp WHERE fp.book_id = b.id AND fp.user_id = {})", user_id);
    const std::string list = placeholders(upper.size());
    std::string cond;
    if (unread) {
        // The NULL test adds the books without a status to the listed ones. Under Not the whole
        // group is negated: for a book without a status the group is true, so it is left out
        // together with the books marked UNREAD.
        cond = fmt::format("({} IS NULL OR {} IN ({}))", e, e, list);
        if (mode == MatchMode::Not) cond = "NOT " + cond;
    } else if (mode == MatchMode::Not) {
        // A book the user never opened has no status and is unread: it is not in any of these
        // states, so it stays (a plain NOT over the NULL comparison would drop it).
        cond = fmt::format("({} IS NULL OR {} NOT IN ({}))", e, e, list);
    } else {
        cond = fmt::format("{} IN ({})", e, list);
    }
    conditions.push_back(std::move(cond));
    text_binds(upper, binds);
}

// Appends the conditions and binds for one facet. Every BadRequest is thrown before either list is
// touched, so a rejected facet leaves them as they were. Keep that order when adding a branch:
// validate all values first, then append.
void facet_condition(const BrowseContext& ctx, std::string_view key, const std::vector<std::string>& values,
                     MatchMode mode, std::vector<std::string>& conditions, std::vector<SqlBind>& binds) {
    const std::string_view not_word = mode == MatchMode::Not ? "NOT " : "";
    if (const auto t = mapping_facet_tables(key)) {
        const auto cond = [&](std::size_t n) {
            return fmt::format(
                "b.id IN (SELECT fm.book_id FROM {} fm JOIN {} ft ON fm.{} = ft.id WHERE ft.name COLLATE NOCASE IN ({}))",
                t->mapping_table, t->entity_table, t->id_column, placeholders(n));
        };
        // And needs a subquery per value, because one mapping row carries one name: with the tags
        // "space" and "war" a single row can never be both, but the book id can be in both sets.
        // Or and Not use one subquery with the whole list.
        if (mode == MatchMode::And) {
            for (const auto& v : values) {
                conditions.push_back(cond(1));
                binds.emplace_back(v);
            }
        } else {
            conditions.push_back(fmt::format("{}{}", not_word, cond(values.size())));
            text_binds(values, binds);
        }
        return;
    }
    if (const auto column = facet_column(key)) {
        // The collation stands on the left operand because SQLite takes the collation of an IN
        // comparison from there. NOCASE folds ASCII letters only. And and Or give the same list,
        // as a book has one value in the column.
        conditions.push_back(fmt::format("{} COLLATE NOCASE {}IN ({})", *column, not_word, placeholders(values.size())));
        text_binds(values, binds);
        return;
    }
    if (key == "library" || key == "age_rating") {
        // Parsed to integers and bound as such, so a value like "abc" is refused here instead of
        // silently matching nothing.
        const auto ids = parse_ints(key, values);
        conditions.push_back(fmt::format("{} {}IN ({})", key == "library" ? "b.library_id" : "bm.age_rating", not_word,
                                         placeholders(ids.size())));
        for (const auto id : ids) binds.emplace_back(id);
        return;
    }
    if (key == "personal_rating") {
        const auto ratings = parse_ints(key, values);
        const std::string e = fmt::format(
            "(SELECT fp.personal_rating FROM user_book_progress fp WHERE fp.book_id = b.id AND fp.user_id = {})", ctx.user_id);
        const std::string list = placeholders(ratings.size());
        // A book the user has not rated gives NULL, and NULL NOT IN (...) is NULL, which would
        // drop it. The IS NULL test keeps unrated books when certain ratings are excluded.
        conditions.push_back(mode == MatchMode::Not ? fmt::format("({} IS NULL OR {} NOT IN ({}))", e, e, list)
                                                    : fmt::format("{} IN ({})", e, list));
        for (const auto r : ratings) binds.emplace_back(r);
        return;
    }
    if (key == "published_year") {
        for (const auto& v : values) {
            const bool four_digits =
                v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!four_digits) throw ApiError::bad_request(fmt::format("Invalid published_year facet value: {}", v));
        }
        // The year is compared as text: 1999-05-03 gives "1999". The values are therefore bound as
        // strings, since SQLite does not treat the text "1999" from substr as equal to the integer
        // 1999.
        conditions.push_back(
            fmt::format("substr(bm.published_date, 1, 4) {}IN ({})", not_word, placeholders(values.size())));
        text_binds(values, binds);
        return;
    }
    if (key == "file_type") {
        const auto cond = [&](std::size_t n) {
            return fmt::format(
                "b.id IN (SELECT fbf.book_id FROM book_file fbf WHERE fbf.is_book = 1 AND fbf.book_type COLLATE NOCASE IN "
                "({}))",
                placeholders(n));
        };
        // A book can have several files, so And asks for one matching file per type: EPUB and PDF
        // together find books that have both. Only files with is_book = 1 take part.
        if (mode == MatchMode::And) {
            for (const auto& v : values) {
                conditions.push_back(cond(1));
                binds.emplace_back(v);
            }
        } else {
            conditions.push_back(fmt::format("{}{}", not_word, cond(values.size())));
            text_binds(values, binds);
        }
        return;
    }
    if (key == "read_status") {
        read_status_condition(ctx.user_id, values, mode, conditions, binds);
        return;
    }
    if (key == "shelf_status") {
        // Both pieces are built from the same visible set, so for a given user every book is
        // either shelved or unshelved. No binds are needed.
        const std::string s = visible_shelf_books(ctx.user_id);
        std::vector<std::string> pieces;
        for (const auto& v : values) {
            const std::string lower = text::ascii_lower(v);
            if (lower == "shelved") pieces.push_back(fmt::format("b.id IN ({})", s));
            else if (lower == "unshelved") pieces.push_back(fmt::format("b.id NOT IN ({})", s));
            else throw ApiError::bad_request(fmt::format("Invalid shelf_status facet value: {}", v));
        }
        conditions.push_back(fmt::format("{}({})", not_word, join(pieces, " OR ")));
        return;
    }
    if (key == "shelf") {
        shelf_condition(ctx, values, mode, conditions, binds);
        return;
    }
    if (key == "comic_creator") {
        std::vector<std::string> pieces;
        for (const auto& v : values) {
            std::string name;
            std::string role;
            // The last colon separates name from role, so a name may itself contain colons:
            // "Studio: One:inker" gives "Studio: One" and inker. If nothing but blanks stands
            // before the colon, the whole trimmed value is taken as the name and any role matches.
            const std::size_t colon = v.rfind(':');
            if (colon != std::string::npos && !text::trim(std::string_view(v).substr(0, colon)).empty()) {
                name = text::trim(std::string_view(v).substr(0, colon));
                role = text::trim(std::string_view(v).substr(colon + 1));
            } else {
                name = text::trim(v);
            }
            role = normalise_role(role);
            pieces.emplace_back(
                "b.id IN (SELECT ccm.book_id FROM comic_creator_mapping ccm JOIN comic_creator ccr ON ccr.id = "
                "ccm.creator_id WHERE ccr.name COLLATE NOCASE = ? AND (? = '' OR ccm.role COLLATE NOCASE = ?))");
            // Three binds per piece: the name, then the role twice, once for the test for an empty
            // role and once for the comparison. Dropping one would shift every later bind.
            binds.emplace_back(name);
            binds.emplace_back(role);
            binds.emplace_back(role);
        }
        if (mode == MatchMode::And) conditions.insert(conditions.end(), pieces.begin(), pieces.end());
        else conditions.push_back(fmt::format("{}({})", not_word, join(pieces, " OR ")));
        return;
    }
    if (const auto bucket = bucket_facet(key)) {
        std::vector<std::string> ranges;
        for (const auto& v : values) {
            const FacetBucket* found = nullptr;
            for (const auto& b : bucket->buckets) {
                if (b.key == v) found = &b;
            }
            if (!found) throw ApiError::bad_request(fmt::format("Invalid {} facet value: {}", key, v));
            // The bounds come from the constant tables and not from the request, which supplies
            // only the bucket key, so they are written into the text without binds.
            ranges.push_back(bucket_range(bucket->column, *found));
        }
        const std::string r = join(ranges, " OR ");
        if (key == "file_size") {
            // The inner parentheses are needed because AND binds tighter than OR: without them
            // is_book = 1 would apply to the first range only.
            const std::string sub = fmt::format("SELECT rf.book_id FROM book_file rf WHERE rf.is_book = 1 AND ({})", r);
            conditions.push_back(fmt::format("b.id {}IN ({})", not_word, sub));
        } else {
            // For a book without a value the ranges give NULL, and NOT NULL is still NULL, which
            // would drop it. COALESCE turns that into 0, so excluding the 1 to 2 rating bucket
            // keeps unrated books.
            conditions.push_back(mode == MatchMode::Not ? fmt::format("NOT COALESCE(({}), 0)", r) : fmt::format("({})", r));
        }
        return;
    }
    throw ApiError::bad_request(fmt::format("Unknown facet: {}", key));
}

// Turns one sort key into an ORDER BY term and passes on which joined tables its expression reads.
// COLLATE has to come before ASC or DESC.
OrderTerm order_by_term(const SortKey& key, const BrowseContext& ctx) {
    const SortExpression e = sort_expression(key.key, ctx);
    OrderTerm out;
    out.term = fmt::format("{}{} {}", e.sql, e.nocase ? " COLLATE NOCASE" : "", key.descending ? "DESC" : "ASC");
    out.needs_progress = e.needs_progress;
    out.needs_authors = e.needs_authors;
    out.needs_primary_file = e.needs_primary_file;
    return out;
}

// Builds the ORDER BY list in the order of the keys, so the first key sorts first, and adds each
// join once however many keys ask for it. LEFT JOIN keeps books that have no progress, authors or
// file. Each join text ends in a space so that further SQL can follow directly.
JoinClauses join_clauses(const std::vector<SortKey>& keys, const BrowseContext& ctx) {
    std::vector<std::string> terms;
    bool progress = false, authors = false, file = false;
    for (const auto& k : keys) {
        OrderTerm t = order_by_term(k, ctx);
        progress |= t.needs_progress;
        authors |= t.needs_authors;
        file |= t.needs_primary_file;
        terms.push_back(std::move(t.term));
    }
    JoinClauses out;
    out.order_by = join(terms, ", ");
    if (progress) {
        out.joins += fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {} ", ctx.user_id);
    }
    if (authors) {
        // Authors are folded to one row per book before joining. Joining the mapping rows directly
        // would repeat a book with three authors three times in the result. An author without a
        // sort name contributes the plain name.
        out.joins +=
            "LEFT JOIN (SELECT sam.book_id, GROUP_CONCAT(saa.name, ', ') AS names, GROUP_CONCAT(COALESCE(saa.sort_name, "
            "saa.name), ', ') AS sort_names FROM book_metadata_author_mapping sam JOIN author saa ON saa.id = "
            "sam.author_id GROUP BY sam.book_id) sa ON sa.book_id = b.id ";
    }
    if (file) {
        // The inner query picks the lowest file id among a book's files with is_book = 1, so a
        // book with several files still yields one row. The chosen id is then joined back to reach
        // that file's columns.
        out.joins +=
            "LEFT JOIN (SELECT pf0.book_id, MIN(pf0.id) AS id FROM book_file pf0 WHERE pf0.is_book = 1 GROUP BY "
            "pf0.book_id) pfi ON pfi.book_id = b.id LEFT JOIN book_file pf ON pf.id = pfi.id LEFT JOIN library_path lp ON "
            "lp.id = b.library_path_id ";
    }
    return out;
}

// Decides on the metadata join by searching the text for "bm.", so SQL that reads metadata must
// use exactly that alias and must be passed in, either as a condition or in the further text. A
// needless match, such as a subquery with its own bm, only adds the join.
std::string from_clause(const std::vector<std::string>& conditions, std::string_view further) {
    bool reads_bm = further.find("bm.") != std::string_view::npos;
    for (const auto& c : conditions) reads_bm = reads_bm || c.find("bm.") != std::string::npos;
    return reads_bm ? "FROM book b JOIN book_metadata bm ON b.id = bm.book_id" : "FROM book b";
}

// Gives each row the key of the first range it falls in. There is no ELSE, so a NULL column or a
// value outside all the ranges gives NULL. The keys are quoted without escaping, so they must stay
// free of single quotes.
std::string bucket_case_expression(std::string_view column, std::span<const FacetBucket> buckets) {
    std::string out = "CASE";
    for (const auto& b : buckets) out += fmt::format(" WHEN {} THEN '{}'", bucket_range(column, b), b.key);
    out += " END";
    return out;
}

// Supplies the SQL pieces for counting a facet: the value as text, what to group by, the extra
// joins, the count and, where the name is stored in a table, a label. Keys of mapping_facet_tables
// and facet_column are not handled here and end in the BadRequest.
FacetCountExpression facet_count_expression(const BrowseContext& ctx, std::string_view key) {
    if (key == "shelf") {
        // The visibility test is part of the join, so shelves the user cannot see yield no rows
        // and neither their names nor their counts appear.
        return {"CAST(fs.id AS TEXT)", "fs.id",
                fmt::format("JOIN book_shelf_mapping fbs ON fbs.book_id = b.id JOIN shelf fs ON fs.id = fbs.shelf_id AND "
                            "fs.id IN ({}) ",
                            repository::shelf::visible_ids_sql(ctx.user_id)),
                "COUNT(*)", "fs.name"};
    }
    if (key == "library") {
        return {"CAST(fl.id AS TEXT)", "fl.id", "JOIN library fl ON fl.id = b.library_id ", "COUNT(*)", "fl.name"};
    }
    if (key == "age_rating") return {"CAST(bm.age_rating AS TEXT)", "bm.age_rating", "", "COUNT(*)", std::nullopt};
    if (key == "shelf_status") {
        const std::string e =
            fmt::format("CASE WHEN b.id IN ({}) THEN 'shelved' ELSE 'unshelved' END", visible_shelf_books(ctx.user_id));
        return {e, e, "", "COUNT(*)", std::nullopt};
    }
    if (key == "comic_creator") {
        // Produces values in the name:role form that the comic_creator filter splits at the last
        // colon, with COVER_ARTIST shown as coverArtist. Counting distinct books keeps repeated
        // mapping rows from counting a book twice.
        return {"ccr.name || ':' || CASE UPPER(ccm.role) WHEN 'PENCILLER' THEN 'penciller' WHEN 'INKER' THEN 'inker' WHEN "
                "'COLORIST' THEN 'colorist' WHEN 'LETTERER' THEN 'letterer' WHEN 'COVER_ARTIST' THEN 'coverArtist' WHEN "
                "'COVERARTIST' THEN 'coverArtist' WHEN 'EDITOR' THEN 'editor' ELSE LOWER(ccm.role) END",
                "ccm.creator_id, ccm.role",
                "JOIN comic_creator_mapping ccm ON ccm.book_id = b.id JOIN comic_creator ccr ON ccr.id = ccm.creator_id ",
                "COUNT(DISTINCT b.id)", std::nullopt};
    }
    if (const auto bucket = bucket_facet(key)) {
        const std::string e = bucket_case_expression(bucket->column, bucket->buckets);
        if (key == "file_size") {
            // The join gives one row per file, so books are counted distinctly: files of 2000 and
            // 5000 KB in one book count once in bucket 1, while files of 2000 and 20000 KB count
            // once each in buckets 1 and 2.
            return {e, e, "JOIN book_file rf ON rf.book_id = b.id AND rf.is_book = 1 ", "COUNT(DISTINCT b.id)", std::nullopt};
        }
        return {e, e, "", "COUNT(*)", std::nullopt};
    }
    throw ApiError::bad_request(fmt::format("Facet has no counts: {}", key));
}

// Gives the display text for bucket, shelf_status and age_rating values, and none for other facets
// or unknown bucket keys. An age rating of 0 becomes "All Ages" and 16 becomes "16+"; the value is
// not checked to be a number.
std::optional<std::string> age_rating_label(std::string_view key, std::string_view value) {
    if (const auto bucket = bucket_facet(key)) {
        for (const auto& b : bucket->buckets) {
            if (b.key == value) return std::string(b.label);
        }
        return std::nullopt;
    }
    if (key == "shelf_status") {
        if (value == "shelved") return "Shelved";
        if (value == "unshelved") return "Unshelved";
        return std::nullopt;
    }
    if (key == "age_rating") {
        if (value == "0") return "All Ages";
        return fmt::format("{}+", value);
    }
    return std::nullopt;
}

}  // namespace folioark::core::query::book_browse
