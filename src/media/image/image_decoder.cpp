#include "media/image/image_decoder.hpp"

#include "media/cover/resample.hpp"
#include "media/image/bmp_codec.hpp"
#include "media/image/heif_codec.hpp"
#include "media/image/heif_structure.hpp"
#include "media/image/jpeg_codec.hpp"
#include "media/image/vips_library.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/stop_point.hpp"
#include "platform/runtime/work_gate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace folioark::media::image {
namespace {

struct ImageDeleter {
    void operator()(VipsImage* image) const { vips_library().object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageDeleter>;

std::string take_vips_error() {
    const VipsLibrary& vips = vips_library();
    std::string text = vips.error_buffer();
    vips.error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The library prefixes lines with the loader's name; keep the last line, the real cause.
    if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
    return text.empty() ? std::string("unknown image error") : text;
}

ImageFormat allowed_format(std::span<const std::uint8_t> bytes) {
    const VipsLibrary& vips = vips_library();
    if (bytes.empty()) throw DecodeError("empty image data");
    const char* loader = vips.foreign_find_load_buffer(bytes.data(), bytes.size());
    if (!loader) {
        vips.error_clear();
        throw DecodeError("unrecognised image format");
    }
    // Anything else the library knows (SVG, PDF, the catch-all converters, raw scientific
    // formats) is refused.
    for (const auto& row : codec_table) {
        if (!row.loader.empty() && row.loader == loader) return row.format;
    }
    throw DecodeError(std::string("image format not accepted (") + loader + ")");
}

// Opens lazily: only the header is read until pixels are asked for, and then top to bottom,
// so that a loader that can stream its rows (a sequential JPEG, a plain PNG, a TIFF of strips)
// never makes a whole surface of its own beside the picture being filled.
ImagePtr open_lazy(std::span<const std::uint8_t> bytes, int shrink = 1) {
    const VipsLibrary& vips = vips_library();
    VipsImage* image = shrink > 1
                           ? vips.image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                        "fail_on", VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr)
                           : vips.image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                        "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (!image) throw DecodeError(take_vips_error());
    return ImagePtr(image);
}

std::uint64_t sample_bytes(VipsBandFormat format) {
    switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR: return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return 2;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
    case VIPS_FORMAT_FLOAT: return 4;
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DOUBLE: return 8;
    case VIPS_FORMAT_DPCOMPLEX: return 16;
    default: return 8;
    }
}

// The bytes of the image's surface in its own layout.
std::uint64_t surface_bytes(VipsImage* image) {
    const VipsLibrary& vips = vips_library();
    return static_cast<std::uint64_t>(vips.image_get_width(image)) * static_cast<std::uint64_t>(vips.image_get_height(image)) *
           static_cast<std::uint64_t>(vips.image_get_bands(image)) * sample_bytes(vips.image_get_format(image));
}

std::uint64_t blocks_of(std::uint64_t width, std::uint64_t height) { return pass_blocks(width, height); }

// Adam7 is named in the header chunk, which a PNG must start with.
bool png_interlaced(std::span<const std::uint8_t> bytes) { return bytes.size() > 28 && bytes[28] == 1; }

// The tiles of a tiled TIFF's first page (nothing for one of strips or a header that cannot be
// read): each costs its decoder a set-up of its own, whatever few pixels it holds.
std::uint64_t tiff_tiles(std::span<const std::uint8_t> b, std::uint64_t width, std::uint64_t height) {
    if (b.size() < 8) return 0;
    const bool little = b[0] == 'I';
    const auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (b[at] | (b[at + 1] << 8)) : ((b[at] << 8) | b[at + 1]);
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
    };
    const std::size_t ifd = u32(4);
    if (ifd + 2 > b.size()) return 0;
    const std::size_t entries = u16(ifd);
    std::uint64_t tile_width = 0, tile_height = 0;
    for (std::size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= b.size(); ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        const std::uint32_t tag = u16(at);
        const std::uint32_t type = u16(at + 2);
        const std::uint64_t value = type == 3 ? u16(at + 8) : u32(at + 8);
        if (tag == 322) tile_width = value;
        if (tag == 323) tile_height = value;
    }
    if (tile_width == 0 || tile_height == 0) return 0;
    return ((width + tile_width - 1) / tile_width) * ((height + tile_height - 1) / tile_height);
}

// Brings wide samples to 8 bits (16-bit ones by their high byte, float linear light to sRGB),
// for a picture whose surface would not fit the limit at its own width.
ImagePtr narrow(ImagePtr image) {
    const VipsLibrary& vips = vips_library();
    VipsImage* out = nullptr;
    const VipsBandFormat fmt = vips.image_get_format(image.get());
    if (fmt == VIPS_FORMAT_USHORT) {
        if (vips.cast(image.get(), &out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
    } else if (fmt == VIPS_FORMAT_FLOAT) {
        if (vips.colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
        if (vips.image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
            if (vips.cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr)) throw DecodeError(take_vips_error());
            image.reset(out);
        }
    }
    return image;
}

struct RegionDeleter {
    void operator()(VipsRegion* region) const { vips_library().object_unref(region); }
};

// Rows are asked of the pipeline a strip at a time and copied straight into the one buffer the
// picture keeps; each strip is charged as work, where a decode no longer wanted stops.
void fill_pixels(VipsImage* image, std::vector<std::uint8_t>& pixels, core::budget::WorkBudget& budget) {
    const VipsLibrary& vips = vips_library();
    const int width = vips.image_get_width(image);
    const int height = vips.image_get_height(image);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(vips.image_get_bands(image)) *
                               static_cast<std::size_t>(sample_bytes(vips.image_get_format(image)));
    pixels.resize(stride * static_cast<std::size_t>(height));
    std::unique_ptr<VipsRegion, RegionDeleter> region(vips.region_new(image));
    if (!region) throw DecodeError(take_vips_error());
    constexpr int strip = 64;
    for (int top = 0; top < height; top += strip) {
        const VipsRect rect{0, top, width, std::min(strip, height - top)};
        if (vips.region_prepare(region.get(), &rect)) throw DecodeError(take_vips_error());
        const VipsRegion& r = *region;
        for (int y = top; y < top + rect.height; ++y) {
            const VipsPel* row = r.data + static_cast<std::size_t>(y - r.valid.top) * static_cast<std::size_t>(r.bpl) +
                                 static_cast<std::size_t>(0 - r.valid.left) * (stride / static_cast<std::size_t>(width));
            std::memcpy(pixels.data() + static_cast<std::size_t>(y) * stride, row, stride);
        }
        budget.work(blocks_of(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(rect.height)));
        // Asked at every strip, not only every few charges: a strip of a large picture is
        // much work, and a decode whose requester is gone must not run to its last row.
        runtime::file_work_stop_point();
    }
}

// Brings any interpretation the loaders may give (CMYK, Lab, palette, 1-bit) to one of the
// layouts callers know: grey or sRGB, 8 or 16 bits, or float RGB(A).
ImagePtr normalise(ImagePtr image) {
    const VipsLibrary& vips = vips_library();
    VipsImage* in = image.get();
    VipsImage* out = nullptr;
    VipsInterpretation interp = vips.image_get_interpretation(in);
    const bool grey = interp == VIPS_INTERPRETATION_B_W || interp == VIPS_INTERPRETATION_GREY16;
    const bool rgb = interp == VIPS_INTERPRETATION_sRGB || interp == VIPS_INTERPRETATION_RGB16 ||
                     interp == VIPS_INTERPRETATION_scRGB;
    if (!grey && !rgb) {
        if (vips.colourspace(in, &out, VIPS_INTERPRETATION_sRGB, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
        in = out;
    }
    VipsBandFormat fmt = vips.image_get_format(in);
    VipsBandFormat want = fmt;
    if (fmt == VIPS_FORMAT_UCHAR || fmt == VIPS_FORMAT_USHORT || fmt == VIPS_FORMAT_FLOAT) {
        want = fmt;
    } else if (fmt == VIPS_FORMAT_CHAR) {
        want = VIPS_FORMAT_UCHAR;
    } else if (fmt == VIPS_FORMAT_SHORT || fmt == VIPS_FORMAT_UINT || fmt == VIPS_FORMAT_INT) {
        want = VIPS_FORMAT_USHORT;
    } else {
        want = VIPS_FORMAT_FLOAT;
    }
    if (want != fmt) {
        if (vips.cast(in, &out, want, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
        in = out;
    }
    const int bands = vips.image_get_bands(in);
    int keep = bands;
    if (bands > 4) keep = 4;
    if (vips.image_get_format(in) == VIPS_FORMAT_FLOAT && bands < 3) {
        // Float grey is not a layout callers take: widen to RGB(A).
        if (vips.colourspace(in, &out, VIPS_INTERPRETATION_scRGB, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
        in = out;
        keep = vips.image_get_bands(in) > 4 ? 4 : vips.image_get_bands(in);
    }
    if (keep != vips.image_get_bands(in)) {
        if (vips.extract_band(in, &out, 0, "n", keep, nullptr)) throw DecodeError(take_vips_error());
        image.reset(out);
    }
    return image;
}

PixelLayout layout_of(VipsImage* image) {
    const VipsLibrary& vips = vips_library();
    const int bands = vips.image_get_bands(image);
    switch (vips.image_get_format(image)) {
    case VIPS_FORMAT_UCHAR:
        return std::array{PixelLayout::Grey8, PixelLayout::GreyAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8}[bands - 1];
    case VIPS_FORMAT_USHORT:
        return std::array{PixelLayout::Grey16, PixelLayout::GreyAlpha16, PixelLayout::Rgb16, PixelLayout::Rgba16}[bands - 1];
    default:
        return bands == 4 ? PixelLayout::RgbaF32 : PixelLayout::RgbF32;
    }
}

// The place a picture is decoded into, taken before any pixel is allocated; it travels with the
// pixels. Never waited for on a file-work thread (file_work_place).
runtime::PlaceGate::Place take_decode_place() { return runtime::file_work_place(runtime::image_decode_gate()); }

void check_pixel_count(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
    if (width == 0 || height == 0) throw DecodeError("image has no pixels");
    if (width * height > limits.max_pixels) {
        throw DecodeError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                          " pixels exceeds the limit of " + std::to_string(limits.max_pixels) + " pixels");
    }
}

// A HEIF or AVIF picture: its items counted from its boxes and charged before any is decoded
// (each a set-up and its blocks, the canvases the derivations fill too), then decoded on this
// thread by our codecs, which hold the decode to that count.
DecodedImage decode_heif_picture(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget,
                                 const DecodeLimits& limits) {
    const HeifPlan plan = read_heif_plan(bytes, limits.max_pixels, budget);
    check_pixel_count(plan.width, plan.height, limits);
    budget.work(plan.coded_decodes * heif_item_steps + (plan.decoded_pixels + 63) / 64);
    HeifPicture picture = HeifPicture::open(bytes, plan);
    const std::uint64_t width = picture.width();
    const std::uint64_t height = picture.height();
    check_pixel_count(width, height, limits);
    const std::uint64_t sample = picture.bits() > 8 ? 2 : 1;
    const std::uint64_t surface = width * height * (picture.has_alpha() ? 4 : 3) * sample;
    budget.inflate(surface);
    // The library holds the whole picture in its own layout while it converts it, beside the
    // pixels it yields.
    if (surface > limits.max_surface_bytes) {
        throw DecodeError("heif image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels would hold " +
                          std::to_string(surface) + " bytes while decoding, more than the limit of " +
                          std::to_string(limits.max_surface_bytes));
    }
    runtime::PlaceGate::Place place = take_decode_place();
    place.note_bytes(surface);
    HeifPixels pixels = picture.decode(true);
    DecodedImage out;
    out.width = pixels.width;
    out.height = pixels.height;
    out.layout = pixels.bits == 16 ? (pixels.channels == 4 ? PixelLayout::Rgba16 : PixelLayout::Rgb16)
                                   : (pixels.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    out.source_format = ImageFormat::Heif;
    out.pixels = std::move(pixels.pixels);
    out.place = std::move(place);
    return out;
}

}  // namespace

std::size_t bytes_per_pixel(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::Grey8: return 1;
    case PixelLayout::GreyAlpha8: return 2;
    case PixelLayout::Rgb8: return 3;
    case PixelLayout::Rgba8: return 4;
    case PixelLayout::Grey16: return 2;
    case PixelLayout::GreyAlpha16: return 4;
    case PixelLayout::Rgb16: return 6;
    case PixelLayout::Rgba16: return 8;
    case PixelLayout::RgbF32: return 12;
    case PixelLayout::RgbaF32: return 16;
    }
    return 0;
}

std::string_view format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Png: return "png";
    case ImageFormat::Webp: return "webp";
    case ImageFormat::Gif: return "gif";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Heif: return "heif";
    case ImageFormat::Bmp: return "bmp";
    }
    return "unknown";
}

void ensure_initialised() { vips_library(); }

int jpeg_shrink_for(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits) {
    if ((!limits.fit && !limits.fill) || width == 0 || height == 0) return 1;
    using cover::Size;
    const Size full{width, height};
    const auto fitted = [](Size image, Size box) { return cover::fit_within(image, box).value_or(image); };
    int best = 1;
    for (const int s : {2, 4, 8}) {
        // The shrunk picture keeps whole pixels only: its sides are rounded down.
        const Size shrunk{std::max<std::uint32_t>(1, width / static_cast<std::uint32_t>(s)),
                          std::max<std::uint32_t>(1, height / static_cast<std::uint32_t>(s))};
        // Fitting the shrunk picture must give the size that fitting the whole one gives;
        // rounding the halves differently would store a cover a pixel narrower.
        const bool fit_ok = !limits.fit || fitted(shrunk, {limits.fit->width, limits.fit->height}) ==
                                               fitted(full, {limits.fit->width, limits.fit->height});
        // A thumbnail is cut from a picture no smaller than the whole one's scaled size, so it is
        // only ever reduced, and through the same scaled size, so the same window is cut.
        bool fill_ok = true;
        if (limits.fill) {
            const Size box{limits.fill->width, limits.fill->height};
            const auto whole = cover::fill_and_crop(full, box);
            const auto from_shrunk = cover::fill_and_crop(shrunk, box);
            fill_ok = shrunk.width >= whole.scaled.width && shrunk.height >= whole.scaled.height &&
                      from_shrunk.scaled == whole.scaled;
        }
        if (fit_ok && fill_ok) best = s;
    }
    return best;
}

const CodecRow& codec_row(ImageFormat format) {
    for (const auto& row : codec_table) {
        if (row.format == format) return row;
    }
    throw DecodeError("image format not accepted (" + std::string(format_name(format)) + ")");
}

std::optional<ImageFormat> picture_format(std::span<const std::uint8_t> b) {
    const auto starts = [&](std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
        if (b.size() < at + sig.size()) return false;
        return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return ImageFormat::Png;
    if (starts({'G', 'I', 'F', '8'})) return ImageFormat::Gif;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::Webp;
    if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A})) return ImageFormat::Tiff;
    if (starts({'f', 't', 'y', 'p'}, 4)) {
        // HEIF and AVIF: the major brand names the kind of image the box holds.
        for (const std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"}) {
            if (b.size() >= 12 && std::equal(brand.begin(), brand.end(), b.begin() + 8)) return ImageFormat::Heif;
        }
        return std::nullopt;
    }
    if (looks_like_bmp(b)) return ImageFormat::Bmp;
    return std::nullopt;
}

ImageHeader read_header(std::span<const std::uint8_t> bytes) {
    if (looks_like_bmp(bytes)) return read_bmp_header(bytes);
    const VipsLibrary& vips = vips_library();
    const ImageFormat format = allowed_format(bytes);
    if (format == ImageFormat::Heif) {
        // The boxes alone; no codec is started for a header.
        auto budget = core::budget::WorkBudget::for_size(bytes.size(), "Picture");
        const HeifSize size = read_heif_size(bytes, budget);
        return {format, size.width, size.height};
    }
    ImagePtr image = open_lazy(bytes);
    return {format, static_cast<std::uint32_t>(vips.image_get_width(image.get())),
            static_cast<std::uint32_t>(vips.image_get_height(image.get()))};
}

DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeLimits limits) {
    auto budget = core::budget::WorkBudget::for_size(bytes.size(), "Picture");
    try {
        return decode(bytes, budget, limits);
    } catch (const core::budget::BudgetExceeded& e) {
        // Nothing else shares this budget: it is the picture that costs too much.
        throw DecodeError(e.what());
    }
}

DecodedImage decode(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget, DecodeLimits limits) {
    runtime::PlaceGate::Place place;
    const auto take_place = [&place] { place = take_decode_place(); };
    const auto check_pixels = [&](std::uint64_t width, std::uint64_t height) { check_pixel_count(width, height, limits); };
    if (looks_like_bmp(bytes)) {
        const ImageHeader header = read_bmp_header(bytes);
        // A picture over the cap is refused by the reader itself, with its own text.
        if (std::uint64_t{header.width} * header.height <= limits.max_pixels) {
            budget.inflate(std::uint64_t{header.width} * header.height * 4);
            budget.work(blocks_of(header.width, header.height));
        }
        take_place();
        DecodedImage out = decode_bmp(bytes, limits.max_pixels);
        place.note_bytes(out.pixels.size());
        out.place = std::move(place);
        return out;
    }
    const VipsLibrary& vips = vips_library();
    const ImageFormat format = allowed_format(bytes);
    const CodecRow& row = codec_row(format);
    // What the loader holds beside the picture while it decodes, when it holds a whole surface.
    std::uint64_t held = 0;
    std::optional<JpegStructure> jpeg;
    if (format == ImageFormat::Jpeg) {
        // Each scan costs the decoder a visit of every block it covers, whatever few bytes the
        // file spends on it: scans are counted and charged from the markers before any is read.
        jpeg = read_jpeg_structure(bytes);
        if (!jpeg) throw DecodeError("JPEG has no frame or no scan");
        check_pixels(jpeg->width, jpeg->height);
        if (jpeg->scans > row.max_passes) {
            throw DecodeError("JPEG has " + std::to_string(jpeg->scans) + " scans, more than " +
                              std::to_string(row.max_passes));
        }
        budget.work(jpeg->scan_blocks);
        held = jpeg->held_bytes;
    }
    if (format == ImageFormat::Heif) return decode_heif_picture(bytes, budget, limits);
    ImagePtr image = open_lazy(bytes);
    const std::uint64_t width = static_cast<std::uint64_t>(vips.image_get_width(image.get()));
    const std::uint64_t height = static_cast<std::uint64_t>(vips.image_get_height(image.get()));
    check_pixels(width, height);
    // The surface the loader inflates, in the file's own layout.
    const std::uint64_t surface = surface_bytes(image.get());
    budget.inflate(surface);
    if (format != ImageFormat::Jpeg) {
        const bool interlaced = format == ImageFormat::Png && png_interlaced(bytes);
        const std::uint64_t tiles = format == ImageFormat::Tiff ? tiff_tiles(bytes, width, height) : 0;
        if (tiles > tiff_max_tiles) {
            throw DecodeError("TIFF of " + std::to_string(tiles) + " tiles, more than " + std::to_string(tiff_max_tiles));
        }
        budget.work(blocks_of(width, height) * (interlaced ? row.max_passes : 1));
        // A tile costs the loader about what a thousand steps of blocks do, set up and torn down.
        budget.work(tiles * tiff_tile_steps);
        // A GIF or WebP frame is drawn on a canvas of four bytes a pixel.
        const bool whole = row.holds_whole_surface && (format != ImageFormat::Png || interlaced);
        if (whole) held = std::max(surface, format == ImageFormat::Gif || format == ImageFormat::Webp ? width * height * 4 : 0);
    }
    if (held > limits.max_surface_bytes) {
        throw DecodeError(std::string(format_name(format)) + " image of " + std::to_string(width) + "x" +
                          std::to_string(height) + " pixels would hold " + std::to_string(held) +
                          " bytes while decoding, more than the limit of " + std::to_string(limits.max_surface_bytes));
    }
    take_place();
    if (format == ImageFormat::Jpeg) {
        // Plain JPEGs (nearly every cover) skip the library's pipeline; it still reads the rest.
        if (auto plain = decode_jpeg_plain(bytes, limits)) {
            place.note_bytes(plain->pixels.size());
            plain->place = std::move(place);
            return std::move(*plain);
        }
        const int shrink = jpeg_shrink_for(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), limits);
        if (shrink > 1) image = open_lazy(bytes, shrink);
    }
    image = normalise(std::move(image));
    if (surface_bytes(image.get()) > limits.max_surface_bytes) image = narrow(std::move(image));
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(vips.image_get_width(image.get()));
    out.height = static_cast<std::uint32_t>(vips.image_get_height(image.get()));
    out.layout = layout_of(image.get());
    out.source_format = format;
    place.note_bytes(surface_bytes(image.get()));
    fill_pixels(image.get(), out.pixels, budget);
    out.place = std::move(place);
    return out;
}

boost::asio::awaitable<DecodedImage> decode_async(std::span<const std::uint8_t> bytes, DecodeLimits limits,
                                                  runtime::FileWorkFor requester) {
    auto job = [&bytes, &limits] { return decode(bytes, limits); };
    DecodedImage out = co_await decode_work(job, std::move(requester));
    co_return out;
}

boost::asio::awaitable<DecodedImage> decode_file_async(std::filesystem::path path, DecodeLimits limits,
                                                       runtime::FileWorkFor requester) {
    auto job = [&path, &limits] {
        std::ifstream in(path, std::ios::binary);
        std::string bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) throw DecodeError("the picture's file could not be read");
        return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      limits);
    };
    DecodedImage out = co_await decode_work(job, std::move(requester));
    co_return out;
}

}  // namespace folioark::media::image
