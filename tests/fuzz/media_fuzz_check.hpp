#pragma once
// What the media fuzzers and their regression replay check: each reader either returns or
// fails with its own error type; anything else (another exception, a crash, a sanitizer
// report, an allocation past libFuzzer's malloc limit) is a finding.

#include "media/processor/epub_processor.hpp"
#include "media/processor/fb2_processor.hpp"
#include "media/processor/mobi_processor.hpp"
#include "media/zip/zip_archive.hpp"
#include "media/test_budget.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using folioark::media::testing::fresh_budget;

namespace folioark::media::fuzz {

// Empty when the input was handled; otherwise what escaped.
inline std::string check_epub(std::span<const std::uint8_t> data) {
    try {
        auto archive = zip::ZipArchive::open_memory(data);
        try {
            processor::epub::metadata_from_archive(archive, fresh_budget());
        } catch (const processor::MediaError&) {
        } catch (const folioark::core::budget::BudgetExceeded&) {
        }
        try {
            processor::epub::cover_from_archive(archive, "fuzz.epub", fresh_budget());
        } catch (const processor::MediaError&) {
        } catch (const folioark::core::budget::BudgetExceeded&) {
        }
    } catch (const zip::ZipError&) {
    } catch (const std::exception& e) {
        return std::string("epub: unexpected exception: ") + e.what();
    }
    return {};
}

inline std::string check_fb2(std::span<const std::uint8_t> data) {
    try {
        // The first byte picks whether the name ends in gz, so both decoding paths are reached.
        const bool gz = !data.empty() && (data[0] & 1);
        const std::string text = processor::fb2::text_from_bytes(
            std::string(reinterpret_cast<const char*>(data.data()), data.size()), gz, fresh_budget());
        try {
            processor::fb2::metadata_from_text(text, "fuzz.fb2", fresh_budget());
        } catch (const processor::MediaError&) {
        } catch (const folioark::core::budget::BudgetExceeded&) {
        }
        processor::fb2::cover_from_text(text, "fuzz.fb2", fresh_budget());
    } catch (const processor::MediaError&) {
    } catch (const folioark::core::budget::BudgetExceeded&) {
    } catch (const std::exception& e) {
        return std::string("fb2: unexpected exception: ") + e.what();
    }
    return {};
}

inline std::string check_mobi(std::span<const std::uint8_t> data) {
    // The reader works on a file: hand it an anonymous in-memory one.
    const int fd = ::memfd_create("fuzz.mobi", MFD_CLOEXEC);
    if (fd < 0) return {};
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string failure;
    try {
        processor::MobiProcessor mobi;
        mobi.extract_metadata(path);
        try {
            mobi.extract_cover(path);
        } catch (const processor::MediaError&) {
        }
    } catch (const processor::MediaError&) {
    } catch (const std::exception& e) {
        failure = std::string("mobi: unexpected exception: ") + e.what();
    }
    ::close(fd);
    return failure;
}

}  // namespace folioark::media::fuzz
