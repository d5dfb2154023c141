#pragma once
// Windows and OS/2 bitmaps (BMP), read here: the image library reads them only through its
// catch-all converter, which the decoder refuses for outside bytes. Scanned comics often keep
// their pages as bitmaps, and every offset, size and count in one comes from the file, so each
// is checked against the bytes actually there before it is used.
//
// Read: the 12-byte core header and the 40, 52, 56, 108 and 124-byte info headers; 1, 4 and 8
// bits per pixel with a palette (also run-length coded, 8 and 4 bits), 16 and 32 bits with the
// default layouts or channel masks, 24 bits. Pictures are given as Rgb8, or Rgba8 when the file
// carries an alpha channel that is not all zero.

#include "media/image/image_decoder.hpp"

#include <cstdint>
#include <span>

namespace folioark::media::image {

// Whether the bytes begin like a bitmap file ("BM" and a known header size).
bool looks_like_bmp(std::span<const std::uint8_t> bytes);

// The size from the headers. Throws DecodeError for a header that cannot be read.
ImageHeader read_bmp_header(std::span<const std::uint8_t> bytes);

// The whole picture, top row first. Throws DecodeError for an unsupported kind of bitmap, a
// picture over `max_pixels`, or data that ends before the picture does.
DecodedImage decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

}  // namespace folioark::media::image
