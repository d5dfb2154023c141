// Comic archive to EPUB for a Kobo device: a generated CBZ of noisy full-page JPEGs (100 pages
// of 1200 × 1800 by default, made with vips and Python's zipfile) converted as the download does,
// page by page re-encoded. Prints the time, pages per second, the package size and the peak
// resident set, which shows how much of the comic the conversion holds at once.

#include "service/kobo/conversion.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 100;
    const int width = argc > 2 ? std::atoi(argv[2]) : 1200;
    const int height = argc > 3 ? std::atoi(argv[3]) : 1800;
    const fs::path dir = fs::temp_directory_path() / fmt::format("folioark-cbz-bench-{}", getpid());
    fs::create_directories(dir / "work");
    const fs::path page = dir / "page.jpg";
    const fs::path cbz = dir / "comic.cbz";
    if (run(fmt::format("vips gaussnoise '{}' {} {} --mean 128 --sigma 40", page.string(), width, height)) != 0) {
        fmt::print(stderr, "vips failed (libvips-tools)\n");
        return 1;
    }
    if (run(fmt::format("python3 -c \"import sys, zipfile\n"
                        "data = open(sys.argv[1], 'rb').read()\n"
                        "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                        "    [z.writestr('p%04d.jpg' % i, data) for i in range(int(sys.argv[3]))]\" '{}' '{}' {}",
                        page.string(), cbz.string(), pages)) != 0) {
        fmt::print(stderr, "python3 failed\n");
        return 1;
    }
    const long before = peak_rss_kib();
    const auto started = std::chrono::steady_clock::now();
    const fs::path epub =
        folioark::service::kobo::conversion::convert_cbx_to_epub(cbz, dir / "work", "CBZ", "Bench", std::nullopt, 85);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long after = peak_rss_kib();
    fmt::print("cbz to epub: {} pages of {}x{}, archive {:.1f} MiB -> package {:.1f} MiB\n", pages, width, height,
               fs::file_size(cbz) / 1048576.0, fs::file_size(epub) / 1048576.0);
    fmt::print("time {:.2f} s, {:.1f} pages/s; peak RSS {:.1f} MiB (before {:.1f} MiB)\n", seconds, pages / seconds,
               after / 1024.0, before / 1024.0);
    fs::remove_all(dir);
    return 0;
}
