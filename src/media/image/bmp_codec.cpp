/*
 * Turns the bytes of a bitmap file into top-down Rgb8 or Rgba8 pixels. read_layout brings both
 * header families into one Layout, and the later steps take their decisions from it. decode_bmp
 * runs those steps in a fixed order: the kind and the pixel limit are checked before the shifts
 * and the large allocations that depend on them. Pixels first go into a four-channel buffer, which
 * a last pass packs to three channels when no alpha value is above zero. No state is kept between
 * calls, and what is refused is thrown as DecodeError.
 */
#include "media/image/bmp_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace folioark::media::image {
namespace {

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_rle8 = 1;
constexpr std::uint32_t bi_rle4 = 2;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

constexpr std::size_t file_header_size = 14;

// The size doubles as the kind of header: 12 is the core header with 16-bit sides, while the
// others share the 40-byte layout at their start.
bool known_header_size(std::uint32_t size) {
    return size == 12 || size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// Little-endian, built byte by byte so that neither the alignment of the buffer nor the byte order
// of the machine matters. There is no bounds check: the caller must know that at + 1 lies in the
// span.
std::uint32_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

// Needs four readable bytes from `at`. The bytes 36 00 00 00 give 0x0036 | 0x0000 << 16 = 54.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return u16_at(b, at) | u16_at(b, at + 2) << 16;
}

// One colour channel given by a bit mask of the pixel value, brought to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // shift counts the zero bits below the mask and bits is its width: 0x03E0 gives 5 and 5. An
    // empty mask returns early, since countr_zero(0) is 32 and shifting a 32-bit value by 32 is
    // undefined.
    static Channel of(std::uint32_t mask) {
        Channel c;
        c.mask = mask;
        if (mask == 0) return c;
        c.shift = std::countr_zero(mask);
        c.bits = std::bit_width(mask >> c.shift);
        return c;
    }
    std::uint8_t read(std::uint32_t pixel, std::uint8_t absent) const {
        if (mask == 0) return absent;
        const std::uint32_t value = (pixel & mask) >> shift;
        // Wider channels keep their top 8 bits: a 10-bit 1023 becomes 1023 >> 2 = 255.
        if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        // Narrow channels are scaled with rounding, so that their largest value reaches 255. For 5
        // bits top is 31: 31 gives (7905 + 15) / 31 = 255, and 16 gives (4080 + 15) / 31 = 132.
        const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
        return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
    }
};

// The masks stay zero until read_masks runs, and for the depths that do not use them. A
// colours_used of 0 stands for the full palette of the bit depth.
struct Layout {
    std::uint32_t data_offset = 0;
    std::uint32_t header_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = bi_rgb;
    std::uint32_t colours_used = 0;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha
};

// Fills all fields but the masks. looks_like_bmp guarantees 26 bytes and a known header size, so
// the reads before the length check are in range, and the check covers the fixed offsets after it.
Layout read_layout(std::span<const std::uint8_t> b) {
    if (!looks_like_bmp(b)) throw DecodeError("not a bitmap");
    Layout l;
    l.data_offset = u32_at(b, 10);
    l.header_size = u32_at(b, 14);
    if (b.size() < file_header_size + l.header_size) throw DecodeError("bitmap header is cut short");
    if (l.header_size == 12) {
        l.width = u16_at(b, 18);
        l.height = u16_at(b, 20);
        l.bits = u16_at(b, 24);
    } else {
        const auto width = static_cast<std::int32_t>(u32_at(b, 18));
        const auto height = static_cast<std::int32_t>(u32_at(b, 22));
        // The smallest int32 is refused because negating it below would overflow. A negative
        // height marks rows stored top first: -600 becomes height 600 with top_down set.
        if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
            throw DecodeError("bitmap of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
        }
        l.width = static_cast<std::uint32_t>(width);
        l.top_down = height < 0;
        l.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
        l.bits = u16_at(b, 28);
        l.compression = u32_at(b, 30);
        l.colours_used = u32_at(b, 46);
    }
    // Only the core header can still arrive here with a zero side.
    if (l.width == 0 || l.height == 0) throw DecodeError("image has no pixels");
    return l;
}

// Where the palette starts: after the header, and after the three or four masks that a
// 40-byte header keeps outside itself.
std::size_t palette_offset(const Layout& l) {
    std::size_t at = file_header_size + l.header_size;
    if (l.header_size == 40 && l.compression == bi_bitfields) at += 12;
    if (l.header_size == 40 && l.compression == bi_alphabitfields) at += 16;
    return at;
}

void read_masks(std::span<const std::uint8_t> b, Layout& l) {
    const bool given = l.compression == bi_bitfields || l.compression == bi_alphabitfields;
    if (!given) {
        // The fixed layouts: 5-5-5 for 16 bits, 8-8-8 with an unused top byte for 32.
        if (l.bits == 16) l.masks = {0x7C00, 0x03E0, 0x001F, 0};
        else l.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
        return;
    }
    // The masks start 54 bytes into the file either way: right after a 40-byte header, or as the
    // first fields a longer header adds to it.
    const std::size_t at = file_header_size + 40;
    if (b.size() < at + 12) throw DecodeError("bitmap masks are cut short");
    l.masks = {u32_at(b, at), u32_at(b, at + 4), u32_at(b, at + 8), 0};
    // With bi_bitfields a fourth mask exists only from the 56-byte header on; the 52-byte one ends
    // after blue. Otherwise the alpha mask stays 0, and the picture comes out opaque.
    const bool alpha_present = l.compression == bi_alphabitfields || l.header_size >= 56;
    if (alpha_present) {
        if (b.size() < at + 16) throw DecodeError("bitmap masks are cut short");
        l.masks[3] = u32_at(b, at + 12);
    }
}

// check_kind must have passed, so that bits is 1, 4 or 8 and the shift stays small. A file
// claiming 300 colours at 8 bits gets 256; one claiming 16 gets 16, and decode_bmp deals with
// larger indices.
std::vector<std::array<std::uint8_t, 3>> read_palette(std::span<const std::uint8_t> b, const Layout& l) {
    const std::size_t limit = std::size_t{1} << l.bits;
    const std::size_t count = l.colours_used == 0 ? limit : std::min<std::size_t>(l.colours_used, limit);
    const std::size_t entry = l.header_size == 12 ? 3 : 4;
    const std::size_t at = palette_offset(l);
    // The test on `at` comes first, because the subtraction would wrap if the palette started past
    // the end.
    if (at > b.size() || (b.size() - at) / entry < count) throw DecodeError("bitmap palette is cut short");
    std::vector<std::array<std::uint8_t, 3>> palette(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = at + i * entry;
        palette[i] = {b[p + 2], b[p + 1], b[p]};  // stored blue, green, red
    }
    return palette;
}

// Lets through the pairs decode_bmp has a branch for; its default branch takes 16 or 32 bits for
// granted. Run-length codes are accepted only with rows stored bottom first.
void check_kind(const Layout& l) {
    const std::uint32_t bits = l.bits;
    bool ok = false;
    switch (l.compression) {
        case bi_rgb: ok = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; break;
        case bi_rle8: ok = bits == 8 && !l.top_down; break;
        case bi_rle4: ok = bits == 4 && !l.top_down; break;
        case bi_bitfields:
        case bi_alphabitfields: ok = bits == 16 || bits == 32; break;
        default: throw DecodeError("unsupported bitmap compression " + std::to_string(l.compression));
    }
    if (!ok) {
        throw DecodeError("unsupported bitmap of " + std::to_string(bits) + " bits per pixel with compression " +
                          std::to_string(l.compression));
    }
}

// Palette indices of a run-length coded picture, rows bottom first as stored; pixels the
// codes skip keep index 0. Stops at the end code or at the end of the data.
std::vector<std::uint8_t> expand_runs(std::span<const std::uint8_t> data, const Layout& l) {
    const std::uint64_t width = l.width;
    const std::uint64_t height = l.height;
    // Relies on decode_bmp having held width * height against its limit, as both sides come
    // straight from the headers.
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(width * height), 0);
    const bool four = l.compression == bi_rle4;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    // Pixels outside the picture are dropped but x still moves on, so an overlong run does not
    // spill into the next row.
    const auto put = [&](std::uint8_t index) {
        if (x < width && y < height) indices[static_cast<std::size_t>(y * width + x)] = index;
        ++x;
    };
    std::size_t i = 0;
    while (i + 2 <= data.size() && y < height) {
        const std::uint8_t count = data[i];
        const std::uint8_t value = data[i + 1];
        i += 2;
        if (count > 0) {
            // A four-bit run alternates the two halves of its byte, high half first: count 5 with
            // value 0x12 gives 1, 2, 1, 2, 1.
            for (int k = 0; k < count; ++k) put(four ? static_cast<std::uint8_t>(k % 2 == 0 ? value >> 4 : value & 0x0F) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (i + 2 > data.size()) break;
            x += data[i];
            y += data[i + 1];
            i += 2;
        } else {
            // Absolute mode: `value` pixels given one by one, padded to a whole 16-bit word.
            const std::size_t bytes = four ? (value + 1u) / 2u : value;
            // Five four-bit pixels take 3 bytes, padded to 4. If the padded block is not all
            // there, the picture is returned as far as it got.
            const std::size_t padded = bytes + (bytes % 2);
            if (i + padded > data.size()) break;
            for (int k = 0; k < value; ++k) {
                const std::uint8_t byte = data[i + static_cast<std::size_t>(four ? k / 2 : k)];
                put(four ? static_cast<std::uint8_t>(k % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
            }
            i += padded;
        }
    }
    return indices;
}

}  // namespace

bool looks_like_bmp(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= file_header_size + 12 && bytes[0] == 'B' && bytes[1] == 'M' &&
           known_header_size(u32_at(bytes, 14));
}

// Looks at the headers only. Kind, palette and pixel data are left to decode_bmp, so a size from
// here does not promise that the picture decodes.
ImageHeader read_bmp_header(std::span<const std::uint8_t> bytes) {
    const Layout l = read_layout(bytes);
    return {ImageFormat::Bmp, l.width, l.height};
}

DecodedImage decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    Layout l = read_layout(bytes);
    check_kind(l);
    const std::uint64_t width = l.width;
    const std::uint64_t height = l.height;
    // Both sides fit in 32 bits, so the product cannot wrap in 64.
    if (width * height > max_pixels) {
        throw DecodeError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                          " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels");
    }
    if (l.data_offset > bytes.size()) throw DecodeError("bitmap data is cut short");
    const auto data = bytes.subspan(l.data_offset);

    std::vector<std::array<std::uint8_t, 3>> palette;
    if (l.bits <= 8) palette = read_palette(bytes, l);
    if (l.bits == 16 || l.bits == 32) read_masks(bytes, l);
    const std::array<Channel, 4> channels{Channel::of(l.masks[0]), Channel::of(l.masks[1]), Channel::of(l.masks[2]),
                                          Channel::of(l.masks[3])};
    const bool alpha = channels[3].mask != 0;

    DecodedImage out;
    out.width = l.width;
    out.height = l.height;
    out.source_format = ImageFormat::Bmp;
    out.layout = PixelLayout::Rgba8;
    out.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
    const auto colour = [&](std::uint64_t file_row, std::uint64_t x, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::uint8_t a) {
        // With height 3, file row 0 of a bottom-up picture goes to output row 2.
        const std::uint64_t row = l.top_down ? file_row : height - 1 - file_row;
        std::uint8_t* p = out.pixels.data() + static_cast<std::size_t>((row * width + x) * 4);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
    const auto indexed = [&](std::uint64_t file_row, std::uint64_t x, std::uint32_t index) {
        // An index past the palette shows black, as viewers do.
        if (index < palette.size()) colour(file_row, x, palette[index][0], palette[index][1], palette[index][2], 255);
        else colour(file_row, x, 0, 0, 0, 255);
    };

    if (l.compression == bi_rle8 || l.compression == bi_rle4) {
        const auto indices = expand_runs(data, l);
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x) indexed(y, x, indices[static_cast<std::size_t>(y * width + x)]);
    } else {
        const std::uint64_t row_bits = width * l.bits;
        // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, and (120 + 31)
        // / 32 * 4 = 16 bytes, the last one padding.
        const std::uint64_t stride = (row_bits + 31) / 32 * 4;
        // The last row may go without its padding.
        if (data.size() < stride * (height - 1) + (row_bits + 7) / 8) throw DecodeError("bitmap data is cut short");
        for (std::uint64_t y = 0; y < height; ++y) {
            const std::uint8_t* row = data.data() + static_cast<std::size_t>(y * stride);
            for (std::uint64_t x = 0; x < width; ++x) {
                switch (l.bits) {
                    // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
                    case 1: indexed(y, x, (row[x / 8] >> (7 - x % 8)) & 1); break;
                    case 4: indexed(y, x, (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F); break;
                    case 8: indexed(y, x, row[x]); break;
                    case 24: colour(y, x, row[x * 3 + 2], row[x * 3 + 1], row[x * 3], 255); break;
                    default: {
                        const std::uint8_t* at = row + static_cast<std::size_t>(x * (l.bits / 8));
                        std::uint32_t pixel = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
                        if (l.bits == 32) {
                            pixel |= static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
                        }
                        colour(y, x, channels[0].read(pixel, 0), channels[1].read(pixel, 0), channels[2].read(pixel, 0),
                               channels[3].read(pixel, 255));
                    }
                }
            }
        }
    }

    // An alpha channel left all zero (common in files written without one in mind) means
    // an opaque picture, not an invisible one.
    bool any_alpha = false;
    if (alpha) {
        for (std::size_t i = 3; i < out.pixels.size(); i += 4) {
            if (out.pixels[i] != 0) {
                any_alpha = true;
                break;
            }
        }
    }
    // Packing in place works because `to` never runs ahead of `from`: pixel 2 is read from byte 8
    // and written to byte 6.
    if (!any_alpha) {
        std::size_t to = 0;
        for (std::size_t from = 0; from < out.pixels.size(); from += 4) {
            out.pixels[to++] = out.pixels[from];
            out.pixels[to++] = out.pixels[from + 1];
            out.pixels[to++] = out.pixels[from + 2];
        }
        out.pixels.resize(to);
        out.layout = PixelLayout::Rgb8;
    }
    return out;
}

}  // namespace folioark::media::image
