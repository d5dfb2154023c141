#pragma once
// Decoding untrusted picture bytes (covers, comic pages) into pixels in memory.
//
// Only the loaders of the allow-list below are used, whatever else the image library could
// read: every other format is refused before a decoder touches the bytes. Bitmaps (BMP), which
// the library reads only through a refused loader, are read by our own code (bmp_codec.hpp). Width × height is
// checked from the header first, so a tiny file that declares a huge picture costs nothing.
// Decoding is blocking work: callers run it as file work (decode_async does that).
//
// A decoded picture holds a place of the image gate (runtime::image_decode_gate()) for as long
// as its pixels live, so that at most the gate's count of full-size pictures is alive at once
// in the process, whatever is done with them after the decoding (resizing, encoding, storing).
// Whoever holds a decoded picture must not decode another before freeing it.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/work_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/budget/work_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::image {

// The pixel layouts a decoded picture may come in; the cover pipeline accepts all of them.
enum class PixelLayout {
    Grey8, GreyAlpha8, Rgb8, Rgba8,
    Grey16, GreyAlpha16, Rgb16, Rgba16,
    RgbF32, RgbaF32,
};

std::size_t bytes_per_pixel(PixelLayout layout);

enum class ImageFormat { Jpeg, Png, Webp, Gif, Tiff, Heif, Bmp };

std::string_view format_name(ImageFormat format);

// A raster picture in memory: rows top to bottom, pixels interleaved, no row padding. Move
// only: `place` is the gate's place its pixels hold (empty for a picture made by hand).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::Rgb8;
    ImageFormat source_format = ImageFormat::Jpeg;
    std::vector<std::uint8_t> pixels;
    runtime::PlaceGate::Place place;
};

struct ImageHeader {
    ImageFormat format;
    std::uint32_t width;
    std::uint32_t height;
};

// About 40 megapixels: a 6000 × 6500 scan fits, a 1 GiB RGBA surprise does not.
inline constexpr std::uint64_t default_max_pixels = 40'000'000;

// A size the caller will bring the picture to: fitted within (`fit`) or filling and cropped
// to (`fill`) a box. With either set, a JPEG may be decoded shrunk by 2, 4 or 8 (in the
// decoder's DCT, far cheaper than decoding it whole) as long as sizing the shrunk picture
// comes out as sizing the whole one would: the same fitted size, and for filling a picture no
// smaller than the whole one's scaled size; other formats decode at their own size.
struct TargetBox {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DecodeLimits {
    std::uint64_t max_pixels = default_max_pixels;
    std::optional<TargetBox> fit{};
    std::optional<TargetBox> fill{};
};

// The largest shrink in {1, 2, 4, 8} whose picture (sides rounded down) sizes to the limits'
// boxes as the whole width x height picture does.
int jpeg_shrink_for(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits);

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Recognises the format from the leading bytes and reads only the header.
// Throws DecodeError for an unknown or refused format or an unreadable header.
ImageHeader read_header(std::span<const std::uint8_t> bytes);

// Decodes the whole picture (first frame or page). Throws DecodeError with a displayable text
// for a refused format, a picture over the pixel cap, or damaged (also truncated) data. Waits
// on the calling thread for a place of the image gate, unless given one (`place`).
DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeLimits limits = {},
                    runtime::PlaceGate::Place place = {});

// The same within a read's budget: the pixels the header declares (four bytes each) are counted
// against it before anything is decoded, so a file's pictures together stay within what its
// read may decode (BudgetExceeded past it).
DecodedImage decode(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget, DecodeLimits limits = {});

// The same as file work, within the requester's share of it, its place of the image gate
// waited for without holding a thread and within the requester's share of the gate; the bytes
// must stay alive until it completes. Throws runtime::Cancelled when the requester is gone
// first.
boost::asio::awaitable<DecodedImage> decode_async(std::span<const std::uint8_t> bytes, DecodeLimits limits = {},
                                                  runtime::FileWorkFor requester = {});

// Loads and initialises the image library once per process with untrusted loaders blocked.
// decode() calls it; other users of the library in this process call it before their first
// operation. Throws DecodeError when the library cannot be loaded or started.
void ensure_initialised();

}  // namespace folioark::media::image
