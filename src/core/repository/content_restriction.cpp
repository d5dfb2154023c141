/*
 * Narrows a list of book ids by a user's stored restriction rules. filter_allowed_book_ids loads
 * the rules once and passes a shrinking working list from rule to rule, so a book has to get
 * through each rule that applies. Tag, mood and category rules go through books_with_named_value,
 * which turns the name into an entity id, fetches the linked books and lets apply_mode keep or
 * drop them. Content ratings reach apply_mode straight from a query on book_metadata, while for
 * age ratings the query itself returns the books to keep.
 */
#include "core/repository/content_restriction.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

#include <charconv>
#include <unordered_set>

namespace folioark::core::repository::content_restriction {
namespace {

// Both views point at string literals, so they stay valid for the whole run. In `matches` the
// entity id is the first parameter and the book ids follow, the reverse of the order
// ids_then_value binds.
struct EntityTables {
    std::string_view lookup;   // the entity's id by name
    std::string_view matches;  // the listed books linked to that id
};

// Whole statements per entity, so no identifier is ever pasted in at run time.
const EntityTables& tables_of(NamedEntity entity) {
    static const EntityTables tag{"SELECT id FROM tag WHERE name = ? COLLATE NOCASE",
                                  "SELECT DISTINCT book_id FROM book_metadata_tag_mapping WHERE tag_id = ? AND book_id IN "
                                  "({placeholders})"};
    static const EntityTables mood{"SELECT id FROM mood WHERE name = ? COLLATE NOCASE",
                                   "SELECT DISTINCT book_id FROM book_metadata_mood_mapping WHERE mood_id = ? AND book_id "
                                   "IN ({placeholders})"};
    static const EntityTables category{"SELECT id FROM category WHERE name = ? COLLATE NOCASE",
                                       "SELECT DISTINCT book_id FROM book_metadata_category_mapping WHERE category_id = ? "
                                       "AND book_id IN ({placeholders})"};
    switch (entity) {
        case NamedEntity::Tag: return tag;
        case NamedEntity::Mood: return mood;
        case NamedEntity::Category: return category;
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    throw ApiError::internal("unknown content restriction entity");
}

bool is_exclude(std::string_view mode) { return mode == "EXCLUDE" || mode == "BLACKLIST"; }
bool is_allow_only(std::string_view mode) { return mode == "WHITELIST" || mode == "ALLOW_ONLY"; }

// The ids of `book_ids` kept by `mode`, given the ids the rule's value matched.
std::vector<std::int64_t> apply_mode(std::span<const std::int64_t> book_ids, std::string_view mode,
                                     const std::vector<std::int64_t>& matched) {
    const bool keep_matched = is_allow_only(mode);
    // A mode of neither kind filters nothing, whatever was matched.
    if (!keep_matched && !is_exclude(mode)) return {book_ids.begin(), book_ids.end()};
    const std::unordered_set<std::int64_t> hits(matched.begin(), matched.end());
    std::vector<std::int64_t> out;
    for (const std::int64_t id : book_ids) {
        // Walking book_ids rather than the set keeps the caller's order. With ids 1, 2, 3 and a
        // match on 2, an exclude mode gives 1, 3 and an allow-only mode gives 2.
        if (hits.contains(id) == keep_matched) out.push_back(id);
    }
    return out;
}

// A statement whose IN list of ids comes first and one more value after it.
template <class V>
std::vector<std::int64_t> ids_then_value(db::Connection& conn, std::string_view sql, std::span<const std::int64_t> ids,
                                         const V& value) {
    auto st = conn.prepare(expand_placeholders(sql, ids.size()));
    detail::bind_ids(*st, 1, ids);
    // Parameters count from 1: three ids take 1 to 3, so the value is bound as 4.
    db::bind_value(*st, static_cast<int>(ids.size()) + 1, value);
    std::vector<std::int64_t> out;
    while (st->step()) out.push_back(st->row().get<std::int64_t>(0));
    return out;
}

}  // namespace

ContentRestrictionRow ContentRestrictionRow::from_row(const db::Row& r) {
    return fields::decode<ContentRestrictionRow>(r);
}

std::vector<ContentRestrictionRow> list_for_user(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<ContentRestrictionRow>("SELECT * FROM user_content_restriction WHERE user_id = ? ORDER BY id",
                                                 user_id);
}

std::vector<std::int64_t> books_with_named_value(db::Connection& conn, std::span<const std::int64_t> book_ids,
                                                 std::string_view mode, std::string_view value, NamedEntity entity) {
    if (book_ids.empty()) return {};
    const EntityTables& t = tables_of(entity);
    const auto entity_id = conn.fetch_optional<std::int64_t>(t.lookup, value);
    // A name no entity has is linked to no book, so allow-only keeps nothing and an exclude rule
    // has nothing to take away.
    if (!entity_id) {
        if (is_allow_only(mode)) return {};
        return {book_ids.begin(), book_ids.end()};
    }
    const auto matched = fetch_all_in_scoped<std::int64_t>(conn, t.matches, *entity_id, book_ids);
    return apply_mode(book_ids, mode, matched);
}

std::int32_t parse_age_rating(std::string_view value) {
    std::string_view digits = value;
    bool negative = false;
    // std::from_chars takes a minus but no plus, so either sign is stripped here and applied again
    // after the parse.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    // Checked before the parse because from_chars would still accept a second minus, reading "+-5"
    // as -5.
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    // Read the magnitude wide enough for the one value whose negation fits but not itself.
    std::int64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    const std::int64_t signed_value = negative ? -magnitude : magnitude;
    // "-2147483648" passes, since its magnitude is negated before this check; "2147483648" without
    // the sign is one too large and gives 0.
    if (signed_value < INT32_MIN || signed_value > INT32_MAX) return 0;
    return static_cast<std::int32_t>(signed_value);
}

std::vector<std::int64_t> filter_allowed_book_ids(db::Connection& conn, std::int64_t user_id,
                                                  std::span<const std::int64_t> book_ids) {
    if (book_ids.empty()) return {};
    const auto rules = list_for_user(conn, user_id);
    std::vector<std::int64_t> working(book_ids.begin(), book_ids.end());
    for (const auto& rule : rules) {
        // Nothing can come back once the list is empty, so the remaining rules need no queries.
        if (working.empty()) break;
        const std::string_view type = rule.restriction_type;
        if (type == "TAG") {
            // The call reads `working` through a span and returns a new vector; the assignment
            // replaces the old list only after the call has finished with it.
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Tag);
        } else if (type == "MOOD") {
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Mood);
        } else if (type == "CATEGORY") {
            working = books_with_named_value(conn, working, rule.mode, rule.value, NamedEntity::Category);
        } else if (type == "AGE_RATING") {
            // The mode does not matter: an age rating is always a ceiling. A book without a
            // metadata row has no row to pass with, so it never passes.
            const std::int32_t ceiling = parse_age_rating(rule.value);
            // A value that does not parse makes the ceiling 0, which leaves books with no age
            // rating or one of 0 or below.
            working = ids_then_value(
                conn, "SELECT book_id FROM book_metadata WHERE book_id IN ({placeholders}) AND (age_rating IS NULL OR age_rating <= ?)",
                working, static_cast<std::int64_t>(ceiling));
        } else if (type == "CONTENT_RATING") {
            // A book with no metadata row or a NULL content rating is never matched, so an exclude
            // rule keeps it and an allow-only rule drops it.
            const auto matched = ids_then_value(
                conn, "SELECT book_id FROM book_metadata WHERE book_id IN ({placeholders}) AND content_rating = ? COLLATE NOCASE",
                working, rule.value);
            working = apply_mode(working, rule.mode, matched);
        }
    }
    return working;
}

}  // namespace folioark::core::repository::content_restriction
