// Replays the media fuzzing seeds and every input a fuzzer found breaking a reader.

#include "fuzz/media_fuzz_check.hpp"

#include "media/fixture_path.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::media::fuzz {
namespace {

using Check = std::function<std::string(std::span<const std::uint8_t>)>;

// Runs the check on each file in both folders for the format and returns how many it ran, so a
// caller can tell a clean replay from one that found nothing.
std::size_t replay(const std::string& format, const Check& check) {
    const std::filesystem::path root(FOLIOARK_SOURCE_DIR);
    std::size_t replayed = 0;
    for (const auto& dir : {root / "tests/fuzz/corpus" / format, root / "tests/media/fuzz_regressions" / format}) {
        // Either folder may be absent, and directory_iterator would throw on it.
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
            const auto bytes = test::read_file(entry.path());
            // An empty string means the input was handled; EXPECT lets the remaining files run
            // after a failure.
            EXPECT_EQ(check(bytes), "") << entry.path();
            ++replayed;
        }
    }
    return replayed;
}

// A count of zero fails, so missing folders cannot pass unnoticed.
TEST(MediaFuzzRegressions, EveryKeptEpubInputIsHandled) { EXPECT_GT(replay("epub", check_epub), 0u); }
TEST(MediaFuzzRegressions, EveryKeptFb2InputIsHandled) { EXPECT_GT(replay("fb2", check_fb2), 0u); }
TEST(MediaFuzzRegressions, EveryKeptMobiInputIsHandled) { EXPECT_GT(replay("mobi", check_mobi), 0u); }

}  // namespace
}  // namespace folioark::media::fuzz
