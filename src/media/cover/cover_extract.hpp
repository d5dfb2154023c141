#pragma once
// The cover embedded in a book file on local disk, re-encoded as JPEG: what a regenerated
// cover and the bookdrop's cover preview start from. Blocking work (the file is parsed and a
// picture decoded and encoded): run it on the blocking pool.

#include "media/image/image_decoder.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::media::cover {

// The format text (a file extension or a stored book type, any case) picks the reader:
// EPUB; PDF (never finds a cover); CBZ, CBR, CB7, CBX; FB2; MOBI, AZW3, AZW. Any other text
// is MediaError UnsupportedFormat with the upper-cased text, and the file is not opened.
// Nothing when the file has no cover; the reader's MediaError as it came; MediaError Parse
// "Failed to encode cover as JPEG" when no bytes come out.
std::optional<std::string> extract_cover_jpeg(std::string_view format, const std::filesystem::path& path);

// 8-bit RGB at quality 85 (alpha dropped, other depths converted); an encoder failure gives
// the empty text.
std::string encode_cover_jpeg(const image::DecodedImage& image);

}  // namespace folioark::media::cover
