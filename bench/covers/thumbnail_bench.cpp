// Times the making of 250x350 thumbnails from large (3000x4500) JPEG covers: ours (decode
// through the image adapter with the cover pipeline's size hint, Lanczos fill-and-crop, JPEG
// quality 85 and lossless WebP, both counted) against ImageMagick's `convert -thumbnail
// 250x350^ -gravity center -extent 250x350 -quality 85` (JPEG only), each with the same
// number of workers over the same files, ImageMagick limited to one thread per process as ours
// is. Prints images/s for both and the ratio. The sources are a few distinct noisy pictures
// made by ImageMagick, copied to the requested count.

#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "media/image/image_decoder.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace folioark::media;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// ImageMagick itself, not a wrapper that may stand earlier on the PATH.
std::string convert_bin() { return fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert"; }

template <class Job>
double run_parallel(std::size_t count, unsigned workers, Job job) {
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) job(i);
        });
    }
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000;
    const unsigned workers = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;
    const fs::path dir = fs::temp_directory_path() / ("folioark-thumb-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "im");
    const std::string convert = convert_bin();

    constexpr int kDistinct = 4;
    for (int d = 0; d < kDistinct; ++d) {
        const auto src = dir / ("src" + std::to_string(d) + ".jpg");
        const std::string cmd = "MAGICK_THREAD_LIMIT=0 " + convert + " -size 3000x4500 gradient:'#" +
                                std::string(d % 2 ? "20a040" : "c03020") + "'-'#" + (d % 2 ? "f0e0a0" : "1030c0") +
                                "' -attenuate " + std::to_string(0.2 + 0.1 * d) + " +noise Gaussian -quality 90 " +
                                src.string();
        if (sh(cmd) != 0) {
            std::fprintf(stderr, "ImageMagick could not make the source pictures\n");
            return 1;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        fs::copy_file(dir / ("src" + std::to_string(i % kDistinct) + ".jpg"), dir / "in" / (std::to_string(i) + ".jpg"),
                      fs::copy_options::overwrite_existing);
    }
    image::ensure_initialised();

    std::atomic<std::uint64_t> jpeg_bytes{0}, webp_bytes{0};
    const double ours = run_parallel(count, workers, [&](std::size_t i) {
        const std::string bytes = read_file(dir / "in" / (std::to_string(i) + ".jpg"));
        image::DecodeLimits limits;
        limits.fit = image::TargetBox{1000, 1500};
        limits.fill = image::TargetBox{250, 350};
        const auto decoded =
            image::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                          limits);
        const auto thumb = cover::fill_crop(cover::view_of(decoded), {250, 350});
        jpeg_bytes += cover::encode_jpeg(thumb).size();
        webp_bytes += cover::encode_webp(thumb).size();
    });

    const double theirs = run_parallel(count, workers, [&](std::size_t i) {
        const std::string cmd = "MAGICK_THREAD_LIMIT=1 " + convert + " " + (dir / "in" / (std::to_string(i) + ".jpg")).string() +
                                " -thumbnail '250x350^' -gravity center -extent 250x350 -quality 85 " +
                                (dir / "im" / (std::to_string(i) + ".jpg")).string();
        if (sh(cmd) != 0) std::fprintf(stderr, "convert failed on %zu\n", i);
    });

    const double our_rate = static_cast<double>(count) / ours;
    const double their_rate = static_cast<double>(count) / theirs;
    std::printf("files: %zu (3000x4500 JPEG), workers: %u\n", count, workers);
    std::printf("folioark  : %8.2f s  %8.2f images/s  (JPEG %.1f KiB + lossless WebP %.1f KiB per thumbnail)\n", ours,
                our_rate, jpeg_bytes.load() / 1024.0 / count, webp_bytes.load() / 1024.0 / count);
    std::printf("ImageMagick: %8.2f s  %8.2f images/s  (JPEG only)\n", theirs, their_rate);
    std::printf("ratio (folioark / ImageMagick): %.2f\n", our_rate / their_rate);
    fs::remove_all(dir);
    return 0;
}
