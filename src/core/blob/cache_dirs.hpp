#pragma once
// The cache root's subdirectories, their preparation at start-up (leftovers of the transient
// ones removed) and the hourly sweep that deletes the oldest files until the whole root fits
// the size bound.

#include "platform/runtime/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::blob {

// "archives" holds the ZIP of a download-all while it is built and sent.
inline constexpr std::array<std::string_view, 8> kCacheSubdirs = {
    "uploads", "content", "writeback", "conversions", "artifacts", "bookdrop_covers", "pdf_cache", "archives"};
inline constexpr std::array<std::string_view, 3> kTransientSubdirs = {"uploads", "writeback", "archives"};
inline constexpr std::chrono::seconds kSweepInterval{3600};

struct CacheFileEntry {
    std::filesystem::path path;
    std::uint64_t size = 0;  // a symbolic link's own length
    std::chrono::system_clock::time_point modified{};
};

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

// Takes a shared claim on the cache root (created when absent); an empty claim when the claim
// file cannot be opened or locked. Blocking.
CacheClaim claim_cache(const std::filesystem::path& cache_root);

// Creates the subdirectories (a failure is logged and skipped), empties the transient ones
// when no other live process holds a claim on the root (their write-back copies and upload
// spools are in use), and returns this process's claim.
runtime::Task<CacheClaim> init_cache_dirs(std::filesystem::path cache_root);

// Removes every entry of the directories, never following a symbolic link; returns how many
// entries went (a removed directory counts once). Blocking.
std::uint64_t sweep_transient(const std::vector<std::filesystem::path>& dirs);

// Appends every file below `dir`; symbolic links are files of their own, never entered. Blocking.
void collect_cache_files(const std::filesystem::path& dir, std::vector<CacheFileEntry>& out);

// Deletes the oldest files until the total is at most `max_bytes`; returns (files, bytes). Blocking.
std::pair<std::uint64_t, std::uint64_t> lru_sweep(const std::filesystem::path& root, std::uint64_t max_bytes);

// Starts the eviction task: a sweep every `interval` after the previous one ended.
void spawn_cache_sweeper(const runtime::Executor& executor, std::filesystem::path cache_root, std::uint64_t max_bytes,
                         std::chrono::steady_clock::duration interval = kSweepInterval);

}  // namespace folioark::core::blob
