/*
 * Judges whether the cache directory can take files by going from cheap checks to a real write. It
 * first settles on a directory that exists, then reads the mount's figures and access rights, and
 * only when those show no problem looks for blocked paths and tries the disk itself. The first
 * problem met ends the check, and a second function turns its word into a sentence.
 */
#include "service/health/cache_health.hpp"

#include "core/blob/cache_dirs.hpp"
#include "core/db/disk_room.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

namespace folioark::service::health {

CacheHealth check_cache_dir(const std::filesystem::path& root) {
    CacheHealth out;
    // The server makes a missing root (and its parents) at start: what counts then is the
    // nearest directory that is there.
    std::filesystem::path dir = root.empty() ? std::filesystem::path(".") : root;
    std::error_code ec;
    // With only "/a" present, "/a/b/c" climbs to "/a"; a relative "x/y" runs out of parents and
    // ends at ".". The root directory has no relative part, which stops the climb.
    for (int up = 0; up < 256 && !std::filesystem::is_directory(dir, ec) && dir.has_relative_path(); ++up) {
        dir = dir.parent_path();
        if (dir.empty()) dir = ".";
    }
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) {
        out.problem = "read-only";
        return out;
    }
    out.total_bytes = static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks;
    out.free_bytes = static_cast<std::uint64_t>(st.f_frsize) * st.f_bavail;
    if ((st.f_flag & ST_RDONLY) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        // Some file systems report zero inodes in total because they keep no fixed count, so zero
        // free ones means full only when a total is given.
        out.problem = "read-only";
    } else if (out.free_bytes < cache_full_below_bytes || (st.f_files > 0 && st.f_favail == 0)) {
        out.problem = "full";
    }
    if (out.problem) return out;
    // Something else where the root or one of its directories belongs takes no file either.
    const auto in_the_way = [&ec](const std::filesystem::path& p) {
        // symlink_status does not follow the link, so a dangling link also counts as being in the
        // way.
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !std::filesystem::is_directory(p, ec);
    };
    std::vector<std::filesystem::path> written{dir};
    bool blocked = dir != root && in_the_way(root);
    if (dir == root) {
        for (const auto name : core::blob::kCacheSubdirs) {
            if (std::filesystem::is_directory(root / name, ec)) written.push_back(root / name);
            else blocked = blocked || in_the_way(root / name);
        }
    }
    if (blocked) {
        out.problem = "read-only";
        return out;
    }
    // The first directory without room decides the word.
    for (const auto& where : written) {
        const auto room = core::db::recent_disk_room(where);
        if (room == core::db::DiskRoom::Room) continue;
        out.problem = room == core::db::DiskRoom::Full ? "full" : "read-only";
        break;
    }
    return out;
}

std::string cache_problem_text(std::string_view problem) {
    if (problem == "full") {
        return "the cache directory (CACHE_DIR) is full: uploads and the readers fail until its disk has room";
    }
    return "the cache directory (CACHE_DIR) cannot be written: uploads and the readers fail until it is writable "
           "by the user running folioark";
}

}  // namespace folioark::service::health
