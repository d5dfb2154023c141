#pragma once
// Facets and sorts as SQL: one facet (key, values, match mode) becomes conditions and binds
// over the aliases b and bm; a sort list becomes the ORDER BY text and the JOINs it needs;
// the facet counts take their value, count, label, join and grouping expressions from here.
// Keys are looked up in fixed tables: a key outside them is refused, never written into SQL.

#include "core/query/browse_model.hpp"
#include "core/query/sql_text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::book_browse {

struct MappingTables {
    std::string_view mapping_table;
    std::string_view id_column;
    std::string_view entity_table;
};
std::optional<MappingTables> mapping_facet_tables(std::string_view key);
std::optional<std::string_view> facet_column(std::string_view key);

struct FacetBucket {
    std::string_view key;
    std::string_view label;
    double lower;
    std::optional<double> upper;
};
struct BucketFacet {
    std::string_view column;
    std::span<const FacetBucket> buckets;
};
std::optional<BucketFacet> bucket_facet(std::string_view key);

// Appends the facet's conditions and binds. BadRequest for an unknown key or a value it
// cannot read; the lists may then hold a partial result, which the caller drops.
void facet_condition(const BrowseContext& ctx, std::string_view key, const std::vector<std::string>& values,
                     MatchMode mode, std::vector<std::string>& conditions, std::vector<SqlBind>& binds);
void read_status_condition(std::int64_t user_id, const std::vector<std::string>& values, MatchMode mode,
                           std::vector<std::string>& conditions, std::vector<SqlBind>& binds);

struct OrderTerm {
    std::string term;
    bool needs_progress = false;
    bool needs_authors = false;
    bool needs_primary_file = false;
};
OrderTerm order_by_term(const SortKey& key, const BrowseContext& ctx);

struct JoinClauses {
    std::string order_by;
    std::string joins;  // empty, or JOIN clauses each ending with a blank
};
JoinClauses join_clauses(const std::vector<SortKey>& keys, const BrowseContext& ctx);

// "FROM book b JOIN book_metadata bm ON b.id = bm.book_id" when a condition or `further`
// reads bm, else "FROM book b".
std::string from_clause(const std::vector<std::string>& conditions, std::string_view further = {});

struct FacetCountExpression {
    std::string value;
    std::string group_by;
    std::string joins;
    std::string count;
    std::optional<std::string> label;
};
// For the eleven facets the count query does not build itself; BadRequest
// "Facet has no counts: {}" for any other key.
FacetCountExpression facet_count_expression(const BrowseContext& ctx, std::string_view key);
std::string bucket_case_expression(std::string_view column, std::span<const FacetBucket> buckets);
std::optional<std::string> age_rating_label(std::string_view key, std::string_view value);

}  // namespace folioark::core::query::book_browse
