/*
 * Decodes the primary picture of a HEIF file through libheif, with the coded items inside it
 * handled by two plugins defined here, on dav1d and libde265. The three libraries are loaded once
 * per process into tables of function pointers, and a failed load is kept as text until a picture
 * needs that library. HeifPicture::open reads the container, and decode drives the library, which
 * calls the plugins on the same thread. A thread-local Scope links both sides: decode puts the
 * plan's limits in it, the plugins leave their reasons there, and decode throws those after the
 * library has returned.
 */
#include "media/image/heif_codec.hpp"

#include "media/image/image_decoder.hpp"
#include "platform/dynlib/late_library.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/stop_point.hpp"

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace folioark::media::image {
// Named: the files of one folder are compiled as one unit.
namespace heif_codecs {
namespace {

// The sonames of the ABIs the headers describe.
constexpr const char* heif_soname = "libheif.so.1";
constexpr const char* dav1d_soname = "libdav1d.so.6";
constexpr const char* de265_soname = "libde265.so.0";

// Each entry takes its type from the library's own header, so the signatures follow the header
// compiled against. decltype evaluates nothing, so naming the functions here creates no link
// dependency. The entries may be called only when heif_error is empty.
struct HeifLibrary {
    decltype(&::heif_init) init;
    decltype(&::heif_register_decoder_plugin) register_decoder_plugin;
    decltype(&::heif_context_alloc) context_alloc;
    decltype(&::heif_context_free) context_free;
    decltype(&::heif_context_set_max_decoding_threads) set_max_decoding_threads;
    decltype(&::heif_context_read_from_memory_without_copy) read_from_memory;
    decltype(&::heif_context_get_primary_image_handle) primary_handle;
    decltype(&::heif_image_handle_release) handle_release;
    decltype(&::heif_image_handle_get_width) handle_width;
    decltype(&::heif_image_handle_get_height) handle_height;
    decltype(&::heif_image_handle_has_alpha_channel) handle_has_alpha;
    decltype(&::heif_image_handle_get_luma_bits_per_pixel) handle_luma_bits;
    decltype(&::heif_decoding_options_alloc) options_alloc;
    decltype(&::heif_decoding_options_free) options_free;
    decltype(&::heif_decode_image) decode_image;
    decltype(&::heif_image_get_width) image_width;
    decltype(&::heif_image_get_height) image_height;
    decltype(&::heif_image_get_plane_readonly) plane_readonly;
    decltype(&::heif_image_get_plane) plane;
    decltype(&::heif_image_get_bits_per_pixel_range) bits_range;
    decltype(&::heif_image_release) image_release;
    decltype(&::heif_image_create) image_create;
    decltype(&::heif_image_add_plane) add_plane;
    decltype(&::heif_nclx_color_profile_alloc) nclx_alloc;
    decltype(&::heif_nclx_color_profile_free) nclx_free;
    decltype(&::heif_image_set_nclx_color_profile) set_nclx;
};

// Called through only by av1_decode, after it has looked at dav1d_error.
struct Dav1dLibrary {
    decltype(&::dav1d_default_settings) default_settings;
    decltype(&::dav1d_open) open;
    decltype(&::dav1d_close) close;
    decltype(&::dav1d_data_create) data_create;
    decltype(&::dav1d_data_unref) data_unref;
    decltype(&::dav1d_send_data) send_data;
    decltype(&::dav1d_get_picture) get_picture;
    decltype(&::dav1d_picture_unref) picture_unref;
};

// Called through only by hevc_decode, after it has looked at de265_error.
struct De265Library {
    decltype(&::de265_new_decoder) new_decoder;
    decltype(&::de265_free_decoder) free_decoder;
    decltype(&::de265_push_NAL) push_nal;
    decltype(&::de265_flush_data) flush_data;
    decltype(&::de265_decode) decode;
    decltype(&::de265_get_next_picture) next_picture;
    decltype(&::de265_get_image_width) image_width;
    decltype(&::de265_get_image_height) image_height;
    decltype(&::de265_get_chroma_format) chroma_format;
    decltype(&::de265_get_bits_per_pixel) bits_per_pixel;
    decltype(&::de265_get_image_plane) image_plane;
    decltype(&::de265_get_image_full_range_flag) full_range;
    decltype(&::de265_get_image_colour_primaries) colour_primaries;
    decltype(&::de265_get_image_transfer_characteristics) transfer;
    decltype(&::de265_get_image_matrix_coefficients) matrix;
};

// An error text goes with each table, empty when the table can be used. They are separate so that
// a missing codec library costs only the pictures coded for it: with dav1d_error set, HEVC items
// still decode.
struct Libraries {
    HeifLibrary heif{};
    std::string heif_error;
    Dav1dLibrary dav1d{};
    std::string dav1d_error;
    De265Library de265{};
    std::string de265_error;
};

// Declared ahead because the plugin functions call it, while its definition needs load, which
// needs the plugins.
const Libraries& libraries();

// What one decode of a planned picture may still do, for the codecs it drives on this thread.
struct Scope {
    // Counted down by admit, once for each item the library asks for.
    std::uint64_t decodes_left = 0;
    // In pixels, not bytes. av1_decode hands it to dav1d as the frame limit; hevc_decode compares
    // it with the declared size.
    std::uint64_t largest_item_pixels = 0;
    // An exception from the stop point, kept here because it must not unwind through the C
    // library; HeifPicture::decode throws it again.
    std::exception_ptr stopped;
    // The text for the DecodeError, held as a string of its own because the library's error
    // carries only a pointer.
    std::string refusal;
};
// Points to a local of HeifPicture::decode and is set only during the library call. Pictures
// decoded on different threads therefore have separate limits, and a codec call on some other
// thread would find null and be refused by admit.
thread_local Scope* current_scope = nullptr;

heif_error ok() { return {heif_error_Ok, heif_suberror_Unspecified, "Success"}; }
// The error holds the bare pointer, so the message must outlive the call: pass literals, not the
// c_str of a local string.
heif_error plugin_error(const char* message) { return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message}; }

// Whether the codec may decode one more item: within the plan, and still wanted (the stop point
// between items). The reason when not, for the library's error; the scope keeps the cause.
const char* admit() {
    Scope* scope = current_scope;
    if (!scope) return "a picture decoded outside its plan";
    // With 4 decodes planned, the fifth call ends here before a codec library is touched.
    if (scope->decodes_left == 0) {
        scope->refusal = "HEIF picture decodes more items than its boxes declare";
        return "more items than declared";
    }
    // Counted before the work, so an item that fails later has still used up its share.
    --scope->decodes_left;
    try {
        runtime::file_work_stop_point();
    } catch (...) {
        scope->stopped = std::current_exception();
        return "stopped";
    }
    return nullptr;
}

void refuse_in_scope(std::string why) {
    // The first reason wins, so a follow-on failure of a later item does not hide it.
    if (current_scope && current_scope->refusal.empty()) current_scope->refusal = std::move(why);
}

// The coded bytes the library pushes into one of our decoders, decoded at once when asked.
struct Coded {
    std::vector<std::uint8_t> data;
};

// The library keeps the result as an opaque pointer and hands it back to push_data, the decode
// function and free_decoder. Exceptions are caught here, as in the other callbacks that can throw,
// because the caller is C code.
heif_error new_decoder(void** decoder) {
    try {
        *decoder = new Coded;
        return ok();
    } catch (...) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
}
void free_decoder(void* decoder) { delete static_cast<Coded*>(decoder); }
heif_error push_data(void* decoder, const void* data, size_t size) {
    try {
        auto& coded = static_cast<Coded*>(decoder)->data;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // Appended, so an item handed over in several pieces ends up as one run of bytes.
        coded.insert(coded.end(), bytes, bytes + size);
        return ok();
    } catch (...) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
}

// A planar picture of the codec's samples, copied into an image of the library's. `layout`:
// 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4.
heif_error make_image(const HeifLibrary& heif, int width, int height, int layout, int bits,
                      const std::uint8_t* const planes[3], const std::ptrdiff_t strides[3], heif_image** out) {
    // The layout numbers equal libde265's chroma format values, which hevc_decode passes on as
    // they are; av1_decode maps dav1d's to them.
    const heif_chroma chroma = layout == 0   ? heif_chroma_monochrome
                               : layout == 1 ? heif_chroma_420
                               : layout == 2 ? heif_chroma_422
                                             : heif_chroma_444;
    heif_image* image = nullptr;
    heif_error err = heif.image_create(width, height, layout == 0 ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                       chroma, &image);
    if (err.code != heif_error_Ok) return err;
    const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    // Chroma is halved both ways for 4:2:0 and only across for 4:2:2. Adding the shift first
    // rounds up: a luma width of 5 gives (5 + 1) >> 1 = 3 chroma samples, so the odd last column
    // keeps its colour.
    const int shift_x = layout == 1 || layout == 2 ? 1 : 0;
    const int shift_y = layout == 1 ? 1 : 0;
    // Above 8 bits each sample takes two bytes: 100 samples of 10 bits are 200 bytes of a row.
    const std::size_t sample = bits > 8 ? 2 : 1;
    for (int c = 0; c < (layout == 0 ? 1 : 3); ++c) {
        const int w = c == 0 ? width : (width + shift_x) >> shift_x;
        const int h = c == 0 ? height : (height + shift_y) >> shift_y;
        err = heif.add_plane(image, channels[c], w, h, bits);
        // Until it is stored in *out the image is still ours, so this early return has to release
        // it.
        if (err.code != heif_error_Ok) {
            heif.image_release(image);
            return err;
        }
        int stride = 0;
        std::uint8_t* to = heif.plane(image, channels[c], &stride);
        for (int y = 0; y < h; ++y) {
            // Row by row, because the two strides are independent and the padding is not copied.
            // The ptrdiff_t casts keep y * stride from being computed in int.
            std::memcpy(to + static_cast<std::ptrdiff_t>(y) * stride, planes[c] + static_cast<std::ptrdiff_t>(y) * strides[c],
                        static_cast<std::size_t>(w) * sample);
        }
    }
    *out = image;
    return ok();
}

// The colour description the bitstream carries, as the library's built-in codecs attach it.
void attach_colour(const HeifLibrary& heif, heif_image* image, int primaries, int transfer, int matrix, bool full_range) {
    // The colour description is an extra: if it cannot be allocated or attached, the picture is
    // kept without it.
    heif_color_profile_nclx* nclx = heif.nclx_alloc();
    if (!nclx) return;
    nclx->color_primaries = static_cast<heif_color_primaries>(primaries);
    nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(transfer);
    nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(matrix);
    nclx->full_range_flag = full_range ? 1 : 0;
    (void)heif.set_nclx(image, nclx);
    heif.nclx_free(nclx);
}

// --- AV1: dav1d on one thread, no frame larger than the plan's largest item.

const char* av1_name() { return "AV1 on the calling thread (dav1d)"; }
// Zero says that the format is not handled. Among the decoders that handle it, the library takes
// the highest number.
int av1_supports(heif_compression_format format) { return format == heif_compression_AV1 ? 1000 : 0; }

// Decodes the one item collected by push_data. admit must come first: it refuses before work is
// spent, and its success means that current_scope is not null for the uses below. The local
// structs with destructors give the dav1d objects back on each return path.
heif_error av1_decode(void* decoder, heif_image** out) {
    try {
        if (const char* refused = admit()) return plugin_error(refused);
        const Libraries& libs = libraries();
        if (!libs.dav1d_error.empty()) {
            // The library gets a short literal, the scope the full load error, which
            // HeifPicture::decode then reports.
            refuse_in_scope(libs.dav1d_error);
            return plugin_error("AV1 decoder unavailable");
        }
        const Dav1dLibrary& dav1d = libs.dav1d;
        const auto& data = static_cast<Coded*>(decoder)->data;
        Dav1dSettings settings;
        dav1d.default_settings(&settings);
        // One thread keeps the work on the caller. A frame delay of one lets the decoder give its
        // picture without waiting for later frames.
        settings.n_threads = 1;
        settings.max_frame_delay = 1;
        settings.all_layers = 0;
        // dav1d's limit is an unsigned int, so a larger plan value is clamped; a plain cast would
        // drop the high bits and could leave a tiny limit.
        settings.frame_size_limit = static_cast<unsigned>(
            std::min<std::uint64_t>(current_scope->largest_item_pixels, std::numeric_limits<unsigned>::max()));
        Dav1dContext* context = nullptr;
        if (dav1d.open(&context, &settings) < 0) return plugin_error("AV1 decoder failed to start");
        // Closes the context on each return below. Being declared before Unref it is destroyed
        // after it, so the picture is given back while the context still exists.
        struct Close {
            const Dav1dLibrary& dav1d;
            Dav1dContext*& context;
            ~Close() { dav1d.close(&context); }
        } close{dav1d, context};
        Dav1dData in{};
        std::uint8_t* buffer = dav1d.data_create(&in, data.size());
        if (!buffer) return plugin_error("out of memory");
        std::memcpy(buffer, data.data(), data.size());
        Dav1dPicture picture{};
        int got = DAV1D_ERR(EAGAIN);
        // The data goes in as the decoder takes it; each round it takes some or gives a picture,
        // so the rounds are bounded by the bytes.
        for (std::size_t round = 0; round <= data.size() + 8 && got == DAV1D_ERR(EAGAIN); ++round) {
            if (in.sz > 0) {
                // EAGAIN is no failure here: the decoder wants a picture taken out first, and the
                // data stays in `in` for the next round. Other errors leave `got` at EAGAIN, which
                // is refused after the loop.
                const int sent = dav1d.send_data(context, &in);
                if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
            }
            got = dav1d.get_picture(context, &picture);
            // One more round is allowed after the data is in: if round 0 takes all bytes and gives
            // nothing, round 1 asks again and then ends the loop.
            if (got == DAV1D_ERR(EAGAIN) && in.sz == 0 && round > 0) break;
        }
        // Data the decoder did not take still belongs to this function.
        if (in.sz > 0) dav1d.data_unref(&in);
        if (got != 0) return plugin_error("AV1 picture could not be decoded");
        struct Unref {
            const Dav1dLibrary& dav1d;
            Dav1dPicture& picture;
            ~Unref() { dav1d.picture_unref(&picture); }
        } unref{dav1d, picture};
        const int layout = picture.p.layout == DAV1D_PIXEL_LAYOUT_I400   ? 0
                           : picture.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1
                           : picture.p.layout == DAV1D_PIXEL_LAYOUT_I422 ? 2
                                                                         : 3;
        const std::uint8_t* planes[3] = {static_cast<const std::uint8_t*>(picture.data[0]),
                                         static_cast<const std::uint8_t*>(picture.data[1]),
                                         static_cast<const std::uint8_t*>(picture.data[2])};
        // dav1d has one stride for luma and one shared by both chroma planes. For monochrome,
        // make_image reads only the first plane.
        const std::ptrdiff_t strides[3] = {picture.stride[0], picture.stride[1], picture.stride[1]};
        const HeifLibrary& heif = libs.heif;
        const heif_error made = make_image(heif, picture.p.w, picture.p.h, layout, picture.p.bpc, planes, strides, out);
        if (made.code == heif_error_Ok && picture.seq_hdr) {
            const Dav1dSequenceHeader& seq = *picture.seq_hdr;
            attach_colour(heif, *out, seq.pri, seq.trc, seq.mtrx, seq.color_range != 0);
        }
        return made;
    } catch (...) {
        return plugin_error("AV1 picture could not be decoded");
    }
}

// --- HEVC: libde265 without worker threads, no picture larger than the plan's largest item.

// The picture size a sequence parameter set declares (ITU-T H.265 7.3.2.2), from the NAL unit
// with its two-byte header; nothing when it cannot be read.
std::optional<std::uint64_t> hevc_declared_pixels(std::span<const std::uint8_t> nal) {
    // The payload without its emulation prevention bytes (00 00 03); the fields needed lie in
    // its first bytes.
    std::vector<std::uint8_t> rbsp;
    // Counts zeros in a row in the coded bytes: 00 00 03 01 becomes 00 00 01, as the 3 is skipped
    // and the count starts again. The loop begins at 2 to leave out the NAL header.
    int zeros = 0;
    for (std::size_t i = 2; i < nal.size() && rbsp.size() < 256; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    std::size_t bit = 0;
    bool short_read = false;
    // Reads n bits, highest first. Past the end it only sets short_read, so the parse can run
    // straight through and test once at the end. Skips wider than 64 bits lose their upper bits,
    // which does not matter as their value is not used.
    const auto u = [&](int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) {
            if (bit / 8 >= rbsp.size()) {
                short_read = true;
                return v;
            }
            v = (v << 1) | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return v;
    };
    // An Exp-Golomb number: the zeros before the first 1 tell how many bits follow it. The bits
    // 00101 have two zeros and then 01, giving 4 - 1 + 1 = 4. More than 32 zeros count as
    // unreadable, which also bounds the shift.
    const auto ue = [&] {
        int leading = 0;
        while (!short_read && u(1) == 0) {
            if (++leading > 32) {
                short_read = true;
                return std::uint64_t{0};
            }
        }
        return (std::uint64_t{1} << leading) - 1 + u(leading);
    };
    // Most fields are read only to get past them. One wrong width here would shift all that
    // follows, including the picture size.
    u(4);
    const auto sub_layers = static_cast<int>(u(3));
    u(1);
    u(88 + 8);  // the general profile, tier and level
    std::vector<std::pair<bool, bool>> present(static_cast<std::size_t>(sub_layers));
    // The flag pairs of all sub-layers come before the data they announce, so they are collected
    // first. Inside braces the two reads run left to right, which the profile flag before the
    // level flag depends on.
    for (auto& p : present) p = {u(1) != 0, u(1) != 0};
    // With sub-layers present, the flags are filled up to eight pairs: 2 sub-layers leave 2 * (8 -
    // 2) = 12 bits to skip.
    if (sub_layers > 0) u(2 * (8 - sub_layers));
    for (const auto& [profile, level] : present) {
        if (profile) u(88);
        if (level) u(8);
    }
    ue();
    // Only chroma format 3, 4:4:4, is followed by one more flag before the width.
    if (ue() == 3) u(1);
    const std::uint64_t width = ue();
    const std::uint64_t height = ue();
    if (short_read) return std::nullopt;
    return width * height;
}

const char* hevc_name() { return "HEVC on the calling thread (libde265)"; }
int hevc_supports(heif_compression_format format) { return format == heif_compression_HEVC ? 1000 : 0; }

// Follows the same steps as av1_decode, except that the declared size is looked at here, before
// libde265 is given data, instead of being set as a limit in the codec.
heif_error hevc_decode(void* decoder, heif_image** out) {
    try {
        if (const char* refused = admit()) return plugin_error(refused);
        const Libraries& libs = libraries();
        if (!libs.de265_error.empty()) {
            refuse_in_scope(libs.de265_error);
            return plugin_error("HEVC decoder unavailable");
        }
        const De265Library& de265 = libs.de265;
        const auto& data = static_cast<Coded*>(decoder)->data;
        // The library hands the parameter sets and the picture as NAL units, each after its
        // size in four bytes.
        std::vector<std::span<const std::uint8_t>> nals;
        for (std::size_t at = 0; at + 4 <= data.size();) {
            // The size is big-endian: 00 00 00 18 is 24. `at` does not pass data.size(), so the
            // subtraction in the check cannot wrap. One to three bytes left at the end are
            // ignored.
            const std::size_t size = (std::size_t{data[at]} << 24) | (std::size_t{data[at + 1]} << 16) |
                                     (std::size_t{data[at + 2]} << 8) | data[at + 3];
            at += 4;
            if (size > data.size() - at) return plugin_error("HEVC data cut short");
            nals.emplace_back(data.data() + at, size);
            at += size;
        }
        for (const auto& nal : nals) {
            // The unit type is in the six bits below the top one: a first byte of 0x42 gives 33, a
            // sequence parameter set.
            if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != 33) continue;
            const auto declared = hevc_declared_pixels(nal);
            // A size that cannot be read counts as too large, so such a parameter set is refused
            // and not passed on to the codec.
            if (!declared || *declared > current_scope->largest_item_pixels) {
                refuse_in_scope("HEVC item declares a picture larger than its item");
                return plugin_error("HEVC picture larger than its item");
            }
        }
        de265_decoder_context* context = de265.new_decoder();
        if (!context) return plugin_error("HEVC decoder failed to start");
        struct Free {
            const De265Library& de265;
            de265_decoder_context* context;
            ~Free() { de265.free_decoder(context); }
        } free_context{de265, context};
        for (const auto& nal : nals) {
            // libde265 takes a unit without its four size bytes, which is why the data was split
            // first.
            if (de265.push_nal(context, nal.data(), static_cast<int>(nal.size()), 0, nullptr) != DE265_OK) {
                return plugin_error("HEVC data could not be read");
            }
        }
        // Says that nothing more follows, so the decoder does not wait for further data to finish
        // the picture.
        de265.flush_data(context);
        const de265_image* image = nullptr;
        // Each round decodes a unit of what was pushed: bounded by the units.
        for (std::size_t round = 0; round <= 4 * nals.size() + 8 && !image; ++round) {
            int more = 0;
            (void)de265.decode(context, &more);
            image = de265.next_picture(context);
            if (!more) break;
        }
        if (!image) image = de265.next_picture(context);
        if (!image) return plugin_error("HEVC picture could not be decoded");
        const int layout = static_cast<int>(de265.chroma_format(image));
        const int bits = de265.bits_per_pixel(image, 0);
        const std::uint8_t* planes[3] = {};
        std::ptrdiff_t strides[3] = {};
        for (int c = 0; c < (layout == 0 ? 1 : 3); ++c) {
            // make_image takes one depth for all planes; 8-bit luma with 10-bit chroma would be
            // copied with the wrong sample size.
            if (de265.bits_per_pixel(image, c) != bits) return plugin_error("HEVC planes of different depths");
            int stride = 0;
            planes[c] = de265.image_plane(image, c, &stride);
            strides[c] = stride;
        }
        const HeifLibrary& heif = libs.heif;
        // The planes point into the decoder's own picture, so they must be copied before
        // free_context is destroyed.
        const heif_error made = make_image(heif, de265.image_width(image, 0), de265.image_height(image, 0), layout, bits,
                                           planes, strides, out);
        if (made.code == heif_error_Ok) {
            attach_colour(heif, *out, de265.colour_primaries(image), de265.transfer(image), de265.matrix(image),
                          de265.full_range(image) != 0);
        }
        return made;
    } catch (...) {
        return plugin_error("HEVC picture could not be decoded");
    }
}

// The entries are positional and must follow the order of heif_decoder_plugin; the null ones are
// optional hooks. Both tables share the functions that collect the bytes. They live as long as the
// process, because the library keeps the pointers it is given at registration.
heif_decoder_plugin av1_plugin{3,       av1_name,     nullptr,   nullptr, av1_supports, new_decoder,
                               free_decoder, push_data, av1_decode, nullptr, "folioark-av1"};
heif_decoder_plugin hevc_plugin{3,       hevc_name,    nullptr,    nullptr, hevc_supports, new_decoder,
                                free_decoder, push_data, hevc_decode, nullptr, "folioark-hevc"};

// Failures are written down, not thrown, so the result can be kept and the other libraries are
// still tried. Registration comes last because it needs a started libheif.
Libraries load() {
    Libraries out;
    {
        dynlib::LateLibrary so(heif_soname, "HEIF library");
        HeifLibrary& l = out.heif;
        // The compiler does not compare the name with the member, so a new entry needs the same
        // function in the struct and here.
        so.resolve(l.init, "heif_init");
        so.resolve(l.register_decoder_plugin, "heif_register_decoder_plugin");
        so.resolve(l.context_alloc, "heif_context_alloc");
        so.resolve(l.context_free, "heif_context_free");
        so.resolve(l.set_max_decoding_threads, "heif_context_set_max_decoding_threads");
        so.resolve(l.read_from_memory, "heif_context_read_from_memory_without_copy");
        so.resolve(l.primary_handle, "heif_context_get_primary_image_handle");
        so.resolve(l.handle_release, "heif_image_handle_release");
        so.resolve(l.handle_width, "heif_image_handle_get_width");
        so.resolve(l.handle_height, "heif_image_handle_get_height");
        so.resolve(l.handle_has_alpha, "heif_image_handle_has_alpha_channel");
        so.resolve(l.handle_luma_bits, "heif_image_handle_get_luma_bits_per_pixel");
        so.resolve(l.options_alloc, "heif_decoding_options_alloc");
        so.resolve(l.options_free, "heif_decoding_options_free");
        so.resolve(l.decode_image, "heif_decode_image");
        so.resolve(l.image_width, "heif_image_get_width");
        so.resolve(l.image_height, "heif_image_get_height");
        so.resolve(l.plane_readonly, "heif_image_get_plane_readonly");
        so.resolve(l.plane, "heif_image_get_plane");
        so.resolve(l.bits_range, "heif_image_get_bits_per_pixel_range");
        so.resolve(l.image_release, "heif_image_release");
        so.resolve(l.image_create, "heif_image_create");
        so.resolve(l.add_plane, "heif_image_add_plane");
        so.resolve(l.nclx_alloc, "heif_nclx_color_profile_alloc");
        so.resolve(l.nclx_free, "heif_nclx_color_profile_free");
        so.resolve(l.set_nclx, "heif_image_set_nclx_color_profile");
        out.heif_error = so.error();
    }
    {
        // A failure here does not end load; av1_decode reports it when an item needs the decoder.
        dynlib::LateLibrary so(dav1d_soname, "AV1 decoder");
        Dav1dLibrary& l = out.dav1d;
        so.resolve(l.default_settings, "dav1d_default_settings");
        so.resolve(l.open, "dav1d_open");
        so.resolve(l.close, "dav1d_close");
        so.resolve(l.data_create, "dav1d_data_create");
        so.resolve(l.data_unref, "dav1d_data_unref");
        so.resolve(l.send_data, "dav1d_send_data");
        so.resolve(l.get_picture, "dav1d_get_picture");
        so.resolve(l.picture_unref, "dav1d_picture_unref");
        out.dav1d_error = so.error();
    }
    {
        dynlib::LateLibrary so(de265_soname, "HEVC decoder");
        De265Library& l = out.de265;
        so.resolve(l.new_decoder, "de265_new_decoder");
        so.resolve(l.free_decoder, "de265_free_decoder");
        so.resolve(l.push_nal, "de265_push_NAL");
        so.resolve(l.flush_data, "de265_flush_data");
        so.resolve(l.decode, "de265_decode");
        so.resolve(l.next_picture, "de265_get_next_picture");
        so.resolve(l.image_width, "de265_get_image_width");
        so.resolve(l.image_height, "de265_get_image_height");
        so.resolve(l.chroma_format, "de265_get_chroma_format");
        so.resolve(l.bits_per_pixel, "de265_get_bits_per_pixel");
        so.resolve(l.image_plane, "de265_get_image_plane");
        so.resolve(l.full_range, "de265_get_image_full_range_flag");
        so.resolve(l.colour_primaries, "de265_get_image_colour_primaries");
        so.resolve(l.transfer, "de265_get_image_transfer_characteristics");
        so.resolve(l.matrix, "de265_get_image_matrix_coefficients");
        out.de265_error = so.error();
    }
    // From here on the pointers are called, so a table that did not load must not get further.
    if (!out.heif_error.empty()) return out;
    const heif_error started = out.heif.init(nullptr);
    if (started.code != heif_error_Ok) {
        out.heif_error = std::string("HEIF library failed to start: ") + started.message;
        return out;
    }
    // Ours take precedence over the library's own codecs by their priority; without one of
    // the codec libraries, ours still answers, refusing.
    for (const heif_decoder_plugin* plugin : {&av1_plugin, &hevc_plugin}) {
        const heif_error registered = out.heif.register_decoder_plugin(plugin);
        // A refused plugin makes the whole library unusable here. Without ours, its own codecs
        // could decode with no count of items and no stop point between them.
        if (registered.code != heif_error_Ok) {
            out.heif_error = std::string("HEIF library refused a decoder: ") + registered.message;
            return out;
        }
    }
    return out;
}

const Libraries& libraries() {
    // Initialised on the first call, once even when several threads arrive together, so the
    // warnings are logged once too. The plugins call this function only while decoding; a call
    // during load would re-enter the initialisation, which is undefined.
    static const Libraries loaded = [] {
        Libraries result = load();
        for (const std::string* error : {&result.heif_error, &result.dav1d_error, &result.de265_error}) {
            if (!error->empty()) log::warn("folioark_media::image", "HEIF decoding unavailable", {{"error", *error}});
        }
        return result;
    }();
    return loaded;
}

// Only libheif's own error stops a picture here; a missing codec library shows when an item needs
// it. The reference stays valid because the tables are in a static.
const HeifLibrary& heif_library() {
    const Libraries& libs = libraries();
    if (!libs.heif_error.empty()) throw DecodeError(libs.heif_error);
    return libs.heif;
}

}  // namespace
}  // namespace heif_codecs


// Owns the context and the primary image handle. The destructor tests both, since open can throw
// before they are set, and releases the handle before the context it came from.
struct HeifPicture::State {
    const heif_codecs::HeifLibrary& heif;
    HeifPlan plan;
    heif_context* context = nullptr;
    heif_image_handle* handle = nullptr;

    State(const heif_codecs::HeifLibrary& library, HeifPlan p) : heif(library), plan(p) {}
    ~State() {
        if (handle) heif.handle_release(handle);
        if (context) heif.context_free(context);
    }
};

HeifPicture::HeifPicture(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here, where State is complete, so that the owning
// pointer can delete it.
HeifPicture::HeifPicture(HeifPicture&&) noexcept = default;
HeifPicture& HeifPicture::operator=(HeifPicture&&) noexcept = default;
HeifPicture::~HeifPicture() = default;

// The library reads the bytes without a copy and goes on using them during decode, so they must
// stay in place as long as the picture is used.
HeifPicture HeifPicture::open(std::span<const std::uint8_t> bytes, const HeifPlan& plan) {
    const heif_codecs::HeifLibrary& heif = heif_codecs::heif_library();
    // Made first, so that what the next steps acquire is released if one of them throws.
    auto state = std::make_unique<State>(heif, plan);
    state->context = heif.context_alloc();
    if (!state->context) throw DecodeError("HEIF library failed to start");
    // Tiles one after another on the decoding thread, none on threads of the library's own.
    heif.set_max_decoding_threads(state->context, 0);
    heif_error err = heif.read_from_memory(state->context, bytes.data(), bytes.size(), nullptr);
    if (err.code != heif_error_Ok) throw DecodeError(std::string("HEIF file unreadable: ") + err.message);
    err = heif.primary_handle(state->context, &state->handle);
    if (err.code != heif_error_Ok) throw DecodeError(std::string("HEIF file unreadable: ") + err.message);
    return HeifPicture(std::move(state));
}

std::uint32_t HeifPicture::width() const {
    // A negative answer becomes 0; the cast alone would turn -1 into 4294967295.
    return static_cast<std::uint32_t>(std::max(0, state_->heif.handle_width(state_->handle)));
}
std::uint32_t HeifPicture::height() const {
    return static_cast<std::uint32_t>(std::max(0, state_->heif.handle_height(state_->handle)));
}
bool HeifPicture::has_alpha() const { return state_->heif.handle_has_alpha(state_->handle) != 0; }
std::uint32_t HeifPicture::bits() const {
    // An unknown depth, which the library gives as a negative number, counts as 8 bits, so decode
    // takes the narrow path.
    return static_cast<std::uint32_t>(std::max(8, state_->heif.handle_luma_bits(state_->handle)));
}

// keep_wide has an effect only on pictures deeper than 8 bits, so the caller must look at the bits
// of the result to know which form came back.
HeifPixels HeifPicture::decode(bool keep_wide) {
    const heif_codecs::HeifLibrary& heif = state_->heif;
    const bool alpha = has_alpha();
    const bool wide = keep_wide && bits() > 8;
    // The wide forms are asked for in little-endian order, which the sample loop below relies on.
    const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_decoding_options* options = heif.options_alloc();
    if (!options) throw DecodeError("HEIF library failed to start");
    options->convert_hdr_to_8bit = wide ? 0 : 1;
    // A fresh budget for each call, so decoding the same picture again starts with the full count.
    heif_codecs::Scope scope{state_->plan.coded_decodes, state_->plan.largest_item_pixels, nullptr, {}};
    heif_codecs::current_scope = &scope;
    heif_image* image = nullptr;
    const heif_error err = heif.decode_image(state_->handle, &image, heif_colorspace_RGB, chroma, options);
    // Cleared before a throw is possible, because scope is a local and the pointer would be left
    // dangling.
    heif_codecs::current_scope = nullptr;
    heif.options_free(options);
    struct Release {
        const heif_codecs::HeifLibrary& heif;
        heif_image*& image;
        ~Release() {
            if (image) heif.image_release(image);
        }
    } release{heif, image};
    // The scope is asked before the library's result, which carries only a short text, and a
    // refusal counts even if the library reports success. A stop comes first and keeps its
    // original exception type.
    if (scope.stopped) std::rethrow_exception(scope.stopped);
    if (!scope.refusal.empty()) throw DecodeError(scope.refusal);
    if (err.code != heif_error_Ok || !image) {
        throw DecodeError(std::string("HEIF picture could not be decoded: ") + (err.message ? err.message : "no picture"));
    }
    HeifPixels out;
    const int width = heif.image_width(image, heif_channel_interleaved);
    const int height = heif.image_height(image, heif_channel_interleaved);
    if (width <= 0 || height <= 0) throw DecodeError("HEIF picture has no pixels");
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.channels = alpha ? 4 : 3;
    out.bits = wide ? 16 : 8;
    const int range = wide ? heif.bits_range(image, heif_channel_interleaved) : 8;
    // Keeps the shifts below valid: 2 * range - 16 is negative for less than 8 bits, and 16 -
    // range for more than 16.
    if (wide && (range <= 8 || range > 16)) throw DecodeError("HEIF picture of unexpected sample depth");
    int stride = 0;
    const std::uint8_t* rows = heif.plane_readonly(image, heif_channel_interleaved, &stride);
    if (!rows) throw DecodeError("HEIF picture has no pixels");
    // Output rows have no padding: 100 pixels with alpha at 16 bits take 100 * 4 * 2 = 800 bytes,
    // whatever the library's stride.
    const std::size_t row_bytes = std::size_t{out.width} * out.channels * (wide ? 2 : 1);
    out.pixels.resize(row_bytes * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* from = rows + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* to = out.pixels.data() + std::size_t{y} * row_bytes;
        if (!wide) {
            std::memcpy(to, from, row_bytes);
        } else {
            // Samples of `range` bits brought to the full 16, as a 16-bit picture holds them.
            for (std::size_t i = 0; i < row_bytes; i += 2) {
                const std::uint32_t v = from[i] | (std::uint32_t{from[i + 1]} << 8);
                // The top bits are repeated in the low ones so that full scale stays full scale:
                // for 10 bits, 1023 gives 1023 << 6 | 1023 >> 4 = 65472 | 63 = 65535. With a range
                // of 16 the value is unchanged.
                const std::uint32_t full = (v << (16 - range)) | (v >> (2 * range - 16));
                to[i] = static_cast<std::uint8_t>(full & 0xFF);
                to[i + 1] = static_cast<std::uint8_t>(full >> 8);
            }
        }
        // A picture of 100 rows gets here once, after row 63. If the stop point throws, `release`
        // still frees the image.
        if (y % 64 == 63) runtime::file_work_stop_point();
    }
    return out;
}

}  // namespace folioark::media::image
