/*
 * Finds how many channels an AAC track really has by walking the MP4 box tree down to the first
 * sound track's `esds` box and parsing the nested descriptors in it. The box walk and reads come
 * from BoxFile, find_box and read_range; the payload then goes to esds_channel_count, which needs
 * no file. There, descriptor_at steps through the byte-aligned layers and BitReader takes over for
 * the innermost, bit-packed one. A missing or malformed piece gives no value instead of an error.
 */
#include "media/audio/mp4_audio_config.hpp"

#include <cstring>

#include "media/audio/mp4_chapters.hpp"

namespace folioark::media::mp4_chapters {
namespace {

// A descriptor: tag byte, then a size of one to four bytes of seven bits each.
struct Descriptor {
    std::uint8_t tag;
    std::size_t start;  // first byte of the body
    std::size_t end;
};

// Parses the descriptor at `pos` and succeeds only if its whole body lies inside `bytes`. Callers
// pass a span cut at the parent's end, so a child cannot reach past its parent.
std::optional<Descriptor> descriptor_at(std::span<const std::uint8_t> bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    Descriptor d{bytes[pos], 0, 0};
    std::size_t size = 0;
    std::size_t i = pos + 1;
    for (int n = 0; n < 4; ++n, ++i) {
        if (i >= bytes.size()) return std::nullopt;
        // The high bit says another size byte follows: 0x81 0x00 gives (1 << 7) | 0 = 128. A
        // fourth byte ends the size even if its high bit is set.
        size = (size << 7) | (bytes[i] & 0x7F);
        if (!(bytes[i] & 0x80)) {
            ++i;
            break;
        }
    }
    d.start = i;
    // The start is checked first so that the subtraction cannot wrap.
    if (d.start > bytes.size() || size > bytes.size() - d.start) return std::nullopt;
    d.end = d.start + size;
    return d;
}

// Reads bits from the most significant end of each byte and keeps its position between calls. A
// read that runs out of bytes gives nothing.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::optional<std::uint32_t> read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++bit_) {
            if (bit_ / 8 >= bytes_.size()) return std::nullopt;
            value = (value << 1) | ((bytes_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
        }
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t bit_ = 0;
};

}  // namespace

std::optional<std::int32_t> esds_channel_count(std::span<const std::uint8_t> esds) {
    auto es = descriptor_at(esds, 4);  // after version and flags
    if (!es || es->tag != 0x03 || es->end - es->start < 3) return std::nullopt;
    const std::uint8_t flags = esds[es->start + 2];
    // Skips the two-byte stream id and the flags byte; the optional fields must then be stepped
    // over in this order. If they lead past the end, descriptor_at refuses the position.
    std::size_t pos = es->start + 3;
    if (flags & 0x80) pos += 2;                          // depends-on stream id
    if (flags & 0x40) pos += pos < es->end ? 1u + esds[pos] : 1u;  // URL
    if (flags & 0x20) pos += 2;                          // OCR stream id
    auto config = descriptor_at(esds.first(es->end), pos);
    if (!config || config->tag != 0x04 || config->end - config->start < 13) return std::nullopt;
    auto specific = descriptor_at(esds.first(config->end), config->start + 13);
    if (!specific || specific->tag != 0x05) return std::nullopt;
    // For the bytes 0x12 0x10 the bits split as 00010 0100 0010: object type 2, frequency index 4,
    // channel configuration 2, so the result is 2.
    BitReader bits(esds.subspan(specific->start, specific->end - specific->start));
    auto object_type = bits.read(5);
    if (!object_type) return std::nullopt;
    // 31 and 15 are escape values followed by a longer field. Its content is not needed, but it
    // must be consumed for the next read to line up.
    if (*object_type == 31 && !bits.read(6)) return std::nullopt;
    auto frequency_index = bits.read(4);
    if (!frequency_index) return std::nullopt;
    if (*frequency_index == 15 && !bits.read(24)) return std::nullopt;
    auto channels = bits.read(4);
    if (!channels || *channels == 0 || *channels > 7) return std::nullopt;
    // Configuration 7 stands for eight channels; 1 to 6 equal their channel count.
    return *channels == 7 ? 8 : static_cast<std::int32_t>(*channels);
}

std::optional<std::int32_t> aac_channel_count(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    return aac_channel_count(path, budget);
}

std::optional<std::int32_t> aac_channel_count(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    BoxFile file(path, budget);
    if (!file.is_open() || !file.size()) return std::nullopt;
    auto moov = find_box(file, 0, *file.size(), "moov");
    if (!moov) return std::nullopt;
    std::uint64_t from = moov->start;
    for (int tracks = 0; tracks < 64; ++tracks) {
        auto trak = find_box(file, from, moov->end, "trak");
        if (!trak || trak->empty()) return std::nullopt;
        from = trak->end;
        auto mdia = find_box(file, trak->start, trak->end, "mdia");
        if (!mdia) continue;
        auto hdlr_box = find_box(file, mdia->start, mdia->end, "hdlr");
        auto hdlr = hdlr_box ? read_range(file, hdlr_box->start, hdlr_box->end) : std::nullopt;
        // The handler type sits at byte 8 of the payload. Tracks that are not sound are skipped,
        // but from the first sound track on a failure ends the search instead of trying another
        // track.
        if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "soun", 4) != 0) continue;
        auto minf = find_box(file, mdia->start, mdia->end, "minf");
        auto stbl = minf ? find_box(file, minf->start, minf->end, "stbl") : std::nullopt;
        auto stsd = stbl ? find_box(file, stbl->start, stbl->end, "stsd") : std::nullopt;
        // The first sample entry follows the version, flags and entry count.
        auto mp4a = stsd ? find_box(file, stsd->start + 8, stsd->end, "mp4a") : std::nullopt;
        if (!mp4a) return std::nullopt;
        // The audio sample entry's fixed part: 28 bytes, 16 more in QuickTime version 1
        // and 36 more in version 2.
        std::uint8_t version_bytes[2];
        if (!file.read_at(mp4a->start + 8, version_bytes)) return std::nullopt;
        const std::uint16_t version = static_cast<std::uint16_t>(version_bytes[0] << 8 | version_bytes[1]);
        const std::uint64_t fixed = version == 1 ? 44 : version == 2 ? 64 : 28;
        // Child boxes start only after the fixed part, so a wrong length here would make find_box
        // read sample fields as a box header.
        auto esds_box = find_box(file, mp4a->start + fixed, mp4a->end, "esds");
        auto esds = esds_box ? read_range(file, esds_box->start, esds_box->end) : std::nullopt;
        if (!esds) return std::nullopt;
        return esds_channel_count(*esds);
    }
    return std::nullopt;
}

}  // namespace folioark::media::mp4_chapters
