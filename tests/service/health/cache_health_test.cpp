// The cache directory as health judges it, on real directories: what stands where the root or
// one of the directories the server writes to belongs, and a root that is not made yet.

#include "service/health/cache_health.hpp"

#include "core/blob/cache_dirs.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace folioark::service::health {
namespace {

namespace fs = std::filesystem;

TEST(CacheHealth, WhatStandsInTheWayOfTheCacheIsACacheThatCannotBeWritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> make;
        std::optional<std::string> problem;
    };
    const auto file_at = [](const fs::path& p) { std::ofstream(p) << "not a directory"; };
    const Case cases[] = {
        {"every directory made", [](const fs::path& root) {
             for (const auto name : core::blob::kCacheSubdirs) fs::create_directories(root / name);
         }, std::nullopt},
        {"a root not made yet, in a writable directory", [](const fs::path&) {}, std::nullopt},
        {"a file where the root belongs", [&](const fs::path& root) { file_at(root); }, "read-only"},
        {"a file where the uploads spool", [&](const fs::path& root) {
             fs::create_directories(root);
             file_at(root / "uploads");
         }, "read-only"},
        {"a link to nowhere where the write-backs go", [](const fs::path& root) {
             fs::create_directories(root);
             fs::create_symlink(root / "gone", root / "writeback");
         }, "read-only"},
    };
    for (const auto& c : cases) {
        folioark::testing::TempDir dir;
        const fs::path root = dir.path() / "cache";
        c.make(root);
        const auto health = check_cache_dir(root);
        EXPECT_EQ(health.problem, c.problem) << c.name;
        EXPECT_GT(health.total_bytes, 0u) << c.name;
    }
}

}  // namespace
}  // namespace folioark::service::health
