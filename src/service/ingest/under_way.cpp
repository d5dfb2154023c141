#include "service/ingest/under_way.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace folioark::service::ingest {
namespace {

struct InProcess {
    std::mutex mutex;
    std::unordered_map<std::string, int> contents;
};
InProcess& in_process() {
    static InProcess registry;
    return registry;
}

std::shared_ptr<void> mark_in_process(const std::string& hash) {
    auto& r = in_process();
    {
        std::lock_guard lock(r.mutex);
        ++r.contents[hash];
    }
    return std::shared_ptr<void>(nullptr, [hash](void*) {
        auto& registry = in_process();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.contents.find(hash);
        if (it != registry.contents.end() && --it->second == 0) registry.contents.erase(it);
    });
}

// One byte of the lock file per content: its place from the hash's first 40 bits, so two
// contents share one only by a chance of one in a million million (and then a duplicate's
// completion waits for the start-up repair).
off_t byte_of(const std::string& hash) {
    off_t at = 0;
    for (std::size_t i = 0; i < 10 && i < hash.size(); ++i) {
        const char c = hash[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
        at = at * 16 + digit;
    }
    return at;
}

struct flock byte_lock(short type, const std::string& hash) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = byte_of(hash);
    l.l_len = 1;
    l.l_pid = 0;  // required by open-file-description locks
    return l;
}

}  // namespace

std::filesystem::path under_way_lock_file(const core::db::Database& db) {
    const std::string& path = db.writer().options().path;
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return {};
    return std::filesystem::path(path).parent_path() / "ingest.lock";
}

std::shared_ptr<void> mark_under_way(const std::filesystem::path& lock_file, const std::string& hash) {
    auto local = mark_in_process(hash);
    if (lock_file.empty()) return local;
    // Readable by every user: another user's import only tests the lock.
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return local;
    // Shared: imports of one content at once do not stop each other; the test asks for more.
    struct flock l = byte_lock(F_RDLCK, hash);
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
        ::close(fd);
        return local;
    }
    return std::shared_ptr<void>(nullptr, [local, fd](void*) { ::close(fd); });
}

bool is_under_way(const std::filesystem::path& lock_file, const std::string& hash) {
    {
        auto& r = in_process();
        std::lock_guard lock(r.mutex);
        if (r.contents.contains(hash)) return true;
    }
    if (lock_file.empty()) return false;
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock l = byte_lock(F_WRLCK, hash);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace folioark::service::ingest
