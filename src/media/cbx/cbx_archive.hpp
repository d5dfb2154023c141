#pragma once
// How a comic file is packed: the kind of archive (from its first bytes, else its
// extension), entry names in the one text form every comic feature compares, and access
// to RAR (RAR4 and RAR5) and 7z archives through libarchive. ZIP archives are read with
// the ZIP reader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/budget/work_budget.hpp"

namespace folioark::media::cbx_archive {

enum class ArchiveKind { Zip, SevenZip, Rar, Unknown };

// Largest entry read whole into memory from any comic archive.
inline constexpr std::uint64_t max_entry_size = 52'428'800;

// A failure of the RAR or 7z operations; what() is the whole message, for example
// "Cannot open RAR: ..." with libarchive's description of the failure.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads at most 8 bytes; throws std::system_error when the file cannot be opened or read.
ArchiveKind sniff_archive_magic(const std::filesystem::path& path);
// The magic test, else the extension (cbz/zip, cb7/7z, cbr/rar); never fails.
ArchiveKind detect_archive_type(const std::filesystem::path& path) noexcept;

// UTF-8 with invalid sequences replaced by U+FFFD, every "\" turned into "/".
std::string normalize_entry_name(std::string_view raw);

// libarchive decodes entry names by the C library's character type; a UTF-8 one keeps
// them UTF-8. Called once before the first archive is opened (and by the operations
// here, so callers cannot forget it).
void use_utf8_names();

// The bytes one request may inflate from one archive are counted against the read's work budget,
// over the entries it reads and over those it passes on the way to them (in a solid archive
// passing an entry inflates it too). An archive's own budget is the file's (WorkBudget::for_file),
// which for a comic leaves room for every honest one to be read end to end and none for a bomb.
using InflateBudget = core::budget::WorkBudget;
// The file's budget under the name "Archive": "Archive inflates past {limit} bytes".
InflateBudget archive_budget(const std::filesystem::path& path);

struct ExtractedEntry {
    std::string name;
    std::string content;
};

// The RAR operations count every entry they pass or read against `budget`, the archive's own
// (archive_budget) when none is given: a solid RAR inflates what it skips.
// Normalised names of every file entry, in archive order.
std::vector<std::string> list_rar_entries(const std::filesystem::path& path, InflateBudget* budget = nullptr);
// Content of the first file entry with exactly this normalised name; nothing when none
// has it. An entry larger than max_entry_size is refused with an error.
std::optional<std::string> read_rar_entry(const std::filesystem::path& path, std::string_view wanted,
                                          InflateBudget* budget = nullptr);
// Name and content of every file entry of at most `limit` bytes that the filter accepts.
std::vector<ExtractedEntry> read_rar_entries(const std::filesystem::path& path, std::uint64_t limit,
                                             const std::function<bool(std::string_view)>& filter,
                                             InflateBudget* budget = nullptr);
// The same, handing each entry to `visit` as it is read, so that only one is held at a time.
void read_rar_entries(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<bool(std::string_view)>& filter,
                      const std::function<void(ExtractedEntry)>& visit, InflateBudget* budget = nullptr);

// One entry met by a 7z walk.
struct SevenZipEntry {
    std::string name;  // as stored, decoded as UTF-8 text
    bool is_directory = false;
    bool has_content = false;
    std::uint64_t size = 0;
};

// Reads the current entry's decoded content.
class EntryContent {
public:
    virtual ~EntryContent() = default;
    // The whole content, or nothing when it is larger than max_entry_size (the entry is
    // then left unread). Throws ArchiveError when decoding fails.
    virtual std::optional<std::string> read_all() = 0;
};

enum class WalkStep { Continue, Stop };

// Decodes a 7z archive from its start, handing each entry to `visit` in archive order.
// Throws ArchiveError ("Cannot open 7z: ...", "Failed to read 7z entry: ...").
// With a budget, the bytes read count against it and so does every entry with content that the
// walk passes unread once it has read one, or before the walk stops on a later one: reaching an
// entry of a solid archive inflates all that comes before it. A walk that reads nothing only
// lists the headers, which inflates nothing.
void walk_7z(const std::filesystem::path& path, const std::function<WalkStep(const SevenZipEntry&, EntryContent&)>& visit,
             InflateBudget* budget = nullptr);

}  // namespace folioark::media::cbx_archive
