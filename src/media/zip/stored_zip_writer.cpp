/*
 * Lays out a stored ZIP archive by arithmetic first and produces its bytes later. StoredZipPlan
 * takes each source's size and CRC-32, by reading it or from the caller, and places the entry
 * where the one before it ends; headers, directory and total size then follow from that list
 * alone. StoredZipReader walks the plan as a state machine, header and payload for each entry and
 * then the directory, reopening each source and checking it against the plan. All entries must be
 * added before reading starts, since the reader uses the plan's list in place.
 */
#include "media/zip/stored_zip_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace folioark::media::zip {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kZip64Version = 45;
// Made on Unix: the external attributes are a regular file's mode, rw-r--r--.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t kRegularFileMode = 0100644;
// Both maxima double as the ZIP markers for "see the ZIP64 record", so the ZIP64 tests compare
// with >=: a value equal to the marker cannot stand for itself.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFULL;
constexpr std::uint64_t kMax16 = 0xFFFFULL;
// These byte counts feed size() and the offsets, while the records are written field by field, so
// the two must change together. The offset extra is 2 + 2 + 8 bytes: tag, length and one 64-bit
// offset.
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kZip64OffsetExtraBytes = 12;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kCrcPiece = 1 << 20;

// Little-endian whatever the host's byte order: 0x04034b50 through put32 comes out as the bytes 50
// 4b 03 04. Bits above the field's width are dropped without an error.
void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & kMax32);
    put32(out, v >> 32);
}

std::string read_failure(const std::filesystem::path& path, int error) {
    return fmt::format("Failed to read {}: {}", path.string(), std::system_category().message(error));
}

// Without waiting: a FIFO put where a book's file was is refused as no regular file, rather
// than holding the thread until something writes to it.
int open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ZipWriteError(read_failure(path, errno));
    return fd;
}

// Asks the open descriptor and not the path, so the size belongs to the very file that is then
// read, even if the path is replaced in between.
std::uint64_t size_of(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ZipWriteError(read_failure(path, errno));
    if (!S_ISREG(st.st_mode)) throw ZipWriteError(read_failure(path, EISDIR));
    return static_cast<std::uint64_t>(st.st_size);
}

// The caller tracks the offset, as pread leaves the descriptor's position alone. A short count is
// a normal result and 0 means the end of the file, so callers loop.
std::size_t read_some(int fd, const std::filesystem::path& path, std::uint64_t at, char* out, std::size_t n) {
    for (;;) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw ZipWriteError(read_failure(path, errno));
    }
}

// zlib takes the length as a uInt, which can be narrower than size_t, so long buffers go in steps
// of at most 1 GiB. The running value carries over, giving the same CRC as one pass.
std::uint32_t crc_update(std::uint32_t crc, const char* data, std::size_t n) {
    while (n > 0) {
        const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1U << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), step));
        data += step;
        n -= step;
    }
    return crc;
}

bool needs_zip64_offset(const StoredZipPlan::Entry& e) { return e.offset >= kMax32; }

}  // namespace

// 2024-03-15 12:34:56 gives the date 44 << 9 | 3 << 5 | 15 = 0x586F and the time 12 << 11 | 34 <<
// 5 | 28 = 0x645C, together 0x586F645C. Seconds are halved to fit five bits, so odd ones round
// down.
std::uint32_t dos_date_time(std::chrono::system_clock::time_point when) {
    constexpr std::uint32_t kEarliest = (((1980 - 1980) << 9 | 1 << 5 | 1) << 16);
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return kEarliest;
    const int year = tm.tm_year + 1900;
    // The year has seven bits counted from 1980, so 1980 + 127 = 2107 is the last that fits.
    if (year < 1980 || year > 2107) return kEarliest;
    const auto date = static_cast<std::uint32_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const auto time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

StoredZipPlan::StoredZipPlan(std::chrono::system_clock::time_point modified) : stamp_(dos_date_time(modified)) {}

void StoredZipPlan::add(const StoredEntry& entry, const std::function<void()>& between_pieces) {
    const int fd = open_read(entry.source);
    std::uint64_t size = 0;
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    try {
        size = size_of(fd, entry.source);
        if (size > kMaxStoredEntryBytes) {
            throw ZipWriteError(fmt::format("ZIP write error: {} is larger than {} bytes", entry.name, kMaxStoredEntryBytes));
        }
        std::string piece(kCrcPiece, '\0');
        std::uint64_t at = 0;
        while (at < size) {
            if (between_pieces) between_pieces();
            const std::size_t got = read_some(fd, entry.source, at, piece.data(), piece.size());
            // The file became shorter than fstat said; leaving the loop lets the size check below
            // report it.
            if (got == 0) break;
            crc = crc_update(crc, piece.data(), got);
            at += got;
        }
        // Also catches growth: reads ask for a whole piece, so extra bytes can carry `at` past
        // `size`.
        if (at != size) throw ZipWriteError(fmt::format("ZIP write error: {} changed while it was read", entry.name));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // The name is checked only here, after the whole file has been read.
    add_known(entry.source, entry.name, size, crc);
}

void StoredZipPlan::add_known(std::filesystem::path source, std::string name, std::uint64_t size, std::uint32_t crc) {
    if (name.empty() || name.size() > kMax16) throw ZipWriteError(fmt::format("ZIP error: invalid entry name '{}'", name));
    if (size > kMaxStoredEntryBytes) {
        throw ZipWriteError(fmt::format("ZIP write error: {} is larger than {} bytes", name, kMaxStoredEntryBytes));
    }
    // A linear scan for each added entry, so the cost of a plan grows with the square of its entry
    // count.
    for (const auto& e : entries_) {
        if (e.name == name) throw ZipWriteError(fmt::format("ZIP error: file already exists: {}", name));
    }
    // The offset is the end of everything before it. With a 5-byte name and 100 bytes of data, the
    // first entry sits at 0 and the next at 30 + 5 + 100 = 135.
    Entry e{std::move(source), std::move(name), size, crc, payload_end_};
    // Uses e.name and not `name`, which was moved from just above.
    payload_end_ += kLocalHeaderBytes + e.name.size() + e.size;
    entries_.push_back(std::move(e));
}

std::string StoredZipPlan::local_header(std::size_t i) const {
    const Entry& e = entries_.at(i);
    std::string out;
    out.reserve(kLocalHeaderBytes + e.name.size());
    put32(out, kLocalSignature);
    put16(out, kVersion);
    put16(out, kUtf8Names);
    put16(out, 0);  // stored
    put16(out, stamp_ & 0xFFFF);
    put16(out, stamp_ >> 16);
    put32(out, e.crc);
    put32(out, e.size);
    put32(out, e.size);
    put16(out, e.name.size());
    put16(out, 0);
    out += e.name;
    return out;
}

std::string StoredZipPlan::directory() const {
    std::string out;
    for (const auto& e : entries_) {
        const bool zip64 = needs_zip64_offset(e);
        put32(out, kCentralSignature);
        put16(out, kMadeByUnix | (zip64 ? kZip64Version : kVersion));
        put16(out, zip64 ? kZip64Version : kVersion);
        put16(out, kUtf8Names);
        put16(out, 0);
        put16(out, stamp_ & 0xFFFF);
        put16(out, stamp_ >> 16);
        put32(out, e.crc);
        put32(out, e.size);
        put32(out, e.size);
        put16(out, e.name.size());
        put16(out, zip64 ? kZip64OffsetExtraBytes : 0);
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        // The Unix mode belongs in the upper half of the external attributes: 0100644 becomes
        // 0x81A40000.
        put32(out, std::uint64_t{kRegularFileMode} << 16);
        put32(out, zip64 ? kMax32 : e.offset);
        out += e.name;
        // The 32-bit offset above holds the marker in this case, and this extra field carries the
        // real one.
        if (zip64) {
            put16(out, 0x0001);
            put16(out, 8);
            put64(out, e.offset);
        }
    }
    const std::uint64_t directory_bytes = out.size();
    const std::uint64_t count = entries_.size();
    // size() repeats this condition; if they differed, the announced length would not match the
    // bytes sent.
    const bool zip64 = payload_end_ >= kMax32 || directory_bytes >= kMax32 || count >= kMax16;
    if (zip64) {
        const std::uint64_t record_at = payload_end_ + directory_bytes;
        put32(out, kZip64EndSignature);
        // The record's own length leaves out its signature and this field, 4 + 8 bytes, so 56
        // becomes 44.
        put64(out, kZip64EndBytes - 12);
        put16(out, kMadeByUnix | kZip64Version);
        put16(out, kZip64Version);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory_bytes);
        put64(out, payload_end_);
        put32(out, kZip64LocatorSignature);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, std::min(count, kMax16));
    put16(out, std::min(count, kMax16));
    put32(out, std::min(directory_bytes, kMax32));
    put32(out, zip64 ? kMax32 : payload_end_);
    put16(out, 0);
    return out;
}

// Must equal the bytes the reader hands out. For the single entry of 135 bytes above it is 135 +
// (46 + 5) + 22 = 208.
std::uint64_t StoredZipPlan::size() const {
    std::uint64_t directory_bytes = 0;
    for (const auto& e : entries_) {
        directory_bytes += kCentralHeaderBytes + e.name.size() + (needs_zip64_offset(e) ? kZip64OffsetExtraBytes : 0);
    }
    const bool zip64 = payload_end_ >= kMax32 || directory_bytes >= kMax32 || entries_.size() >= kMax16;
    return payload_end_ + directory_bytes + (zip64 ? kZip64EndBytes + kZip64LocatorBytes : 0) + kEndBytes;
}

StoredZipReader::StoredZipReader(std::shared_ptr<const StoredZipPlan> plan) : plan_(std::move(plan)) {
    // With no entries there is no header to index, so reading starts at the directory, which is
    // then just the end record.
    if (plan_->entries().empty()) part_ = Part::Directory;
}

StoredZipReader::~StoredZipReader() { close_file(); }

void StoredZipReader::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string StoredZipReader::next(std::size_t at_most) {
    // An empty result means the end, so a request for 0 bytes is raised to 1.
    at_most = std::max<std::size_t>(at_most, 1);
    const auto& entries = plan_->entries();
    for (;;) {
    switch (part_) {
    case Part::Header: {
        const auto& e = entries[entry_];
        fd_ = open_read(e.source);
        if (size_of(fd_, e.source) != e.size) {
            close_file();
            throw ZipWriteError(fmt::format("ZIP write error: {} changed while the archive was sent", e.name));
        }
        read_ = 0;
        crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        part_ = Part::Payload;
        return plan_->local_header(entry_);
    }
    case Part::Payload: {
        const auto& e = entries[entry_];
        // Never asks past the planned size, so a file that grows after the header check still
        // yields just the promised bytes, and the CRC decides whether they are the right ones.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(at_most, e.size - read_));
        std::string piece(wanted, '\0');
        std::size_t filled = 0;
        while (filled < wanted) {
            const std::size_t got = read_some(fd_, e.source, read_ + filled, piece.data() + filled, wanted - filled);
            if (got == 0) break;
            filled += got;
        }
        piece.resize(filled);
        read_ += filled;
        crc_ = crc_update(crc_, piece.data(), piece.size());
        // The last piece is checked before it is returned, so a mismatch throws and that piece is
        // withheld. Earlier pieces have already gone out by then.
        if (read_ == e.size || filled < wanted) {
            close_file();
            if (read_ != e.size || crc_ != e.crc) {
                throw ZipWriteError(fmt::format("ZIP write error: {} changed while the archive was sent", e.name));
            }
            ++entry_;
            part_ = entry_ < entries.size() ? Part::Header : Part::Directory;
            // Returning the empty piece would look like the end of the archive, so the loop goes
            // straight on to the next part.
            if (piece.empty()) continue;  // an empty file: its header is next
        }
        return piece;
    }
    case Part::Directory:
        part_ = Part::Done;
        return plan_->directory();
    case Part::Done:
        return {};
    }
    }
}

}  // namespace folioark::media::zip
