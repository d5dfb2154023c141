#pragma once
// The cache root's subdirectories, their preparation at start-up (leftovers of the transient
// ones removed) and the hourly sweep that deletes the oldest files until the whole root fits
// the size bound.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::blob {

// "archives" is kept among the transient directories, emptied at a start, though a download-all
// is now streamed and writes nothing there.
inline constexpr std::array<std::string_view, 8> kCacheSubdirs = {
    "uploads", "content", "writeback", "conversions", "artifacts", "bookdrop_covers", "pdf_cache", "archives"};
inline constexpr std::array<std::string_view, 3> kTransientSubdirs = {"uploads", "writeback", "archives"};
inline constexpr std::chrono::seconds kSweepInterval{3600};

struct CacheFileEntry {
    std::filesystem::path path;
    std::uint64_t size = 0;  // a symbolic link's own length
    std::chrono::system_clock::time_point modified{};
};

// How long a start waits for the claim while another process holds it alone: a start holds it
// so only while it empties the transient directories, which takes moments.
inline constexpr std::chrono::seconds kClaimWait{10};

// A process's hold on a cache root: a shared lock on its claim file (".claim") for as long as
// the object lives. Every server and command that keeps transient files there holds one; the
// lock ends with the process, so one that died never stands in a later sweep's way.
class CacheClaim {
public:
    CacheClaim() = default;
    explicit CacheClaim(int fd) : fd_(fd) {}
    CacheClaim(CacheClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CacheClaim& operator=(CacheClaim&& other) noexcept;
    CacheClaim(const CacheClaim&) = delete;
    CacheClaim& operator=(const CacheClaim&) = delete;
    ~CacheClaim();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A cache root this process must not use, or a claim it could not get in time; the text is
// one line for the operator that names the directory and CACHE_DIR.
class CacheRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes the default cache root (`private_root`: CACHE_DIR unset, so the root sits in the
// shared temporary directory) the running user's own: created 0700, and an existing one of
// ours that others could enter closed to them. Throws CacheRefused when it is not a plain
// directory, belongs to another user, or others may write into it: whoever can reach the
// claim file can hold every start, and whoever can write there can plant entries. Any other
// root (CACHE_DIR) is the operator's choice and only created; it too is refused when something
// other than a directory (or a link to one) stands at its name. Blocking.
void secure_cache_root(const std::filesystem::path& cache_root, bool private_root);

// Takes a shared claim on the cache root (secured first). Waits at most `bound` while another
// process holds the claim alone and throws CacheRefused after that; returns an empty claim at
// once when `stop` is cancelled, and when the claim file cannot be opened or locked at all
// (the reason is logged).
runtime::Task<CacheClaim> claim_cache(std::filesystem::path cache_root, bool private_root, runtime::CancellationToken stop,
                                      std::chrono::steady_clock::duration bound = kClaimWait);

// Secures the root, creates the subdirectories (a failure is logged and skipped), empties the
// transient ones when no other live process holds a claim on the root (their write-back copies
// and upload spools are in use; then only the files of processes that have ended go,
// sweep_unowned), and returns this process's claim. When whether another
// process lives cannot be told (the claim file cannot be opened or locked), nothing is swept
// and the log says why. Waits as claim_cache does; after a cancelled `stop` it returns an
// empty claim without sweeping.
runtime::Task<CacheClaim> init_cache_dirs(std::filesystem::path cache_root, bool private_root,
                                          runtime::CancellationToken stop,
                                          std::chrono::steady_clock::duration bound = kClaimWait);

// Removes every entry of the directories, never following a symbolic link; returns how many
// entries went (a removed directory counts once). Blocking.
std::uint64_t sweep_transient(const std::vector<std::filesystem::path>& dirs);

// This process's mark on a cache root: "{root}/owners/{id}.owner", made on the first call and
// locked for as long as the process lives, so that its files in the transient directories,
// named "{id}.{anything}", are known to be in use while it runs and to be nobody's once it has
// ended (killed in the middle of an upload, say), whoever else uses the cache. The id is 32
// lower-case hexadecimal digits; empty when no mark could be made (the files are then named
// without one). Blocking.
std::string transient_owner(const std::filesystem::path& cache_root);

// A new file name for a transient directory of `cache_root`: "{owner}.{uuid}{suffix}", this
// process's mark first (transient_owner), or "{uuid}{suffix}" when no mark could be made. Every
// transient file is named so: a killed process's are then swept at a start however many other
// processes share the cache. Blocking.
std::string new_transient_name(const std::filesystem::path& cache_root, std::string_view suffix);

// Removes, from the transient directories `dirs`, the files of owners whose mark on the root no
// process holds any more, and those marks; files without an owner, or of an owner whose mark is
// gone, are left. Returns how many files went (marks not counted). What a start does when
// another live process shares the cache and the transient directories cannot be emptied whole.
// Blocking.
std::uint64_t sweep_unowned(const std::filesystem::path& cache_root, const std::vector<std::filesystem::path>& dirs);

// Appends every file below `dir`; symbolic links are files of their own, never entered. Blocking.
void collect_cache_files(const std::filesystem::path& dir, std::vector<CacheFileEntry>& out);

// Deletes the oldest files until the total is at most `max_bytes`; returns (files, bytes). The
// cache's own bookkeeping (its claim, the owners' marks) is never taken. Blocking.
std::pair<std::uint64_t, std::uint64_t> lru_sweep(const std::filesystem::path& root, std::uint64_t max_bytes);

// Starts the eviction task: a sweep every `interval` after the previous one ended.
void spawn_cache_sweeper(const runtime::Executor& executor, std::filesystem::path cache_root, std::uint64_t max_bytes,
                         std::chrono::steady_clock::duration interval = kSweepInterval);

}  // namespace folioark::core::blob
