// Outside JSON read into nlohmann::json: nesting past the bound is refused rather than kept,
// since copying, comparing or printing such a value recurses once per level.

#include "platform/json/bounded_parse.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

namespace folioark::json {
namespace {

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(OutsideJson, NestingPastTheBoundIsRefused) {
    struct Case {
        const char* why;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"a plain answer", R"({"a": [1, {"b": "c"}]})", true},
        {"exactly the bound", arrays(max_outside_depth), true},
        {"one level past it", arrays(max_outside_depth + 1), false},
        {"a million levels", arrays(1'000'000), false},
        {"deep objects", [] {
             std::string text;
             for (int i = 0; i < 200'000; ++i) text += "{\"k\":";
             return text + "1" + std::string(200'000, '}');
         }(),
         false},
        {"not JSON", "{\"a\":", false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto value = parse_outside(c.text, &error);
        EXPECT_EQ(!value.is_discarded(), c.kept) << c.why;
        EXPECT_EQ(error.empty(), c.kept) << c.why << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(parse_outside(arrays(1'000'000), &error).is_discarded());
    EXPECT_EQ(error, "arrays and objects nest more than 128 levels deep");
    const auto plain = parse_outside(R"({"a": [1, {"b": "c"}]})");
    EXPECT_EQ(plain.at("a").at(1).at("b"), "c");
}

}  // namespace
}  // namespace folioark::json
