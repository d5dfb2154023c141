#include "media/image/jpeg_codec.hpp"

#include "platform/runtime/stop_point.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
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
    // Set by the progress monitor before it jumps out.
    bool over_scans;
    bool stopped;
};

// libjpeg reads every scan a file declares, each over the whole picture; the monitor is called
// as it goes, so a file with more scans than its format row allows, or a read no longer wanted,
// ends here rather than after the last scan.
struct Monitor {
    jpeg_progress_mgr base;
    int max_scans;
};

void watch_progress(j_common_ptr common) {
    auto* err = reinterpret_cast<ErrorManager*>(common->err);
    const auto* info = reinterpret_cast<j_decompress_ptr>(common);
    const auto* monitor = reinterpret_cast<const Monitor*>(common->progress);
    if (info->input_scan_number > monitor->max_scans) {
        err->over_scans = true;
        std::longjmp(err->jump, 1);
    }
    if (const auto wanted = runtime::detail::file_work_stop_wanted; wanted && wanted()) {
        err->stopped = true;
        std::longjmp(err->jump, 1);
    }
}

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
    err.over_scans = false;
    err.stopped = false;
}

// Throws what the monitor jumped out for (after the decompressor is destroyed).
void rethrow_monitor(const ErrorManager& err, int max_scans) {
    if (err.stopped) throw runtime::FileWorkStop{};
    if (err.over_scans) throw DecodeError("JPEG has more than " + std::to_string(max_scans) + " scans");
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
    Monitor monitor{};
    monitor.base.progress_monitor = watch_progress;
    monitor.max_scans = static_cast<int>(jpeg_max_scans);
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        rethrow_monitor(err, monitor.max_scans);
        return false;
    }
    jpeg_create_decompress(&info);
    info.progress = &monitor.base;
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

bool encode_into(const std::function<const std::uint8_t*(std::uint32_t)>& row_of, std::uint32_t width,
                 std::uint32_t height, int bands, int quality, unsigned char*& buffer, unsigned long& length) {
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
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(row_of(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::optional<JpegStructure> read_jpeg_structure(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    JpegStructure out;
    struct Component {
        std::uint8_t id, h, v;
    };
    std::vector<Component> components;
    int h_max = 1, v_max = 1;
    // The blocks of one component: its share of the picture at its sampling, in 8x8 blocks.
    const auto blocks_of = [&](const Component& c) {
        const std::uint64_t w = (std::uint64_t{out.width} * c.h + static_cast<unsigned>(h_max) - 1) / static_cast<unsigned>(h_max);
        const std::uint64_t h = (std::uint64_t{out.height} * c.v + static_cast<unsigned>(v_max) - 1) / static_cast<unsigned>(v_max);
        return ((w + 7) / 8) * ((h + 7) / 8);
    };
    std::size_t at = 2;
    while (at + 1 < bytes.size()) {
        // Stray bytes between segments: libjpeg warns and looks for the next marker, and so do we.
        if (bytes[at] != 0xFF) {
            ++at;
            continue;
        }
        std::uint8_t marker = bytes[at + 1];
        at += 2;
        // Fill bytes before a marker.
        if (marker == 0xFF) {
            --at;
            continue;
        }
        if (marker == 0xD9) break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (at + 2 > bytes.size()) return std::nullopt;
        const std::size_t length = be16(bytes, at);
        if (length < 2 || at + length > bytes.size()) return std::nullopt;
        const auto segment = bytes.subspan(at + 2, length - 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (segment.size() < 6 || !components.empty()) return std::nullopt;
            out.height = be16(segment, 1);
            out.width = be16(segment, 3);
            out.components = segment[5];
            out.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            if (segment.size() < 6 + std::size_t{3} * static_cast<std::size_t>(out.components)) return std::nullopt;
            for (int i = 0; i < out.components; ++i) {
                const std::uint8_t sampling = segment[6 + 3 * static_cast<std::size_t>(i) + 1];
                Component c{segment[6 + 3 * static_cast<std::size_t>(i)], static_cast<std::uint8_t>(std::max(1, sampling >> 4)),
                            static_cast<std::uint8_t>(std::max(1, sampling & 0x0F))};
                h_max = std::max<int>(h_max, c.h);
                v_max = std::max<int>(v_max, c.v);
                components.push_back(c);
            }
            if (out.progressive) {
                // Sixty-four coefficients of two bytes for every block of every component.
                for (const auto& c : components) out.held_bytes += blocks_of(c) * 64 * 2;
            }
        }
        at += length;
        if (marker != 0xDA) continue;
        if (components.empty() || segment.empty()) return std::nullopt;
        ++out.scans;
        const std::size_t in_scan = segment[0];
        if (segment.size() < 1 + 2 * in_scan) return std::nullopt;
        for (std::size_t i = 0; i < in_scan; ++i) {
            const std::uint8_t id = segment[1 + 2 * i];
            for (const auto& c : components) {
                if (c.id == id) out.scan_blocks += blocks_of(c);
            }
        }
        // The entropy-coded data runs to the next marker that is neither a stuffed byte nor a
        // restart.
        while (at + 1 < bytes.size()) {
            if (bytes[at] == 0xFF && bytes[at + 1] != 0x00 && !(bytes[at + 1] >= 0xD0 && bytes[at + 1] <= 0xD7)) break;
            ++at;
        }
    }
    if (components.empty() || out.scans == 0) return std::nullopt;
    return out;
}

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

std::optional<std::string> encode_jpeg_rows(std::uint32_t width, std::uint32_t height, int bands, int quality,
                                            const std::function<const std::uint8_t*(std::uint32_t)>& row_of) {
    if (!row_of || width == 0 || height == 0 || (bands != 1 && bands != 3) || quality < 1 || quality > 100) {
        return std::nullopt;
    }
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    const bool ok = encode_into(row_of, width, height, bands, quality, buffer, length);
    std::optional<std::string> out;
    if (ok) out.emplace(reinterpret_cast<const char*>(buffer), length);
    std::free(buffer);
    return out;
}

std::optional<std::string> encode_jpeg_plain(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                             int bands, int quality) {
    if (!pixels) return std::nullopt;
    const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(bands);
    return encode_jpeg_rows(width, height, bands, quality,
                            [pixels, stride](std::uint32_t y) { return pixels + std::size_t{y} * stride; });
}

}  // namespace folioark::media::image
