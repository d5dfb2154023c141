#include "media/image/image_decoder.hpp"

#include "media/fixture_path.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace folioark::media::image {
namespace {

using test::fixture;
using test::read_file;

struct Case {
    const char* file;
    ImageFormat format;
    PixelLayout layout;
};

class AllowedFormat : public ::testing::TestWithParam<Case> {};

TEST_P(AllowedFormat, DecodesToItsLayoutWithRedPixels) {
    auto bytes = read_file(fixture(std::string("image/") + GetParam().file));
    DecodedImage image = decode(bytes);
    EXPECT_EQ(image.source_format, GetParam().format);
    EXPECT_EQ(image.layout, GetParam().layout);
    EXPECT_EQ(image.width, 6u);
    EXPECT_EQ(image.height, 4u);
    ASSERT_EQ(image.pixels.size(), 6u * 4u * bytes_per_pixel(image.layout));
    // The last pixel is red in every colour file (lossy and CMYK ones within a margin).
    const std::size_t bpp = bytes_per_pixel(image.layout);
    const std::uint8_t* last = image.pixels.data() + image.pixels.size() - bpp;
    if (image.layout == PixelLayout::Rgb8 || image.layout == PixelLayout::Rgba8) {
        EXPECT_GT(last[0], 200);
        EXPECT_LT(last[1], 60);
        EXPECT_LT(last[2], 60);
    }
}

// Whatever road the decoding took (the plain JPEG decoder, the library, the bitmap reader), the
// picture holds its place of the image gate while its pixels live, wherever it is moved, and
// gives it back when they are freed.
TEST_P(AllowedFormat, HoldsAPlaceOfTheGateUntilItsPixelsAreFreed) {
    auto& gate = runtime::image_decode_gate();
    auto bytes = read_file(fixture(std::string("image/") + GetParam().file));
    const auto before = gate.in_use();
    DecodedImage image = decode(bytes);
    EXPECT_TRUE(static_cast<bool>(image.place));
    EXPECT_EQ(gate.in_use(), before + 1);
    DecodedImage moved = std::move(image);
    EXPECT_EQ(gate.in_use(), before + 1);
    std::thread elsewhere([picture = std::move(moved)]() mutable { picture = DecodedImage{}; });
    elsewhere.join();
    EXPECT_EQ(gate.in_use(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, AllowedFormat,
                         ::testing::Values(Case{"red.png", ImageFormat::Png, PixelLayout::Rgb8},
                                           Case{"red.jpg", ImageFormat::Jpeg, PixelLayout::Rgb8},
                                           Case{"red.gif", ImageFormat::Gif, PixelLayout::Rgb8},
                                           Case{"red.webp", ImageFormat::Webp, PixelLayout::Rgb8},
                                           Case{"red.tif", ImageFormat::Tiff, PixelLayout::Rgb16},
                                           Case{"alpha.png", ImageFormat::Png, PixelLayout::Rgba8},
                                           Case{"grey16.png", ImageFormat::Png, PixelLayout::Grey16},
                                           Case{"cmyk.jpg", ImageFormat::Jpeg, PixelLayout::Rgb8},
                                           Case{"red.bmp", ImageFormat::Bmp, PixelLayout::Rgb8}));

TEST(ImageDecoder, FormatsOutsideTheAllowListAreRefused) {
    for (const char* file : {"image/red.svg"}) {
        auto bytes = read_file(fixture(file));
        EXPECT_THROW(decode(bytes), DecodeError) << file;
    }
    const std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_THROW(decode(junk), DecodeError);
    EXPECT_THROW(decode({}), DecodeError);
}

TEST(ImageDecoder, TruncatedJpegIsAnErrorNotAGreyPicture) {
    auto bytes = read_file(fixture("image/truncated.jpg"));
    EXPECT_THROW(decode(bytes), DecodeError);
    // A failed decode keeps no place.
    EXPECT_EQ(runtime::image_decode_gate().in_use(), 0u);
}

TEST(ImageDecoder, PixelCapIsCheckedFromTheHeader) {
    auto huge = read_file(fixture("image/huge-header.png"));
    ImageHeader header = read_header(huge);
    EXPECT_EQ(header.width, 60000u);
    EXPECT_EQ(header.height, 60000u);
    try {
        decode(huge);
        FAIL() << "a 3.6 gigapixel picture was decoded";
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
    }
    auto small = read_file(fixture("image/red.png"));
    EXPECT_THROW(decode(small, {.max_pixels = 23}), DecodeError);
    EXPECT_NO_THROW(decode(small, {.max_pixels = 24}));
}

TEST(ImageDecoder, AsyncDecodeRunsAsFileWorkAndTheTaskHoldsThePlace) {
    runtime::Runtime rt(1);
    auto bytes = read_file(fixture("image/red.png"));
    DecodedImage image = rt.block_on(decode_async(bytes));
    EXPECT_EQ(image.width, 6u);
    EXPECT_EQ(runtime::image_decode_gate().in_use(), 1u);
    image = DecodedImage{};
    EXPECT_EQ(runtime::image_decode_gate().in_use(), 0u);
}

}  // namespace
}  // namespace folioark::media::image

namespace folioark::media::image {
namespace {

TEST(JpegShrink, KeepsThePictureLargeEnoughForEveryBox) {
    DecodeLimits cover;
    cover.fit = TargetBox{1000, 1500};
    cover.fill = TargetBox{250, 350};
    DecodeLimits thumbnail;
    thumbnail.fill = TargetBox{250, 350};
    struct Case {
        std::uint32_t width, height;
        const DecodeLimits& limits;
        int shrink;
    };
    const Case cases[] = {
        {3000, 4500, cover, 2},      // fitted to 1000x1500: half size still covers it
        {8000, 12000, cover, 8},
        {1999, 2999, cover, 1},      // half is 999x1499, short of the fitted 1000x1500
        {1998, 2998, cover, 1},      // half would be smaller than the fitted cover
        {1001, 3000, cover, 1},      // fitted to 501x1500; the half, 500x1500, would stay narrower
        {2002, 6000, cover, 2},      // fitted to 501x1500, and so is its half
        {2000, 3000, cover, 2},      // exactly twice the box
        {800, 1200, cover, 1},       // smaller than the box: never shrunk
        {3000, 4500, thumbnail, 8},
        {8000, 400, cover, 1},       // the thumbnail's height decides
        {3000, 4500, DecodeLimits{}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(jpeg_shrink_for(c.width, c.height, c.limits), c.shrink) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace folioark::media::image
