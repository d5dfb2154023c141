/*
 * Holds a fast JPEG decoder and encoder to byte-for-byte agreement with libvips. The helpers run
 * the same input through the library to produce reference pixels or reference JPEG bytes, and the
 * tests compare them with what the plain functions return. An empty result from a plain function
 * means it declines the input, and the tests check those refusals as closely as the matches. The
 * decode test then goes through the public entry point, where the caller sees either the same
 * pixels or a DecodeError.
 */
#include "media/image/jpeg_codec.hpp"

#include "media/fixture_path.hpp"
#include "media/image/image_decoder.hpp"
#include "media/image/vips_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folioark::media::image {
namespace {

using test::fixture;
using test::read_file;

// The image library's own decode of the same bytes: the pixels the fast road must match.
std::vector<std::uint8_t> library_pixels(const std::vector<std::uint8_t>& bytes, int shrink, int& width, int& height) {
    const VipsLibrary& vips = vips_library();
    // The trailing nullptr ends the library's variable list of name and value options; without it
    // the call would read past its arguments.
    VipsImage* image = vips.image_new_from_buffer(bytes.data(), bytes.size(), "", "shrink", shrink, nullptr);
    if (!image) throw std::runtime_error(vips.error_buffer());
    width = vips.image_get_width(image);
    height = vips.image_get_height(image);
    std::size_t size = 0;
    void* raw = vips.image_write_to_memory(image, &size);
    // The image decodes lazily from the caller's bytes, so it is released only after the pixels
    // have been written out.
    vips.object_unref(image);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + size);
    vips.free(raw);
    return out;
}

// Gives the reference bytes for the encoder test, from tightly packed pixels with one byte per
// band.
std::string library_jpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int bands, int quality) {
    const VipsLibrary& vips = vips_library();
    // The library wraps this memory without copying it, so the pixels must outlive the image made
    // here.
    VipsImage* in = vips.image_new_from_memory(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t length = 0;
    const int rc = vips.jpegsave_buffer(in, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
    // Released before the result is checked, so a failed save does not leak the image when it
    // throws.
    vips.object_unref(in);
    if (rc != 0) throw std::runtime_error(vips.error_buffer());
    std::string out(static_cast<const char*>(buffer), length);
    vips.free(buffer);
    return out;
}

// A greyscale picture added here needs "grey" in its name, because the decode test picks the
// expected layout from the file name.
const char* const plain_files[] = {"image/painted-420.jpg", "image/painted-444.jpg", "image/painted-progressive.jpg",
                                   "image/painted-grey.jpg", "image/red.jpg"};

TEST(PlainJpeg, DecodesTheSamePixelsAsTheImageLibraryAtEveryShrink) {
    for (const char* file : plain_files) {
        const auto bytes = read_file(fixture(file));
        const auto header = read_header(bytes);
        // For the 6 x 4 picture the shrinks 1, 2 and 4 are compared and 8 is skipped, since both
        // sides are below 8.
        for (const int shrink : {1, 2, 4, 8}) {
            // The library cannot make a picture of a side shrunk below one pixel.
            if (header.width < static_cast<std::uint32_t>(shrink) || header.height < static_cast<std::uint32_t>(shrink)) continue;
            int width = 0;
            int height = 0;
            const auto expected = library_pixels(bytes, shrink, width, height);
            const auto decoded = decode_jpeg_plain(bytes, shrink, default_max_pixels);
            // Fatal, because the lines below dereference the result.
            ASSERT_TRUE(decoded) << file << " shrink " << shrink;
            EXPECT_EQ(decoded->width, static_cast<std::uint32_t>(width)) << file << " shrink " << shrink;
            EXPECT_EQ(decoded->height, static_cast<std::uint32_t>(height)) << file << " shrink " << shrink;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pixel buffers.
            EXPECT_TRUE(decoded->pixels == expected) << file << " shrink " << shrink;
            const bool grey = std::string(file).find("grey") != std::string::npos;
            EXPECT_EQ(decoded->layout, grey ? PixelLayout::Grey8 : PixelLayout::Rgb8) << file;
        }
    }
}

TEST(PlainJpeg, LeavesEverythingUnusualToTheImageLibrary) {
    const auto cmyk = read_file(fixture("image/cmyk.jpg"));
    const auto truncated = read_file(fixture("image/truncated.jpg"));
    const auto png = read_file(fixture("image/red.png"));
    const auto red = read_file(fixture("image/red.jpg"));
    EXPECT_FALSE(decode_jpeg_plain(cmyk, 1, default_max_pixels));
    EXPECT_FALSE(decode_jpeg_plain(truncated, 1, default_max_pixels));
    EXPECT_FALSE(decode_jpeg_plain(png, 1, default_max_pixels));
    EXPECT_FALSE(decode_jpeg_plain({}, 1, default_max_pixels));
    // A shrink of 3 is refused, although the picture itself decodes at 1.
    EXPECT_FALSE(decode_jpeg_plain(red, 3, default_max_pixels));
    // red.jpg is 6 x 4: the cap is the library road's to report.
    EXPECT_FALSE(decode_jpeg_plain(red, 1, 23));
    // 6 x 4 is exactly 24 pixels, so the cap is inclusive.
    EXPECT_TRUE(decode_jpeg_plain(red, 1, 24));
    // Cut in the middle of its scan, a picture is not padded into a grey one.
    const auto painted = read_file(fixture("image/painted-420.jpg"));
    // The second length drops just two bytes, the size of the JPEG end marker, so even a nearly
    // whole scan must be refused.
    for (const std::size_t keep : {painted.size() / 2, painted.size() - 2}) {
        const std::vector<std::uint8_t> cut(painted.begin(), painted.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(decode_jpeg_plain(cut, 1, default_max_pixels)) << keep;
    }
}

TEST(PlainJpeg, DecodeTakesTheFastRoadAndKeepsTheLibrarysErrors) {
    for (const char* file : plain_files) {
        const auto bytes = read_file(fixture(file));
        DecodeLimits limits;
        limits.fill = TargetBox{40, 30};
        const DecodedImage decoded = decode(bytes, limits);
        const auto header = read_header(bytes);
        // The reference has to use the shrink that the same limits lead to, or the two pictures
        // would differ in size.
        const int shrink = jpeg_shrink_for(header.width, header.height, limits);
        int width = 0;
        int height = 0;
        EXPECT_TRUE(decoded.pixels == library_pixels(bytes, shrink, width, height)) << file;
        EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(width)) << file;
    }
    EXPECT_THROW(decode(read_file(fixture("image/truncated.jpg"))), DecodeError);
    try {
        DecodeLimits capped;
        capped.max_pixels = 23;
        decode(read_file(fixture("image/red.jpg")), capped);
        // Reached only when decode does not throw. FAIL records the failure and returns, so the
        // handler below does not see it.
        FAIL() << "the pixel cap was not applied";
    } catch (const DecodeError& e) {
        // The text tells the pixel cap apart from other decode errors of the same type.
        EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
    }
}

TEST(PlainJpeg, EncodesTheSameBytesAsTheImageLibrary) {
    for (const char* file : plain_files) {
        const auto bytes = read_file(fixture(file));
        int width = 0;
        int height = 0;
        const auto pixels = library_pixels(bytes, 1, width, height);
        // Bands come from the buffer size: 72 bytes for 6 x 4 pixels give 3, and 24 bytes would
        // give 1. The cast makes the product a size_t.
        const int bands = static_cast<int>(pixels.size() / (static_cast<std::size_t>(width) * height));
        // 89 and 90 lie on either side of the quality at which libvips by default stops
        // subsampling chroma.
        for (const int quality : {1, 60, 85, 89, 90, 100}) {
            const auto encoded = encode_jpeg_plain(pixels.data(), width, height, bands, quality);
            ASSERT_TRUE(encoded) << file << " quality " << quality;
            EXPECT_TRUE(*encoded == library_jpeg(pixels, width, height, bands, quality)) << file << " quality " << quality;
        }
    }
    const std::uint8_t pixel[3] = {1, 2, 3};
    // Three bytes are enough for one pixel of two bands, so it is the band count that is refused
    // here, then a zero width, then null pixels.
    EXPECT_FALSE(encode_jpeg_plain(pixel, 1, 1, 2, 85));
    EXPECT_FALSE(encode_jpeg_plain(pixel, 0, 1, 3, 85));
    EXPECT_FALSE(encode_jpeg_plain(nullptr, 1, 1, 3, 85));
}

}  // namespace
}  // namespace folioark::media::image
