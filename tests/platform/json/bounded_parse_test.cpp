// Outside JSON read into nlohmann::json: nesting past the bound is refused rather than kept,
// since copying, comparing or printing such a value recurses once per level.

#include "platform/json/bounded_parse.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ctime>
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
        // Brackets inside strings, escaped quotes among them, are text, not nesting.
        {"brackets in a string", "{\"a\":\"" + arrays(500) + "\\\"" + arrays(500) + "\"}", true},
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

// The CPU this thread spent parsing `text`, the least of a few runs: unlike a wall clock it
// does not grow with the machine's load, only with the work done.
double parse_seconds(const std::string& text, int runs) {
    double least = 1e9;
    for (int i = 0; i < runs; ++i) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        const auto value = parse_outside(text);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        EXPECT_FALSE(value.is_discarded());
        least = std::min(least, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
    }
    return least;
}

std::string small_records(std::size_t bytes) {
    std::string text = "{\"results\":[";
    const std::string record = R"({"image":"http://i/x.jpg","width":1,"height":1})";
    while (text.size() + record.size() + 3 < bytes) text += record + ",";
    text.back() = ']';
    return text + "}";
}

// An answer of many small records (the largest a provider may send, 16 MiB) costs per byte
// what one of a sixteenth of its size does: sixteen times the records take some sixteen times
// the work, where a parse that revisits earlier records would take 256 times. The bound leaves
// three times the linear share for the larger one's cache misses.
TEST(OutsideJson, ManySmallRecordsCostLinearWork) {
    const std::string large = small_records(16u << 20);
    const std::string small = small_records(1u << 20);
    const double small_cost = parse_seconds(small, 5);
    const double large_cost = parse_seconds(large, 1);
    const auto parsed = parse_outside(large);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_GT(parsed.at("results").size(), 300'000u);
    EXPECT_LT(large_cost, small_cost * 16 * 3) << "1 MiB: " << small_cost << " s, 16 MiB: " << large_cost << " s";
}

}  // namespace
}  // namespace folioark::json
