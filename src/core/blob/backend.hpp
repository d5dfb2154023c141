#pragma once
// What the store handle asks of a backend (the local directory or an S3-compatible bucket).
// Backends speak store paths (prefix already applied) and report failures as BackendError,
// telling a missing object apart; the handle turns those into ApiError.

#include "core/error/api_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::core::blob {

using core::StorageFault;

template <typename T = void>
using Task = boost::asio::awaitable<T>;

struct ObjectMetadata {
    // Store path for reads, probes and puts; the key for listing items.
    std::string location;
    std::chrono::system_clock::time_point last_modified{};
    std::uint64_t size = 0;
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
};

// Half-open byte range [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct ReadOptions {
    std::optional<ByteRange> range;
    // The caller reads the body whole before anything is done with it (no reader paces it):
    // the time the store takes for it is bounded by the operation's time limit too.
    bool read_whole = false;
};

class BackendError : public std::runtime_error {
public:
    explicit BackendError(std::string text, bool not_found = false)
        : std::runtime_error(std::move(text)), not_found_(not_found) {}
    bool not_found() const noexcept { return not_found_; }
    // What kind of failure it was, for the client's answer and the health verdict.
    StorageFault fault() const noexcept { return fault_; }
    BackendError&& with_fault(StorageFault fault) && {
        fault_ = fault;
        return std::move(*this);
    }

    // The disk (or the quota) under the store is full; `path` is the file the write was for,
    // in full, for the log only (the text may reach a client and names paths inside the root).
    static BackendError no_space(std::string text, std::string path) {
        BackendError e(std::move(text));
        e.no_space_ = true;
        e.path_ = std::move(path);
        return e;
    }
    BackendError with_text(std::string text) const {
        BackendError e(std::move(text), not_found_);
        e.fault_ = fault_;
        e.no_space_ = no_space_;
        e.path_ = path_;
        return e;
    }
    bool no_space() const noexcept { return no_space_; }
    const std::string& path() const noexcept { return path_; }

private:
    bool not_found_;
    StorageFault fault_ = StorageFault::Unknown;
    bool no_space_ = false;
    std::string path_;
};

// Object bytes in order; nullopt at the end. Failures throw BackendError.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Task<std::optional<std::string>> next() = 0;
};

// Every object below a path, at any depth; nullopt at the end. A failure throws BackendError;
// the caller may ask again for the items after it.
class ListSource {
public:
    virtual ~ListSource() = default;
    virtual Task<std::optional<ObjectMetadata>> next() = 0;
};

// One multipart upload. Parts may be uploaded concurrently; nothing is readable under the
// path before complete().
class MultipartUpload {
public:
    virtual ~MultipartUpload() = default;
    virtual Task<void> upload_part(int number, std::string data, std::shared_ptr<std::atomic<bool>> cancel) = 0;
    // The entity tag the store answered for the whole object, if it gave one.
    virtual Task<std::optional<std::string>> complete() = 0;
    virtual Task<void> abort() = 0;
};

// A multipart upload begun and neither completed nor aborted: its parts stay in the store.
struct IncompleteUpload {
    // Store path for the backend; the key once the handle gives it out.
    std::string location;
    std::string upload_id;
    std::chrono::system_clock::time_point initiated{};
};

struct BackendRead {
    ObjectMetadata metadata;
    std::unique_ptr<ByteSource> body;
};

// One result per path of a bulk delete: no value on success.
using DeleteResults = std::vector<std::optional<BackendError>>;

class ObjectBackend {
public:
    virtual ~ObjectBackend() = default;
    virtual Task<ObjectMetadata> put(std::string path, std::string data, std::optional<std::string> content_type) = 0;
    // A put that takes effect only where nothing is stored under `path`: nullopt when an
    // object was there already. A backend that offers no such condition puts as put() does:
    // its caller must not take the write for a proof that it came first.
    virtual Task<std::optional<ObjectMetadata>> put_if_absent(std::string path, std::string data,
                                                              std::optional<std::string> content_type) {
        co_return co_await put(std::move(path), std::move(data), std::move(content_type));
    }
    virtual Task<std::shared_ptr<MultipartUpload>> start_multipart(std::string path,
                                                                   std::optional<std::string> content_type) = 0;
    virtual Task<void> copy(std::string from, std::string to) = 0;
    virtual std::unique_ptr<ListSource> list(std::string path) = 0;
    virtual Task<ObjectMetadata> head(std::string path) = 0;
    virtual Task<BackendRead> get(std::string path, ReadOptions options) = 0;
    virtual Task<void> remove(std::string path) = 0;
    virtual Task<DeleteResults> remove_many(std::vector<std::string> paths) = 0;
    // The incomplete multipart uploads below `path`, at most `limit` of them; nullopt when the
    // backend keeps none or the store does not list them. Failures throw BackendError.
    virtual Task<std::optional<std::vector<IncompleteUpload>>> list_uploads(std::string, std::size_t) {
        co_return std::nullopt;
    }
    // Aborts one incomplete upload; one that is gone already counts as aborted.
    virtual Task<void> abort_upload(std::string, std::string) { co_return; }
    // The file that holds the object of `path`, for a backend that keeps objects as files;
    // whether it exists is not checked.
    virtual std::optional<std::filesystem::path> local_file(const std::string&) const { return std::nullopt; }
};

// The most pages one listing of an S3-compatible store may take: a hundred million objects at
// the store's largest page of 1000.
inline constexpr std::uint64_t kMaxListPages = 100000;

// Size of every multipart part but the last.
inline constexpr std::uint64_t kPartSize = 16 * 1024 * 1024;

}  // namespace folioark::core::blob
