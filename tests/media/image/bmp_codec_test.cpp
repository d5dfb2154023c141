// Bitmaps as scanners and image editors write them, made by ImageMagick from one picture and
// read back both by ImageMagick and by our decoder: every pixel must agree, whatever the bit
// depth, palette, run-length coding or channel masks of the file. Damaged and oversized files
// are refused before anything is allocated for them.

#include "media/image/bmp_codec.hpp"
#include "media/image/image_decoder.hpp"

#include "support/peer.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace folioark::media::image {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 21;  // odd, so rows need padding at every bit depth
constexpr int kHeight = 6;

std::string imagemagick() {
    return fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert";
}

Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Bitmaps : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("folioark-bmp-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path source = dir / "source.ppm";

    void SetUp() override {
        if (folioark::testing::run_process({imagemagick(), "-version"}).out.find("ImageMagick") == std::string::npos) {
            FOLIOARK_PEER_MISSING("ImageMagick is not installed");
        }
        fs::create_directories(dir);
        // Every pixel a colour of its own, so a swapped channel, row or column shows.
        std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                ppm += static_cast<char>(x * 12);
                ppm += static_cast<char>(y * 45);
                ppm += static_cast<char>(255 - x * 5 - y * 7);
            }
        }
        std::ofstream(source, std::ios::binary) << ppm;
    }
    void TearDown() override { fs::remove_all(dir); }

    // ImageMagick's bitmap of the picture, written with `options`.
    Bytes make(const std::string& name, const std::vector<std::string>& options, const std::string& kind = "BMP3") {
        std::vector<std::string> argv{imagemagick(), source.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(kind + ":" + (dir / name).string());
        const auto made = folioark::testing::run_process(argv);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return read_all(dir / name);
    }
    // ImageMagick's own reading of a bitmap, as 8-bit RGBA.
    Bytes reference(const Bytes& bmp) {
        const fs::path path = dir / "reference.bmp";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()),
                                                    static_cast<std::streamsize>(bmp.size()));
        const auto read = folioark::testing::run_process({imagemagick(), path.string(), "-depth", "8", "RGBA:-"});
        EXPECT_EQ(read.exit_code, 0) << read.err;
        return Bytes(read.out.begin(), read.out.end());
    }
    // The source picture as 8-bit RGBA, top row first, with the given alpha.
    Bytes source_rgba(std::uint8_t alpha) const {
        const Bytes ppm = read_all(source);
        const std::size_t start = ppm.size() - std::size_t{kWidth} * kHeight * 3;
        Bytes out;
        for (std::size_t i = start; i + 2 < ppm.size(); i += 3) out.insert(out.end(), {ppm[i], ppm[i + 1], ppm[i + 2], alpha});
        return out;
    }
    static Bytes as_rgba(const DecodedImage& image) {
        if (image.layout == PixelLayout::Rgba8) return image.pixels;
        Bytes out;
        for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
            out.insert(out.end(), {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], 255});
        }
        return out;
    }
};

TEST_F(Bitmaps, EveryKindReadsAsImageMagickReadsIt) {
    struct Case {
        std::string why, name;
        std::vector<std::string> options;
        std::string kind;
        PixelLayout layout;
        // ImageMagick 6 misreads the 4-bit channels it writes itself: such a file is compared
        // with the source picture, within one 4-bit step (the writer cuts, it does not round).
        bool against_source = false;
    };
    const std::vector<Case> cases{
        {"24 bits, 40-byte header", "t24.bmp", {"-type", "TrueColor"}, "BMP3", PixelLayout::Rgb8},
        {"24 bits, 124-byte header", "v5.bmp", {"-type", "TrueColor"}, "BMP", PixelLayout::Rgb8},
        {"8-bit palette", "p8.bmp", {"-type", "Palette", "-compress", "None"}, "BMP3", PixelLayout::Rgb8},
        {"8-bit palette, run-length coded", "rle8.bmp", {"-type", "Palette", "-compress", "RLE"}, "BMP3",
         PixelLayout::Rgb8},
        {"4-bit palette", "p4.bmp", {"-colors", "8", "-type", "Palette", "-compress", "None"}, "BMP3",
         PixelLayout::Rgb8},
        {"1 bit", "m1.bmp", {"-monochrome"}, "BMP3", PixelLayout::Rgb8},
        {"16 bits, 5-6-5 masks", "s565.bmp", {"-define", "bmp:subtype=RGB565"}, "BMP", PixelLayout::Rgb8},
        {"16 bits, 5-5-5 masks", "s555.bmp", {"-define", "bmp:subtype=RGB555"}, "BMP", PixelLayout::Rgb8},
        {"16 bits with 4-bit alpha", "a4444.bmp",
         {"-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel", "-define", "bmp:subtype=ARGB4444"},
         "BMP", PixelLayout::Rgba8, true},
        {"32 bits with alpha", "a32.bmp", {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"},
         "BMP", PixelLayout::Rgba8},
    };
    for (const auto& c : cases) {
        const Bytes bmp = make(c.name, c.options, c.kind);
        ASSERT_FALSE(bmp.empty()) << c.why;
        const DecodedImage image = decode(bmp);
        EXPECT_EQ(image.source_format, ImageFormat::Bmp) << c.why;
        EXPECT_EQ(image.layout, c.layout) << c.why;
        EXPECT_EQ(image.width, static_cast<std::uint32_t>(kWidth)) << c.why;
        EXPECT_EQ(image.height, static_cast<std::uint32_t>(kHeight)) << c.why;
        const Bytes ours = as_rgba(image);
        const Bytes theirs = c.against_source ? source_rgba(153) : reference(bmp);
        ASSERT_EQ(ours.size(), theirs.size()) << c.why;
        // Scaling a 4, 5 or 6-bit channel to 8 bits may round a step apart.
        const int tolerance = c.against_source ? 17 : 2;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (std::abs(int(ours[i]) - int(theirs[i])) > tolerance) ++differing;
        }
        EXPECT_EQ(differing, 0u) << c.why;
        const ImageHeader header = read_header(bmp);
        EXPECT_EQ(header.format, ImageFormat::Bmp) << c.why;
        EXPECT_EQ(header.width, static_cast<std::uint32_t>(kWidth)) << c.why;
    }
}

// Little-endian fields of a bitmap file, written in place.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_F(Bitmaps, TopDownRowsReadTheSameAsBottomUp) {
    const Bytes bottom_up = make("t24.bmp", {"-type", "TrueColor"});
    ASSERT_EQ(bottom_up.size(), 54u + 64u * kHeight);  // 21 × 3 bytes padded to 64
    // The same picture stored top row first, as a negative height says.
    Bytes top_down(bottom_up.begin(), bottom_up.begin() + 54);
    put32(top_down, 22, static_cast<std::uint32_t>(-kHeight));
    for (int row = kHeight - 1; row >= 0; --row) {
        const auto from = bottom_up.begin() + 54 + row * 64;
        top_down.insert(top_down.end(), from, from + 64);
    }
    EXPECT_EQ(decode(top_down).pixels, decode(bottom_up).pixels);
}

TEST(Bitmap, FourBitRunsFollowTheEncoding) {
    // 4 × 2 pixels, 4-bit run-length coded: row 0 (the bottom) a run of four pixels
    // alternating colours 1 and 2; row 1 two literal pixels 3, 0 and a skip to its end.
    Bytes b(14 + 40 + 4 * 4, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 14, 40);
    put32(b, 18, 4);
    put32(b, 22, 2);
    b[26] = 1;
    b[28] = 4;
    put32(b, 30, 2);  // run-length coded, 4 bits
    put32(b, 46, 4);  // four palette entries: black, red, green, blue (stored blue, green, red)
    const std::uint8_t palette[] = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
    std::copy(std::begin(palette), std::end(palette), b.begin() + 54);
    put32(b, 10, static_cast<std::uint32_t>(b.size()));
    const std::uint8_t codes[] = {4, 0x12, 0, 0, 0, 3, 0x30, 0x00, 0, 1};
    b.insert(b.end(), std::begin(codes), std::end(codes));
    const DecodedImage image = decode(b);
    ASSERT_EQ(image.layout, PixelLayout::Rgb8);
    const Bytes want{0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // top row: blue, black, and two never coded
                     255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0};
    EXPECT_EQ(image.pixels, want);
}

TEST_F(Bitmaps, DamagedAndOversizedFilesAreRefused) {
    const Bytes good = make("t24.bmp", {"-type", "TrueColor"});
    const auto refusal = [](const Bytes& bytes) -> std::string {
        try {
            decode(bytes);
        } catch (const DecodeError& e) {
            return e.what();
        }
        return "decoded";
    };
    Bytes cut(good.begin(), good.begin() + 54 + 64 * 3);
    EXPECT_EQ(refusal(cut), "bitmap data is cut short");
    Bytes huge = good;
    put32(huge, 18, 60000);
    put32(huge, 22, 60000);
    EXPECT_NE(refusal(huge).find("exceeds the limit"), std::string::npos) << refusal(huge);
    EXPECT_EQ(read_header(huge).width, 60000u);
    Bytes jpeg_inside = good;
    put32(jpeg_inside, 30, 4);
    EXPECT_EQ(refusal(jpeg_inside), "unsupported bitmap compression 4");
    Bytes header_only(good.begin(), good.begin() + 30);
    EXPECT_EQ(refusal(header_only), "bitmap header is cut short");
    Bytes far_data = good;
    put32(far_data, 10, 1u << 30);
    EXPECT_EQ(refusal(far_data), "bitmap data is cut short");
}

}  // namespace
}  // namespace folioark::media::image
