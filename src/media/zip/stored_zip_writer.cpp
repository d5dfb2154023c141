#include "media/zip/stored_zip_writer.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace folioark::media::zip {

namespace {

constexpr std::uint64_t kMaxEntryBytes = 4294967295ULL;

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

std::uint32_t dos_date_time(std::chrono::system_clock::time_point when) {
    constexpr std::uint32_t kEarliest = (((1980 - 1980) << 9 | 1 << 5 | 1) << 16);
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return kEarliest;
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return kEarliest;
    const auto date = static_cast<std::uint32_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const auto time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

void write_stored_zip(const std::filesystem::path& target, const std::vector<StoredEntry>& entries,
                      std::chrono::system_clock::time_point modified) {
    const std::uint32_t stamp = dos_date_time(modified);
    int error_code = 0;
    zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipWriteError(fmt::format("ZIP error: {}", text));
    }
    try {
        for (const auto& entry : entries) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(entry.source, ec);
            if (ec) throw ZipWriteError(fmt::format("Failed to read {}: {}", entry.source.string(), ec.message()));
            if (size > kMaxEntryBytes) {
                throw ZipWriteError(fmt::format("ZIP write error: {} is larger than {} bytes", entry.name, kMaxEntryBytes));
            }
            zip_source_t* source = zip_source_file(archive, entry.source.c_str(), 0, -1);
            if (!source) throw ZipWriteError(fmt::format("Failed to read {}: {}", entry.source.string(), archive_error(archive)));
            const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
                throw ZipWriteError(fmt::format("ZIP error: {}", archive_error(archive)));
            }
            const auto at = static_cast<zip_uint64_t>(index);
            if (zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0 ||
                zip_file_set_dostime(archive, at, static_cast<zip_uint16_t>(stamp & 0xFFFF),
                                     static_cast<zip_uint16_t>(stamp >> 16), 0) != 0) {
                throw ZipWriteError(fmt::format("ZIP error: {}", archive_error(archive)));
            }
        }
        // The payloads are copied here, each from its file into the archive's temporary file.
        if (zip_close(archive) != 0) throw ZipWriteError(fmt::format("ZIP finish error: {}", archive_error(archive)));
    } catch (...) {
        zip_discard(archive);
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        throw;
    }
}

}  // namespace folioark::media::zip
