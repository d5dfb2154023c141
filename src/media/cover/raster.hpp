#pragma once

#include <cstdint>
#include <vector>

namespace folioark::media::cover {

// A decoded image in one of the layouts decoders deliver: 1 to 4 interleaved channels (grey,
// grey+alpha, RGB, RGBA) of 8-bit, 16-bit or 32-bit float samples (floats in 0..1).
struct Raster {
  enum class Depth : std::uint8_t { U8, U16, F32 };

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  Depth depth = Depth::U8;
  // width * height * channels samples, each 1, 2 or 4 bytes in native byte order.
  std::vector<std::uint8_t> data;

  static Raster rgb8(std::uint32_t width, std::uint32_t height) {
    return {width, height, 3, Depth::U8, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  }

  bool empty() const { return width == 0 || height == 0; }
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Borrowed pixels in one of the Raster layouts.
struct RasterView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;
  Raster::Depth depth = Raster::Depth::U8;
  const std::uint8_t* data = nullptr;

  Size size() const { return {width, height}; }
  bool empty() const { return width == 0 || height == 0; }
};

// 8-bit RGB; an alpha channel is dropped without compositing.
Raster to_rgb8(const Raster& image);
Raster to_rgb8(const RasterView& image);
// 8-bit RGBA; an image without alpha becomes fully opaque.
Raster to_rgba8(const Raster& image);
Raster to_rgba8(const RasterView& image);
// Exact dimensions, aspect ratio not kept, nearest-neighbour sampling.
Raster resize_nearest(const Raster& image, std::uint32_t width, std::uint32_t height);
Raster resize_nearest(const RasterView& image, std::uint32_t width, std::uint32_t height);
// Row `y` of the image as 8-bit samples of `bands` channels (1: grey, 3: RGB) into `out`
// (width x bands bytes): what an encoder takes, one row at a time, without a converted copy
// of the whole picture. Alpha is dropped; colour becomes grey by its first channel.
void row_as_u8(const RasterView& image, std::uint32_t y, std::uint8_t bands, std::uint8_t* out);

}  // namespace folioark::media::cover
