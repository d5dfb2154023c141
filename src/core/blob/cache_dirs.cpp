#include "core/blob/cache_dirs.hpp"

#include "core/blob/stat_time.hpp"


#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCacheDirsTarget = "folioark_api::cache";

}  // namespace

CacheClaim& CacheClaim::operator=(CacheClaim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

CacheClaim::~CacheClaim() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens the claim file and takes `operation` on it; -1 when it cannot.
int lock_claim_file(const fs::path& cache_root, int operation) {
    std::error_code ec;
    fs::create_directories(cache_root, ec);
    const fs::path file = cache_root / ".claim";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// The claim, and whether no other process held one when it was taken (the transient entries
// are then nobody's).
struct StartClaim {
    int exclusive = -1;  // the claim file locked exclusively: no other process holds a claim
    CacheClaim shared;   // else this process's shared claim
};

StartClaim claim_at_start(const fs::path& cache_root) {
    StartClaim out;
    out.exclusive = lock_claim_file(cache_root, LOCK_EX | LOCK_NB);
    if (out.exclusive < 0) out.shared = claim_cache(cache_root);
    return out;
}

// Turns the exclusive lock into a shared one on the same descriptor (a second descriptor of
// this process would wait for the first).
CacheClaim share_claim(int fd) {
    while (::flock(fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return CacheClaim();
        }
    }
    return CacheClaim(fd);
}

}  // namespace

CacheClaim claim_cache(const fs::path& cache_root) { return CacheClaim(lock_claim_file(cache_root, LOCK_SH)); }

runtime::Task<CacheClaim> init_cache_dirs(fs::path cache_root) {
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
    // Every server and import on a machine shares one cache root by default: the transient
    // entries of another live process are its running work, not remnants.
    StartClaim start = co_await runtime::blocking([&] { return claim_at_start(cache_root); });
    // No claim at all (the claim file cannot be made): nobody can hold one either.
    if (start.exclusive < 0 && start.shared) {
        log::info(kCacheDirsTarget, "Another process uses the cache; its transient entries are left alone",
                  {{"dir", cache_root.string()}});
        co_return std::move(start.shared);
    }
    std::uint64_t removed = 0;
    try {
        removed = co_await runtime::blocking([&] { return sweep_transient(transient); });
    } catch (...) {
        removed = 0;
    }
    if (removed > 0) log::info(kCacheDirsTarget, "Swept stale transient cache entries from previous run", {{"removed", removed}});
    co_return start.exclusive >= 0 ? share_claim(start.exclusive) : CacheClaim();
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
