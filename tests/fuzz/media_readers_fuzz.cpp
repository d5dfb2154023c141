// libFuzzer entry points for the readers of outside containers: MP4 chapter boxes, comic
// archives (RAR, 7z, ComicInfo.xml) and PDF documents. One source, one target per reader,
// chosen by FOLIOARK_FUZZ_READER; build with -DFOLIOARK_FUZZ=ON and clang (see
// cmake/fuzz.cmake). The readers take paths, so each input goes to a scratch file.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

#if FOLIOARK_FUZZ_READER == 1
#include "media/audio/mp4_chapters.hpp"
#elif FOLIOARK_FUZZ_READER == 2
#include "media/cbx/cbx_archive.hpp"
#include "media/cbx/comic_book.hpp"
#include "media/cbx/comic_reader.hpp"
#else
#include "media/pdf/pdf_reader.hpp"
#include "media/xmp/xmp.hpp"
#endif
#include "media/test_budget.hpp"

using folioark::media::testing::fresh_budget;

namespace {

// The scratch file of this process, removed when it exits (libFuzzer ends with exit()).
struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const char* extension)
        : path(std::filesystem::temp_directory_path() / ("folioark-fuzz-" + std::to_string(getpid()) + extension)) {}
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const std::filesystem::path& scratch(const char* extension) {
    static const Scratch file(extension);
    return file.path;
}

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace folioark::media;
#if FOLIOARK_FUZZ_READER == 1
    const auto& path = scratch(".m4b");
    write(path, data, size);
    if (auto chapters = mp4_chapters::read_chapters(path)) {
        for (std::size_t i = 0; i < chapters->size(); ++i) {
            const auto& c = (*chapters)[i];
            if (c.index != static_cast<std::int32_t>(i) || c.duration_ms != c.end_time_ms - c.start_time_ms ||
                c.title.empty() || (i > 0 && (*chapters)[i - 1].start_time_ms >= c.start_time_ms)) {
                __builtin_trap();
            }
        }
        chapters_to_json(*chapters);
    }
#elif FOLIOARK_FUZZ_READER == 2
    // The first byte picks the container (0 RAR, 1 7z, 2 ComicInfo.xml); the rest is the file.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto& path = scratch(".cbx");
    write(path, data + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0:
                cbx::rar_process(path);
                cbx::rar_cover(path);
                break;
            case 1:
                cbx::sevenzip_process(path);
                break;
            default:
                cbx::parse_comic_info(text, fresh_budget());
                break;
        }
    } catch (const cbx_archive::ArchiveError&) {
    } catch (const cbx::ComicInfoError&) {
    } catch (const folioark::core::budget::BudgetExceeded&) {
    }
    cbx::compare_page_names(text.substr(0, text.size() / 2), text.substr(text.size() / 2));
#else
    const auto& path = scratch(".pdf");
    write(path, data, size);
    try {
        const auto info = pdf::read_pdf_document(path, fresh_budget());
        if (info.xmp_packet) parse_xmp(*info.xmp_packet, fresh_budget());
    } catch (const pdf::PdfLoadError&) {
    } catch (const folioark::core::budget::BudgetExceeded&) {
    }
    parse_xmp(std::string_view(reinterpret_cast<const char*>(data), size), fresh_budget());
#endif
    return 0;
}
