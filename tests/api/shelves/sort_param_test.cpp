// A stored shelf or library sort setting read into its field and direction.

#include "api/shelves/sort_param.hpp"

#include <gtest/gtest.h>

namespace folioark::api::shelves {
namespace {

// Only the first comma splits the text, so "a,b,c" gives field a and direction "b,c". Blanks
// around both parts go, a blank field means no sort, and a direction keeps its case and is not
// checked against a list.
TEST(SortParam, ReadsFieldAndDirection) {
    struct {
        const char* text;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {",desc", std::nullopt},
        {"title", {{"title", "ASC"}}},
        {"  title , desc  ", {{"title", "desc"}}},
        {"title,DESC", {{"title", "DESC"}}},
        {"title,", {{"title", ""}}},
        {"a,b,c", {{"a", "b,c"}}},
    };
    for (const auto& c : cases) {
        const auto sort = parse_sort_param(c.text);
        ASSERT_EQ(sort.has_value(), c.expected.has_value()) << c.text;
        // Presence already matches here, so c.expected holds a value too.
        if (sort) {
            EXPECT_EQ(sort->field, c.expected->first) << c.text;
            EXPECT_EQ(sort->direction, c.expected->second) << c.text;
        }
    }
}

}  // namespace
}  // namespace folioark::api::shelves
