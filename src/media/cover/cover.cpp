/*
 * Encodes pictures as JPEG or lossless WebP, finds a picture's dominant colours, and draws a
 * placeholder cover from a title and author text. The encoders and the colour search work on a
 * RasterView, and the Raster overloads wrap their pixels in one without copying them. JPEG goes to
 * libjpeg first and to the image library's saver if that gives nothing. A placeholder is built in
 * layers: a palette picked by hashing the title, a gradient, a frame and a rule, then the text
 * blocks, laid out from estimated widths and drawn by FontRenderer.
 */
#include "media/cover/cover.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/error/api_error.hpp"
#include "media/cover/embedded_font.hpp"
#include "media/image/image_decoder.hpp"
#include "media/image/jpeg_codec.hpp"
#include "media/image/vips_library.hpp"
#include "platform/crypto/siphash.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::media::cover {
namespace {

using core::ApiError;

constexpr std::uint32_t kCanvasWidth = 1200;
constexpr std::uint32_t kCanvasHeight = 1600;
// The canvas width less a margin of 100 pixels on each side: 1200 - 2 x 100.
constexpr std::int32_t kWrapWidth = 1000;
constexpr std::size_t kMaxLines = 5;
// Pictures up to this many pixels (thumbnails) get more lossless effort than larger ones.
constexpr std::uint64_t kSmallPicturePixels = 250'000;

// placeholder_palette picks an entry by hash modulo the size, so reordering, adding or removing
// entries changes the colours that existing titles get.
constexpr std::array<Palette, 10> kPlaceholderPalettes{{
    {{30, 60, 90}, {50, 100, 140}, {240, 240, 240}},
    {{80, 30, 30}, {140, 50, 50}, {255, 230, 220}},
    {{25, 60, 45}, {45, 110, 80}, {230, 250, 240}},
    {{50, 30, 70}, {90, 55, 130}, {240, 230, 255}},
    {{70, 50, 25}, {130, 90, 45}, {255, 245, 230}},
    {{20, 40, 60}, {40, 75, 110}, {200, 220, 240}},
    {{60, 25, 50}, {110, 45, 90}, {255, 230, 245}},
    {{35, 55, 35}, {65, 100, 65}, {230, 245, 230}},
    {{55, 40, 30}, {100, 70, 50}, {250, 240, 230}},
    {{30, 45, 55}, {55, 85, 100}, {230, 240, 250}},
}};

// The image library, loaded on the first encode; a machine without it fails the encode only.
const image::VipsLibrary& jpeg_encoder() {
  try {
    return image::vips_library();
  } catch (const image::DecodeError& e) {
    // Rethrown as an ApiError, so a missing library reaches callers as the same type of error as a
    // failed encode.
    throw ApiError::internal(std::string("Failed to encode JPEG: ") + e.what());
  }
}

std::string vips_error_text(const image::VipsLibrary& vips) {
  // The text is copied before the clear. libvips appends to this buffer, so without the clear a
  // later failure would also report this one.
  std::string text = vips.error_buffer();
  vips.error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown encoder error" : text;
}

std::size_t character_count(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    text::next_code_point(s, i);
    ++count;
  }
  return count;
}

// The estimated width of a text: characters x size x 0.55, in single precision, truncated and
// saturated to 32 bits.
std::int32_t estimated_width(std::string_view s, float font_size) {
  // Ten characters at size 64 give 10 x 64 x 0.55 = 352. No glyph is measured, so line breaks and
  // centring do not depend on the font.
  float width = static_cast<float>(character_count(s)) * font_size * 0.55f;
  if (std::isnan(width)) return 0;
  // The limits are tested before the cast because converting an out-of-range float to an integer
  // is undefined. As a float the upper limit rounds to 2147483648, hence >= and not >.
  if (width >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (width <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(width);
}

// Splits at Unicode white space; runs of it give no empty words. The views point into s, which
// must outlive them.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // Kept before next_code_point moves i, so a word ends in front of the space and not after it.
    // A negative code point is not a space and stays part of its word.
    std::size_t at = i;
    int c = text::next_code_point(s, i);
    bool space = c >= 0 && text::is_white_space(static_cast<char32_t>(c));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Centres the wrapped lines as a block on centre_y. Two title lines at size 28 are 36 pixels high
// each (36.4 cut), so the block starts at 600 - 72 / 2 = 564 and the lines at 564 and 600. lines,
// tops and lefts get one entry per line and share their index.
TextBlockLayout layout_block(std::string text, float font_size, std::int32_t centre_y) {
  TextBlockLayout layout;
  layout.font_size = font_size;
  layout.line_height = static_cast<std::int32_t>(1.3f * font_size);
  layout.lines = wrap_text_lines(text, font_size);
  auto count = static_cast<std::int32_t>(layout.lines.size());
  std::int32_t first_top = centre_y - (count * layout.line_height) / 2;
  for (std::int32_t i = 0; i < count; ++i) {
    layout.tops.push_back(first_top + i * layout.line_height);
    std::int32_t left = (static_cast<std::int32_t>(kCanvasWidth) -
                         estimated_width(layout.lines[static_cast<std::size_t>(i)], font_size)) / 2;
    // The left margin is never under 100: a single word estimated at 1300 pixels would start at
    // -50 and is moved to 100, running over on the right instead.
    layout.lefts.push_back(left < 101 ? 100 : left);
  }
  return layout;
}

// Above 20 characters the size shrinks as the text grows. Title values are 64, 1280 and 28: 32
// characters give 1280 / 32 = 40, and from 46 on the floor of 28 holds. As 1280 / 20 is 64, there
// is no jump at the threshold.
float block_font_size(std::size_t characters, float base, float budget, float floor) {
  if (characters <= 20) return base;
  return std::max(budget / static_cast<float>(characters), floor);
}

std::uint8_t channel_between(std::uint8_t top, std::uint8_t bottom, float t) {
  // Subtracted as floats, so a bottom darker than the top gives a negative step and does not wrap.
  float v = static_cast<float>(top) + (static_cast<float>(bottom) - static_cast<float>(top)) * t;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Points outside the canvas are ignored. The offset assumes three bytes per pixel, so the canvas
// must be 8-bit RGB.
void put_pixel(Raster& canvas, std::uint32_t x, std::uint32_t y, Rgb colour) {
  if (x >= canvas.width || y >= canvas.height) return;
  std::uint8_t* p = canvas.data.data() + (std::size_t{y} * canvas.width + x) * 3;
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
}

// Owns a FreeType library and the face opened from the embedded font. Copying is deleted because
// two owners would release the same handles. draw_line changes the face's size and glyph slot, so
// one object must not draw on two threads at once.
class FontRenderer {
 public:
  FontRenderer() {
    // FreeType does not copy a memory font, so these bytes must stay in place as long as the face
    // is open.
    std::string_view font = embedded_font();
    if (FT_Init_FreeType(&library_) != 0 ||
        FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(font.data()),
                           static_cast<FT_Long>(font.size()), 0, &face_) != 0) {
      throw std::logic_error("embedded font must be valid");
    }
  }
  ~FontRenderer() {
    // The face goes first: it belongs to the library, and FT_Done_FreeType would leave the handle
    // dangling.
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  FontRenderer(const FontRenderer&) = delete;
  FontRenderer& operator=(const FontRenderer&) = delete;

  // Draws one line with its top-left corner at (x, top); `scale` is the height from the
  // font's ascender to its descender in pixels.
  void draw_line(Raster& canvas, std::string_view line, std::int32_t x, std::int32_t top, float scale,
                 Rgb colour) {
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    // FreeType takes sizes in 1/64 pixel: a scale of 40 becomes 2560. The width stays 0, which
    // makes it follow the height.
    request.height = static_cast<FT_Long>(std::lround(scale * 64.0f));
    if (FT_Request_Size(face_, &request) != 0) return;
    // Glyphs are placed from the baseline, so the ascender, brought from 1/64 to whole pixels, is
    // added to the top of the line.
    const long baseline = top + (face_->size->metrics.ascender >> 6);
    // The pen also counts in 1/64 pixel and is cut to whole pixels for each glyph only, so
    // fractions of an advance are not lost along the line.
    long pen = static_cast<long>(x) * 64;
    std::size_t i = 0;
    while (i < line.size()) {
      int c = text::next_code_point(line, i);
      // Malformed text is drawn as U+FFFD, the replacement character. A glyph that fails to load
      // is skipped and does not move the pen.
      if (c < 0) c = 0xFFFD;
      if (FT_Load_Char(face_, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot glyph = face_->glyph;
      blend(canvas, glyph->bitmap, (pen >> 6) + glyph->bitmap_left, baseline - glyph->bitmap_top, colour);
      pen += glyph->advance.x;
    }
  }

 private:
  static void blend(Raster& canvas, const FT_Bitmap& bitmap, long left, long top, Rgb colour) {
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      long y = top + static_cast<long>(row);
      if (y < 0 || y >= static_cast<long>(canvas.height)) continue;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        long x = left + static_cast<long>(col);
        if (x < 0 || x >= static_cast<long>(canvas.width)) continue;
        // pitch is the distance between rows in bytes, which can differ from the width.
        unsigned coverage = bitmap.buffer[static_cast<long>(row) * bitmap.pitch + col];
        if (coverage == 0) continue;
        std::uint8_t* p = canvas.data.data() + (static_cast<std::size_t>(y) * canvas.width + x) * 3;
        const std::uint8_t target[3] = {colour.r, colour.g, colour.b};
        for (int k = 0; k < 3; ++k) {
          // Mixes by coverage and rounds to nearest through the 127: 200 under a target of 100 at
          // coverage 128 gives (200 x 127 + 100 x 128 + 127) / 255 = 150. Coverage 255 gives the
          // target exactly.
          p[k] = static_cast<std::uint8_t>((p[k] * (255 - coverage) + target[k] * coverage + 127) / 255);
        }
      }
    }
  }

  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

namespace {

std::string encode_jpeg_bands(const RasterView& image, int quality, bool keep_grey) {
  const image::VipsLibrary& vips = jpeg_encoder();
  if (image.empty() || !image.data) throw ApiError::internal("Failed to encode JPEG: the image has no pixels");
  // One band is used only if the caller keeps grey and the picture has one or two channels;
  // otherwise grey is written as three bands. Alpha has no place in either.
  const int bands = keep_grey && image.channels <= 2 ? 1 : 3;
  // 8-bit pixels of the target band count go to the encoder as they are; everything else is
  // converted a row at a time as the encoder takes it, never as a second whole picture.
  const bool as_is = image.depth == Raster::Depth::U8 && image.channels == bands;
  if (as_is) {
    if (auto plain = image::encode_jpeg_plain(image.data, image.width, image.height, bands, quality)) return std::move(*plain);
  } else {
    // One row buffer serves the whole picture, so the pointer row_of returns holds only until its
    // next call.
    std::vector<std::uint8_t> row(std::size_t{image.width} * static_cast<std::size_t>(bands));
    const auto row_of = [&](std::uint32_t y) {
      row_as_u8(image, y, static_cast<std::uint8_t>(bands), row.data());
      return static_cast<const std::uint8_t*>(row.data());
    };
    if (auto plain = image::encode_jpeg_rows(image.width, image.height, bands, quality, row_of)) return std::move(*plain);
  }
  // The image library's saver, only when libjpeg itself failed: it takes the whole picture.
  Raster converted;
  // May point into converted, which is declared outside the branch for that reason: libvips does
  // not copy the memory it is given, so the pixels must live until the image is released.
  const std::uint8_t* pixels = image.data;
  if (!as_is) {
    converted = Raster{image.width, image.height, static_cast<std::uint8_t>(bands), Raster::Depth::U8,
                       std::vector<std::uint8_t>(std::size_t{image.width} * image.height * static_cast<std::size_t>(bands))};
    for (std::uint32_t y = 0; y < image.height; ++y) {
      row_as_u8(image, y, static_cast<std::uint8_t>(bands),
                converted.data.data() + std::size_t{y} * image.width * static_cast<std::size_t>(bands));
    }
    pixels = converted.data.data();
  }
  const std::size_t length_in = std::size_t{image.width} * image.height * static_cast<std::size_t>(bands);
  // The encoder only reads the pixels.
  VipsImage* in = vips.image_new_from_memory(const_cast<std::uint8_t*>(pixels), length_in, static_cast<int>(image.width),
                                             static_cast<int>(image.height), bands, VIPS_FORMAT_UCHAR);
  if (!in) throw ApiError::internal("Failed to encode JPEG: " + vips_error_text(vips));
  void* buffer = nullptr;
  size_t length = 0;
  // The options are name and value pairs ended by a null pointer; without it the call would read
  // on past its arguments.
  int rc = vips.jpegsave_buffer(in, &buffer, &length, "Q", quality, "strip", TRUE, nullptr);
  // Released before the result is looked at, so success and failure both free the image.
  vips.object_unref(in);
  if (rc != 0) throw ApiError::internal("Failed to encode JPEG: " + vips_error_text(vips));
  std::string out(static_cast<const char*>(buffer), length);
  vips.free(buffer);
  return out;
}

}  // namespace

std::string encode_jpeg(const RasterView& image) { return encode_jpeg_bands(image, 85, false); }

std::string encode_jpeg_at(const RasterView& image, int quality) {
  // Out-of-range qualities are brought to the nearest end: 0 becomes 1 and 150 becomes 100.
  return encode_jpeg_bands(image, std::clamp(quality, 1, 100), true);
}

std::string encode_jpeg(const Raster& image) {
  return encode_jpeg(RasterView{image.width, image.height, image.channels, image.depth, image.data.data()});
}

namespace {

int webp_method_for(std::uint64_t pixels) {
  // The effort only trades encoder time for size; the pixels come back the same. Measured
  // (CPU time, bytes) on a 600x900 illustrated cover: method 0 at quality 0 takes 89 ms for
  // 426 KB, method 1 at quality 25 260 ms for 401 KB, the default (method 4, quality 75)
  // 600 ms for 389 KB. On its 250x350 thumbnail method 0 takes 13 ms for 105 KB and method 1
  // 19 ms for 84 KB. Large pictures take the fastest setting (6 % larger); thumbnails, small
  // and the most often served, method 1.
  return pixels > kSmallPicturePixels ? 0 : 1;
}

}  // namespace

std::string encode_webp(const RasterView& image) {
  if (image.empty() || !image.data) throw ApiError::internal("Failed to encode WebP: the image has no pixels");
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ApiError::internal("Failed to encode WebP: encoder version mismatch");
  config.lossless = 1;
  // The width is widened first so that the product cannot wrap at 32 bits. A 250x350 thumbnail has
  // 87,500 pixels and gets method 1; a 600x900 cover has 540,000 and gets method 0.
  config.method = webp_method_for(std::uint64_t{image.width} * image.height);
  // In lossless mode this sets the effort spent on compression, not a loss of detail.
  config.quality = 0;
  // Keep the colour under fully transparent pixels too: lossless means every sample comes back.
  config.exact = 1;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) throw ApiError::internal("Failed to encode WebP: encoder version mismatch");
  // Must be set before the import: without it the pixels would be converted to YUV, which does not
  // give every sample back.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // 8-bit RGB and RGBA are imported as they are (RGB as fully opaque RGBA); other layouts are
  // converted to 8-bit RGBA first.
  bool imported = false;
  if (image.depth == Raster::Depth::U8 && image.channels == 3) {
    imported = WebPPictureImportRGB(&picture, image.data, static_cast<int>(image.width * 3));
  } else if (image.depth == Raster::Depth::U8 && image.channels == 4) {
    imported = WebPPictureImportRGBA(&picture, image.data, static_cast<int>(image.width * 4));
  } else {
    const Raster rgba = to_rgba8(image);
    imported = WebPPictureImportRGBA(&picture, rgba.data.data(), static_cast<int>(rgba.width * 4));
  }
  // The encoder writes a bare VP8L bitstream: no ICC, EXIF or XMP chunks.
  bool ok = imported && WebPEncode(&config, &picture);
  int error_code = picture.error_code;
  // Freed on both paths, once the error code is copied. The output is held by the writer and needs
  // its own clear.
  WebPPictureFree(&picture);
  if (!ok) {
    WebPMemoryWriterClear(&writer);
    throw ApiError::internal(fmt::format("Failed to encode WebP: encoder error {}", error_code));
  }
  // The bytes are copied out before the clear releases them.
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

std::string encode_webp(const Raster& image) {
  return encode_webp(RasterView{image.width, image.height, image.channels, image.depth, image.data.data()});
}

std::vector<std::string> extract_dominant_colors(const Raster& image, std::size_t k) {
  return extract_dominant_colors(RasterView{image.width, image.height, image.channels, image.depth, image.data.data()}, k);
}

// Runs k-means over a reduced copy of the picture and returns the cluster means as hex colours,
// largest cluster first. There is no random choice, so the same pixels and k give the same list.
std::vector<std::string> extract_dominant_colors(const RasterView& image, std::size_t k) {
  if (k == 0 || image.empty()) return {};
  Raster small = to_rgb8(resize_nearest(image, 100, 140));
  const std::size_t n = std::size_t{small.width} * small.height;
  if (n == 0) return {};

  struct Point {
    float r, g, b;
  };
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = small.data.data() + i * 3;
    points[i] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  }

  // Starting colours are spread evenly over the pixels: 14,000 points and k = 5 give step 2800 and
  // points 0, 2800, 5600, 8400 and 11200. With k above n the step is 1 and the modulo reuses
  // points.
  std::size_t step = std::max<std::size_t>(n / k, 1);
  std::vector<Point> centroids(k);
  for (std::size_t i = 0; i < k; ++i) centroids[i] = points[(i * step) % n];

  std::vector<std::size_t> assignment(n, 0);
  std::vector<double> sums(k * 3);
  std::vector<std::uint32_t> counts(k);
  for (int iteration = 0; iteration < 10; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) {
      float best = std::numeric_limits<float>::max();
      std::size_t best_index = 0;
      for (std::size_t c = 0; c < k; ++c) {
        float dr = points[i].r - centroids[c].r;
        float dg = points[i].g - centroids[c].g;
        float db = points[i].b - centroids[c].b;
        // Float addition depends on its order, so regrouping the terms could move a point that
        // lies nearly between two clusters.
        float distance = (dg * dg + dr * dr) + db * db;
        // On a tie the lower index wins, so of two equal centroids the second gets no points.
        if (distance < best) {
          best = distance;
          best_index = c;
        }
      }
      assignment[i] = best_index;
    }
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t c = assignment[i];
      sums[c * 3] += points[i].r;
      sums[c * 3 + 1] += points[i].g;
      sums[c * 3 + 2] += points[i].b;
      ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its centroid, which also avoids dividing by zero.
      if (counts[c] == 0) continue;
      centroids[c] = {static_cast<float>(sums[c * 3] / counts[c]), static_cast<float>(sums[c * 3 + 1] / counts[c]),
                      static_cast<float>(sums[c * 3 + 2] / counts[c])};
    }
  }

  // `counts` still holds the clusters of the tenth assignment.
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  order.reserve(k);
  for (std::size_t c = 0; c < k; ++c) order.emplace_back(c, counts[c]);
  // The stable sort leaves clusters of equal size in index order, which keeps the result
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  auto channel = [](float v) { return static_cast<unsigned>(std::clamp(v, 0.0f, 255.0f)); };
  std::vector<std::string> colours;
  for (auto [c, count] : order) {
    // Empty clusters are left out, so there may be fewer than k colours: a picture of one flat
    // colour gives just one.
    if (count == 0) continue;
    colours.push_back(fmt::format("#{:02x}{:02x}{:02x}", channel(centroids[c].r), channel(centroids[c].g),
                                  channel(centroids[c].b)));
  }
  return colours;
}

std::vector<std::string> wrap_text_lines(std::string_view text_in, float font_size) {
  auto words = words_of(text_in);
  // Blank text comes back unchanged as a single line, so callers always get at least one.
  if (words.empty()) return {std::string(text_in)};
  std::vector<std::string> lines;
  std::string current;
  for (auto word : words) {
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    // Lines are filled greedily: at size 28 a line of 64 characters is estimated at 985 and fits,
    // and 65 give 1001 and do not. A word too wide by itself is not split but gets its own line.
    if (estimated_width(candidate, font_size) > kWrapWidth && !current.empty()) {
      lines.push_back(std::move(current));
      current = std::string(word);
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  // Lines past the fifth are dropped without a mark.
  if (lines.size() > kMaxLines) lines.resize(kMaxLines);
  return lines;
}

TextBlockLayout title_layout(std::string_view title) {
  std::string upper = text::to_upper(title);
  // The size comes from the upper-cased text because that is what is drawn, and changing case can
  // change the number of characters.
  float size = block_font_size(character_count(upper), 64.0f, 1280.0f, 28.0f);
  return layout_block(std::move(upper), size, 600);
}

TextBlockLayout author_layout(std::string_view author_text) {
  // A comma is taken as a sign of several names, which go in as they are; other text gets "by " in
  // front, and those three characters count towards the size.
  std::string line = author_text.find(',') != std::string_view::npos ? std::string(author_text)
                                                                      : "by " + std::string(author_text);
  float size = block_font_size(character_count(line), 40.0f, 800.0f, 22.0f);
  return layout_block(std::move(line), size, 1400);
}

const Palette& placeholder_palette(std::string_view title) {
  // The title's bytes then 0xFF, as a string is fed to a stable hasher.
  std::string input(title);
  input.push_back(static_cast<char>(0xFF));
  return kPlaceholderPalettes[crypto::siphash13(input) % kPlaceholderPalettes.size()];
}

Raster render_placeholder_cover(std::string_view title, std::string_view author_text) {
  const Palette& palette = placeholder_palette(title);
  Raster canvas = Raster::rgb8(kCanvasWidth, kCanvasHeight);

  for (std::uint32_t y = 0; y < kCanvasHeight; ++y) {
    // t runs from 0 to 1599 / 1600, so the last row comes just short of the bottom colour.
    float t = static_cast<float>(y) / static_cast<float>(kCanvasHeight);
    Rgb colour{channel_between(palette.top.r, palette.bottom.r, t), channel_between(palette.top.g, palette.bottom.g, t),
               channel_between(palette.top.b, palette.bottom.b, t)};
    for (std::uint32_t x = 0; x < kCanvasWidth; ++x) put_pixel(canvas, x, y, colour);
  }

  // The frame lines are two pixels thick and 40 in from the edges: 1200 - 40 = 1160 across and
  // 1600 - 40 = 1560 down.
  for (std::uint32_t y : {40u, 41u, 1559u, 1560u}) {
    for (std::uint32_t x = 40; x <= 1159; ++x) put_pixel(canvas, x, y, palette.accent);
  }
  for (std::uint32_t x : {40u, 41u, 1159u, 1160u}) {
    for (std::uint32_t y = 40; y <= 1559; ++y) put_pixel(canvas, x, y, palette.accent);
  }
  // The rule is 960 pixels wide with 120 free on each side, between the title centred at 600 and
  // the author text centred at 1400.
  for (std::uint32_t x = 120; x <= 1079; ++x) put_pixel(canvas, x, 1200, palette.accent);

  // Made once for both blocks and local to the call, so calls share no FreeType state. The text
  // comes last because its soft edges blend with the pixels already there.
  FontRenderer font;
  for (const auto& block : {title_layout(title), author_layout(author_text)}) {
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      font.draw_line(canvas, block.lines[i], block.lefts[i], block.tops[i], block.font_size, palette.accent);
    }
  }
  return canvas;
}

}  // namespace folioark::media::cover
