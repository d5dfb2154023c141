#pragma once
// The vocabulary of a browse request: the request as the query builders see it, the 27 facet
// keys, the match modes and the 29 sort keys with the SQL each sorts by. Facet and sort keys
// are checked against these fixed tables before anything reaches SQL text.

#include "core/query/sql_text.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query {

// How the values of one request facet combine.
enum class MatchMode { And = 0, Or = 1, Not = 2 };
std::string_view match_mode_name(MatchMode mode);  // "AND", "OR", "NOT"

// Facet key -> values, iterated in ascending byte order of the key; values keep request order,
// each once.
using FacetMap = std::map<std::string, std::vector<std::string>>;

// A magic shelf's compiled rule filter: a JOIN text, its binds and the condition (absent when
// the rules compile to nothing).
struct MagicShelfFilterSql {
    std::string join;
    std::vector<SqlBind> binds;
    std::optional<std::string> condition;
};

// The books of a magic shelf, read once for a request (magic_shelf_books) and shared by every
// context made from it.
using ShelfBookIds = std::shared_ptr<const std::vector<std::int64_t>>;
inline ShelfBookIds shelf_book_ids(std::vector<std::int64_t> ids) {
    return std::make_shared<const std::vector<std::int64_t>>(std::move(ids));
}

// One browse request (built per request, never stored).
struct BrowseContext {
    std::int64_t user_id = 0;
    // Absent: no library limit; present and empty: no book at all.
    std::optional<std::vector<std::int64_t>> library_ids{};
    std::optional<std::string> search_text{};
    FacetMap facets{};
    MatchMode match_mode = MatchMode::And;
    // Fixed by the caller (library, shelf, magic shelf): always AND, never left out.
    FacetMap scope_facets{};
    std::int64_t random_seed = 0;
    // Keyed by the facet value text ("magic:12").
    std::map<std::string, MagicShelfFilterSql> magic_shelf_filters{};
    std::map<std::string, ShelfBookIds> magic_shelf_book_ids{};
    // A magic shelf named reads the clock or chance: answers made with it are not kept.
    bool magic_shelf_reads_clock = false;
};

struct SortKey {
    std::string key;
    bool descending = false;
    bool operator==(const SortKey&) const = default;
};

struct SortExpression {
    std::string sql;
    bool needs_progress = false;
    bool needs_authors = false;
    bool needs_primary_file = false;
    bool nocase = false;
};

namespace book_browse {

bool is_facet_key(std::string_view key);
// Parses "key:value" parameters, a value repeated under its key kept once; errors "Facet must
// be in key:value form: {}" and "Unknown facet: {}" (BadRequest).
FacetMap parse_facets(const std::vector<std::string>& params);
MatchMode parse_match_mode(const std::optional<std::string>& text);
// The sort list, each key once (where it first appears) and always ending with "id"
// ascending; errors "Empty sort key in: {}" and "Unknown sort key: {}" (BadRequest).
std::vector<SortKey> parse_sort(const std::optional<std::string>& text);
// The 29 requestable sort keys in their fixed order.
const std::vector<std::string_view>& sort_keys();
// What a sort key sorts by; anything but a requestable key (only "id" gets here) sorts by b.id.
SortExpression sort_expression(std::string_view key, const BrowseContext& ctx);
// The multiplier of the "random" sort for a seed.
std::uint64_t random_multiplier(std::int64_t seed);

}  // namespace book_browse
}  // namespace folioark::core::query
