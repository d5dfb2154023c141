#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/cover/raster.hpp"

// Pure image operations behind stored covers: the JPEG and lossless WebP encodings, the
// dominant colours kept with a book's metadata, and the generated cover of a book without one.
// All are CPU-bound: run them where blocking work is allowed.
namespace folioark::media::cover {

// JPEG at quality 85 from the image as 8-bit RGB. Throws ApiError (Internal) when encoding fails.
// The views are read in place: 8-bit RGB (and for WebP RGBA) needs no converted copy.
std::string encode_jpeg(const Raster& image);
std::string encode_jpeg(const RasterView& image);
// Baseline JPEG at `quality` (clamped to 1..100). Grey pictures stay one-channel 8-bit grey,
// everything else becomes 8-bit RGB; alpha is dropped, not blended.
std::string encode_jpeg_at(const RasterView& image, int quality);

// Lossless WebP (a VP8L bitstream, no ICC/EXIF/XMP) from the image as 8-bit RGBA.
std::string encode_webp(const Raster& image);
std::string encode_webp(const RasterView& image);

// At most `count` colours as "#rrggbb", the most widely used first (k-means on a 100x140 copy).
// The picture is read in place (a view) and never copied whole.
std::vector<std::string> extract_dominant_colors(const Raster& image, std::size_t count);
std::vector<std::string> extract_dominant_colors(const RasterView& image, std::size_t count);

// Splits a text into at most five lines for the given font size.
std::vector<std::string> wrap_text_lines(std::string_view text, float font_size);

// Where a block of centred text goes on the generated cover.
struct TextBlockLayout {
  float font_size = 0;
  std::int32_t line_height = 0;
  std::vector<std::string> lines;
  std::vector<std::int32_t> tops;
  std::vector<std::int32_t> lefts;
};
TextBlockLayout title_layout(std::string_view title);
TextBlockLayout author_layout(std::string_view author_text);

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
struct Palette {
  Rgb top, bottom, accent;
};
// The colour scheme a title always gets.
const Palette& placeholder_palette(std::string_view title);

// A 1200x1600 RGB cover: gradient, frame, separator, the title upper-cased and the author line.
Raster render_placeholder_cover(std::string_view title, std::string_view author_text);

}  // namespace folioark::media::cover
