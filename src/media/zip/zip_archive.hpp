#pragma once
// Reading ZIP archives (EPUB, CBZ) with random access and entry names exactly as stored.
//
// libzip decodes stored, deflated and bzip2 entries itself; LZMA (14), XZ (95) and zstd (93)
// entries are read raw and decoded here through liblzma and libzstd, behind the same stream
// interface, with the CRC checked at the end like libzip does for its own methods.
//
// The sizes an archive declares for its entries are outside input: nothing is reserved from
// them, and whole-entry reads stop with EntryTooLarge at a fixed cap.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::zip {

// The largest entry read whole into memory.
inline constexpr std::uint64_t max_entry_bytes = 50ull * 1024 * 1024;

class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An entry whose content goes past the cap of a whole-entry read.
class EntryTooLarge : public ZipError {
public:
    using ZipError::ZipError;
};

struct EntryInfo {
    std::string name;  // raw bytes as stored, "/" as separator
    std::uint64_t size = 0;             // declared uncompressed size (may lie)
    std::uint64_t compressed_size = 0;  // declared
    std::uint16_t method = 0;
    bool encrypted = false;
    bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

// Sequential reader of one entry's uncompressed content.
class EntryStream {
public:
    virtual ~EntryStream() = default;
    // Fills up to out.size() bytes; 0 means the end. Throws ZipError on damaged data.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

class ZipArchive {
public:
    // Reads the central directory. Throws ZipError (libzip's text) when the file is not a ZIP
    // archive or cannot be opened.
    static ZipArchive open(const std::filesystem::path& path);
    // The same over bytes in memory, which must outlive the archive.
    static ZipArchive open_memory(std::span<const std::uint8_t> bytes);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::size_t entry_count() const;
    EntryInfo entry(std::size_t index) const;
    // Exact byte comparison of the stored name.
    std::optional<std::size_t> find(std::string_view raw_name) const;

    // Throws ZipError when the entry cannot be opened (unknown method, encrypted, bad index).
    std::unique_ptr<EntryStream> open_entry(std::size_t index) const;

    // The whole content; EntryTooLarge once more than max_bytes come out, whatever the
    // entry declares. Throws ZipError for damaged data.
    std::vector<std::uint8_t> read_entry(std::size_t index, std::uint64_t max_bytes = max_entry_bytes) const;

    // Reads the stream to its end into memory under the same cap.
    static std::vector<std::uint8_t> read_all(EntryStream& stream, std::uint64_t max_bytes = max_entry_bytes);

private:
    struct Impl;
    explicit ZipArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace folioark::media::zip
