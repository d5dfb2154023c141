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
//
// The place comes before the thread, always: a holder of a picture may wait for a file-work
// thread (its encode, its store write), so no file-work thread ever waits for a place. Work that
// always decodes takes its place first, without a thread (decode_work, decode_async); a
// decode inside other file work (a book's cover read with its metadata) takes a free place or
// gives its thread back to wait for one and runs again (runtime::file_work_place). Pictures
// decoded one after another in one job reuse its one place.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/work_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/budget/work_budget.hpp"

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <filesystem>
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

// What the decoder of each format may be made to do by a file, and so what bounds its cost.
// A format is loaded only through its row, and a row is chosen by the file's leading bytes
// (never its name). Whatever the row, a decode charges to the file's work budget:
// - the bytes of the surface the decoder inflates, width x height x bands x bytes a sample in
//   the layout the file declares (a float RGBA picture is sixteen times a grey one);
// - the work of its passes, in 8x8 blocks of the picture for every pass;
// and gives up past the limits of the row below and of DecodeLimits.
struct CodecRow {
    ImageFormat format;
    // The image library's buffer loader that reads it (empty: read by our own code).
    std::string_view loader;
    // What one pass of this format is: the unit that a file may multiply.
    std::string_view pass;
    // Passes a decode runs at most. Pictures of many frames, pages or images yield their first
    // only; the frames after it are never decoded.
    std::uint32_t max_passes;
    // Whether the loader holds the file's whole surface (in its own layout) at once while it
    // decodes, beside the picture it yields: a GIF or WebP canvas, a TIFF strip that may span
    // the picture, an interlaced PNG, a progressive JPEG's coefficients.
    bool holds_whole_surface;
    // Whether the format can be decoded already shrunk for a smaller target (DecodeLimits).
    bool shrinks_on_load;
};

// A progressive JPEG of three colours made by any encoder in common use has ten scans or
// fewer; libjpeg reads as many as a file declares, each over the whole picture.
inline constexpr std::uint32_t jpeg_max_scans = 64;
// A tiled TIFF is charged this many steps for each tile besides its blocks: the loader sets up
// and ends a decode for every tile, which for the smallest tiles (16x16) costs more than their
// pixels.
inline constexpr std::uint64_t tiff_tile_steps = 1024;
// And a TIFF of more tiles is refused before any is decoded: a scan of 40 megapixels in tiles of
// 128x128 is 2,441 of them, while 16x16 tiles over the same picture cost its loader five times
// what its strips would.
inline constexpr std::uint64_t tiff_max_tiles = 4096;
// A HEIF or AVIF picture is charged this many steps for each coded item its decode runs (each
// tile of a grid, each reference to one counted), besides the blocks of every item: the codec is
// set up and torn down for every item, which for small tiles costs more than their pixels. How
// many items a picture may run at all is heif_max_items (heif_structure.hpp).
inline constexpr std::uint64_t heif_item_steps = 1024;

inline constexpr std::array<CodecRow, 7> codec_table{{
    {ImageFormat::Jpeg, "VipsForeignLoadJpegBuffer", "scan", jpeg_max_scans, true, true},
    // Adam7 interlacing makes seven passes over one surface, which the loader then holds.
    {ImageFormat::Png, "VipsForeignLoadPngBuffer", "interlace pass", 7, true, false},
    {ImageFormat::Webp, "VipsForeignLoadWebpBuffer", "frame", 1, true, false},
    {ImageFormat::Gif, "VipsForeignLoadNsgifBuffer", "frame", 1, true, false},
    {ImageFormat::Tiff, "VipsForeignLoadTiffBuffer", "page", 1, true, false},
    // Told by the image library's loader, read by our own code (heif_structure.hpp, heif_codec.hpp):
    // the picture's items are counted from its boxes and decoded on the calling thread.
    {ImageFormat::Heif, "VipsForeignLoadHeifBuffer", "image", 1, true, false},
    {ImageFormat::Bmp, "", "picture", 1, false, false},
}};

const CodecRow& codec_row(ImageFormat format);

// Blocks of 8x8 pixels: the unit of work of one pass over a picture, decoding or encoding it.
constexpr std::uint64_t pass_blocks(std::uint64_t width, std::uint64_t height) { return ((width + 7) / 8) * ((height + 7) / 8); }

// The declared format whose signature the leading bytes carry, or nothing: what says whether an
// entry of an archive is a picture at all, on every road that takes comic pages (the cover pick
// and the Kobo conversion alike), whatever the entry is named. Only the signature is looked at;
// the decoder still decides whether the rest can be read. `picture_signature_bytes` leading
// bytes are enough (fewer for a shorter entry).
inline constexpr std::size_t picture_signature_bytes = 32;
std::optional<ImageFormat> picture_format(std::span<const std::uint8_t> leading);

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

// The bytes a decoded picture may take: an 8-bit RGBA picture at the pixel cap. A picture of
// wider samples whose surface would take more is brought to 8 bits a sample as it is decoded,
// and a loader that would hold more than this beside it (see CodecRow) is not started.
inline constexpr std::uint64_t default_max_surface_bytes = default_max_pixels * 4;

struct DecodeLimits {
    std::uint64_t max_pixels = default_max_pixels;
    std::uint64_t max_surface_bytes = default_max_surface_bytes;
    std::optional<TargetBox> fit{};
    std::optional<TargetBox> fill{};
};

// A cover is only ever stored fitted within 1000x1500 and as a 250x350 thumbnail: the limits
// that let a large JPEG read for a cover be decoded shrunk.
inline DecodeLimits cover_limits() {
    DecodeLimits limits;
    limits.fit = TargetBox{1000, 1500};
    limits.fill = TargetBox{250, 350};
    return limits;
}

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
// for a refused format, a picture over the pixel cap or past its own budget (the one a file of
// its size is given), or damaged (also truncated) data. Its place of the image gate is the one
// its file-work job holds or one free now (runtime::file_work_place: a job that finds none
// gives its thread back and runs again); off the server's pools it waits for one.
DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeLimits limits = {});

// The same within a read's budget: the surface and the passes the file declares are charged to
// it (CodecRow) before they are decoded, and the decoding charges its progress as it goes, so a
// file's pictures together stay within what its read may decode (BudgetExceeded past it) and a
// decode run as file work stops (runtime::FileWorkStop) once its requester is gone. Without a
// budget, the picture's bytes make one (WorkBudget::for_size), the same a read of a file of
// that size is given.
DecodedImage decode(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget, DecodeLimits limits = {});

// File work that decodes (a thumbnail cut, a comic converted page by page): runtime::file_work
// with its place of the image gate taken first, without a thread and within the requester's
// share of the gate, and lent to the job, whose decodes use it one after another.
template <typename F>
auto decode_work(F fn, runtime::FileWorkFor requester = {}) {
    return runtime::file_work_holding(runtime::image_decode_gate(), std::move(fn), std::move(requester));
}

// The same as file work, within the requester's share of it, its place of the image gate
// waited for without holding a thread and within the requester's share of the gate; the bytes
// must stay alive until it completes. Throws runtime::Cancelled when the requester is gone
// first.
boost::asio::awaitable<DecodedImage> decode_async(std::span<const std::uint8_t> bytes, DecodeLimits limits = {},
                                                  runtime::FileWorkFor requester = {});
// The same for a picture in a local file (an upload spooled to disk), read into memory on the
// file-work thread only once its place of the image gate is taken, so that pictures waiting to
// be decoded hold disk rather than memory. Throws DecodeError for a file it cannot read.
boost::asio::awaitable<DecodedImage> decode_file_async(std::filesystem::path path, DecodeLimits limits = {},
                                                       runtime::FileWorkFor requester = {});

// Loads and initialises the image library once per process with untrusted loaders blocked.
// decode() calls it; other users of the library in this process call it before their first
// operation. Throws DecodeError when the library cannot be loaded or started.
void ensure_initialised();

}  // namespace folioark::media::image
