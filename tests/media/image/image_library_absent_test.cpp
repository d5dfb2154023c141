// A machine without a usable image library: picture work fails with a clear error, nothing else.
//
// The library is loaded once per process, so the checks run in a child copy of this test
// executable whose library path holds a broken libvips.so.42 that the dynamic loader finds
// first. The same path would stop the process before main if anything linked the library.

#include "core/error/api_error.hpp"
#include "media/cover/cover.hpp"
#include "media/fixture_path.hpp"
#include "media/image/image_decoder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace folioark::media::image {
namespace {

constexpr const char* child_marker = "FOLIOARK_IMAGE_LIBRARY_ABSENT_CHILD";

template <typename Error, typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Run only by the test below, in the child process.
TEST(ImageLibraryAbsent, DISABLED_PictureWorkFailsWithTheLoadersReason) {
    if (!std::getenv(child_marker)) GTEST_SKIP() << "runs only in the child process";
    auto png = test::read_file(test::fixture("image/red.png"));
    // Twice each: the failure is remembered, not retried into a half-started library.
    for (int round = 0; round < 2; ++round) {
        const std::string decode_error = error_of<DecodeError>([&] { decode(png); });
        EXPECT_NE(decode_error.find("image library unavailable"), std::string::npos) << decode_error;
        EXPECT_NE(decode_error.find("libvips.so.42"), std::string::npos) << decode_error;
        EXPECT_NE(error_of<DecodeError>([&] { read_header(png); }).find("image library unavailable"), std::string::npos);
        const std::string encode_error = error_of<core::ApiError>(
            [] { cover::encode_jpeg(cover::render_placeholder_cover("Title", "Author")); });
        EXPECT_NE(encode_error.find("Failed to encode JPEG: image library unavailable"), std::string::npos) << encode_error;
    }
    // Work that needs no image library goes on.
    EXPECT_FALSE(cover::encode_webp(cover::render_placeholder_cover("Title", "Author")).empty());
}

TEST(ImageLibraryAbsent, PictureWorkFailsAndTheProcessRuns) {
    folioark::testing::TempDir dir;
    std::ofstream(dir.path() / "libvips.so.42") << "not a shared object\n";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto result = folioark::testing::run_process({"env", "LD_LIBRARY_PATH=" + dir.path().string(), std::string(child_marker) + "=1",
                                        self, "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ImageLibraryAbsent.DISABLED_PictureWorkFailsWithTheLoadersReason"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace folioark::media::image
