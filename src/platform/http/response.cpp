/*
 * Opens regular files for reading at explicit offsets and builds responses around a body kind.
 * OpenFile::open checks the descriptor and records the size once; read_at, prefetch and cached
 * then work on that descriptor without sharing a file position. The Response factories start from
 * a status, set the content type and put a body in place, with text and json going through bytes.
 * body_text reads back the two kinds that sit in memory, and reason_phrase maps a status to its
 * words.
 */
#include "platform/http/response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace folioark::http {

std::shared_ptr<OpenFile> OpenFile::open(const std::filesystem::path& path) {
    // Without waiting: a FIFO where a file was is refused below as no regular file, rather than
    // holding a blocking-pool thread until something writes to it. Reads of a regular file are
    // the same either way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause of the failed fstat is kept first.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    }
    // The constructor is private, so make_shared cannot reach it. The size is the one seen at this
    // moment; a file that grows or shrinks later does not change size_.
    return std::shared_ptr<OpenFile>(new OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() { ::close(fd_); }

std::size_t OpenFile::read_at(std::uint64_t offset, char* out, std::size_t n) const {
    std::size_t total = 0;
    while (total < n) {
        // pread leaves the descriptor's own position alone, so several readers may share one
        // OpenFile. Each round asks for what is still missing, because one call may return less
        // than it was asked for.
        const ssize_t r = ::pread(fd_, out + total, n - total, static_cast<off_t>(offset + total));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        // Zero means the end of the file. The caller must look at the returned count, since a file
        // cut short after it was opened ends the read early without an exception.
        if (r == 0) break;
        total += static_cast<std::size_t>(r);
    }
    return total;
}

void OpenFile::prefetch(std::uint64_t offset, std::uint64_t n) const {
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

namespace {

// The kernel's page-cache census of a file range (Linux 6.5 and later); the C library and the
// kernel headers of the build may predate it, so the call is made by number.
constexpr long kCachestatCall = 451;
// The kernel reads this struct and fills the next one, so the order and width of their fields are
// fixed by the system call.
struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

}  // namespace

bool OpenFile::cached(std::uint64_t offset, std::uint64_t n) const {
    if (n == 0) return true;
    // An older kernel answers ENOSYS once; it is not asked again.
    static std::atomic<bool> unsupported{false};
    // The flag is shared by all files of the process. Relaxed order is enough, as it guards no
    // other data: a thread that sees it late makes one more call.
    if (unsupported.load(std::memory_order_relaxed)) return false;
    CachestatRange range{offset, n};
    Cachestat stat{};
    if (::syscall(kCachestatCall, fd_, &range, &stat, 0) != 0) {
        // Only ENOSYS is remembered. Other failures concern this call alone, and the next one asks
        // the kernel again.
        if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
        return false;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Pages past the end of the file cannot be cached, so the range is cut at size_; without this
    // a range reaching over the end would look uncached.
    const std::uint64_t end = std::min(offset + n, size_);
    if (end <= offset) return true;
    // Counts the pages the range touches, partial ones included. With 4096-byte pages, offset 5000
    // and end 9000, this is 3 - 1 = 2: the pages starting at 4096 and 8192.
    const std::uint64_t pages = (end + page - 1) / page - offset / page;
    return stat.cached >= pages;
}

Response Response::text(int status, std::string body) {
    return bytes(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::json(int status, std::string body) { return bytes(status, std::move(body), "application/json"); }

Response Response::bytes(int status, std::string body, std::string_view content_type) {
    Response r(status);
    r.headers_.set("content-type", content_type);
    r.body_ = std::move(body);
    return r;
}

Response Response::static_bytes(int status, std::string_view body, std::string_view content_type) {
    Response r(status);
    r.headers_.set("content-type", content_type);
    // Only the view is stored. A plain std::string here would copy the bytes into each answer.
    r.body_ = StaticBytes{body};
    return r;
}

Response Response::file(int status, FileSlice slice, std::string_view content_type) {
    Response r(status);
    // An empty type leaves the header out altogether, rather than sending it with no value.
    if (!content_type.empty()) r.headers_.set("content-type", content_type);
    r.body_ = std::move(slice);
    return r;
}

Response Response::stream(int status, StreamBody body, std::string_view content_type) {
    Response r(status);
    if (!content_type.empty()) r.headers_.set("content-type", content_type);
    r.body_ = std::move(body);
    return r;
}

// The view points into this response or into static bytes, so replacing the body may leave it
// dangling. A file, a stream or an upgrade gives the same empty view as an empty string does.
std::string_view Response::body_text() const {
    if (const auto* s = std::get_if<std::string>(&body_)) return *s;
    if (const auto* s = std::get_if<StaticBytes>(&body_)) return s->bytes;
    return {};
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Entity";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        // Codes outside the table end here, such as the 499 that router.cpp answers when a client
        // has left.
        default: return "";
    }
}

}  // namespace folioark::http
