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

std::uint8_t sample_u8(const Raster& image, std::size_t index) {
  switch (image.depth) {
    case Raster::Depth::U8:
      return image.data[index];
    case Raster::Depth::U16: {
      std::uint16_t v;
      std::memcpy(&v, image.data.data() + index * 2, 2);
      return static_cast<std::uint8_t>((v + 128) / 257);
    }
    case Raster::Depth::F32: {
      float v;
      std::memcpy(&v, image.data.data() + index * 4, 4);
      if (!(v > 0.0f)) return 0;
      return static_cast<std::uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
    }
  }
  return 0;
}

Raster convert(const Raster& image, std::uint8_t out_channels) {
  Raster out{image.width, image.height, out_channels, Raster::Depth::U8, {}};
  std::size_t pixels = std::size_t{image.width} * image.height;
  out.data.resize(pixels * out_channels);
  const std::uint8_t in = image.channels;
  const bool grey = in <= 2;
  const bool has_alpha = in == 2 || in == 4;
  for (std::size_t p = 0; p < pixels; ++p) {
    std::size_t base = p * in;
    std::uint8_t r = sample_u8(image, base);
    std::uint8_t g = grey ? r : sample_u8(image, base + 1);
    std::uint8_t b = grey ? r : sample_u8(image, base + 2);
    std::uint8_t* o = out.data.data() + p * out_channels;
    o[0] = r;
    o[1] = g;
    o[2] = b;
    if (out_channels == 4) o[3] = has_alpha ? sample_u8(image, base + in - 1) : 255;
  }
  return out;
}

}  // namespace

Raster to_rgb8(const Raster& image) { return convert(image, 3); }

Raster to_rgba8(const Raster& image) { return convert(image, 4); }

Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height) {
  Raster out{width, height, image.channels, image.depth, {}};
  const std::size_t pixel = image.channels * sample_size(image.depth);
  out.data.resize(std::size_t{width} * height * pixel);
  if (image.empty() || width == 0 || height == 0) {
    if (image.empty()) out.data.clear(), out.width = out.height = 0;
    return out;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // Sample at the centre of each destination pixel.
    auto sy = static_cast<std::uint32_t>(std::min<double>(image.height - 1, (y + 0.5) * image.height / height));
    for (std::uint32_t x = 0; x < width; ++x) {
      auto sx = static_cast<std::uint32_t>(std::min<double>(image.width - 1, (x + 0.5) * image.width / width));
      std::memcpy(out.data.data() + (std::size_t{y} * width + x) * pixel,
                  image.data.data() + (std::size_t{sy} * image.width + sx) * pixel, pixel);
    }
  }
  return out;
}

}  // namespace folioark::media::cover
