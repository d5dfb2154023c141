#include "core/db/disk_room.hpp"

#include "core/error/api_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace folioark::core::db {
namespace {

// An unnamed file where the file system has them; else a named one, unlinked before anything
// is written to it, so that not even a crash leaves it behind.
int open_probe_file(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // EOPNOTSUPP, EISDIR (a kernel without it) or EINVAL: the named form below; any other
    // failure (no room for the inode, a read-only directory) the named form meets as well.
#endif
    static std::atomic<unsigned> counter{0};
    const auto name = dir / (".folioark-room-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    const int fd_named = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_named >= 0) ::unlink(name.c_str());
    return fd_named;
}

DiskRoom room_after(int error_number) {
    if (is_no_space_errno(error_number)) return DiskRoom::Full;
    if (error_number == EROFS) return DiskRoom::ReadOnly;
    if (error_number == EACCES || error_number == EPERM) return DiskRoom::Closed;
    return DiskRoom::Unknown;
}

}  // namespace

DiskRoom probe_disk_room(const std::filesystem::path& dir, std::size_t bytes) {
    const int fd = open_probe_file(dir.empty() ? std::filesystem::path(".") : dir);
    if (fd < 0) return room_after(errno);
    static const std::array<char, 16 * 1024> zeros{};
    DiskRoom outcome = DiskRoom::Room;
    for (std::size_t written = 0; written < bytes;) {
        const ssize_t n = ::write(fd, zeros.data(), std::min(zeros.size(), bytes - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A short write of 0 bytes is a full disk too, as the file system took nothing.
            outcome = n < 0 ? room_after(errno) : DiskRoom::Full;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return outcome;
}

DiskRoom recent_disk_room(const std::filesystem::path& dir) {
    struct Asked {
        std::chrono::steady_clock::time_point at;
        DiskRoom outcome = DiskRoom::Room;
        bool known = false;
        bool asking = false;
    };
    static std::mutex mutex;
    static std::map<std::filesystem::path, Asked> asked;  // a few directories: the cache's, the catalogue's
    constexpr std::size_t most_directories = 64;
    std::unique_lock guard(mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto it = asked.find(dir);
    if (it == asked.end() && asked.size() >= most_directories) {
        guard.unlock();
        return probe_disk_room(dir, small_probe_bytes);
    }
    Asked& entry = it != asked.end() ? it->second : asked[dir];
    // While one caller asks the disk, the others take the last answer rather than wait: a disk
    // that hangs holds one thread, not every poll of the health.
    if (entry.known && (entry.asking || now - entry.at < disk_probe_interval)) return entry.outcome;
    if (entry.asking) return DiskRoom::Room;
    entry.asking = true;
    guard.unlock();
    const DiskRoom outcome = probe_disk_room(dir, small_probe_bytes);
    guard.lock();
    entry = Asked{now, outcome, true, false};
    return outcome;
}

std::filesystem::path catalogue_directory(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace folioark::core::db
