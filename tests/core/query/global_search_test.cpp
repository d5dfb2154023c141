// The search box's full-text expression: folded words as quoted prefix phrases, all of them in
// one group behind the column filter, with nothing of the engine's syntax left to the user.

#include "core/query/global_search.hpp"

#include <gtest/gtest.h>

namespace folioark::core::query::global_search {
namespace {

TEST(GlobalSearchExpression, EveryWordIsAQuotedPrefixUnderTheColumnFilter) {
    const std::string filter = "{title subtitle series_name isbn_13 isbn_10 search_text} : ";
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows{
        {"river", filter + R"(("river"*))"},
        // Words are folded as the index's search text is (lower case, no diacritics, no quotes
        // or operator marks), so nothing can close a phrase early or act as an operator.
        {"  Étoile \t brûlée ", filter + R"(("etoile"* "brulee"*))"},
        {R"(say"hi)", filter + R"(("sayhi"*))"},
        {"title: NEAR( river OR -x ^y *", filter + R"(("title:"* "near("* "river"* "or"* "-x"* "y"*))"},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [query, expected] : rows) EXPECT_EQ(fts_match_expression(query), expected) << query;
}

}  // namespace
}  // namespace folioark::core::query::global_search
