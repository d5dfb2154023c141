#pragma once
// Writes a ZIP archive of local files to a file, every entry stored without compression and
// carrying one modification time. The payloads are copied piece by piece from their files,
// so an archive of gigabytes costs no more memory than one of kilobytes.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::media::zip {

struct StoredEntry {
    std::filesystem::path source;
    // The entry name, as given (UTF-8); no two entries may share one.
    std::string name;
};

// A failure, its text naming the step: "Failed to read {path}: {cause}", "ZIP error: {}"
// (starting an entry, a repeated name among them), "ZIP write error: {}" (an entry over
// 4294967295 bytes), "ZIP finish error: {}".
class ZipWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ZIP (DOS) date and time of a UTC instant, 1980-01-01 00:00:00 when the form cannot
// hold it: (date << 16) | time.
std::uint32_t dos_date_time(std::chrono::system_clock::time_point when);

// Blocking. Writes the archive to `target` (replaced when present); on failure nothing is
// left at `target`.
void write_stored_zip(const std::filesystem::path& target, const std::vector<StoredEntry>& entries,
                      std::chrono::system_clock::time_point modified);

}  // namespace folioark::media::zip
