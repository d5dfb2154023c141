/*
 * Checks cover encoding, dominant colours, text layout and the placeholder picture against fixed
 * results. Encoded bytes go through write_temp to disk and are read back with run by command-line
 * tools, so the encoders are judged by independent decoders; the other tests compare values in
 * memory. The tests share no state except the temp directory, where each removes what it wrote.
 * The encoding tests need identify, convert and webpinfo on the shell's search path.
 */
#include "media/cover/cover.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/error/api_error.hpp"

namespace folioark::media::cover {
namespace {

Raster solid(std::uint32_t w, std::uint32_t h, Rgb c) {
  Raster r = Raster::rgb8(w, h);
  for (std::size_t i = 0; i < r.data.size(); i += 3) {
    r.data[i] = c.r;
    r.data[i + 1] = c.g;
    r.data[i + 2] = c.b;
  }
  return r;
}

// Valid just for 8-bit rasters with three channels, since the stride is fixed at 3 bytes. Widening
// y first keeps the index arithmetic out of 32 bits.
Rgb pixel(const Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.data.data() + (std::size_t{y} * r.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Collects the command's standard output in pieces of up to 255 characters. The exit status is
// ignored, so a command that fails shows up as empty or unexpected text in the caller's check.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buf{};
  while (pipe && std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

// The process id keeps test processes running in parallel from overwriting each other's files. A
// name reused within one process replaces the earlier file.
std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // another program opens the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(EncodeJpeg, QualityEightyFiveReadByImageMagick) {
  auto path = write_temp("cover.jpg", encode_jpeg(solid(30, 20, {200, 100, 50})));
  EXPECT_EQ(run("identify -format '%w %h %m %Q' " + path.string()), "30 20 JPEG 85");
  std::filesystem::remove(path);
}

TEST(EncodeJpeg, AlphaIsDroppedNotComposited) {
  Raster rgba{4, 4, 4, Raster::Depth::U8, std::vector<std::uint8_t>(4 * 4 * 4, 0)};
  for (std::size_t i = 0; i < rgba.data.size(); i += 4) rgba.data[i] = 255;  // red, fully transparent
  auto path = write_temp("alpha.jpg", encode_jpeg(rgba));
  auto mean_red = run("convert " + path.string() + " -format '%[fx:int(mean.r*255+0.5)]' info:");
  // The bound sits below 255 to leave room for JPEG's lossy coding.
  EXPECT_GT(std::stoi(mean_red), 240);  // red survives; compositing on black or white would not give it
  std::filesystem::remove(path);
}

TEST(EncodeWebp, LosslessBitstreamWithoutExtraChunksKeepsAlpha) {
  Raster rgba{3, 2, 4, Raster::Depth::U8, std::vector<std::uint8_t>(3 * 2 * 4, 0)};
  for (std::size_t i = 0; i < rgba.data.size(); i += 4) rgba.data[i + 1] = 200;  // green, transparent
  std::string webp = encode_webp(rgba);
  // Must stop the test here: substr(8, 8) throws if the string is shorter than 8 bytes.
  ASSERT_GE(webp.size(), 16u);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF size and are skipped; the first chunk's tag directly follows the
  // WEBP tag.
  EXPECT_EQ(webp.substr(8, 8), "WEBPVP8L");  // the simple format: one lossless chunk, nothing else
  auto path = write_temp("cover.webp", webp);
  auto info = run("webpinfo " + path.string());
  EXPECT_NE(info.find("Format: Lossless"), std::string::npos) << info;
  EXPECT_EQ(info.find("ICCP"), std::string::npos);
  EXPECT_EQ(info.find("EXIF"), std::string::npos);
  // Every pixel decodes back exactly: green with alpha 0.
  auto pixels = run("convert " + path.string() + " -depth 8 txt:- | tail -n +2 | awk '{print $3}' | sort -u");
  // 200 is C8 in hex. sort -u folds the six equal pixels into one line, so a single deviating
  // pixel would add a second line and fail.
  EXPECT_EQ(pixels, "#00C80000\n");
  std::filesystem::remove(path);
}

// Every layout the decoders deliver comes back from the WebP exactly as 8-bit RGBA (grey
// widened, no alpha made opaque, 16-bit samples scaled), for a large picture (the faster
// encoder setting) and a thumbnail-sized one. Noise, so no sample can be guessed.
TEST(EncodeWebp, EveryLayoutRoundTripsExactly) {
  struct Case {
    std::uint8_t channels;
    Raster::Depth depth;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {3, Raster::Depth::U8, 600, 500}, {3, Raster::Depth::U8, 40, 30},  {4, Raster::Depth::U8, 600, 500},
      {1, Raster::Depth::U8, 37, 23},   {2, Raster::Depth::U8, 37, 23},  {3, Raster::Depth::U16, 41, 19},
  };
  // A fixed seed makes the noise the same on every run, so a failure can be repeated. The state
  // carries on from case to case.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (const Case& c : cases) {
    const std::size_t samples = std::size_t{c.width} * c.height * c.channels;
    Raster in{c.width, c.height, c.channels, c.depth, {}};
    std::vector<std::uint8_t> eight(samples);  // each sample as 8 bits, what the WebP must hold
    for (auto& v : eight) v = next();
    if (c.depth == Raster::Depth::U8) {
      in.data = eight;
    } else {
      in.data.resize(samples * 2);
      for (std::size_t i = 0; i < samples; ++i) {
        // 257 spreads 0..255 over the full 16-bit range: 255 becomes 65535 and 200 becomes 0xC8C8.
        // Both bytes are equal, so scaling back to 8 bits has one exact answer.
        const std::uint16_t v = static_cast<std::uint16_t>(eight[i] * 257);
        std::memcpy(in.data.data() + i * 2, &v, 2);
      }
    }
    std::vector<std::uint8_t> expected;
    for (std::size_t p = 0; p < std::size_t{c.width} * c.height; ++p) {
      const std::uint8_t* s = eight.data() + p * c.channels;
      const bool grey = c.channels <= 2;
      // For one channel, a sample of 7 becomes 7, 7, 7, 255; for two, samples 7 and 9 become 7, 7,
      // 7, 9.
      expected.insert(expected.end(), {s[0], grey ? s[0] : s[1], grey ? s[0] : s[2],
                                       c.channels == 2 || c.channels == 4 ? s[c.channels - 1] : std::uint8_t{255}});
    }
    auto path = write_temp("roundtrip.webp", encode_webp(in));
    auto raw = path;
    raw += ".rgba";
    // The rgba: output is bare samples without a header, so it can be compared byte for byte.
    run("convert " + path.string() + " -depth 8 rgba:" + raw.string());
    std::ifstream file(raw, std::ios::binary);
    const std::string decoded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the assertions, since a failing ASSERT_EQ returns from the test at once.
    std::filesystem::remove(path);
    std::filesystem::remove(raw);
    // The sizes must match first, or memcmp could read past the end of decoded.
    ASSERT_EQ(decoded.size(), expected.size()) << int(c.channels) << " channels, " << c.width << "x" << c.height;
    EXPECT_TRUE(std::memcmp(decoded.data(), expected.data(), expected.size()) == 0)
        << int(c.channels) << " channels, " << c.width << "x" << c.height;
  }
}

TEST(EncodeErrors, EmptyImagesAreInternalErrors) {
  Raster empty;
  try {
    encode_jpeg(empty);
    FAIL();
  } catch (const core::ApiError& e) {
    EXPECT_EQ(e.kind(), core::ApiErrorKind::Internal);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.payload().rfind("Failed to encode JPEG: ", 0), 0u);
  }
  EXPECT_THROW(encode_webp(empty), core::ApiError);
}

TEST(DominantColors, OneColourGivesOneEntry) {
  EXPECT_EQ(extract_dominant_colors(solid(300, 400, {0x1e, 0x3c, 0x5a}), 5), std::vector<std::string>{"#1e3c5a"});
}

// Left half red, right half blue, 7000 pixels each, so count alone cannot decide the order.
TEST(DominantColors, EqualCountsKeepTheLowerClusterFirst) {
  Raster r = solid(100, 140, {0, 0, 255});
  for (std::uint32_t y = 0; y < 140; ++y) {
    for (std::uint32_t x = 0; x < 50; ++x) {
      std::uint8_t* p = r.data.data() + (std::size_t{y} * 100 + x) * 3;
      p[0] = 255;
      p[2] = 0;
    }
  }
  EXPECT_EQ(extract_dominant_colors(r, 2), (std::vector<std::string>{"#0000ff", "#ff0000"}));
}

TEST(DominantColors, ChannelsAreTruncatedNotRounded) {
  // One pixel in ten at 254, the rest at 255: the single centroid is 254.9.
  Raster r = solid(100, 140, {255, 255, 255});
  // Index p * 3 is the red sample. Truncating 254.9 gives fe, where rounding would give ff.
  for (std::size_t p = 0; p < 14000; p += 10) r.data[p * 3] = 254;
  EXPECT_EQ(extract_dominant_colors(r, 1), std::vector<std::string>{"#feffff"});
}

TEST(DominantColors, DegenerateCounts) {
  EXPECT_TRUE(extract_dominant_colors(solid(10, 10, {1, 2, 3}), 0).empty());
  EXPECT_TRUE(extract_dominant_colors(Raster{}, 5).empty());
  // More clusters than colours: the empty clusters are left out.
  EXPECT_EQ(extract_dominant_colors(solid(10, 10, {1, 2, 3}), 7), std::vector<std::string>{"#010203"});
}

TEST(WrapTextLines, Cases) {
  std::string word40(40, 'W');
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += (i ? " " : "") + word40;
  // Seven equal words packed evenly would fill 7, 4, 3, 2 or 1 lines, so five shows a cap on the
  // number of lines.
  EXPECT_EQ(wrap_text_lines(seven, 28).size(), 5u);
  // A word too long for the line is kept whole, not split.
  EXPECT_EQ(wrap_text_lines(std::string(60, 'X'), 28), std::vector<std::string>{std::string(60, 'X')});
  EXPECT_EQ(wrap_text_lines("", 64), std::vector<std::string>{""});
  // Text of nothing but whitespace comes back untouched, whereas the next case trims the ends and
  // folds inner runs, including the three-byte em space U+2003.
  EXPECT_EQ(wrap_text_lines("  \t ", 64), std::vector<std::string>{"  \t "});
  EXPECT_EQ(wrap_text_lines(" a \xE2\x80\x83 b ", 64), std::vector<std::string>{"a b"});
}

TEST(Layout, TitleAndAuthorPlacement) {
  auto title = title_layout("abc");
  EXPECT_EQ(title.lines, std::vector<std::string>{"ABC"});
  EXPECT_EQ(title.font_size, 64);
  // Consistent with 1.3 times the font size cut to a whole number: 64 gives 83.2, and 28 below
  // gives 36.4.
  EXPECT_EQ(title.line_height, 83);
  EXPECT_EQ(title.tops, std::vector<std::int32_t>{559});
  EXPECT_EQ(title.lefts, std::vector<std::int32_t>{547});

  auto author = author_layout("Jane Roe");
  EXPECT_EQ(author.lines, std::vector<std::string>{"by Jane Roe"});
  EXPECT_EQ(author.line_height, 52);
  EXPECT_EQ(author.tops, std::vector<std::int32_t>{1374});
  EXPECT_EQ(author.lefts, std::vector<std::int32_t>{479});
  EXPECT_EQ(author_layout("Jane Roe, John Doe").lines, std::vector<std::string>{"Jane Roe, John Doe"});

  EXPECT_EQ(title_layout(std::string(40, 'a')).font_size, 32);
  EXPECT_EQ(title_layout(std::string(100, 'a')).font_size, 28);
  EXPECT_EQ(title_layout(std::string(100, 'a')).line_height, 36);
  EXPECT_EQ(author_layout(std::string(100, 'a')).font_size, 22);

  // An empty title still yields one line, placed at the same height as "abc".
  auto empty = title_layout("");
  EXPECT_EQ(empty.lines, std::vector<std::string>{""});
  EXPECT_EQ(empty.tops, std::vector<std::int32_t>{559});

  auto wide = title_layout(std::string(70, 'x'));  // one word wider than the wrap width
  // The left edge stays at 100, so the excess runs out to the right.
  EXPECT_EQ(wide.lefts, std::vector<std::int32_t>{100});
}

TEST(Placeholder, PaletteFollowsTheTitle) {
  const Palette& abc = placeholder_palette("abc");
  EXPECT_EQ(abc.top, (Rgb{30, 45, 55}));
  EXPECT_EQ(abc.bottom, (Rgb{55, 85, 100}));
  EXPECT_EQ(abc.accent, (Rgb{230, 240, 250}));
  // Compares addresses, not colours: both titles must select the same palette object.
  EXPECT_EQ(&placeholder_palette(""), &abc);
}

TEST(Placeholder, CanvasGradientFrameAndText) {
  Raster cover = render_placeholder_cover("abc", "Jane Roe");
  ASSERT_EQ(cover.width, 1200u);
  ASSERT_EQ(cover.height, 1600u);
  const Rgb accent{230, 240, 250};
  EXPECT_EQ(pixel(cover, 0, 0), (Rgb{30, 45, 55}));
  // Row 1599 of 1600, with fractions cut off: red is 30 + 25 * 0.999375 = 54.98, stored as 54.
  EXPECT_EQ(pixel(cover, 5, 1599), (Rgb{54, 84, 99}));  // t = 0.999375: the bottom colour is never reached
  EXPECT_EQ(pixel(cover, 40, 40), accent);
  // The right edge ends at row 1559 and the bottom edge at column 1159, which leaves the corner
  // pixel (1160, 1560) unpainted.
  EXPECT_EQ(pixel(cover, 1160, 1559), accent);
  EXPECT_EQ(pixel(cover, 1159, 1560), accent);
  EXPECT_NE(pixel(cover, 1160, 1560), accent);
  EXPECT_EQ(pixel(cover, 120, 1200), accent);
  EXPECT_NE(pixel(cover, 119, 1200), accent);

  // Counts exact matches in a box whose right and bottom bounds are excluded; blended glyph edges
  // do not count.
  auto accent_pixels_in = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    int n = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) n += pixel(cover, x, y) == accent;
    return n;
  };
  EXPECT_GT(accent_pixels_in(530, 559, 700, 559 + 83), 100);   // the title line
  EXPECT_GT(accent_pixels_in(470, 1374, 760, 1374 + 52), 100);  // the author line
  EXPECT_EQ(accent_pixels_in(100, 200, 1100, 500), 0);         // nothing between frame and title

  auto path = write_temp("placeholder.jpg", encode_jpeg(cover));
  EXPECT_EQ(run("identify -format '%w %h' " + path.string()), "1200 1600");
  std::filesystem::remove(path);
}

TEST(Raster, ConversionsFromOtherLayouts) {
  Raster grey16{1, 1, 2, Raster::Depth::U16, std::vector<std::uint8_t>(4)};
  std::uint16_t samples[2] = {65535, 0};
  std::memcpy(grey16.data.data(), samples, 4);
  // The grey sample fills three channels and the second sample becomes alpha.
  EXPECT_EQ(to_rgba8(grey16).data, (std::vector<std::uint8_t>{255, 255, 255, 0}));
  Raster rgbf{1, 1, 3, Raster::Depth::F32, std::vector<std::uint8_t>(12)};
  float f[3] = {1.0f, 0.5f, -2.0f};
  std::memcpy(rgbf.data.data(), f, 12);
  // 0.5 * 255 is 127.5 and rounds up to 128; the negative sample is clamped to 0.
  EXPECT_EQ(to_rgb8(rgbf).data, (std::vector<std::uint8_t>{255, 128, 0}));
}

}  // namespace
}  // namespace folioark::media::cover
