/*
 * Brings pixels of the Raster layouts to 8-bit RGB, RGBA or grey, and resizes by nearest neighbour
 * without changing the sample format. Conversions try a tight loop for 8-bit input first and fall
 * back to a sample-by-sample path for 16-bit and float; the public overloads taking a Raster
 * borrow it as a view and share the same code. Rows are taken as tightly packed, and no state is
 * kept between calls.
 */
#include "media/cover/raster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace folioark::media::cover {
namespace {

std::size_t sample_size(Raster::Depth depth) {
  switch (depth) {
    case Raster::Depth::U8: return 1;
    case Raster::Depth::U16: return 2;
    case Raster::Depth::F32: return 4;
  }
  return 1;
}

std::uint8_t sample_u8(const RasterView& image, std::size_t index) {
  switch (image.depth) {
    case Raster::Depth::U8:
      return image.data[index];
    case Raster::Depth::U16: {
      std::uint16_t v;
      std::memcpy(&v, image.data + index * 2, 2);
      // Rounds to the nearest step, since 65535 = 255 * 257: 128 gives 0, 129 gives 1 and 65535
      // gives 255. The sum is made in int, so adding 128 cannot wrap.
      return static_cast<std::uint8_t>((v + 128) / 257);
    }
    case Raster::Depth::F32: {
      float v;
      std::memcpy(&v, image.data + index * 4, 4);
      // Written as a negation so that NaN also becomes 0 instead of reaching lround. Above that,
      // 0.5 gives 127.5 and rounds to 128, and anything over 1 gives 255.
      if (!(v > 0.0f)) return 0;
      return static_cast<std::uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
    }
  }
  return 0;
}

// The common case of the cover pipeline, 8-bit grey or colour in, without a per-sample switch.
template <std::uint8_t In, std::uint8_t Out>
void convert_u8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  for (std::size_t p = 0; p < pixels; ++p, in += In, out += Out) {
    // Grey input repeats its one sample; reading in[1] or in[2] there would pick up alpha or the
    // next pixel.
    const bool grey = In <= 2;
    out[0] = in[0];
    out[1] = grey ? in[0] : in[1];
    out[2] = grey ? in[0] : in[2];
    if constexpr (Out == 4) out[3] = (In == 2 || In == 4) ? in[In - 1] : 255;
  }
}

template <std::uint8_t Out>
bool convert_u8_any(const RasterView& image, std::uint8_t* out, std::size_t pixels) {
  // False means nothing was written, and the caller must then run convert_slow.
  if (image.depth != Raster::Depth::U8) return false;
  switch (image.channels) {
    case 1: convert_u8<1, Out>(image.data, out, pixels); return true;
    case 2: convert_u8<2, Out>(image.data, out, pixels); return true;
    case 3: convert_u8<3, Out>(image.data, out, pixels); return true;
    case 4: convert_u8<4, Out>(image.data, out, pixels); return true;
    default: return false;
  }
}

void convert_slow(const RasterView& image, std::uint8_t out_channels, std::uint8_t* out) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  const std::uint8_t in = image.channels;
  const bool grey = in <= 2;
  const bool has_alpha = in == 2 || in == 4;
  for (std::size_t p = 0; p < pixels; ++p) {
    // Counted in samples, not bytes: sample_u8 multiplies by the sample size itself.
    std::size_t base = p * in;
    std::uint8_t r = sample_u8(image, base);
    std::uint8_t g = grey ? r : sample_u8(image, base + 1);
    std::uint8_t b = grey ? r : sample_u8(image, base + 2);
    std::uint8_t* o = out + p * out_channels;
    o[0] = r;
    o[1] = g;
    o[2] = b;
    if (out_channels == 4) o[3] = has_alpha ? sample_u8(image, base + in - 1) : 255;
  }
}

Raster convert(const RasterView& image, std::uint8_t out_channels) {
  Raster out{image.width, image.height, out_channels, Raster::Depth::U8, {}};
  std::size_t pixels = std::size_t{image.width} * image.height;
  // Both paths write through a raw pointer, so the buffer needs its full size first.
  out.data.resize(pixels * out_channels);
  // Callers pass only 3 or 4; any other count would take the four-channel branch.
  if (out_channels == 3 ? convert_u8_any<3>(image, out.data.data(), pixels)
                        : convert_u8_any<4>(image, out.data.data(), pixels)) {
    return out;
  }
  convert_slow(image, out_channels, out.data.data());
  return out;
}

// Borrows the pixels, so the Raster must outlive the view.
RasterView whole(const Raster& image) {
  return {image.width, image.height, image.channels, image.depth, image.data.data()};
}

}  // namespace

Raster to_rgb8(const Raster& image) { return convert(whole(image), 3); }
Raster to_rgb8(const RasterView& image) { return convert(image, 3); }

Raster to_rgba8(const Raster& image) { return convert(whole(image), 4); }
Raster to_rgba8(const RasterView& image) { return convert(image, 4); }

Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height) {
  return resize_nearest(whole(image), width, height);
}

Raster resize_nearest(const RasterView& image, std::uint32_t width, std::uint32_t height) {
  Raster out{width, height, image.channels, image.depth, {}};
  const std::size_t pixel = image.channels * sample_size(image.depth);
  out.data.resize(std::size_t{width} * height * pixel);
  if (image.empty() || width == 0 || height == 0) {
    // An empty source gives a 0 x 0 result whatever size was asked for; with only an empty target,
    // the requested sides are kept and there are no bytes.
    if (image.empty()) out.data.clear(), out.width = out.height = 0;
    return out;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // Sample at the centre of each destination pixel.
    auto sy = static_cast<std::uint32_t>(std::min<double>(image.height - 1, (y + 0.5) * image.height / height));
    for (std::uint32_t x = 0; x < width; ++x) {
      // Reducing 4 columns to 2 reads columns 1 and 3: 0.5 * 4 / 2 = 1 and 1.5 * 4 / 2 = 3. The
      // minimum keeps the index on the last column at most.
      auto sx = static_cast<std::uint32_t>(std::min<double>(image.width - 1, (x + 0.5) * image.width / width));
      std::memcpy(out.data.data() + (std::size_t{y} * width + x) * pixel,
                  image.data + (std::size_t{sy} * image.width + sx) * pixel, pixel);
    }
  }
  return out;
}

void row_as_u8(const RasterView& image, std::uint32_t y, std::uint8_t bands, std::uint8_t* out) {
  const std::size_t stride = std::size_t{image.width} * image.channels * sample_size(image.depth);
  // A view one row high lets the whole-picture converters serve a single row; y must be below the
  // image height, as it is not checked.
  const RasterView row{image.width, 1, image.channels, image.depth, image.data + std::size_t{y} * stride};
  if (bands == 3) {
    if (!convert_u8_any<3>(row, out, image.width)) convert_slow(row, 3, out);
    return;
  }
  // Grey: the first sample of each pixel, brought to 8 bits.
  const std::size_t in = image.channels;
  for (std::uint32_t x = 0; x < image.width; ++x) out[x] = sample_u8(row, x * in);
}

}  // namespace folioark::media::cover
