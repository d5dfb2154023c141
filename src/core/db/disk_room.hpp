#pragma once
// Whether the disk under the catalogue takes a write now. SQLite says a disk is full only to
// the write that meets it; the health command, and a server whose writes met a full disk and
// then saw none succeed, ask the disk itself: a small file is written there and dropped. So
// does health for the cache directory and the catalogue's directory: a file system the kernel
// turned read-only after an error (ext4's emergency read-only) still says it is writable to
// statvfs and access(), and only refuses the write itself.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace folioark::core::db {

// What the probe writes: room for a write of a few pages and their log frames. A disk with
// less is full for the catalogue, whatever a single page might still find.
inline constexpr std::size_t disk_room_probe_bytes = 64 * 1024;

enum class DiskRoom {
    Room,      // the write was taken
    Full,      // ENOSPC or EDQUOT: the disk or the user's quota is full
    ReadOnly,  // EROFS: the file system takes no write at all
    Closed,    // EACCES or EPERM: the directory is closed to this user
    Unknown,   // another failure (an I/O error of the disk)
};

// Writes `bytes` zero bytes into an unnamed file in `dir` (a named one, removed at once, where
// the file system has no unnamed files) and drops it; nothing stays behind. Blocking: a few
// system calls and no flush to the disk, as the file system counts the room at the write.
DiskRoom probe_disk_room(const std::filesystem::path& dir, std::size_t bytes = disk_room_probe_bytes);

// A small probe's outcome for `dir`, asked of the disk at most once per
// disk_probe_interval per directory: within it, and while another caller asks, the outcome of
// the last ask (Room before the first has answered). For health, which monitors may poll as
// often as they like. Thread-safe; blocking when it asks.
inline constexpr std::chrono::seconds disk_probe_interval{5};
inline constexpr std::size_t small_probe_bytes = 4096;
DiskRoom recent_disk_room(const std::filesystem::path& dir);

// The directory holding a catalogue file's path (its log and shared-memory files live there
// too); empty for an in-memory catalogue.
std::filesystem::path catalogue_directory(const std::string& path);

}  // namespace folioark::core::db
