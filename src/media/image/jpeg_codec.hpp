#pragma once
// JPEG straight through libjpeg, for the common case only: the image library reaches the same
// libjpeg through a pipeline that hands every picture to a worker thread and back, which cost
// more CPU than the decoding itself in a bulk import. Both functions give up (nothing, never an
// error) on anything unusual, and the caller then takes the image library's road, which
// decides the outcome as it always did; what they do give is the same pixels and the same
// bytes as that road.

#include "media/image/image_decoder.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace folioark::media::image {

// Baseline or progressive 8-bit grey or colour (YCbCr or RGB) JPEG, decoded into Grey8 or Rgb8,
// shrunk as jpeg_shrink_for allows for the limits' boxes. Nothing for other colour spaces (CMYK,
// YCCK), precisions, pictures over the pixel cap, and any data libjpeg warns about (truncated
// or damaged).
std::optional<DecodedImage> decode_jpeg_plain(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
// The same at a given shrink (1, 2, 4 or 8); nothing for any other.
std::optional<DecodedImage> decode_jpeg_plain(std::span<const std::uint8_t> bytes, int shrink, std::uint64_t max_pixels);

// What a JPEG makes its decoder do, read from its markers alone: the frame's size, the scans the
// decoder runs over it and the blocks they visit, and the coefficients a progressive decode
// holds for the whole picture while its scans come in. Nothing for bytes that are no JPEG or
// whose markers end before a frame and a scan.
struct JpegStructure {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    bool progressive = false;
    std::uint32_t scans = 0;
    // Blocks of 8x8 samples visited over all scans (each scan counted over its components).
    std::uint64_t scan_blocks = 0;
    // Bytes of the coefficient buffer a progressive decode keeps (none for a sequential one).
    std::uint64_t held_bytes = 0;
};
std::optional<JpegStructure> read_jpeg_structure(std::span<const std::uint8_t> bytes);

// Baseline JPEG at `quality` (1..100) from 8-bit grey (bands 1) or RGB (bands 3) pixels,
// without metadata: chroma halved both ways below quality 90, kept whole from 90 up. Nothing
// when libjpeg fails.
std::optional<std::string> encode_jpeg_plain(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                             int bands, int quality);
// The same from rows handed over one at a time, top to bottom: `row_of(y)` gives row y (width x
// bands bytes), which need stay valid only until the next call. A picture in another layout is
// so converted a row at a time rather than copied whole first.
std::optional<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int bands, int quality,
                                            const std::function<const std::uint8_t*(std::uint32_t)>& row_of);

}  // namespace folioark::media::image
