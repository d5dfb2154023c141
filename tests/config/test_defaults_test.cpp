// The tree's own rule for its tests: none may read or write the default cache directory, which
// servers of other tests and of the machine share. Under ctest every test runs with TMPDIR at the
// build tree's test-tmp, where the default's name is a read-only file, so that whatever falls
// back to the default fails there and then (tests/CMakeLists.txt).

#include "config/app_config.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace folioark::config {
namespace {

namespace fs = std::filesystem;

TEST(TreeDefaults, TheDefaultCacheDirectoryIsOutOfReachOfEveryTest) {
    const fs::path expected = fs::path(FOLIOARK_BINARY_DIR) / "test-tmp";
    const char* tmpdir = std::getenv("TMPDIR");
    if (!tmpdir || fs::path(tmpdir) != expected) {
        FOLIOARK_PEER_MISSING("run by ctest, which points TMPDIR at " + expected.string());
    }
    const fs::path root = AppConfig{}.cache_dir();
    EXPECT_EQ(root, expected / "folioark-cache");
    EXPECT_TRUE(fs::is_regular_file(root)) << root;
    std::error_code ec;
    fs::create_directories(root / "uploads", ec);
    EXPECT_TRUE(ec) << "a spool directory could be made in the default cache";
    EXPECT_FALSE(fs::exists(root / "uploads"));
}

}  // namespace
}  // namespace folioark::config
