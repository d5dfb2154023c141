#include "core/blob/cache_dirs.hpp"

#include "core/blob/stat_time.hpp"


#include "platform/log/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCacheDirsTarget = "folioark_api::cache";

}  // namespace

runtime::Task<void> init_cache_dirs(fs::path cache_root) {
    for (auto name : kCacheSubdirs) {
        fs::path dir = cache_root / name;
        std::error_code ec;
        try {
            co_await runtime::blocking([&] { fs::create_directories(dir, ec); });
        } catch (...) {
            ec = std::make_error_code(std::errc::io_error);
        }
        if (ec) {
            log::warn(kCacheDirsTarget,
                      "Failed to create cache subdirectory; check that the cache root (CACHE_DIR, default "
                      "<temp>/folioark-cache) is writable by the running user",
                      {{"dir", dir.string()}, {"error", ec.message()}});
        }
    }
    std::vector<fs::path> transient;
    for (auto name : kTransientSubdirs) transient.push_back(cache_root / name);
    std::uint64_t removed = 0;
    try {
        removed = co_await runtime::blocking([&] { return sweep_transient(transient); });
    } catch (...) {
        co_return;
    }
    if (removed > 0) log::info(kCacheDirsTarget, "Swept stale transient cache entries from previous run", {{"removed", removed}});
}

std::uint64_t sweep_transient(const std::vector<fs::path>& dirs) {
    std::uint64_t count = 0;
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // remove_all deletes a symbolic link itself and never what it points to, at this
            // level and below, so nothing outside the directory is touched.
            std::error_code rm;
            fs::remove_all(it->path(), rm);
            if (!rm) ++count;
        }
    }
    return count;
}

void collect_cache_files(const fs::path& dir, std::vector<CacheFileEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Links are never entered: a link back to a parent cannot make the walk loop.
        if (S_ISDIR(st.st_mode)) {
            collect_cache_files(path, out);
            continue;
        }
        out.push_back({path, static_cast<std::uint64_t>(st.st_size), modified_at(st)});
    }
}

std::pair<std::uint64_t, std::uint64_t> lru_sweep(const fs::path& root, std::uint64_t max_bytes) {
    std::vector<CacheFileEntry> files;
    collect_cache_files(root, files);
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    if (total <= max_bytes) return {0, 0};
    std::stable_sort(files.begin(), files.end(),
                     [](const CacheFileEntry& a, const CacheFileEntry& b) { return a.modified < b.modified; });
    std::uint64_t excess = total - max_bytes;
    std::uint64_t deleted = 0, freed = 0;
    for (const auto& f : files) {
        if (excess == 0) break;
        std::error_code ec;
        if (!fs::remove(f.path, ec) || ec) {
            if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
            log::debug(kCacheDirsTarget, "Cache sweep: failed to delete", {{"path", f.path.string()}, {"error", ec.message()}});
            continue;
        }
        ++deleted;
        freed += f.size;
        excess -= std::min(excess, f.size);
    }
    return {deleted, freed};
}

namespace {

runtime::Task<void> sweeper(fs::path root, std::uint64_t max_bytes, std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await runtime::sleep_for(interval);
        try {
            auto [deleted, freed] = co_await runtime::blocking([&] { return lru_sweep(root, max_bytes); });
            if (deleted > 0) log::info(kCacheDirsTarget, "Cache LRU sweep complete", {{"deleted", deleted}, {"freed_bytes", freed}});
        } catch (const std::exception& e) {
            log::warn(kCacheDirsTarget, "Cache sweep task panicked", {{"error", e.what()}});
        }
    }
}

}  // namespace

void spawn_cache_sweeper(const runtime::Executor& executor, fs::path cache_root, std::uint64_t max_bytes,
                         std::chrono::steady_clock::duration interval) {
    runtime::spawn(executor, sweeper(std::move(cache_root), max_bytes, interval), "cache sweeper");
}

}  // namespace folioark::core::blob
