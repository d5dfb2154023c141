#pragma once
// The state of the cache directory (CACHE_DIR), where uploads spool and the readers copy books:
// one that is full or cannot be written refuses uploads and the readers while the catalogue and
// the store are fine, so health names it beside them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::health {

// Below this much room for unprivileged users (or with no free inode) the cache counts as full:
// no book spools there any more.
inline constexpr std::uint64_t cache_full_below_bytes = 1024 * 1024;

struct CacheHealth {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    // "read-only" (a read-only mount, or a directory the server may not write) or "full";
    // nothing while the cache can take files. A root not made yet is judged by the directory it
    // will be made in.
    std::optional<std::string> problem;
};

// Reads the file system's state and writes a small unnamed file into the directory and into each
// of its subdirectories the server writes to that exists (core::db::recent_disk_room: at most
// once per directory every few seconds), which it drops at once: a file system the kernel made
// read-only after an error still says it is writable to statvfs and access(). Blocking: run it
// on the blocking pool.
CacheHealth check_cache_dir(const std::filesystem::path& root);

// The sentence for the operator: what the problem stops and what to do.
std::string cache_problem_text(std::string_view problem);

}  // namespace folioark::service::health
