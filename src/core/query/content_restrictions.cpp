/*
 * Stores a user's content restriction rules and applies them in two ways: restriction_conditions
 * turns them into SQL conditions with binds for a larger query, and filter_allowed_book_ids runs
 * them over a list of ids already at hand. Both load the rules through list_for_user and tell
 * types and modes apart by the same strings, so a change to what a rule means has to be made in
 * both. A rule of an unknown type restricts nothing in either.
 */
#include "core/query/content_restrictions.hpp"

#include "core/repository/atomically.hpp"
#include "core/repository/row_fields.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <unordered_set>

namespace folioark::core::query::content_restriction {
namespace {

namespace fields = repository::fields;

// These names are written into SQL text, so they must stay fixed literals and never come from a
// rule.
struct EntityTables {
    std::string_view mapping_table;
    std::string_view id_column;
    std::string_view entity_table;
};

// The entries are function statics, so the returned reference stays valid. The throw is reached
// only by a value outside the enumerators.
const EntityTables& tables_of(NamedEntity entity) {
    static const EntityTables tag{"book_metadata_tag_mapping", "tag_id", "tag"};
    static const EntityTables mood{"book_metadata_mood_mapping", "mood_id", "mood"};
    static const EntityTables category{"book_metadata_category_mapping", "category_id", "category"};
    switch (entity) {
        case NamedEntity::Tag: return tag;
        case NamedEntity::Mood: return mood;
        case NamedEntity::Category: return category;
    }
    throw ApiError::internal("unknown content restriction entity");
}

// Each mode has two accepted spellings, compared with case. A mode that is neither an exclude nor
// an allow-only, such as "exclude" in small letters, restricts nothing, except that age ratings
// ignore the mode.
bool is_exclude(std::string_view mode) { return mode == "EXCLUDE" || mode == "BLACKLIST"; }
bool is_allow_only(std::string_view mode) { return mode == "WHITELIST" || mode == "ALLOW_ONLY"; }

// The ids of `book_ids` kept by `mode`, given the ids the rule's value matched.
std::vector<std::int64_t> apply_mode(std::span<const std::int64_t> book_ids, std::string_view mode,
                                     const std::unordered_set<std::int64_t>& matched) {
    const bool keep_matched = is_allow_only(mode);
    if (!keep_matched && !is_exclude(mode)) return {book_ids.begin(), book_ids.end()};
    std::vector<std::int64_t> out;
    for (const std::int64_t id : book_ids) {
        // With ids 1, 2, 3 and a match on 2, allow-only keeps 2 and exclude keeps 1 and 3. The
        // order and any repeats of the input survive.
        if (matched.contains(id) == keep_matched) out.push_back(id);
    }
    return out;
}

// Runs `sql` (whose "{}" takes the IN list) once per piece of `ids`, binding the piece first
// and `value` after it, and collects the first column of every row.
template <class V>
std::vector<std::int64_t> ids_then_value(db::Connection& conn, std::string_view sql, std::span<const std::int64_t> ids,
                                         const V& value) {
    std::vector<std::int64_t> out;
    // SQLite limits the bound parameters of one statement, hence the pieces. No ids means no
    // statement. DISTINCT in the SQL works within one piece only, so the result can still hold
    // repeats.
    for (std::size_t from = 0; from < ids.size(); from += id_chunk_size) {
        const auto piece = ids.subspan(from, std::min(id_chunk_size, ids.size() - from));
        auto st = conn.prepare(fmt::format(fmt::runtime(sql), placeholders(piece.size())));
        // Parameters count from 1. After three ids the index is 4, the place of the value, so the
        // SQL must have its IN list before the value's placeholder.
        int index = 1;
        for (const std::int64_t id : piece) st->bind_integer(index++, id);
        db::bind_value(*st, index, value);
        while (st->step()) out.push_back(st->row().get<std::int64_t>(0));
    }
    return out;
}

}  // namespace

ContentRestrictionRow ContentRestrictionRow::from_row(const db::Row& r) {
    return fields::decode<ContentRestrictionRow>(r);
}

// The fixed order makes the same rules yield the same conditions and binds in the same sequence
// each time.
std::vector<ContentRestrictionRow> list_for_user(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<ContentRestrictionRow>("SELECT * FROM user_content_restriction WHERE user_id = ? ORDER BY id",
                                                 user_id);
}

// Reads the row back after the insert so that the result holds what the database filled in, such
// as created_at. Type and mode are stored as given, without a check.
ContentRestrictionRow add(db::Connection& writer, std::int64_t user_id, const NewContentRestriction& rule) {
    const auto id = writer.fetch_one<std::int64_t>(
        "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value, created_at) VALUES (?, ?, ?, ?, "
        "datetime('now')) RETURNING id",
        user_id, rule.restriction_type, rule.mode, rule.value);
    return writer.fetch_one<ContentRestrictionRow>("SELECT * FROM user_content_restriction WHERE id = ?", id);
}

// Deleting and inserting belong in one unit: with only part of the rules in place the user would
// see books the full set hides. An empty list leaves the user unrestricted.
void replace_for_user(db::Connection& writer, std::int64_t user_id, std::span<const NewContentRestriction> rules) {
    repository::atomically(writer, [&](db::Connection& c) {
        delete_for_user(c, user_id);
        for (const auto& rule : rules) {
            c.execute(
                "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value, created_at) VALUES (?, ?, ?, "
                "?, datetime('now'))",
                user_id, rule.restriction_type, rule.mode, rule.value);
        }
    });
}

void delete_for_user(db::Connection& writer, std::int64_t user_id) {
    writer.execute("DELETE FROM user_content_restriction WHERE user_id = ?", user_id);
}

void delete_by_id(db::Connection& writer, std::int64_t restriction_id) {
    writer.execute("DELETE FROM user_content_restriction WHERE id = ?", restriction_id);
}

// Adds one condition and one bind together, or neither for an unknown mode; placeholders are
// matched by position, so the two lists must grow in step. The condition expects the books table
// under the alias b.
void mapping_condition(ContentRestrictionFilter& filter, std::string_view mode, std::string_view value,
                       NamedEntity entity) {
    const bool exclude = is_exclude(mode);
    if (!exclude && !is_allow_only(mode)) return;
    const EntityTables& t = tables_of(entity);
    const std::string sub = fmt::format("SELECT m.book_id FROM {} m JOIN {} t ON m.{} = t.id WHERE t.name = ? COLLATE NOCASE",
                                        t.mapping_table, t.entity_table, t.id_column);
    // If no entity has that name the subquery is empty: an exclude rule then hides nothing, and an
    // allow-only rule hides every book.
    filter.conditions.push_back(fmt::format("b.id {}IN ({})", exclude ? "NOT " : "", sub));
    filter.binds.emplace_back(std::string(value));
}

ContentRestrictionFilter restriction_conditions(db::Connection& conn, std::int64_t user_id) {
    ContentRestrictionFilter filter;
    for (const auto& rule : list_for_user(conn, user_id)) {
        const std::string_view type = rule.restriction_type;
        if (type == "TAG") {
            mapping_condition(filter, rule.mode, rule.value, NamedEntity::Tag);
        } else if (type == "MOOD") {
            mapping_condition(filter, rule.mode, rule.value, NamedEntity::Mood);
        } else if (type == "CATEGORY") {
            mapping_condition(filter, rule.mode, rule.value, NamedEntity::Category);
        } else if (type == "AGE_RATING") {
            // The mode is not looked at. A value of "12" admits ratings up to 12 and books without
            // a rating.
            filter.conditions.emplace_back("(bm.age_rating IS NULL OR bm.age_rating <= ?)");
            filter.binds.emplace_back(parse_age_rating(rule.value));
        } else if (type == "CONTENT_RATING") {
            if (is_exclude(rule.mode)) {
                // Comparing a NULL rating gives NULL, and NOT NULL is still NULL, which a WHERE
                // drops. Without the IS NULL test an exclude rule would also hide every unrated
                // book.
                filter.conditions.emplace_back("(bm.content_rating IS NULL OR NOT (bm.content_rating = ? COLLATE NOCASE))");
            } else if (is_allow_only(rule.mode)) {
                // Here the NULL result is left to drop the row: an unrated book is not on the
                // allowed side.
                filter.conditions.emplace_back("bm.content_rating = ? COLLATE NOCASE");
            } else {
                // Skips the shared bind below, since a bind without its placeholder would shift
                // every later one.
                continue;
            }
            filter.binds.emplace_back(rule.value);
        }
    }
    return filter;
}

std::vector<std::int64_t> books_with_named_value(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                                 std::string_view mode, std::string_view value, NamedEntity entity) {
    if (book_ids.empty()) return {};
    // Gives what apply_mode would give for an unknown mode, without running a query.
    if (!is_exclude(mode) && !is_allow_only(mode)) return {book_ids.begin(), book_ids.end()};
    // Every entity whose name equals the value without regard to case counts, as in the SQL
    // form: taking only the first of two case variants would let this check admit a book
    // that every listing hides.
    const EntityTables& t = tables_of(entity);
    // Formatted twice: the doubled braces leave one "{}" in the text, which ids_then_value fills
    // with the placeholders of each piece.
    const std::string sql = fmt::format(
        "SELECT DISTINCT m.book_id FROM {} m JOIN {} t ON m.{} = t.id WHERE m.book_id IN ({{}}) AND t.name = ? COLLATE NOCASE",
        t.mapping_table, t.entity_table, t.id_column);
    const auto matched = ids_then_value(conn, sql, book_ids, value);
    return apply_mode(book_ids, mode, {matched.begin(), matched.end()});
}

// Accepts an optional sign followed by digits only: "16" and "+16" give 16, "-3" gives -3, while
// "16+", " 16" and "" give 0. As a ceiling, 0 leaves just unrated books and ratings of 0 or less.
std::int64_t parse_age_rating(std::string_view value) {
    std::string_view digits = value;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Digits too many for 64 unsigned bits end here as 0 too.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) return magnitude <= max ? static_cast<std::int64_t>(magnitude) : 0;
    // The lowest value has no positive counterpart in int64_t, so it cannot go through the cast
    // and negation below.
    if (magnitude == max + 1) return INT64_MIN;
    return magnitude <= max ? -static_cast<std::int64_t>(magnitude) : 0;
}

// Each rule narrows what the one before left, so two allow-only tag rules keep only books carrying
// both tags. Input order is kept unless an age rule runs: that one returns ids in the order the
// database gave them, without repeats.
std::vector<std::int64_t> filter_allowed_book_ids(db::Connection& conn, std::int64_t user_id,
                                                  std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) return {};
    const auto rules = list_for_user(conn, user_id);
    std::vector<std::int64_t> working(book_ids.begin(), book_ids.end());
    for (const auto& rule : rules) {
        if (working.empty()) break;
        const std::string_view type = rule.restriction_type;
        if (type == "TAG") {
            // The call reads `working` through a span, but its result is a separate vector
            // finished before the assignment replaces the old one.
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Tag);
        } else if (type == "MOOD") {
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Mood);
        } else if (type == "CATEGORY") {
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Category);
        } else if (type == "AGE_RATING") {
            // The mode does not matter: an age rating is always a ceiling. A book without a
            // metadata row has no row to pass with, so it never passes. Pieces of a long list
            // can repeat an id the list held twice; each book is kept once.
            const auto passed = ids_then_value(
                conn, "SELECT book_id FROM book_metadata WHERE book_id IN ({}) AND (age_rating IS NULL OR age_rating <= ?)",
                working, parse_age_rating(rule.value));
            std::unordered_set<std::int64_t> seen;
            working.clear();
            for (const std::int64_t id : passed) {
                if (seen.insert(id).second) working.push_back(id);
            }
        } else if (type == "CONTENT_RATING") {
            // A book without a metadata row cannot match, so an exclude rule keeps it and an
            // allow-only rule drops it. Repeats among the matches vanish in the set.
            const auto matched = ids_then_value(
                conn, "SELECT book_id FROM book_metadata WHERE book_id IN ({}) AND content_rating = ? COLLATE NOCASE",
                working, rule.value);
            working = apply_mode(working, rule.mode, {matched.begin(), matched.end()});
        }
    }
    return working;
}

}  // namespace folioark::core::query::content_restriction
