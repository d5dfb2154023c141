#include "media/image/jpeg_codec.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace folioark::media::image {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// to the setjmp of the function below. No object with a destructor lives in those frames.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool warned;
};

[[noreturn]] void jump_out(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void note_message(j_common_ptr info, int level) {
    // Level -1 is a warning (corrupt or truncated data); the others are traces.
    if (level < 0) reinterpret_cast<ErrorManager*>(info->err)->warned = true;
}

void quiet(j_common_ptr) {}

void install(ErrorManager& err) {
    jpeg_std_error(&err.base);
    err.base.error_exit = jump_out;
    err.base.emit_message = note_message;
    err.base.output_message = quiet;
    err.warned = false;
}

// True when `out` holds the picture. `out` belongs to the caller, so nothing is skipped
// when libjpeg jumps out of the middle.
// The shrink: a fixed one, or the one the limits' boxes allow once the header gives the size.
struct ShrinkRule {
    int fixed = 0;
    const DecodeLimits* limits = nullptr;
};

bool decode_into(const std::uint8_t* data, std::size_t size, ShrinkRule rule, std::uint64_t max_pixels, DecodedImage& out,
                 std::vector<JSAMPROW>& rows) {
    jpeg_decompress_struct info;
    ErrorManager err;
    install(err);
    info.err = &err.base;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || err.warned) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1;
    const bool colour = (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB) && info.num_components == 3;
    const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
    if ((!grey && !colour) || info.data_precision != 8 || pixels == 0 || pixels > max_pixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const int shrink = rule.limits ? jpeg_shrink_for(info.image_width, info.image_height, *rule.limits) : rule.fixed;
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(shrink);
    jpeg_start_decompress(&info);
    // libjpeg rounds shrunk sides up; the picture keeps the whole pixels only (sides rounded
    // down, at least one), as the image library gives it: the last partial column and row go.
    const std::size_t components = static_cast<std::size_t>(info.output_components);
    const std::size_t stride = std::size_t{info.output_width} * components;
    out.width = std::max<std::uint32_t>(1, info.image_width / static_cast<std::uint32_t>(shrink));
    out.height = std::max<std::uint32_t>(1, info.image_height / static_cast<std::uint32_t>(shrink));
    if (out.width > info.output_width || out.height > info.output_height) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    out.layout = grey ? PixelLayout::Grey8 : PixelLayout::Rgb8;
    out.source_format = ImageFormat::Jpeg;
    // Rows are decoded at their full width, then packed to the kept width.
    out.pixels.resize(stride * info.output_height);
    rows.resize(info.output_height);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = out.pixels.data() + y * stride;
    while (info.output_scanline < info.output_height) {
        const auto read = jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
        // A source that runs dry makes libjpeg warn and pad; a read of nothing would loop.
        if (read == 0 || err.warned) {
            jpeg_destroy_decompress(&info);
            return false;
        }
    }
    const std::size_t kept = std::size_t{out.width} * components;
    if (kept != stride) {
        for (std::size_t y = 1; y < out.height; ++y) std::memmove(out.pixels.data() + y * kept, out.pixels.data() + y * stride, kept);
    }
    out.pixels.resize(kept * out.height);
    jpeg_finish_decompress(&info);
    const bool clean = !err.warned;
    jpeg_destroy_decompress(&info);
    return clean;
}

bool encode_into(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int bands, int quality,
                 unsigned char*& buffer, unsigned long& length) {
    jpeg_compress_struct info;
    ErrorManager err;
    install(err);
    info.err = &err.base;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = width;
    info.image_height = height;
    info.input_components = bands;
    info.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (bands == 3) {
        // Chroma is halved both ways unless the quality asks for more.
        const int factor = quality >= 90 ? 1 : 2;
        info.comp_info[0].h_samp_factor = factor;
        info.comp_info[0].v_samp_factor = factor;
        info.comp_info[1].h_samp_factor = 1;
        info.comp_info[1].v_samp_factor = 1;
        info.comp_info[2].h_samp_factor = 1;
        info.comp_info[2].v_samp_factor = 1;
    }
    // Nothing but the picture: no JFIF header either.
    info.write_JFIF_header = FALSE;
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(bands);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(pixels) + std::size_t{info.next_scanline} * stride;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

std::optional<DecodedImage> decode_jpeg_plain(std::span<const std::uint8_t> bytes, int shrink, std::uint64_t max_pixels) {
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return std::nullopt;
    if (shrink != 1 && shrink != 2 && shrink != 4 && shrink != 8) return std::nullopt;
    DecodedImage out;
    std::vector<JSAMPROW> rows;
    if (!decode_into(bytes.data(), bytes.size(), ShrinkRule{shrink, nullptr}, max_pixels, out, rows)) return std::nullopt;
    return out;
}

std::optional<DecodedImage> decode_jpeg_plain(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return std::nullopt;
    DecodedImage out;
    std::vector<JSAMPROW> rows;
    if (!decode_into(bytes.data(), bytes.size(), ShrinkRule{0, &limits}, limits.max_pixels, out, rows)) return std::nullopt;
    return out;
}

std::optional<std::string> encode_jpeg_plain(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                             int bands, int quality) {
    if (!pixels || width == 0 || height == 0 || (bands != 1 && bands != 3) || quality < 1 || quality > 100) {
        return std::nullopt;
    }
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    const bool ok = encode_into(pixels, width, height, bands, quality, buffer, length);
    std::optional<std::string> out;
    if (ok) out.emplace(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return out;
}

}  // namespace folioark::media::image
