#include "core/blob/object_cache.hpp"

#include "core/blob/object_key.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/rwlock.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCacheTarget = "folioark_core::blob";

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::system_category());
        if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A file-system step that failed: the system's text, and its errno when it has one.
struct StepFailure {
    std::string text;
    int error_number = 0;
};

// Runs a file-system step on the blocking pool; a failure of the pool itself is reported the
// way a failed step would be, as "background task failed".
template <typename F>
Task<std::optional<StepFailure>> step(F fn) {
    try {
        co_await runtime::blocking(fn);
        co_return std::nullopt;
    } catch (const std::system_error& e) {
        const bool system = e.code().category() == std::system_category() || e.code().category() == std::generic_category();
        co_return StepFailure{e.code().message(), system ? e.code().value() : 0};
    } catch (...) {
        co_return StepFailure{"background task failed"};
    }
}

// A step of the copy into the cache directory that failed: the cache's failure, never the
// store's (a full or read-only cache disk is told apart).
ApiError cache_failure(std::string_view what, const StepFailure& failed) {
    return ApiError::cache(fmt::format("{}: {}", what, failed.text), failed.error_number);
}

}  // namespace

std::string artifact_file_name(std::string_view key, std::string_view suffix) {
    std::string name;
    replace_unsafe_file_name_chars(key, name);
    name += '-';
    name += keep_alphanumeric_and_dash(suffix);
    return name;
}

namespace {

// What the record says of an object's bytes; what is unknown is not checked.
struct CataloguedContent {
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;
};

std::string lower_hex(std::string_view hex) {
    std::string out(hex);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The size a copy under `target` has, or nothing when it is not there (or cannot be read).
std::optional<std::uint64_t> copy_size(const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec) || ec) return std::nullopt;
    const auto size = fs::file_size(target, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// copy_size on the blocking pool; nothing when the look itself fails.
Task<std::optional<std::uint64_t>> present_copy_size(fs::path target) {
    try {
        co_return co_await runtime::blocking([&] { return copy_size(target); });
    } catch (...) {
        co_return std::nullopt;
    }
}

ApiError not_the_catalogued(std::string_view key, std::uint64_t size, std::string_view sha256,
                            const CataloguedContent& expected) {
    log::error(kCacheTarget, "The store answered with bytes that are not the catalogued file; no copy was kept",
               {{"key", key},
                {"size", size},
                {"sha256", sha256},
                {"catalogued_size", expected.size ? std::to_string(*expected.size) : std::string("unknown")},
                {"catalogued_sha256", expected.sha256.value_or("unknown")}});
    return ApiError::storage(fmt::format("{}: the store answered {} bytes with SHA-256 {}, not the catalogued {} bytes with "
                                         "SHA-256 {}",
                                         key, size, sha256,
                                         expected.size ? std::to_string(*expected.size) : std::string("(unknown)"),
                                         expected.sha256.value_or("(unknown)")))
        .with_storage_fault(StorageFault::NotAsRecorded);
}

// The copies being made now, each its target's lock of one key, kept while someone holds or
// waits for it.
struct CopyTurns {
    struct Entry {
        runtime::RwLock lock;
        std::size_t takers = 0;
    };
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Entry>> by_target;
    std::atomic<std::size_t> awaited{0};
};

CopyTurns& copy_turns() {
    static CopyTurns turns;
    return turns;
}

// A caller's part in the copy of one target: the lock once taken, and its place in the table
// until it lets go (also when its wait is abandoned).
class CopyTurn {
public:
    explicit CopyTurn(const fs::path& target) : target_(target.string()) {
        auto& turns = copy_turns();
        std::lock_guard guard(turns.mutex);
        auto& entry = turns.by_target[target_];
        if (!entry) entry = std::make_shared<CopyTurns::Entry>();
        ++entry->takers;
        entry_ = entry;
    }
    CopyTurn(const CopyTurn&) = delete;
    CopyTurn& operator=(const CopyTurn&) = delete;
    ~CopyTurn() {
        held_.unlock();
        auto& turns = copy_turns();
        std::lock_guard guard(turns.mutex);
        if (--entry_->takers == 0) turns.by_target.erase(target_);
    }

    Task<void> take() {
        if (auto now = entry_->lock.try_write()) {
            held_ = std::move(*now);
            co_return;
        }
        struct Awaiting {
            Awaiting() { ++copy_turns().awaited; }
            ~Awaiting() { --copy_turns().awaited; }
        } awaiting;
        held_ = co_await entry_->lock.write();
    }

private:
    std::string target_;
    std::shared_ptr<CopyTurns::Entry> entry_;
    runtime::RwLock::WriteGuard held_;
};

// The object `record` names, written to the new file `temp` as the store sends it and held to
// the record (its size and SHA-256, where the record has one); forced to disk when `sync`.
// Nothing is left at `temp` when it fails: ApiError Storage for the store's bytes, Cache for
// the file's.
Task<void> write_verified(const BlobStore& store, const StoredRecord& record, const fs::path& temp, bool sync) {
    const std::string& key = record.key;
    CataloguedContent expected{record.size, std::nullopt};
    if (!record.sha256.empty()) expected.sha256 = record.sha256;
    auto object = co_await store.get_stream(record);
    int fd = -1;
    if (auto err = co_await step([&] {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) throw std::system_error(errno, std::system_category());
        })) {
        throw cache_failure("Failed to create cache temp file", *err);
    }

    crypto::Hasher hasher(crypto::DigestKind::Sha256);
    std::uint64_t received = 0;
    std::optional<ApiError> failure;
    try {
        while (auto chunk = co_await object.stream.next()) {
            received += chunk->size();
            // More bytes than the catalogue records are not the file, however the rest looks.
            if (expected.size && received > *expected.size) {
                failure = not_the_catalogued(key, received, "(not computed: too long)", expected);
                break;
            }
            if (auto err = co_await step([&] {
                    hasher.update(*chunk);
                    write_all(fd, *chunk);
                })) {
                failure = cache_failure("Cache write failed", *err);
                break;
            }
        }
    } catch (const ApiError& e) {
        failure = e;
    }
    object.stream.reset();
    if (!failure) {
        const std::string sha256 = crypto::to_hex(hasher.finish());
        if ((expected.size && received != *expected.size) || (expected.sha256 && lower_hex(*expected.sha256) != sha256)) {
            failure = not_the_catalogued(key, received, sha256, expected);
        }
    }
    if (!failure && sync) {
        // Forced to disk before the rename publishes it: after a power loss the name holds
        // either nothing or the whole object, never a truncated file served as whole.
        if (auto err = co_await step([&] {
                if (::fsync(fd) != 0) throw std::system_error(errno, std::system_category());
            })) {
            failure = cache_failure("Cache flush failed", *err);
        }
    }
    if (!failure) {
        if (auto err = co_await step([&] {
                const int closing = std::exchange(fd, -1);
                if (::close(closing) != 0) throw std::system_error(errno, std::system_category());
            })) {
            failure = cache_failure("Cache write failed", *err);
        }
    }
    if (failure) {
        co_await step([&] {
            if (fd >= 0) ::close(fd);
            ::unlink(temp.c_str());
        });
        throw *failure;
    }
}

}  // namespace

std::size_t copies_awaited() { return copy_turns().awaited.load(); }

std::string record_tag(const StoredRecord& record) {
    const std::string described = fmt::format("{}\n{}\n{}\n{}", record.key, record.size, lower_hex(record.sha256),
                                              record.e_tag.value_or(""));
    return crypto::to_hex(crypto::sha256(described)).substr(0, 16);
}

Task<fs::path> cache_object_locally(const BlobStore& store, StoredRecord record, std::string name) {
    const std::string key = record.key;
    CataloguedContent expected{record.size, std::nullopt};
    if (!record.sha256.empty()) expected.sha256 = record.sha256;
    // The name becomes a path inside the cache directory: it must not lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw ApiError::storage(fmt::format("Invalid content cache file name '{}'", name));
    }
    const fs::path dir = store.cache_dir / "content";
    const auto dot = name.rfind('.');
    const std::string tagged = dot == std::string::npos || dot == 0
                                   ? fmt::format("{}-{}", name, record_tag(record))
                                   : fmt::format("{}-{}{}", name.substr(0, dot), record_tag(record), name.substr(dot));
    const fs::path target = dir / tagged;

    // A copy is hashed once, before it is published; a later hit is checked by its size only,
    // which is what a copy left by an older version or cut short on disk gets wrong.
    const auto usable = [&expected](const std::optional<std::uint64_t>& size) {
        return size && (!expected.size || *size == *expected.size);
    };
    if (usable(co_await present_copy_size(target))) co_return target;
    // One copy of the object at a time: a caller that finds one under way waits for it, and
    // takes the copy it published.
    CopyTurn turn(target);
    co_await turn.take();
    const auto present = co_await present_copy_size(target);
    if (usable(present)) co_return target;
    if (present) {
        log::warn(kCacheTarget, "A content cache copy of another size than the catalogued file was dropped",
                  {{"key", key}, {"size", *present}, {"catalogued_size", *expected.size}});
        co_await step([&] {
            std::error_code ec;
            fs::remove(target, ec);
        });
    }

    if (auto err = co_await step([&] { fs::create_directories(dir); })) {
        throw cache_failure("Failed to create content cache dir", *err);
    }
    // A new name for every copy: concurrent copies of one object never share a file.
    const fs::path temp = dir / fmt::format(".{}.tmp", crypto::uuid_v4());
    co_await write_verified(store, record, temp, true);
    if (auto err = co_await step([&] { fs::rename(temp, target); })) {
        co_await step([&] { ::unlink(temp.c_str()); });
        throw cache_failure("Cache rename failed", *err);
    }
    co_return target;
}

Task<void> copy_object_to(const BlobStore& store, StoredRecord record, fs::path destination) {
    co_await write_verified(store, record, destination, false);
}

Task<std::string> get_bytes_cached(const BlobStore& store, const StoredRecord& record) {
    if (store.is_local) co_return co_await store.get_bytes(record);
    const fs::path dir = store.cache_dir / "artifacts";
    const std::string name = artifact_file_name(record.key, record.sha256);
    const fs::path path = dir / name;

    // A copy is held to the record as the store's answer is: one of another size or another
    // hash (cut short on disk, or left by an older version from unchecked bytes) is dropped.
    std::optional<std::string> cached;
    try {
        cached = co_await runtime::blocking([&]() -> std::optional<std::string> {
            const auto size = copy_size(path);
            if (!size) return std::nullopt;
            std::error_code ec;
            if (*size != record.size) {
                fs::remove(path, ec);
                return std::nullopt;
            }
            std::ifstream in(path, std::ios::binary);
            if (!in) return std::nullopt;
            std::string data(static_cast<std::size_t>(record.size), '\0');
            in.read(data.data(), static_cast<std::streamsize>(data.size()));
            if (!in || static_cast<std::uint64_t>(in.gcount()) != record.size) return std::nullopt;
            if (crypto::to_hex(crypto::sha256(data)) != lower_hex(record.sha256)) {
                fs::remove(path, ec);
                return std::nullopt;
            }
            return data;
        });
    } catch (...) {
        cached.reset();
    }
    if (cached) co_return std::move(*cached);

    std::string bytes = co_await store.get_bytes(record);

    // Keeping a copy is best effort. Each writer has its own temporary name: the JPEG and WebP
    // forms of one cover, or two versions of it, would otherwise share one and could publish
    // a mix of both.
    fs::path stem = fs::path(name).stem();
    if (stem.empty() || fs::path(name).extension().empty()) stem = name;
    const fs::path temp = dir / fmt::format("{}.{}.tmp", stem.string(), crypto::uuid_v4());
    co_await step([&] {
        fs::create_directories(dir);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw std::system_error(errno, std::system_category());
        try {
            write_all(fd, bytes);
            if (::fsync(fd) != 0) throw std::system_error(errno, std::system_category());
        } catch (...) {
            ::close(fd);
            ::unlink(temp.c_str());
            throw;
        }
        ::close(fd);
        std::error_code ec;
        fs::rename(temp, path, ec);
        if (ec) {
            fs::remove(temp, ec);
        }
    });
    co_return bytes;
}

}  // namespace folioark::core::blob
