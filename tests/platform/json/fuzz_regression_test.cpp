// Replays the fuzzing corpus seeds and every input the fuzzer found breaking the layer.

#include "fuzz/json_fuzz_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace folioark::json::fuzz {
namespace {

// Feeds the raw bytes of the regular files in two directories to check_input and expects an empty
// text back, printing the path on failure.
TEST(FuzzRegressions, EveryKeptInputHoldsTheProperties) {
    const std::filesystem::path root(FOLIOARK_SOURCE_DIR);
    std::size_t replayed = 0;
    for (const auto& dir : {root / "tests/fuzz/corpus/json", root / "tests/platform/json/fuzz_regressions"}) {
        // directory_iterator throws on a directory that does not exist.
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            EXPECT_EQ(check_input(bytes.str()), "") << entry.path();
            ++replayed;
        }
    }
    // With a wrong source root both directories would be skipped, and the loop alone would pass.
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace folioark::json::fuzz
