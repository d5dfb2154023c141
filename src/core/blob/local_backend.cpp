/*
 * Keeps store objects as plain files in a directory tree. Single writes, multipart uploads and
 * copies share one path: create_temp makes and locks a part file beside the target, write_all
 * fills it, and publish syncs it and renames it into place. Reads open the file once and hand the
 * descriptor to a stream, while listings walk the tree in batches. The coroutines send their
 * file-system work to the blocking pool, and a BackendError has the root cut from its text before
 * it leaves them. The lock on a part file is the state shared with remove_abandoned_parts,
 * possibly across processes.
 */
#include "core/blob/local_backend.hpp"

#include "core/blob/stat_time.hpp"
#include "core/error/api_error.hpp"


#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

// Block size of copy, whose whole loop runs within one hop to the pool, so smaller pieces cost
// only more system calls.
constexpr std::size_t kReadChunk = 64 * 1024;
// Pieces of an object read for a stream: each one is a hop to the blocking pool, which costs
// more than the copy on a busy machine, so streamed bodies take larger pieces.
constexpr std::size_t kStreamChunk = 1024 * 1024;

std::string errno_text(int err) { return std::system_category().message(err); }

// The kind of a failure the file system refused, for the client's answer.
StorageFault fault_of_errno(int err) {
    if (err == EROFS) return StorageFault::ReadOnly;
    if (err == EACCES || err == EPERM) return StorageFault::NoPermission;
    return StorageFault::Unknown;
}

// Turns an errno into the matching BackendError and never returns. `err` is passed in because
// cleanup such as unlink may overwrite errno before the failure is reported.
[[noreturn]] void fail(std::string_view what, const fs::path& p, int err) {
    // ENOTDIR means that a parent in the path is a plain file: no object can exist below it, so it
    // counts as missing just as ENOENT does.
    bool missing = err == ENOENT || err == ENOTDIR;
    std::string text = fmt::format("{} {}: {}", what, p.string(), errno_text(err));
    if (is_no_space_errno(err)) throw BackendError::no_space(std::move(text), p.string());
    throw BackendError(std::move(text), missing).with_fault(fault_of_errno(err));
}

// The same failure naming paths inside the root relative to it: a failure's text can reach a
// client (a batch's per-entry result), and the root is the server's data directory.
BackendError without_root(const fs::path& root, const BackendError& e) {
    const std::string prefix = root.string();
    std::string text = e.what();
    // With root /data, "open /data/a/b: ..." becomes "open a/b: ...", since the slash goes with
    // the prefix, while a bare "/data" becomes ".". The search goes on from the place of the
    // replacement, so a text with several paths has each one rewritten.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
        const std::size_t end = at + prefix.size();
        if (end < text.size() && text[end] == '/') text.replace(at, prefix.size() + 1, "");
        else text.replace(at, prefix.size(), ".");
    }
    return e.with_text(std::move(text));
}

// Runs `f`, its failures rewritten by without_root.
template <class F>
decltype(auto) inside(const fs::path& root, F&& f) {
    // Only a BackendError is rewritten; other exceptions pass through unchanged.
    try {
        return f();
    } catch (const BackendError& e) {
        throw without_root(root, e);
    }
}

// Builds the metadata from a stat result the caller already has, without touching the file again.
// The tag is inode, modification time in nanoseconds and size, in hex: inode 26, time 1 s + 5 ns
// and 255 bytes give "1a-3b9aca05-ff".
ObjectMetadata metadata_of(std::string location, const struct stat& st) {
    ObjectMetadata m;
    m.location = std::move(location);
    m.last_modified = modified_at(st);
    m.size = static_cast<std::uint64_t>(st.st_size);
    // Every rewrite renames a new file into place: a new inode and modification time.
    m.e_tag = fmt::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                          static_cast<std::uint64_t>(st.st_size));
    return m;
}

// Follows symbolic links, so a link to a file describes the file it points to. A directory is
// reported with the missing flag set: it exists on disk, but the store has no object of that name.
struct stat stat_object(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) fail("stat", p, errno);
    if (S_ISDIR(st.st_mode)) throw BackendError(fmt::format("{} is a directory, not an object", p.string()), true);
    return st;
}

// Sole owner of a descriptor, with -1 for none. Closing it also ends the flock taken through it,
// so how long an Fd lives decides how long a part file is protected from the sweep.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Writes the whole buffer at `offset`, going on after short writes and interrupted calls. pwrite
// leaves the file position alone, so multipart parts can be written in any order through one
// descriptor. On failure the part file stays; removing it is the caller's task.
void write_all(int fd, const char* data, std::size_t size, std::uint64_t offset, const fs::path& p) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", p, errno);
        }
        if (n == 0) throw BackendError(fmt::format("write {}: wrote zero bytes", p.string()));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// The part file shares the target's directory, because rename replaces a file atomically only
// within one file system. The prefix is what listings skip and the sweep looks for; the random
// UUID keeps writers of one target apart.
fs::path temp_beside(const fs::path& target) {
    return target.parent_path() / (std::string(kLocalPartPrefix) + crypto::uuid_v4());
}

// The part file of a write is locked for as long as its descriptor is open: the lock ends with
// the writing process, so a part file nobody holds is the remnant of a process that died
// mid-write, and the start-up sweep removes it (a part file of another running process, such as
// an import beside the server, stays locked and is left alone).
Fd create_temp(const fs::path& target, fs::path& temp) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        // Never "not found": a missing or blocked directory of a write is the store failing.
        std::string text = fmt::format("create directory {}: {}", target.parent_path().string(), ec.message());
        if (is_no_space_errno(ec.value())) throw BackendError::no_space(std::move(text), target.parent_path().string());
        // The number is an errno only in these two categories; in another one it would be matched
        // to an unrelated fault.
        throw BackendError(std::move(text)).with_fault(ec.category() == std::system_category() ||
                                                               ec.category() == std::generic_category()
                                                           ? fault_of_errno(ec.value())
                                                           : StorageFault::Unknown);
    }
    for (int attempt = 0;; ++attempt) {
        temp = temp_beside(target);
        // O_EXCL makes the call fail rather than open an existing file, so two writers can never
        // share a part file.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) fail("create", temp, errno);
        // This wait is normally over at once; the other taker of the lock is a sweep that opened
        // the new file first, and it holds the lock only while it unlinks.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                int err = errno;
                ::unlink(temp.c_str());
                fail("lock", temp, err);
            }
        }
        // A sweep may have taken the file between its creation and the lock: it is unlinked
        // then, and a fresh one is made.
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) {
            int err = errno;
            ::unlink(temp.c_str());
            fail("stat", temp, err);
        }
        // A link count of zero means that the sweep won: the descriptor still works, but there is
        // no name left to rename. The Fd then closes and the loop starts over with a new name,
        // giving up after the fourth lost file.
        if (st.st_nlink > 0) return fd;
        if (attempt >= 3) throw BackendError(fmt::format("create {}: removed while being created", temp.string()));
    }
}

// Forces the data to disk, then publishes it under the target name.
void publish(Fd& fd, const fs::path& temp, const fs::path& target) {
    // The data must reach the disk before the rename. In the other order a power cut could leave
    // the final name on a file whose contents were never written.
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail("sync", temp, err);
    }
    // Renamed while still open, so the lock that keeps the sweep away lasts until the file has
    // its final name.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        fail("rename", target, err);
    }
    fd.reset();
    // The new name lives in the directory: until the directory is on disk too, a power cut can
    // take the object back after its record was written. A write not known to last fails.
    const fs::path directory = target.parent_path();
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // By now the object already has its final name, so a failure here reports an error although
    // the new content is visible to readers. No part file is left to remove.
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) fail("sync", directory, errno);
}

// Streams the bytes from offset_ up to, but not including, end_. It owns the descriptor, so a
// rename over the path or a deletion while streaming does not change what is read.
class LocalByteSource : public ByteSource {
public:
    LocalByteSource(Fd fd, fs::path root, fs::path path, std::uint64_t offset, std::uint64_t end)
        : fd_(std::move(fd)), root_(std::move(root)), path_(std::move(path)), offset_(offset), end_(end) {}

    Task<std::optional<std::string>> next() override {
        if (offset_ >= end_) co_return std::nullopt;
        // A remaining 2.5 MiB is asked for as 1 MiB, 1 MiB and 0.5 MiB. A short read is no error:
        // the buffer shrinks to what came and offset_ moves by that much.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunk, end_ - offset_));
        std::string chunk = co_await runtime::blocking([&] {
            return inside(root_, [&] {
                std::string buf(want, '\0');
                for (;;) {
                    ssize_t n = ::pread(fd_.get(), buf.data(), want, static_cast<off_t>(offset_));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) fail("read", path_, errno);
                    buf.resize(static_cast<std::size_t>(n));
                    return buf;
                }
            });
        });
        // Zero bytes before end_ mean that the file was shortened after it was opened. Ending the
        // stream quietly would pass off a truncated body as whole. This runs outside `inside`, so
        // the root is removed by hand.
        if (chunk.empty()) {
            throw without_root(root_, BackendError(fmt::format("read {}: file ended early", path_.string())));
        }
        offset_ += chunk.size();
        co_return chunk;
    }

private:
    Fd fd_;
    fs::path root_;
    fs::path path_;
    std::uint64_t offset_;
    std::uint64_t end_;
};

// Lists files lazily: next() hands out queued items and calls fill() for another batch only when
// the queue is empty.
class LocalListSource : public ListSource {
public:
    LocalListSource(fs::path root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

    Task<std::optional<ObjectMetadata>> next() override {
        if (pending_.empty() && !done_) co_await runtime::blocking([this] { fill(); });
        // fill() returns with an empty queue only at the end of the walk, so an empty queue here
        // means the listing is over and not that a batch found nothing.
        if (pending_.empty()) co_return std::nullopt;
        auto item = std::move(pending_.front());
        pending_.pop_front();
        // The item is already off the queue, so a caller that carries on after this error gets the
        // next entry.
        if (item.error) throw without_root(root_, BackendError(*item.error));
        co_return std::move(item.meta);
    }

private:
    struct Item {
        ObjectMetadata meta;
        std::optional<std::string> error;
    };

    // Walks on from where the last batch stopped; symbolic links to directories are not
    // entered, so the walk ends on any tree.
    void fill() {
        constexpr std::size_t kBatch = 256;
        std::error_code ec;
        if (!started_) {
            started_ = true;
            fs::path dir = path_.empty() ? root_ : root_ / path_;
            // A missing directory, a plain file or a symbolic link at this path gives an empty
            // listing and no error: a store has no directories, so a prefix without objects is
            // simply empty.
            if (!fs::is_directory(fs::symlink_status(dir, ec))) {
                done_ = true;
                return;
            }
            it_ = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                pending_.push_back({{}, fmt::format("list {}: {}", dir.string(), ec.message())});
                done_ = true;
                return;
            }
        }
        // Only queued items count towards the batch, so one call may pass over many directories
        // and part files before it returns.
        while (pending_.size() < kBatch && it_ != fs::recursive_directory_iterator()) {
            const auto& entry = *it_;
            auto name = entry.path().filename().string();
            // A link to a directory is not a directory here and goes on to the stat below, which
            // follows it and drops it there. A link to a file is listed with the size and time of
            // its target.
            bool is_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
            if (!is_dir && name.rfind(kLocalPartPrefix, 0) != 0) {
                struct stat st{};
                // Locations are relative to the root and not to the listed path, so they can be
                // given back to get or remove as they are: root /data and file /data/a/b list as
                // "a/b".
                auto rel = entry.path().lexically_relative(root_).generic_string();
                if (::stat(entry.path().c_str(), &st) != 0) {
                    // A file deleted between the directory's read and its stat is gone from
                    // the listing, as it is from a store's listing made a moment later.
                    if (errno != ENOENT)
                        pending_.push_back({{}, fmt::format("stat {}: {}", entry.path().string(), errno_text(errno))});
                } else if (!S_ISDIR(st.st_mode)) {
                    pending_.push_back({metadata_of(rel, st), std::nullopt});
                }
            }
            it_.increment(ec);
            if (ec) {
                // The walk cannot go on after a failed step. The items queued before it are still
                // handed out, then this error, then the end.
                pending_.push_back({{}, fmt::format("list {}: {}", root_.string(), ec.message())});
                done_ = true;
                return;
            }
        }
        if (it_ == fs::recursive_directory_iterator()) done_ = true;
    }

    fs::path root_;
    std::string path_;
    bool started_ = false;
    bool done_ = false;
    fs::recursive_directory_iterator it_;
    std::deque<Item> pending_;
};

// An upload whose parts go straight to their place in one part file, so completing it needs no
// joining step. The open descriptor holds the lock from start_multipart until complete or abort,
// which keeps the sweep away during long pauses between parts.
class LocalMultipart : public MultipartUpload {
public:
    LocalMultipart(fs::path root, fs::path target, fs::path temp, Fd fd)
        : root_(std::move(root)), target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}
    // An upload dropped without complete or abort, or whose complete threw, removes its part file
    // here. If the rename had already happened the old name is gone and unlink does nothing.
    ~LocalMultipart() override {
        if (!finished_) ::unlink(temp_.c_str());
    }

    Task<void> upload_part(int number, std::string data, std::shared_ptr<std::atomic<bool>>) override {
        // Numbers start at 1, so part 3 begins at 2 * kPartSize. This holds only if every part but
        // the last is exactly kPartSize long; a shorter one would leave a gap that reads as zeros.
        std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * kPartSize;
        co_await runtime::blocking(
            [&] { inside(root_, [&] { write_all(fd_.get(), data.data(), data.size(), offset, temp_); }); });
    }

    Task<std::optional<std::string>> complete() override {
        auto stored = co_await runtime::blocking([&] {
            return inside(root_, [&] {
                publish(fd_, temp_, target_);
                return metadata_of(target_.string(), stat_object(target_));
            });
        });
        // Set only after publish and the stat succeeded, so that a failure leaves the cleanup to
        // the destructor.
        finished_ = true;
        co_return stored.e_tag;
    }

    Task<void> abort() override {
        co_await runtime::blocking([&] {
            fd_.reset();
            ::unlink(temp_.c_str());
        });
        finished_ = true;
    }

private:
    fs::path root_;
    fs::path target_;
    fs::path temp_;
    Fd fd_;
    bool finished_ = false;
};

class LocalBackend : public ObjectBackend {
public:
    explicit LocalBackend(fs::path root) : root_(std::move(root)) {}

    fs::path file(const std::string& path) const { return root_ / path; }
    std::optional<fs::path> local_file(const std::string& path) const override { return file(path); }

    Task<ObjectMetadata> put(std::string path, std::string data, std::optional<std::string>) override {
        co_return co_await runtime::blocking([&] { return inside(root_, [&] {
            auto target = file(path);
            fs::path temp;
            Fd fd = create_temp(target, temp);
            // Covers only the writing: publish removes the part file itself when its sync or
            // rename fails.
            try {
                write_all(fd.get(), data.data(), data.size(), 0, temp);
            } catch (...) {
                ::unlink(temp.c_str());
                throw;
            }
            publish(fd, temp, target);
            return metadata_of(path, stat_object(target));
        }); });
    }

    Task<std::shared_ptr<MultipartUpload>> start_multipart(std::string path, std::optional<std::string>) override {
        co_return co_await runtime::blocking([&]() -> std::shared_ptr<MultipartUpload> {
            return inside(root_, [&]() -> std::shared_ptr<MultipartUpload> {
                auto target = file(path);
                fs::path temp;
                Fd fd = create_temp(target, temp);
                // The descriptor moves into the upload together with its lock, so the part file is
                // never unlocked between creation and the first part.
                return std::make_shared<LocalMultipart>(root_, target, temp, std::move(fd));
            });
        });
    }

    Task<void> copy(std::string from, std::string to) override {
        co_await runtime::blocking([&] { inside(root_, [&] {
            auto source = file(from);
            // The source is opened before create_temp, so a missing source leaves neither new
            // directories nor a part file. The descriptor also keeps the old content readable when
            // `from` and `to` are the same object.
            Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.get() < 0) fail("open", source, errno);
            struct stat st{};
            if (::fstat(in.get(), &st) != 0) fail("stat", source, errno);
            if (S_ISDIR(st.st_mode)) throw BackendError(fmt::format("{} is a directory", source.string()), true);
            auto target = file(to);
            fs::path temp;
            Fd out = create_temp(target, temp);
            try {
                std::string buf(kReadChunk, '\0');
                std::uint64_t offset = 0;
                for (;;) {
                    ssize_t n = ::read(in.get(), buf.data(), buf.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) fail("read", source, errno);
                    if (n == 0) break;
                    write_all(out.get(), buf.data(), static_cast<std::size_t>(n), offset, temp);
                    offset += static_cast<std::uint64_t>(n);
                }
            } catch (...) {
                ::unlink(temp.c_str());
                throw;
            }
            publish(out, temp, target);
        }); });
    }

    std::unique_ptr<ListSource> list(std::string path) override {
        return std::make_unique<LocalListSource>(root_, std::move(path));
    }

    Task<ObjectMetadata> head(std::string path) override {
        co_return co_await runtime::blocking(
            [&] { return inside(root_, [&] { return metadata_of(path, stat_object(file(path))); }); });
    }

    Task<BackendRead> get(std::string path, ReadOptions options) override {
        co_return co_await runtime::blocking([&] { return inside(root_, [&] {
            auto p = file(path);
            Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0) fail("open", p, errno);
            struct stat st{};
            // Size and tag come from the opened descriptor and not from the path, so they describe
            // the very file being streamed even if a writer renames a new one into place
            // meanwhile.
            if (::fstat(fd.get(), &st) != 0) fail("stat", p, errno);
            if (S_ISDIR(st.st_mode)) throw BackendError(fmt::format("{} is a directory, not an object", p.string()), true);
            auto size = static_cast<std::uint64_t>(st.st_size);
            std::uint64_t start = 0, end = size;
            if (options.range) {
                // An empty object fails for any range, as no start lies below 0 bytes. The end is
                // exclusive and clipped: range 90 to 200 of a 100-byte object yields bytes 90 to
                // 99.
                if (options.range->start >= size) {
                    throw BackendError(fmt::format("range start {} is not within the object's {} bytes",
                                                   options.range->start, size));
                }
                start = options.range->start;
                end = std::min(options.range->end, size);
            }
            BackendRead read;
            read.metadata = metadata_of(path, st);
            read.body = std::make_unique<LocalByteSource>(std::move(fd), root_, p, start, end);
            return read;
        }); });
    }

    Task<void> remove(std::string path) override {
        co_await runtime::blocking([&] { inside(root_, [&] {
            auto p = file(path);
            struct stat st{};
            // lstat looks at the link itself, as unlink does, so a link to a directory can be
            // removed. If lstat fails, unlink runs anyway and its errno is the one reported, with
            // ENOENT becoming the missing flag.
            if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                throw BackendError(fmt::format("{} is a directory, not an object", p.string()), true);
            }
            if (::unlink(p.c_str()) != 0) fail("delete", p, errno);
        }); });
    }

    // Removes one path after another, with results in the order of `paths`. A BackendError fills
    // its own slot and the rest go on; any other exception ends the whole call.
    Task<DeleteResults> remove_many(std::vector<std::string> paths) override {
        DeleteResults results;
        results.reserve(paths.size());
        for (auto& path : paths) {
            try {
                co_await remove(std::move(path));
                results.emplace_back(std::nullopt);
            } catch (const BackendError& e) {
                results.emplace_back(e);
            }
        }
        co_return results;
    }

private:
    fs::path root_;
};

}  // namespace

std::uint64_t remove_abandoned_parts(const fs::path& root) {
    std::uint64_t removed = 0;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // A failed step ends the sweep without an error, and the count so far is returned. Files that
    // cannot be checked, opened or locked are passed over.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        if (entry.path().filename().string().rfind(kLocalPartPrefix, 0) != 0) continue;
        std::error_code kind;
        if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
        Fd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) continue;
        // Held by a live writer: not abandoned.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Unlinked while the lock is held, so a writer waiting in create_temp finds the link count
        // at zero. If a writer published between the open and the lock, the part name no longer
        // exists: unlink fails, the object stays and nothing is counted.
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

// Does no disk work: a missing root is created by the first write.
std::shared_ptr<ObjectBackend> make_local_backend(fs::path root) { return std::make_shared<LocalBackend>(std::move(root)); }

}  // namespace folioark::core::blob
