#include "core/blob/cache_dirs.hpp"

#include "core/blob/stat_time.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCacheDirsTarget = "folioark_api::cache";
// The cache's own bookkeeping in its root: the claim that keeps two servers apart, and the
// marks of the processes that own transient files. The size sweep never takes them.
constexpr std::string_view kClaimName = ".claim";
constexpr std::string_view kOwnersDir = "owners";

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

// The one line an operator gets when the default root cannot be this user's own.
[[noreturn]] void refuse_root(const fs::path& root, std::string_view why) {
    throw CacheRefused(fmt::format("the cache directory {} {}; remove it, or set CACHE_DIR to a directory of the user "
                                   "running folioark",
                                   root.string(), why));
}

// The claim file, opened for this process alone, or why it cannot be.
struct ClaimFile {
    int fd = -1;
    std::string why_not;
};

// Whether the claim file at `file` was left by an earlier version, which made it readable by
// others: a descriptor opened on it then (read-only is enough for flock) would hold its lock
// for ever, so it is replaced rather than tightened. In the default root, which is this user's
// alone, a file of another owner is such a remnant too; in a root the operator shares it is
// that user's live claim and stays.
bool claim_file_to_replace(const fs::path& file, bool private_root) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return private_root;
    return (st.st_mode & 07777) != 0600;
}

ClaimFile open_claim_file(const fs::path& cache_root, bool private_root) {
    const fs::path file = cache_root / kClaimName;
    ClaimFile out;
    if (claim_file_to_replace(file, private_root) && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
        out.why_not = fmt::format("cannot replace {}, left by an earlier version: {}", file.string(), std::strerror(errno));
        return out;
    }
    // 0600: a descriptor is all flock needs, so a file others may read is a lock others may hold.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        out.why_not = fmt::format("cannot open {}: {}", file.string(), std::strerror(errno));
        return out;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        // Another user's claim file: its locks say nothing about this user's processes, and
        // they may be held by whoever made it.
        out.why_not = fmt::format("{} is not a file of the running user's own", file.string());
        ::close(fd);
        return out;
    }
    // Made under a umask that took the owner's bits: set, so the next start keeps it.
    if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    out.fd = fd;
    return out;
}

// flock without waiting: 0, or the errno (EWOULDBLOCK when another process holds it).
int try_lock(int fd, int operation) {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

constexpr std::chrono::milliseconds kClaimPoll{50};

// What a wait for the shared claim ended with: taken, stopped, or the lock's error.
struct Wait {
    enum Kind { taken, failed, stopped } kind;
    int error = 0;
};

// Polls for a shared lock on `fd` while another process holds it alone, at most `bound`, and
// ends early when `stop` is cancelled, so a signal ends a waiting start within moments.
runtime::Task<Wait> wait_shared(int fd, const fs::path& cache_root, const runtime::CancellationToken& stop,
                                std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool told = false;
    for (;;) {
        if (stop.is_cancelled()) co_return Wait{Wait::stopped};
        const int error = try_lock(fd, LOCK_SH);
        if (error == 0) co_return Wait{Wait::taken};
        if (error != EWOULDBLOCK) co_return Wait{Wait::failed, error};
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
            throw CacheRefused(fmt::format(
                "another process has held the cache directory {} to itself for {} s (its lock on {}); stop it, or "
                "set CACHE_DIR to a directory of this process's own",
                cache_root.string(), seconds, (cache_root / kClaimName).string()));
        }
        if (!told) {
            log::info(kCacheDirsTarget, "Waiting for another process to release the cache",
                      {{"dir", cache_root.string()}});
            told = true;
        }
        co_await runtime::sleep_for(kClaimPoll);
    }
}

std::string lock_failure(const fs::path& cache_root, int error) {
    return fmt::format("cannot lock {}: {}", (cache_root / kClaimName).string(), std::strerror(error));
}

void warn_no_sweep(const fs::path& cache_root, std::string_view why) {
    log::warn(kCacheDirsTarget,
              "Skipped the sweep of stale transient cache entries: cannot tell whether another process uses the cache",
              {{"dir", cache_root.string()}, {"reason", std::string(why)}});
}

}  // namespace

void secure_cache_root(const fs::path& cache_root, bool private_root) {
    std::error_code ec;
    if (!private_root) {
        fs::create_directories(cache_root, ec);
        // The operator's root may be a link to a directory; a file (or a link to one) in its
        // place would fail every upload and read later, so the start stops here and says so.
        struct stat st{};
        if (::stat(cache_root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            throw CacheRefused(fmt::format("the cache directory {} (CACHE_DIR) is not a directory; set CACHE_DIR to a "
                                           "directory the user running folioark may write",
                                           cache_root.string()));
        }
        return;
    }
    if (cache_root.has_parent_path()) fs::create_directories(cache_root.parent_path(), ec);
    (void)::mkdir(cache_root.c_str(), 0700);
    struct stat st{};
    // A root that cannot be made is left to the subdirectories' warnings, as for any root.
    if (::lstat(cache_root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) refuse_root(cache_root, "is not a directory (a symbolic link or a file)");
    if (st.st_uid != ::geteuid()) refuse_root(cache_root, fmt::format("belongs to another user (uid {})", st.st_uid));
    if ((st.st_mode & 022) != 0) {
        refuse_root(cache_root, fmt::format("can be written by other users (mode {:04o})", st.st_mode & 07777));
    }
    // Ours but open to others (made so by an earlier version): closed, so no one else can open
    // the claim file from now on.
    if ((st.st_mode & 077) != 0 && ::chmod(cache_root.c_str(), 0700) != 0) {
        refuse_root(cache_root, fmt::format("cannot be closed to other users: {}", std::strerror(errno)));
    }
}

runtime::Task<CacheClaim> claim_cache(fs::path cache_root, bool private_root, runtime::CancellationToken stop,
                                      std::chrono::steady_clock::duration bound) {
    ClaimFile file = co_await runtime::blocking([&] {
        secure_cache_root(cache_root, private_root);
        return open_claim_file(cache_root, private_root);
    });
    if (file.fd < 0) {
        log::warn(kCacheDirsTarget, "Cannot claim the cache",
                  {{"dir", cache_root.string()}, {"reason", file.why_not}});
        co_return CacheClaim();
    }
    CacheClaim held(file.fd);  // closes the file on every way out
    const Wait waited = co_await wait_shared(file.fd, cache_root, stop, bound);
    if (waited.kind == Wait::taken) co_return held;
    if (waited.kind == Wait::failed) {
        log::warn(kCacheDirsTarget, "Cannot claim the cache",
                  {{"dir", cache_root.string()}, {"reason", lock_failure(cache_root, waited.error)}});
    }
    co_return CacheClaim();
}

runtime::Task<CacheClaim> init_cache_dirs(fs::path cache_root, bool private_root, runtime::CancellationToken stop,
                                          std::chrono::steady_clock::duration bound) {
    co_await runtime::blocking([&] { secure_cache_root(cache_root, private_root); });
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
    // Every server and import on a machine may share one cache root: the transient entries of
    // another live process are its running work, not remnants. Whatever leaves that unknown
    // leaves them alone.
    ClaimFile file = co_await runtime::blocking([&] { return open_claim_file(cache_root, private_root); });
    if (file.fd < 0) {
        warn_no_sweep(cache_root, file.why_not);
        co_return CacheClaim();
    }
    CacheClaim held(file.fd);
    const int alone = try_lock(file.fd, LOCK_EX);
    if (alone != 0 && alone != EWOULDBLOCK) {
        warn_no_sweep(cache_root, lock_failure(cache_root, alone));
        co_return CacheClaim();
    }
    if (alone == EWOULDBLOCK) {
        const Wait waited = co_await wait_shared(file.fd, cache_root, stop, bound);
        if (waited.kind == Wait::taken) {
            log::info(kCacheDirsTarget, "Another process uses the cache; its transient entries are left alone",
                      {{"dir", cache_root.string()}});
            // A process that has ended (killed in the middle of an upload) holds nothing: its
            // files go, whoever else runs.
            std::vector<fs::path> transient;
            for (auto name : kTransientSubdirs) transient.push_back(cache_root / name);
            std::uint64_t gone = 0;
            try {
                gone = co_await runtime::blocking([&] { return sweep_unowned(cache_root, transient); });
            } catch (...) {
                gone = 0;
            }
            if (gone > 0) {
                log::info(kCacheDirsTarget, "Swept the transient cache entries of processes that have ended",
                          {{"removed", gone}});
            }
            co_return held;
        }
        if (waited.kind == Wait::failed) warn_no_sweep(cache_root, lock_failure(cache_root, waited.error));
        co_return CacheClaim();
    }
    std::vector<fs::path> transient;
    for (auto name : kTransientSubdirs) transient.push_back(cache_root / name);
    std::uint64_t removed = 0;
    try {
        // The marks of processes that have ended go too; the files they named went above.
        removed = co_await runtime::blocking([&] { return sweep_transient(transient) + sweep_unowned(cache_root, transient); });
    } catch (...) {
        removed = 0;
    }
    if (removed > 0) log::info(kCacheDirsTarget, "Swept stale transient cache entries from previous run", {{"removed", removed}});
    // Turned into a shared claim on the same descriptor (a second descriptor of this process
    // would wait for the first). flock drops the old lock before it takes the new one, so another
    // start may take the claim alone in between; it then finds nothing of ours to sweep, and
    // this wait is bounded like any other.
    const Wait shared = co_await wait_shared(file.fd, cache_root, stop, bound);
    if (shared.kind == Wait::taken) co_return held;
    co_return CacheClaim();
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

namespace {

constexpr std::string_view kOwnerSuffix = ".owner";

bool is_owner_id(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether `fd` is still the file at `path` (not unlinked, nor replaced by another).
bool still_at(int fd, const fs::path& path) {
    struct stat by_fd{};
    struct stat by_path{};
    return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

}  // namespace

std::string transient_owner(const fs::path& cache_root) {
    static std::mutex guard;
    // Made once a root, held for the process's life (the marks' descriptors are never closed).
    static auto* owners = new std::map<std::string, std::string>();
    std::lock_guard lock(guard);
    if (const auto found = owners->find(cache_root.string()); found != owners->end()) return found->second;
    const fs::path marks = cache_root / kOwnersDir;
    std::error_code ec;
    fs::create_directories(marks, ec);
    if (ec) return {};
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string id = crypto::uuid_v4();
        std::erase(id, '-');
        const fs::path mark = marks / (id + std::string(kOwnerSuffix));
        const int fd = ::open(mark.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        // A start sweeping at this moment may have taken the new mark for a dead one and removed
        // it: a mark is ours only once it is locked and still in its place.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_at(fd, mark)) {
            ::close(fd);
            continue;
        }
        owners->emplace(cache_root.string(), id);
        return id;
    }
    return {};
}

std::string new_transient_name(const fs::path& cache_root, std::string_view suffix) {
    const std::string owner = transient_owner(cache_root);
    const std::string id = crypto::uuid_v4();
    return owner.empty() ? fmt::format("{}{}", id, suffix) : fmt::format("{}.{}{}", owner, id, suffix);
}

std::uint64_t sweep_unowned(const fs::path& cache_root, const std::vector<fs::path>& dirs) {
    const fs::path marks = cache_root / kOwnersDir;
    std::error_code ec;
    std::vector<std::string> mark_names;
    for (fs::directory_iterator it(marks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        mark_names.push_back(it->path().filename().string());
    }
    std::uint64_t count = 0;
    for (const auto& name : mark_names) {
        if (!name.ends_with(kOwnerSuffix)) continue;
        const std::string id = name.substr(0, name.size() - kOwnerSuffix.size());
        if (!is_owner_id(id)) continue;
        const fs::path mark = marks / name;
        const int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Its process lives while the mark is locked; a free one is removed, with its files,
        // under this lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_at(fd, mark)) {
            for (const auto& dir : dirs) {
                std::error_code scan;
                std::vector<fs::path> files;
                for (fs::directory_iterator f(dir, scan); !scan && f != fs::directory_iterator(); f.increment(scan)) {
                    if (f->path().filename().string().starts_with(id + ".")) files.push_back(f->path());
                }
                for (const auto& file : files) {
                    std::error_code rm;
                    fs::remove_all(file, rm);
                    if (!rm) ++count;
                }
            }
            std::error_code rm;
            fs::remove(mark, rm);
        }
        ::close(fd);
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
    std::erase_if(files, [&root](const CacheFileEntry& f) {
        const fs::path below = f.path.lexically_relative(root);
        const fs::path first = below.empty() ? fs::path() : *below.begin();
        return first == kClaimName || first == kOwnersDir;
    });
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
