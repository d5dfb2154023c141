#include "media/image/image_decoder.hpp"

#include "media/cover/resample.hpp"
#include "media/image/bmp_codec.hpp"
#include "media/image/jpeg_codec.hpp"
#include "media/image/vips_library.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/work_gate.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace folioark::media::image {
namespace {

struct AllowedLoader {
    std::string_view name;
    ImageFormat format;
};

// The buffer loaders we trust with outside bytes. Anything else the library knows (SVG, PDF,
// the catch-all converters, raw scientific formats) is refused.
constexpr std::array<AllowedLoader, 6> allowed_loaders{{
    {"VipsForeignLoadJpegBuffer", ImageFormat::Jpeg},
    {"VipsForeignLoadPngBuffer", ImageFormat::Png},
    {"VipsForeignLoadWebpBuffer", ImageFormat::Webp},
    {"VipsForeignLoadNsgifBuffer", ImageFormat::Gif},
    {"VipsForeignLoadTiffBuffer", ImageFormat::Tiff},
    {"VipsForeignLoadHeifBuffer", ImageFormat::Heif},
}};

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
    for (const auto& allowed : allowed_loaders) {
        if (allowed.name == loader) return allowed.format;
    }
    throw DecodeError(std::string("image format not accepted (") + loader + ")");
}

// Opens lazily: only the header is read until pixels are asked for.
ImagePtr open_lazy(std::span<const std::uint8_t> bytes) {
    const VipsLibrary& vips = vips_library();
    VipsImage* image = vips.image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (!image) throw DecodeError(take_vips_error());
    return ImagePtr(image);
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

ImageHeader read_header(std::span<const std::uint8_t> bytes) {
    if (looks_like_bmp(bytes)) return read_bmp_header(bytes);
    const VipsLibrary& vips = vips_library();
    const ImageFormat format = allowed_format(bytes);
    ImagePtr image = open_lazy(bytes);
    return {format, static_cast<std::uint32_t>(vips.image_get_width(image.get())),
            static_cast<std::uint32_t>(vips.image_get_height(image.get()))};
}

DecodedImage decode(std::span<const std::uint8_t> bytes, DecodeLimits limits, runtime::PlaceGate::Place place) {
    // The place is taken before any pixel is allocated, and travels with the pixels.
    const auto take_place = [&place] {
        if (!place) place = runtime::image_decode_gate().take_blocking();
    };
    if (looks_like_bmp(bytes)) {
        // The size is checked against the cap before anything is allocated.
        take_place();
        DecodedImage out = decode_bmp(bytes, limits.max_pixels);
        place.note_bytes(out.pixels.size());
        out.place = std::move(place);
        return out;
    }
    const VipsLibrary& vips = vips_library();
    const ImageFormat format = allowed_format(bytes);
    if (format == ImageFormat::Jpeg) {
        // Plain JPEGs (nearly every cover) skip the library's pipeline; it still reads the rest.
        take_place();
        if (auto plain = decode_jpeg_plain(bytes, limits)) {
            place.note_bytes(plain->pixels.size());
            plain->place = std::move(place);
            return std::move(*plain);
        }
    }
    ImagePtr image = open_lazy(bytes);
    const std::uint64_t width = static_cast<std::uint64_t>(vips.image_get_width(image.get()));
    const std::uint64_t height = static_cast<std::uint64_t>(vips.image_get_height(image.get()));
    if (width == 0 || height == 0) throw DecodeError("image has no pixels");
    if (width * height > limits.max_pixels) {
        throw DecodeError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                          " pixels exceeds the limit of " + std::to_string(limits.max_pixels) + " pixels");
    }
    // Decoding takes width x height x channels at once: only a few pictures are alive at a time.
    take_place();
    place.note_bytes(width * height * 4);
    if (format == ImageFormat::Jpeg) {
        const int shrink = jpeg_shrink_for(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), limits);
        if (shrink > 1) {
            VipsImage* shrunk = vips.image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                                           VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr);
            if (!shrunk) throw DecodeError(take_vips_error());
            image.reset(shrunk);
        }
    }
    image = normalise(std::move(image));
    std::size_t size = 0;
    void* raw = vips.image_write_to_memory(image.get(), &size);
    if (!raw) throw DecodeError(take_vips_error());
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(vips.image_get_width(image.get()));
    out.height = static_cast<std::uint32_t>(vips.image_get_height(image.get()));
    out.layout = layout_of(image.get());
    out.source_format = format;
    out.pixels.assign(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + size);
    vips.free(raw);
    out.place = std::move(place);
    return out;
}

boost::asio::awaitable<DecodedImage> decode_async(std::span<const std::uint8_t> bytes, DecodeLimits limits,
                                                  runtime::FileWorkFor requester) {
    auto taking = runtime::image_decode_gate().take(requester.gone, requester.user);
    runtime::PlaceGate::Place place = co_await std::move(taking);
    auto job = [&bytes, &limits, &place] { return decode(bytes, limits, std::move(place)); };
    DecodedImage out = co_await runtime::file_work(job, std::move(requester));
    co_return out;
}

DecodedImage decode(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget, DecodeLimits limits) {
    const ImageHeader header = read_header(bytes);
    const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
    // A picture over the cap is refused by the decoder itself, with its own text.
    if (pixels <= limits.max_pixels) budget.inflate(pixels * 4);
    return decode(bytes, limits);
}

}  // namespace folioark::media::image
