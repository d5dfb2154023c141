/*
 * Writes a payload to a new file under the cache root's uploads directory while counting and
 * hashing the same bytes. A plain reader and a local file share spool_blocking, which runs whole
 * inside one runtime::blocking job; a multipart field is written by http::spool_field with a
 * hashing callback; an object stream awaits each piece and hands each write to a blocking job. All
 * of them make the directory first, then a new name, then the file, and fill in the hash after the
 * last byte. A source that fails becomes bad_request, a disk that fails becomes ApiError::cache,
 * and the upload limit has its own refusal. The limit is worked out separately from the stored
 * setting, and callers pass it in as bytes.
 */
#include "service/ingest/spool.hpp"

#include "core/blob/cache_dirs.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/app_settings.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <cstring>
#include <system_error>
#include <variant>
#include <vector>

namespace folioark::service::ingest {
namespace {

using core::ApiError;

// Takes the code as an argument instead of reading errno, so a caller can save it before other
// calls overwrite it, or bring it over from a blocking job.
std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A spool file that could not be written: the cache directory's failure (a full or read-only
// disk told apart), with the file named for the log.
ApiError spool_failure(std::string_view what, const std::filesystem::path& path, int err) {
    return ApiError::cache(fmt::format("{} {}: {}", what, path.string(), errno_text(err)), err);
}

// Takes an error_code because std::filesystem reports through one; its numeric value still goes
// into the ApiError, as an errno does in spool_failure.
ApiError spool_dir_failure(const std::filesystem::path& dir, const std::error_code& ec) {
    return ApiError::cache(fmt::format("Failed to create spool dir {}: {}", dir.string(), ec.message()), ec.value());
}

// Closes the descriptor it owns unless released.
struct Fd {
    // Any negative value means that nothing is held, so a failed open can be stored here and the
    // destructor leaves it alone.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A new spool file's name, carrying this process's mark in the directory, so that the files a
// killed process leaves are told from those of a live one (core/blob/cache_dirs.hpp). Blocking.
std::filesystem::path new_spool_path(const std::filesystem::path& dir) {
    // The parent of `dir` is passed as the cache root, so `dir` must be what spool_dir returned.
    return dir / core::blob::new_transient_name(dir.parent_path(), ".spool");
}

// Does the whole copy on the calling thread and reports by throwing, so it has to run inside
// runtime::blocking. The reader is used up to its end, or up to the piece that breaks the limit.
SpooledFile spool_blocking(core::blob::FileReader& source, const std::filesystem::path& cache_root,
                           std::optional<std::uint64_t> max_bytes) {
    const std::filesystem::path dir = spool_dir(cache_root);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw spool_dir_failure(dir, ec);
    SpooledFile spooled;
    spooled.path = new_spool_path(dir);
    Fd out;
    // The mode is narrowed by the process's umask. O_CLOEXEC keeps the descriptor out of programs
    // this process may start.
    out.fd = ::open(spooled.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) throw spool_failure("Failed to create spool file", spooled.path, errno);

    // The exception is kept and rethrown after the cleanup below, so one path closes and removes
    // the file whichever step failed.
    std::exception_ptr failure;
    try {
        crypto::Hasher hasher(crypto::DigestKind::Sha256);
        std::vector<char> buffer(65536);
        for (;;) {
            std::size_t n = 0;
            // This inner try covers the read alone: a source that breaks is reported as a bad
            // request, while hashing and disk errors keep their own kinds.
            try {
                n = source.read(buffer.data(), buffer.size());
            } catch (const std::exception& e) {
                throw ApiError::bad_request(fmt::format("Failed to read upload: {}", e.what()));
            }
            if (n == 0) break;
            spooled.size += n;
            // Checked before the piece is hashed or written, so the piece that goes over never
            // reaches the disk. A payload of exactly the limit passes: with 104,857,600 allowed,
            // byte 104,857,601 is the first refused.
            if (max_bytes && spooled.size > *max_bytes) {
                throw ApiError::payload_too_large(upload_past_limit_text(*max_bytes / 1048576));
            }
            hasher.update(buffer.data(), n);
            // write may take fewer bytes than asked, so the loop goes on from `done`; a call
            // interrupted by a signal is simply repeated.
            for (std::size_t done = 0; done < n;) {
                const ssize_t w = ::write(out.fd, buffer.data() + done, n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw spool_failure("Spool write failed", spooled.path, errno);
                }
                done += static_cast<std::size_t>(w);
            }
        }
        spooled.hash = crypto::to_hex(hasher.finish());
        // Writes go straight to the descriptor, so closing is the flush: its failure is the
        // one a buffered writer would report when flushing.
        const int fd = out.fd;
        // Cleared before the close, so that neither the cleanup below nor the destructor closes
        // the same number again, which by then could belong to another file.
        out.fd = -1;
        if (::close(fd) != 0) throw spool_failure("Spool flush failed", spooled.path, errno);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (out.fd >= 0) {
            ::close(out.fd);
            out.fd = -1;
        }
        // The error_code overload does not throw for a file system error, so the first failure is
        // the one the caller sees.
        std::filesystem::remove(spooled.path, ec);
        std::rethrow_exception(failure);
    }
    return spooled;
}

}  // namespace

std::uint64_t upload_limit_from_setting(const std::optional<std::string>& value) {
    // Counted in units of 1,048,576 bytes, like the setting; the shift by 20 at the end turns it
    // into bytes.
    constexpr std::uint64_t default_mb = 100;
    std::uint64_t mb = default_mb;
    if (value) {
        std::string_view text = *value;
        // std::from_chars accepts no plus sign, so one is taken off here. A second one stays and
        // makes the text unusable: "+50" gives 50, "++50" the default.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::uint64_t parsed = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The parse must end exactly at the end of the text, so "50MB", "50 " and "1.5" fall back
        // to the default. "0" is a usable number and gives a limit of 0 bytes, which refuses every
        // payload that is not empty.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && text.front() != '-') mb = parsed;
    }
    // A count so large that the bytes overflow is no usable limit either.
    if (mb > (std::numeric_limits<std::uint64_t>::max() >> 20)) mb = default_mb;
    return mb << 20;
}

runtime::Task<std::uint64_t> max_upload_size_mb(const core::db::Database& db) {
    std::optional<std::string> value;
    try {
        // A failed read leaves `value` empty, which upload_limit_from_setting treats like a
        // setting that was not stored.
        value = co_await db.read([](core::db::Connection& c) {
            return core::repository::app_settings::get(c, "general", "max_file_upload_size_in_mb");
        });
    } catch (const std::exception&) {
        // An unreadable setting gives the default limit.
    }
    co_return upload_limit_from_setting(value);
}

std::filesystem::path spool_dir(const std::filesystem::path& cache_root) { return cache_root / "uploads"; }

std::string upload_past_limit_text(std::uint64_t limit_mb) {
    return fmt::format("File size exceeds maximum allowed size of {} MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)",
                       limit_mb);
}

runtime::Task<SpooledFile> spool_stream(core::blob::FileReader& source, std::filesystem::path cache_root,
                                        std::optional<std::uint64_t> max_bytes) {
    // Captures by reference: the paths and the limit live in this coroutine's frame until the job
    // is done, but `source` belongs to the caller and must outlive the await.
    auto job = [&] { return spool_blocking(source, cache_root, max_bytes); };
    co_return co_await runtime::blocking(std::move(job));
}

runtime::Task<SpooledFile> spool_multipart_field(http::MultipartField& field, std::filesystem::path cache_root,
                                                 std::optional<std::uint64_t> max_bytes, runtime::OpenFilePlace place) {
    const std::filesystem::path dir = spool_dir(cache_root);
    SpooledFile spooled;
    {
        std::error_code ec;
        // Reports through `ec` and does not throw for a directory that cannot be made; the name is
        // chosen once the directory exists. `ec`, `dir` and `spooled` stay in the coroutine's
        // frame while the job runs.
        auto make_dir = [&] {
            std::filesystem::create_directories(dir, ec);
            if (!ec) spooled.path = new_spool_path(dir);
        };
        co_await runtime::blocking(std::move(make_dir));
        if (ec) throw spool_dir_failure(dir, ec);
    }
    // Held through a shared pointer, so copies of the record share one place. If the spooling
    // throws, the record goes and its hold on the place with it.
    spooled.place = std::make_shared<const runtime::OpenFilePlace>(std::move(place));
    // Shared with the callback below, so the hasher lives as long as either side needs it; finish
    // is called after spool_field has returned its size.
    auto hasher = std::make_shared<crypto::Hasher>(crypto::DigestKind::Sha256);
    try {
        auto spooling = http::spool_field(field, spooled.path, max_bytes,
                                          [hasher](std::string_view piece) { hasher->update(piece.data(), piece.size()); });
        spooled.size = co_await std::move(spooling);
    } catch (const http::SpoolError& e) {
        // spool_field removes its file on every failure.
        switch (e.kind()) {
            case http::SpoolError::Kind::create:
                throw ApiError::cache(fmt::format("Failed to create spool file {}: {}", spooled.path.string(), e.what()), e.error_number());
            case http::SpoolError::Kind::write:
                throw ApiError::cache(fmt::format("Spool write failed {}: {}", spooled.path.string(), e.what()), e.error_number());
            case http::SpoolError::Kind::flush:
                throw ApiError::cache(fmt::format("Spool flush failed {}: {}", spooled.path.string(), e.what()), e.error_number());
            case http::SpoolError::Kind::read:
                throw ApiError::bad_request(fmt::format("Failed to read file data: {}", e.what()));
            case http::SpoolError::Kind::too_large:
                throw ApiError::payload_too_large(upload_past_limit_text(max_bytes.value_or(0) / 1048576));
        }
        // Reached for a kind without a case above; the SpoolError then goes on unchanged.
        throw;
    } catch (const http::MultipartError& e) {
        throw ApiError::bad_request(fmt::format("Failed to read file data: {}", e.what()));
    }
    spooled.hash = crypto::to_hex(hasher->finish());
    co_return spooled;
}

runtime::Task<SpooledFile> spool_object_stream(core::blob::ObjectByteStream& source, std::filesystem::path cache_root) {
    const std::filesystem::path dir = spool_dir(cache_root);
    SpooledFile spooled;
    // Failures come back as a value and are thrown once the coroutine runs again. O_EXCL refuses a
    // name that already exists, and mode 0600 keeps the file to its owner.
    const auto created = co_await runtime::blocking([&]() -> std::variant<int, ApiError> {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return spool_dir_failure(dir, ec);
        spooled.path = new_spool_path(dir);
        const int fd = ::open(spooled.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return spool_failure("Failed to create spool file", spooled.path, errno);
        return fd;
    });
    if (const auto* refused = std::get_if<ApiError>(&created)) throw *refused;
    Fd out;
    out.fd = std::get<int>(created);
    std::exception_ptr failure;
    try {
        crypto::Hasher hasher(crypto::DigestKind::Sha256);
        for (;;) {
            std::optional<std::string> piece;
            try {
                piece = co_await source.next();
            } catch (const std::exception& e) {
                throw ApiError::bad_request(fmt::format("Failed to read upload: {}", e.what()));
            }
            if (!piece) break;
            // An empty piece is not the end of the stream; an absent one is.
            if (piece->empty()) continue;
            spooled.size += piece->size();
            hasher.update(piece->data(), piece->size());
            // errno belongs to the thread that made the call, so the job returns it as its result,
            // with 0 for success.
            const int err = co_await runtime::blocking([&] {
                for (std::size_t done = 0; done < piece->size();) {
                    const ssize_t w = ::write(out.fd, piece->data() + done, piece->size() - done);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    // A write that takes nothing without an error would repeat for ever, so it
                    // counts as an input/output error.
                    if (w == 0) return EIO;
                    done += static_cast<std::size_t>(w);
                }
                return 0;
            });
            if (err != 0) throw spool_failure("Spool write failed", spooled.path, err);
        }
        spooled.hash = crypto::to_hex(hasher.finish());
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) throw spool_failure("Spool flush failed", spooled.path, errno);
    } catch (...) {
        failure = std::current_exception();
    }
    // The cleanup waits until after the handler because C++ allows no co_await inside a catch
    // block.
    if (failure) {
        if (out.fd >= 0) {
            ::close(out.fd);
            out.fd = -1;
        }
        auto removal = remove_spool_file(spooled.path);
        co_await std::move(removal);
        std::rethrow_exception(failure);
    }
    co_return spooled;
}

runtime::Task<SpooledFile> spool_local_file(std::filesystem::path path, std::filesystem::path cache_root) {
    auto job = [&]() -> SpooledFile {
        Fd in;
        // Every failure to open, a refused permission included, is reported as not found with the
        // system's text. `in` is declared before the reader and so closes the descriptor after the
        // reader is gone.
        in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) throw ApiError::not_found(fmt::format("Cannot open {}: {}", path.string(), errno_text(errno)));
        core::blob::FdReader reader(in.fd);
        return spool_blocking(reader, cache_root, std::nullopt);
    };
    co_return co_await runtime::blocking(std::move(job));
}

runtime::Task<void> remove_spool_file(std::filesystem::path path) {
    auto job = [&] {
        std::error_code ec;
        // With the error_code overload a file that is already gone is no error, so removing twice
        // does no harm.
        std::filesystem::remove(path, ec);
    };
    co_await runtime::blocking(std::move(job));
}

}  // namespace folioark::service::ingest
