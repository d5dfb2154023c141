#pragma once
// A ZIP archive of local files, every entry stored without compression and carrying one
// modification time, made as it is sent: nothing of it is written to disk, and it costs one
// piece of memory and one open file at a time, however large its files.
//
// A stored entry's header names its CRC-32 and sizes ahead of its bytes, so each file is read
// once before the archive starts (add), and again as the archive is read (StoredZipReader),
// which checks that it still has the size and the CRC-32 its header promised. The whole
// archive's size is known before its first byte. Archives past 4 GiB, or of more than 65,535
// entries, carry the ZIP64 records; a single entry stays within 4 GiB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::media::zip {

struct StoredEntry {
    std::filesystem::path source;
    // The entry name, as given (UTF-8); no two entries may share one.
    std::string name;
};

// A failure, its text naming the step: "Failed to read {path}: {cause}", "ZIP error: {}" (a
// repeated or oversized name), "ZIP write error: {}" (an entry over 4294967295 bytes, a file
// that changed while the archive was sent).
class ZipWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ZIP (DOS) date and time of a UTC instant, 1980-01-01 00:00:00 when the form cannot
// hold it: (date << 16) | time.
std::uint32_t dos_date_time(std::chrono::system_clock::time_point when);

inline constexpr std::uint64_t kMaxStoredEntryBytes = 4294967295ULL;

// What the archive holds, in order, and where each entry's header starts.
class StoredZipPlan {
public:
    struct Entry {
        std::filesystem::path source;
        std::string name;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::uint64_t offset = 0;
    };

    explicit StoredZipPlan(std::chrono::system_clock::time_point modified);

    // Blocking: reads the file once for its size and CRC-32, calling `between_pieces` (when
    // set) before each MiB, which may throw to stop. Throws ZipWriteError.
    void add(const StoredEntry& entry, const std::function<void()>& between_pieces = {});
    // As add, for a file whose size and CRC-32 are known.
    void add_known(std::filesystem::path source, std::string name, std::uint64_t size, std::uint32_t crc);

    const std::vector<Entry>& entries() const { return entries_; }
    // The bytes of the whole archive.
    std::uint64_t size() const;
    // The local header of entry `i`, which its bytes follow.
    std::string local_header(std::size_t i) const;
    // The central directory and the end records, after the last entry's bytes.
    std::string directory() const;

private:
    std::uint32_t stamp_;
    std::vector<Entry> entries_;
    std::uint64_t payload_end_ = 0;
};

// Reads the archive of `plan` in order. Blocking; one file open at a time.
class StoredZipReader {
public:
    explicit StoredZipReader(std::shared_ptr<const StoredZipPlan> plan);
    ~StoredZipReader();
    StoredZipReader(const StoredZipReader&) = delete;
    StoredZipReader& operator=(const StoredZipReader&) = delete;

    // The next bytes, at most `at_most` (at least 1), or empty at the end. Throws ZipWriteError
    // when a file cannot be read, or is no longer what its header says (size, CRC-32).
    std::string next(std::size_t at_most);

private:
    void close_file();

    std::shared_ptr<const StoredZipPlan> plan_;
    std::size_t entry_ = 0;
    enum class Part { Header, Payload, Directory, Done } part_ = Part::Header;
    int fd_ = -1;
    std::uint64_t read_ = 0;
    std::uint32_t crc_ = 0;
};

}  // namespace folioark::media::zip
