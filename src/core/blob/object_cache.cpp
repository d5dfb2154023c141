#include "core/blob/object_cache.hpp"

#include "core/blob/object_key.hpp"
#include "platform/crypto/crypto.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace folioark::core::blob {
namespace fs = std::filesystem;
namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::system_category());
        if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs a file-system step on the blocking pool; a failure of the pool itself is reported the
// way a failed step would be, as "background task failed".
template <typename F>
Task<std::optional<std::string>> step(F fn) {
    try {
        co_await runtime::blocking(fn);
        co_return std::nullopt;
    } catch (const std::system_error& e) {
        co_return e.code().message();
    } catch (...) {
        co_return std::string("background task failed");
    }
}

}  // namespace

std::string artifact_file_name(std::string_view key, std::string_view suffix) {
    std::string name;
    replace_unsafe_file_name_chars(key, name);
    name += '-';
    name += keep_alphanumeric_and_dash(suffix);
    return name;
}

Task<fs::path> cache_object_locally(const BlobStore& store, std::string key, std::string name) {
    // The name becomes a path inside the cache directory: it must not lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw ApiError::storage(fmt::format("Invalid content cache file name '{}'", name));
    }
    const fs::path dir = store.cache_dir / "content";
    const fs::path target = dir / name;

    bool present = false;
    try {
        present = co_await runtime::blocking([&] {
            std::error_code ec;
            return fs::exists(target, ec);
        });
    } catch (...) {
        present = false;
    }
    if (present) co_return target;

    if (auto err = co_await step([&] { fs::create_directories(dir); })) {
        throw ApiError::storage(fmt::format("Failed to create content cache dir: {}", *err));
    }
    // A new name for every copy: concurrent copies of one object never share a file.
    const fs::path temp = dir / fmt::format(".{}.tmp", crypto::uuid_v4());

    auto object = co_await store.get_stream(key);
    int fd = -1;
    if (auto err = co_await step([&] {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) throw std::system_error(errno, std::system_category());
        })) {
        throw ApiError::storage(fmt::format("Failed to create cache temp file: {}", *err));
    }

    std::optional<ApiError> failure;
    try {
        while (auto chunk = co_await object.stream.next()) {
            if (auto err = co_await step([&] { write_all(fd, *chunk); })) {
                failure = ApiError::storage(fmt::format("Cache write failed: {}", *err));
                break;
            }
        }
    } catch (const ApiError& e) {
        failure = e;
    }
    object.stream.reset();
    if (!failure) {
        // Forced to disk before the rename publishes it: after a power loss the name holds
        // either nothing or the whole object, never a truncated file served as whole.
        if (auto err = co_await step([&] {
                if (::fsync(fd) != 0) throw std::system_error(errno, std::system_category());
            })) {
            failure = ApiError::storage(fmt::format("Cache flush failed: {}", *err));
        }
    }
    if (failure) {
        co_await step([&] {
            ::close(fd);
            ::unlink(temp.c_str());
        });
        throw *failure;
    }
    if (auto err = co_await step([&] {
            if (::close(fd) != 0) throw std::system_error(errno, std::system_category());
            fs::rename(temp, target);
        })) {
        throw ApiError::storage(fmt::format("Cache rename failed: {}", *err));
    }
    co_return target;
}

Task<std::string> get_bytes_cached(const BlobStore& store, std::string key, std::string suffix) {
    if (store.is_local) co_return co_await store.get_bytes(key);
    const fs::path dir = store.cache_dir / "artifacts";
    const std::string name = artifact_file_name(key, suffix);
    const fs::path path = dir / name;

    std::optional<std::string> cached;
    try {
        cached = co_await runtime::blocking([&]() -> std::optional<std::string> {
            std::ifstream in(path, std::ios::binary);
            if (!in) return std::nullopt;
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) return std::nullopt;
            return data;
        });
    } catch (...) {
        cached.reset();
    }
    if (cached) co_return std::move(*cached);

    std::string bytes = co_await store.get_bytes(key);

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
