/*
 * Builds audio files byte by byte, some plain and some hostile, and checks that read_metadata
 * either reads each one or throws with an exact message. Small writers for integers, frames,
 * boxes, atoms and pages nest into each other, and file builders then put the result before, after
 * or inside fixture audio or a container made here. Sizes are taken from finished payloads, so
 * inner parts are built before outer ones; a few helpers instead write a size or count larger than
 * what follows. One table-driven test turns each case into a scratch file, gives it a work budget
 * and compares the outcome.
 */
#include "media/audio/audiobook.hpp"
#include "media/audio/tag_bounds.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/fixture_path.hpp"

namespace folioark::media::audiobook {
namespace {

using core::budget::WorkBudget;
using core::budget::WorkLimits;
using testing::fixture2;
using testing::ScratchDir;

// ---- ID3v2 tags and MP4 boxes written from the formats' own layout ----
std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
// Big-endian, as ID3v2.3 frame sizes and MP4 box sizes are stored. The shifts need no masks
// because u8 keeps only the low byte of what it gets.
std::string be32(std::uint32_t v) { return u8(v >> 24) + u8(v >> 16) + u8(v >> 8) + u8(v); }
// Seven bits go in each byte, so the top bit of each stays clear: 257 becomes 00 00 02 01, not 00
// 00 01 01. The largest value that fits is 0x0FFFFFFF; higher bits are dropped.
std::string syncsafe(std::uint32_t v) { return u8(v >> 21 & 0x7F) + u8(v >> 14 & 0x7F) + u8(v >> 7 & 0x7F) + u8(v & 0x7F); }
// A version 2.4 frame; `format` is the second flags byte.
std::string frame4(std::string_view id, const std::string& body, unsigned format = 0) {
    // The id has to be four characters, since nothing here pads it. The size counts the body
    // alone, without the ten header bytes.
    return std::string(id) + syncsafe(static_cast<std::uint32_t>(body.size())) + u8(0) + u8(format) + body;
}
// Differs from frame4 only in the size, which version 2.3 stores as a plain 32-bit number. The two
// agree up to 127 bytes and part from 128 on, so a frame has to go into a tag of its own major
// version.
std::string frame3(std::string_view id, const std::string& body, unsigned format = 0) {
    return std::string(id) + be32(static_cast<std::uint32_t>(body.size())) + u8(0) + u8(format) + body;
}
std::string tag(unsigned major, const std::string& frames) {
    // The size leaves out the tag's own ten header bytes, which is why mp3_audio adds 10 when it
    // skips a tag.
    return "ID3" + u8(major) + u8(0) + u8(0) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}
// The leading 3 is the encoding byte that an ID3v2 text frame starts with; a separator in this
// encoding is a single NUL.
std::string title(std::string_view text) { return u8(3) + std::string(text); }  // UTF-8 text
// `count` one-letter values, NUL between them.
std::string values(int count) {
    std::string text;
    // The NUL goes before each value but the first, so there is no trailing separator that could
    // count as one more value. values(3) is x NUL x NUL x, and in general the text is 2 * count -
    // 1 bytes: 201 for 101 values, the number the ID3v2.2 case writes into its sizes.
    for (int i = 0; i < count; ++i) text += (i ? std::string(1, '\0') : std::string()) + "x";
    return text;
}
std::string chapter_body(std::string_view id, const std::string& frames) {
    // A NUL ends the chapter id, then come the start and end times, 0 and 1000 ms, and two byte
    // offsets whose all-ones value means they are not used. Whatever is in `frames` follows as
    // embedded frames, which is how a chapter can hold another chapter.
    return std::string(id) + u8(0) + be32(0) + be32(1000) + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) + frames;
}
std::string box(std::string_view type, const std::string& payload) {
    // A box's size covers its own eight header bytes, so an empty payload gives a size of 8.
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + payload;
}

std::string le32(std::uint32_t v) { return u8(v) + u8(v >> 8) + u8(v >> 16) + u8(v >> 24); }
std::uint32_t size32(const std::string& bytes) { return static_cast<std::uint32_t>(bytes.size()); }
// A PCM WAV file: one channel, 8000 Hz, 16 bits, a second of silence, then a chunk of `id`.
std::string wav_with_chunk(std::string_view id, const std::string& body) {
    // In order: PCM, one channel, the sample rate, bytes per second (8000 * 2), bytes per sample
    // frame, and bits per sample. The fields have to agree with each other and with the 16000 data
    // bytes for the sound to last one second.
    const std::string format = u8(1) + u8(0) + u8(1) + u8(0) + le32(8000) + le32(16000) + u8(2) + u8(0) + u8(16) + u8(0);
    std::string chunks = "WAVE" + std::string("fmt ") + le32(16) + format + "data" + le32(16000) + std::string(16000, '\0') +
                         std::string(id) + le32(size32(body)) + body;
    // RIFF chunks start on even offsets. The pad byte is left out of the chunk's own size but
    // counted in the RIFF size, which is computed after it is added.
    if (body.size() % 2) chunks += '\0';
    return "RIFF" + le32(size32(chunks)) + chunks;
}
std::string wav_with_tag(const std::string& tag) { return wav_with_chunk("id3 ", tag); }
// RIFF INFO lists of `count` track titles in all, all the same field, in `lists` lists.
std::string wav_with_info(int count, int lists = 1) {
    std::string list;
    // A field takes ten bytes: id, size, the letter and its NUL. That is even, so no padding is
    // needed. The division is whole, so `count` has to be a multiple of `lists` for the total to
    // be right; 280000 in 2 lists gives 140000 in each, below the limit of 262144 that only their
    // sum passes.
    for (int i = 0; i < count / lists; ++i) list += "INAM" + le32(2) + "t" + u8(0);
    std::string wav = wav_with_chunk("LIST", "INFO" + list);
    // The size adds 4 for the "INFO" type, which belongs to the LIST chunk's payload.
    for (int i = 1; i < lists; ++i) wav += "LIST" + le32(size32(list) + 4) + "INFO" + list;
    // wav_with_chunk set the RIFF size for the first list alone. It is written again over bytes 4
    // to 7 once all lists are in place, less the eight bytes of the RIFF header; otherwise the
    // later lists would lie outside the declared file.
    wav.replace(4, 4, le32(size32(wav) - 8));
    return wav;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened
    // yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The audio frames of the ffmpeg-made MP3, without its own tag, so a tag put before them is
// the file's only one.
std::string mp3_audio() {
    const std::string file = read_file(fixture2("audio/book.mp3"));
    // A file without a leading tag is already bare audio.
    if (file.compare(0, 3, "ID3") != 0) return file;
    std::uint32_t size = 0;
    // Reads the syncsafe size back from header bytes 6 to 9, seven bits at a time: 00 00 02 01
    // gives 2 * 128 + 1 = 257, so the audio starts at byte 267.
    for (int i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(file[i]) & 0x7F);
    return file.substr(10 + size);
}

std::string zlib_of(const std::string& data) {
    // compressBound gives the worst-case output size, so the buffer has room for any input.
    // compress2 then replaces `length` with the bytes it wrote, and the resize below cuts off the
    // unused rest.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(length);
    return out;
}

// Chapter frames each inside the one before, in version 2.4 (or 2.3) frames.
std::string nested_chapters(int depth, unsigned major = 4) {
    // Both branches have the same signature, so this is a plain function pointer. Default
    // arguments do not come with it, which is why the calls below pass the format byte themselves.
    const auto frame = major == 4 ? frame4 : frame3;
    std::string frames = frame("TIT2", title("innermost"), 0);
    // Works from the inside out: each round wraps all that was built so far, so c0 is the
    // innermost chapter and the depth equals the number of CHAP frames. A depth of 1 is one
    // chapter holding its title.
    for (int i = 0; i < depth; ++i) frames = frame("CHAP", chapter_body("c" + std::to_string(i), frames), 0);
    return frames;
}

std::string nested_boxes(int depth) {
    // The innermost box is an empty leaf; `depth` counts only the moov boxes put around it.
    std::string inner = box("free", "");
    for (int i = 0; i < depth; ++i) inner = box("moov", inner);
    // The leading ftyp box marks the bytes as MP4 by content, which lets the same bytes serve the
    // case whose file name has no extension.
    return box("ftyp", "M4B " + be32(0) + "M4B ") + inner;
}

// Each box and frame claims 4 GiB (or 256 MiB, the most a frame size says) of a file of a few bytes.
std::string nested_boxes_claiming_more(int depth) {
    std::string boxes;
    // Only headers are written, each straight after the last. As each claims to reach far past the
    // end, the next header falls inside it, and 64 levels cost just 512 bytes.
    for (int i = 0; i < depth; ++i) boxes += be32(0xFFFFFFFF) + "moov";
    return box("ftyp", "M4B " + be32(0) + "M4B ") + boxes;
}
std::string nested_chapters_claiming_more(int depth) {
    std::string frames;
    for (int i = 0; i < depth; ++i) {
        // 0x0FFFFFFF is the largest size four syncsafe bytes can hold. The body stops after the
        // fixed chapter fields, exactly where embedded frames begin, so the next CHAP frame reads
        // as a child of this one. Each level takes 28 bytes: 10 of header and 18 of body.
        frames += "CHAP" + syncsafe(0x0FFFFFFF) + u8(0) + u8(0) + "c" + u8(0) + be32(0) + be32(1000) + be32(0xFFFFFFFF) +
                  be32(0xFFFFFFFF);
    }
    return frames + frame4("TIT2", title("innermost"));
}

// ---- MP4 item lists, APE tags, Vorbis comments in FLAC and Ogg ----

std::string data_atom(const std::string& text) { return box("data", be32(1) + be32(0) + text); }
// An item of `count` data atoms, "v0", "v1"...
std::string mp4_item(std::string_view name, int count) {
    std::string atoms;
    // The values are numbered so that a test can tell which one was read; the 100-value genre case
    // expects v0.
    for (int i = 0; i < count; ++i) atoms += data_atom("v" + std::to_string(i));
    return box(name, atoms);
}
std::string freeform_item(std::string_view name, int count) {
    // A freeform item names itself through these two atoms, each starting with four bytes of
    // version and flags. They stand beside the data atoms but are not values, so an item of 100
    // data atoms holds 102 atoms in all and is still read.
    std::string atoms = box("mean", be32(0) + "com.apple.iTunes") + box("name", be32(0) + std::string(name));
    for (int i = 0; i < count; ++i) atoms += data_atom("v" + std::to_string(i));
    return box("----", atoms);
}

std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would be
    // sign-extended and set all the higher bits.
    for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
}
// Four bytes replace four, so offsets noted earlier stay valid.
void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) { bytes.replace(at, 4, be32(v)); }

// ffmpeg's M4B with its item list's genre item replaced by `items`: the boxes on the way to the
// list (moov, udta, meta, ilst) grow by what the list gains.
std::string m4b_with_items(const std::string& items) {
    std::string file = read_file(fixture2("audio/book.m4b"));
    std::vector<std::size_t> path;
    std::size_t start = 0;
    std::size_t end = file.size();
    // Goes down one level per round. It steps over sibling boxes by their sizes until the type
    // matches, notes that box's offset, and then moves `start` into its payload. The fixture has
    // to hold all four boxes, since the search has no end check. After the loop, `start` and `end`
    // bound the payload of ilst.
    for (std::string_view type : {"moov", "udta", "meta", "ilst"}) {
        while (file.compare(start + 4, 4, type) != 0) start += be32_at(file, start);
        path.push_back(start);
        end = start + be32_at(file, start);
        // This meta box has four bytes of version and flags after its header, so its children
        // start at 12, not 8.
        start += type == "meta" ? 12 : 8;
    }
    std::string list;
    for (std::size_t at = start; at < end; at += be32_at(file, at)) {
        // Existing items are kept whole, header included, and only the genre goes, so that values
        // of a genre passed in `items` are the only ones in the file.
        if (file.compare(at + 4, 4, "\xA9gen") != 0) list += file.substr(at, be32_at(file, at));
    }
    list += items;
    // May stand for a shrinkage: the subtraction wraps, and adding the wrapped number wraps back.
    // With a list 20 bytes shorter, `grown` is 0xFFFFFFEC, and a box of 100 bytes becomes 80.
    const auto grown = static_cast<std::uint32_t>(list.size() - (end - start));
    // Each of the four boxes encloses the list, so each size changes by the same amount. This has
    // to happen before the splice below, while the offsets still refer to `file`.
    for (std::size_t at : path) put_be32(file, at, be32_at(file, at) + grown);
    return file.substr(0, start) + list + file.substr(end);
}

std::string ape_item(std::string_view key, const std::string& value, unsigned type = 0) {
    // The item's type sits in bits 1 and 2 of the flags, hence the shift: 0 is text, and 2, a
    // locator, is stored as 4. The size counts the value only, not the key or its NUL.
    return le32(size32(value)) + le32(type << 1) + std::string(key) + u8(0) + value;
}
// An APE tag of `items`, its footer declaring `declared` of them (their number when absent).
std::string ape_tag(const std::vector<std::string>& items, std::optional<std::uint32_t> declared = std::nullopt) {
    std::string body;
    for (const auto& item : items) body += item;
    // The tag has a footer and no header, so a reader finds it from the end. The size field covers
    // the items plus the 32 footer bytes, and that leads back to the first item whatever count is
    // declared.
    return body + "APETAGEX" + le32(2000) + le32(size32(body) + 32) +
           le32(declared.value_or(static_cast<std::uint32_t>(items.size()))) + le32(0) + std::string(8, '\0');
}
// "g0", "g1"... NUL between them.
std::string named_values(int count) {
    std::string text;
    // Unlike values, each entry differs, so the categories read show which one was taken: g0, the
    // first.
    for (int i = 0; i < count; ++i) text += (i ? std::string(1, '\0') : std::string()) + "g" + std::to_string(i);
    return text;
}

std::string vorbis_comments(const std::vector<std::string>& comments, std::optional<std::uint32_t> declared = std::nullopt,
                            const std::string& vendor = "folioark") {
    // Each string has its little-endian length in front and no terminator. The block ends after
    // the last comment; the framing byte that Ogg Vorbis wants is added by the case that needs it.
    std::string block = le32(size32(vendor)) + vendor + le32(declared.value_or(static_cast<std::uint32_t>(comments.size())));
    for (const auto& comment : comments) block += le32(size32(comment)) + comment;
    return block;
}
// `count` comments of one field, "g0", "g1"...
std::vector<std::string> repeated_field(std::string_view field, int count, int from = 0) {
    std::vector<std::string> comments;
    // `from` lets two calls continue one numbering: 51 from 0 and 50 from 51 make g0 to g100,
    // which is 101 values.
    for (int i = from; i < from + count; ++i) comments.push_back(std::string(field) + "=g" + std::to_string(i));
    return comments;
}
// `fields` fields of `each` values.
std::vector<std::string> many_fields(int fields, int each) {
    std::vector<std::string> comments;
    for (int f = 0; f < fields; ++f) {
        // Every field has a name of its own, F0, F1 and so on, so none exceeds `each` values while
        // the total grows: 2700 fields of 100 make 270000, past the limit of 262144.
        for (const auto& c : repeated_field("F" + std::to_string(f), each)) comments.push_back(c);
    }
    return comments;
}

// The FLAC fixture with its comment block replaced by `block`.
std::string flac_with_comments(const std::string& block) {
    const std::string file = read_file(fixture2("audio/book.flac"));
    // Metadata blocks start right after the four-byte "fLaC" marker.
    std::size_t at = 4;
    std::string stream_info;
    for (bool last = false; !last;) {
        const auto head = static_cast<unsigned char>(file[at]);
        // A block header is one byte of flag and type followed by a 24-bit length, so reading 32
        // bits and masking off the top byte leaves the length.
        const std::size_t length = be32_at(file, at) & 0xFFFFFF;
        // Type 0 is the stream info, the one block a FLAC file must have and the only one carried
        // over.
        if ((head & 0x7F) == 0) stream_info = file.substr(at + 4, length);
        // The top bit marks the last metadata block. When the loop ends, `at` points to the first
        // audio frame.
        last = head & 0x80;
        at += 4 + length;
    }
    // Dropping the first byte of the 32-bit form leaves the 24-bit length; it holds for blocks
    // below 16 MiB.
    auto length24 = [](const std::string& b) { return be32(size32(b)).substr(1); };
    // 0x84 is the last-block bit plus type 4, a comment block. Only the two blocks written here
    // remain, so no other comment block can add to the count.
    return "fLaC" + u8(0) + length24(stream_info) + stream_info + u8(0x84) + length24(block) + block + file.substr(at);
}

// Ogg pages: the packets of a stream, and pages made of packets again, each page checked by the
// format's CRC (polynomial 0x04C11DB7, no reflection).
std::uint32_t ogg_crc(std::string_view bytes) {
    std::uint32_t crc = 0;
    for (const unsigned char b : bytes) {
        // Each byte enters at the top of the register because the CRC runs from the highest bit
        // down. The register starts at 0 and nothing is inverted at the end.
        crc ^= std::uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}
struct OggPacket {
    std::string bytes;
    std::string granule;  // of the page it ends on
};
// Joins the segments of each page into whole packets. `serial` is an output, overwritten at every
// page, so the file should hold a single logical stream. A packet still open at the end of the
// file is not returned.
std::vector<OggPacket> ogg_packets(const std::string& file, std::string& serial) {
    std::vector<OggPacket> packets;
    std::string packet;
    for (std::size_t at = 0; at + 27 <= file.size();) {
        serial = file.substr(at + 14, 4);
        const std::size_t segments = static_cast<unsigned char>(file[at + 26]);
        std::size_t body = at + 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t n = static_cast<unsigned char>(file[at + 27 + i]);
            packet += file.substr(body, n);
            body += n;
            // A segment of 255 bytes means the packet goes on; a shorter one, even of 0, ends it.
            // 600 bytes are laced as 255, 255, 90, and 510 bytes as 255, 255, 0. `packet` lives
            // outside the page loop, so a packet can run over from one page to the next, and the
            // exchange empties it for the one after.
            if (n < 255) packets.push_back({std::exchange(packet, {}), file.substr(at + 6, 8)});
        }
        at = body;
    }
    return packets;
}
std::string ogg_page(const std::string& serial, std::uint32_t sequence, const std::string& granule, unsigned flags,
                     const std::string& piece, bool ends_packet) {
    // One 255 for each full segment. If the packet does not end on this page, `piece` has to be a
    // multiple of 255 bytes, as a remainder would get no lacing value.
    std::string lacing(piece.size() / 255, static_cast<char>(255));
    // Added even when the remainder is 0, because that zero is what ends a packet whose length is
    // a multiple of 255.
    if (ends_packet) lacing += u8(static_cast<unsigned>(piece.size() % 255));
    std::string page = "OggS" + u8(0) + u8(flags) + granule + serial + le32(sequence) + le32(0) +
                       u8(static_cast<unsigned>(lacing.size())) + lacing + piece;
    // The checksum is taken over the whole page with its own field zeroed, then written into that
    // field at byte 22. Anything changed in the page afterwards would make it invalid.
    page.replace(22, 4, le32(ogg_crc(page)));
    return page;
}
// The Ogg fixture at `fixture` with its comment packet replaced by `comments`, spread over as
// many pages as it takes.
std::string ogg_with_comments(std::string_view fixture, const std::string& comments) {
    std::string serial;
    const auto packets = ogg_packets(read_file(fixture2(fixture)), serial);
    std::uint32_t sequence = 0;
    // Flag 2 marks the first page of the stream, which holds the identification header alone.
    std::string out = ogg_page(serial, sequence++, std::string(8, '\0'), 2, packets[0].bytes, true);
    // A page holds at most 255 lacing values. 254 full segments leave one for the value that ends
    // the packet, even when the last piece fills the page exactly.
    constexpr std::size_t per_page = 255 * 254;
    // The test for 0 gives an empty comment packet a page too; without it the packet would be
    // missing from the stream.
    for (std::size_t at = 0; at == 0 || at < comments.size(); at += per_page) {
        const bool last = comments.size() - at <= per_page;
        // A page on which no packet ends carries a granule position of all ones, and flag 1 marks
        // a page that continues a packet.
        out += ogg_page(serial, sequence++, last ? std::string(8, '\0') : std::string(8, '\xFF'), at ? 1 : 0,
                        comments.substr(at, per_page), last);
    }
    // Starts at 2 because packet 1 is the fixture's own comment packet, replaced above. Each later
    // packet gets a page to itself with its old granule position, and flag 4 closes the stream on
    // the last one.
    for (std::size_t i = 2; i < packets.size(); ++i) {
        out += ogg_page(serial, sequence++, packets[i].granule, i + 1 == packets.size() ? 4 : 0, packets[i].bytes, true);
    }
    return out;
}
std::string opus_with(const std::vector<std::string>& comments) {
    // An Opus comment packet has this eight-byte signature before the usual comment layout.
    return ogg_with_comments("audio_writer/book.opus", "OpusTags" + vorbis_comments(comments));
}
// A Speex stream as far as its comment packet: its header, then the comments.
std::string speex_with(const std::vector<std::string>& comments) {
    // Both pages have to carry the same serial to belong to one stream. The comment packet has no
    // signature: it opens with the vendor length.
    const std::string serial = le32(7);
    return ogg_page(serial, 0, std::string(8, '\0'), 2, "Speex   " + std::string(72, '\0'), true) +
           ogg_page(serial, 1, std::string(8, '\0'), 0, vorbis_comments(comments), true);
}

// Large enough never to be reached here, so in a case's limits only the one ordinary number can
// stop the read. Judging by the messages, the three limits are inflated bytes, items and steps, in
// that order.
constexpr std::uint64_t lots = 1ull << 40;

// Runs every case through one loop. The table keeps pairs around each limit, such as 100 values
// read and 101 refused, so a limit that moves by one either way shows up.
TEST(TagBounds, hostile_tags_and_boxes_are_refused_before_the_tag_library_parses_them) {
    struct Case {
        const char* name;
        const char* file_name;
        // A function, not the bytes themselves, so that large inputs, like the one compressed from
        // 32 MiB, are built only when their case runs and do not all sit in memory together.
        std::function<std::string()> bytes;
        std::optional<WorkLimits> limits;  // nullopt: the file's own
        const char* refused;               // nullptr: read
        std::optional<std::int32_t> chapters;
        // Left empty, the categories are not compared. The default lets most rows end at the
        // chapter count.
        std::vector<std::string> categories{};  // of a file read
    };
    // The lambdas below capture this by reference, so it has to outlive the table.
    const std::string audio = mp3_audio();
    const std::vector<Case> cases{
        {"ffmpeg's mp3", "book.mp3", [] { return read_file(fixture2("audio/book.mp3")); }, std::nullopt, nullptr, 3},
        {"ffmpeg's m4b", "book.m4b", [] { return read_file(fixture2("audio/book.m4b")); }, std::nullopt, nullptr, 3},
        {"one chapter with its title", "one.mp3", [&] { return tag(4, nested_chapters(1)) + audio; }, std::nullopt,
         nullptr, 1},
        {"chapter frames 8 deep", "deep.mp3", [&] { return tag(4, nested_chapters(8)) + audio; }, std::nullopt,
         "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        // The tag library looks for the tag up to the first audio frame, past anything before it.
        {"chapter frames 8 deep after a stray byte", "late.mp3",
         [&] { return std::string(1, '\0') + tag(4, nested_chapters(8)) + audio; }, std::nullopt,
         "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"audio frames alone", "bare.mp3", [&] { return audio; }, std::nullopt, nullptr, std::nullopt},
        {"chapter frames 8 deep, compressed", "deep-z.mp3",
         [&] {
             // Seven chapters inside the body and the CHAP frame around it make eight. Only the
             // outer one shows before inflating, so the depth has to be counted in the
             // decompressed bytes as well.
             const std::string body = chapter_body("c", nested_chapters(7, 3));
             // Flag 0x80 marks a compressed version 2.3 frame, whose data starts with the
             // four-byte inflated size ahead of the zlib stream.
             return tag(3, frame3("CHAP", be32(static_cast<std::uint32_t>(body.size())) + zlib_of(body), 0x80)) + audio;
         },
         std::nullopt, "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"a WAV's tag with one chapter", "one.wav", [] { return wav_with_tag(tag(4, nested_chapters(1))); }, std::nullopt,
         nullptr, std::nullopt},
        {"a WAV's tag with chapter frames 8 deep", "deep.wav", [] { return wav_with_tag(tag(4, nested_chapters(8))); },
         std::nullopt, "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"5,000 frames", "many.mp3",
         [&] {
             // The budget stops this one, not a tag limit: 5000 frames of few values each against
             // 1000 items.
             std::string frames;
             for (int i = 0; i < 5000; ++i) frames += frame4("TXXX", title("k") + u8(0) + "v");
             return tag(4, frames) + audio;
         },
         WorkLimits{lots, 1000, lots}, "Audio file holds more than 1000 items", std::nullopt},
        {"frame compressed from 32 MiB", "bomb.mp3",
         [&] {
             // Zeros shrink to a small fraction of their size, so the file itself stays small
             // while its content is twice the 16 MiB allowed.
             const std::string big(32u << 20, '\0');
             return tag(3, frame3("TIT2", be32(static_cast<std::uint32_t>(big.size())) + zlib_of(big), 0x80)) + audio;
         },
         WorkLimits{16u << 20, lots, lots}, "Audio file inflates past 16777216 bytes", std::nullopt},
        {"picture of 8 MiB", "picture.mp3",
         [&] { return tag(4, frame4("APIC", u8(0) + "image/png" + u8(0) + u8(3) + u8(0) + std::string(8u << 20, 'p'))) + audio; },
         WorkLimits{4u << 20, lots, lots}, "Audio file inflates past 4194304 bytes", std::nullopt},
        // Values a text frame splits into are counted before the tag library splits them: one
        // frame of 3,000,000 genres once held over a gigabyte.
        {"a genre frame of 100 values", "genres.mp3", [&] { return tag(4, frame4("TCON", title(values(100)))) + audio; },
         std::nullopt, nullptr, std::nullopt},
        {"a genre frame of 101 values", "more-genres.mp3",
         [&] { return tag(4, frame4("TCON", title(values(101)))) + audio; }, std::nullopt,
         "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        {"an ID3v2.2 artist frame of 101 values", "v22.mp3",
         [&] { return "ID3" + u8(2) + u8(0) + u8(0) + syncsafe(6 + 1 + 201) + "TP1" + u8(0) + u8(0) + u8(202) +
                      u8(0) + values(101) + audio; },
         std::nullopt, "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        {"a user text frame of 101 values, compressed", "user-z.mp3",
         [&] {
             // The description counts as a value: "k" plus 100 values make 101, one past the
             // limit.
             const std::string body = title("k") + u8(0) + values(100);
             return tag(3, frame3("TXXX", be32(static_cast<std::uint32_t>(body.size())) + zlib_of(body), 0x80)) + audio;
         },
         std::nullopt, "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        // In UTF-16 a separator is a code unit of two NULs: NUL bytes of two code units side by
        // side ("a" then U+6100, 61 00 00 61) separate nothing.
        {"a UTF-16 artist of 400 NUL bytes in one value", "wide.mp3",
         [&] {
             // FF FE makes the text little-endian, so each round reads as the units 0061 and 6100.
             // The two NULs sit next to each other but belong to different units, and a count that
             // ignored the alignment would find 200 separators.
             std::string text = u8(1) + u8(0xFF) + u8(0xFE);
             for (int i = 0; i < 200; ++i) text += std::string("a") + u8(0) + u8(0) + "a";
             return tag(4, frame4("TPE1", text)) + audio;
         },
         std::nullopt, nullptr, std::nullopt},
        {"a UTF-16 artist frame of 101 values", "wide-values.mp3",
         [&] {
             std::string text = u8(1);
             // Here the pair of NULs falls on a unit boundary and does separate. Each value opens
             // with its own byte order mark.
             for (int i = 0; i < 101; ++i) text += (i ? u8(0) + u8(0) : std::string()) + u8(0xFF) + u8(0xFE) + "a" + u8(0);
             return tag(4, frame4("TPE1", text)) + audio;
         },
         std::nullopt, "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        // Frames the tag library reads as text frames under other names, and frames it reads
        // as lists.
        {"an involved people frame of 101 values", "people.mp3",
         [&] { return tag(3, frame3("IPLS", u8(0) + values(101))) + audio; }, std::nullopt,
         "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        {"an iTunes grouping frame of 101 values", "grouping.mp3",
         [&] { return tag(4, frame4("GRP1", title(values(101)))) + audio; }, std::nullopt,
         "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        {"synchronised lyrics of 300 lines", "lyrics.mp3",
         [&] {
             std::string lines;
             // Text, NUL and a time of four bytes per line. 300 lines are read, so the limit of
             // 100 values in a text frame does not hold for this kind of frame.
             for (int i = 0; i < 300; ++i) lines += "A line of the song" + u8(0) + be32(static_cast<std::uint32_t>(i * 1000));
             return tag(4, frame4("SYLT", u8(0) + "eng" + u8(2) + u8(1) + u8(0) + lines)) + audio;
         },
         std::nullopt, nullptr, std::nullopt},
        {"event timing codes of 270,000 events", "events.mp3",
         [&] {
             std::string events = u8(2);
             // Five bytes for an event, a type and a time. 270000 events in a single frame pass
             // the total of 262144, which therefore bounds one frame as well as many.
             for (int i = 0; i < 270000; ++i) events += u8(3) + be32(static_cast<std::uint32_t>(i));
             return tag(4, frame4("ETCO", events)) + audio;
         },
         std::nullopt, "Failed to read audio file: ID3v2 frames hold more than 262144 values", std::nullopt},
        {"2,700 frames of 100 values", "spread.mp3",
         [&] {
             std::string frames;
             // 99 values and the number at the end make 100, just within the limit for one frame;
             // 2700 such frames add up to 270000 and exceed the total.
             for (int i = 0; i < 2700; ++i) frames += frame4("TXXX", title(values(99)) + u8(0) + std::to_string(i));
             return tag(4, frames) + audio;
         },
         std::nullopt, "Failed to read audio file: ID3v2 frames hold more than 262144 values", std::nullopt},
        {"boxes 64 deep", "deep.m4b", [] { return nested_boxes(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        {"boxes 64 deep, each claiming 4 GiB", "claims.m4b", [] { return nested_boxes_claiming_more(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        {"chapter frames 8 deep, each claiming 256 MiB", "claims.mp3",
         [&] { return tag(4, nested_chapters_claiming_more(8)) + audio; }, std::nullopt,
         "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"boxes 64 deep, no extension", "deep", [] { return nested_boxes(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        // Every other kind of tag the library splits or repeats per item is counted as well,
        // before the library builds its lists.
        {"an MP4 genre item of 100 values", "genres.m4b", [] { return m4b_with_items(mp4_item("\xA9gen", 100)); },
         std::nullopt, nullptr, 3, {"v0"}},
        {"an MP4 lyrics item of 101 values", "lyrics.m4b", [] { return m4b_with_items(mp4_item("\xA9lyr", 101)); },
         std::nullopt, "Failed to read audio file: an MP4 tag item holds more than 100 values", std::nullopt},
        // A freeform item's name atoms are not values.
        {"an MP4 freeform item of 100 values", "labels.m4b", [] { return m4b_with_items(freeform_item("LABEL", 100)); },
         std::nullopt, nullptr, 3},
        {"an MP4 freeform item of 101 values", "label.m4b", [] { return m4b_with_items(freeform_item("LABEL", 101)); },
         std::nullopt, "Failed to read audio file: an MP4 tag item holds more than 100 values", std::nullopt},
        // Counted whatever stands between them: the library stops at a foreign atom, the count does not.
        {"an MP4 item of 101 values past a foreign atom", "foreign.m4b",
         [] { return m4b_with_items(box("\xA9lyr", data_atom("x") + box("free", "skip") + mp4_item("\xA9lyr", 100).substr(8))); },
         std::nullopt, "Failed to read audio file: an MP4 tag item holds more than 100 values", std::nullopt},
        {"an MP4 item with a 64-bit size, of 101 values", "large.m4b",
         [] {
             // Cutting off the first eight bytes drops the item's ordinary header and leaves its
             // atoms, ready for a different header.
             const std::string atoms = mp4_item("\xA9lyr", 101).substr(8);
             // A size of 1 says that the real size follows the type as 64 bits, here written as a
             // zero high half and a low half. The added 16 covers the ordinary header and this
             // longer size.
             return m4b_with_items(be32(1) + "\xA9lyr" + be32(0) + be32(size32(atoms) + 16) + atoms);
         },
         std::nullopt, "Failed to read audio file: an MP4 tag item holds more than 100 values", std::nullopt},
        {"2,700 MP4 items of 100 values", "items.m4b",
         [] {
             std::string items;
             for (int i = 0; i < 2700; ++i) items += mp4_item("\xA9lyr", 100);
             return m4b_with_items(items);
         },
         std::nullopt, "Failed to read audio file: MP4 tag items hold more than 262144 values", std::nullopt},
        {"an APE genre of 100 values", "ape.mp3",
         [&] { return audio + ape_tag({ape_item("Genre", named_values(100))}); }, std::nullopt, nullptr, std::nullopt,
         {"g0"}},
        // The footer's item count is the file's word: the items are what the bytes hold.
        {"an APE tag declaring 4,294,967,295 items", "declared.mp3",
         [&] { return audio + ape_tag({ape_item("Genre", named_values(2))}, 0xFFFFFFFF); }, std::nullopt, nullptr,
         std::nullopt, {"g0"}},
        {"an APE genre of 101 values", "ape-values.mp3",
         [&] { return audio + ape_tag({ape_item("Genre", named_values(101))}); }, std::nullopt,
         "Failed to read audio file: an APE tag item holds more than 100 values", std::nullopt},
        // Only a text item is split: a locator or binary item is one value whatever it holds.
        {"an APE locator of 101 NUL-separated parts", "locator.mp3",
         [&] { return audio + ape_tag({ape_item("Genre", named_values(101), 2), ape_item("Artist", "a")}); },
         std::nullopt, nullptr, std::nullopt},
        {"an APE tag of 101 values before an ID3v1 tag", "ape-v1.mp3",
         [&] { return audio + ape_tag({ape_item("Genre", named_values(101))}) + "TAG" + std::string(125, '\0'); },
         std::nullopt, "Failed to read audio file: an APE tag item holds more than 100 values", std::nullopt},
        {"a WavPack file's APE tag of 101 values", "book.wv",
         [] { return "wvpk" + std::string(60, '\0') + ape_tag({ape_item("Genre", named_values(101))}); }, std::nullopt,
         "Failed to read audio file: an APE tag item holds more than 100 values", std::nullopt},
        {"2,700 APE items of 100 values", "ape-items.mp3",
         [&] {
             std::vector<std::string> items;
             // Each item has its own key and exactly 100 values, so only the sum over all items
             // can be refused.
             for (int i = 0; i < 2700; ++i) items.push_back(ape_item("K" + std::to_string(i), named_values(100)));
             return audio + ape_tag(items);
         },
         std::nullopt, "Failed to read audio file: APE tag items hold more than 262144 values", std::nullopt},
        {"a FLAC genre field repeated 100 times", "genres.flac",
         [] { return flac_with_comments(vorbis_comments(repeated_field("GENRE", 100))); }, std::nullopt, nullptr,
         std::nullopt, {"g0"}},
        {"a FLAC comment block declaring 150 comments of the 100 it holds", "declared.flac",
         [] { return flac_with_comments(vorbis_comments(repeated_field("GENRE", 100), 150)); }, std::nullopt,
         nullptr, std::nullopt, {"g0"}},
        // Field names are one field whatever their case.
        {"a FLAC genre field repeated 101 times in two cases", "cases.flac",
         [] {
             // GENRE holds 51 values and Genre 50, both within the limit when counted apart; only
             // as one field do they reach 101.
             auto comments = repeated_field("GENRE", 51);
             for (const auto& c : repeated_field("Genre", 50, 51)) comments.push_back(c);
             return flac_with_comments(vorbis_comments(comments));
         },
         std::nullopt, "Failed to read audio file: a Vorbis comment field holds more than 100 values", std::nullopt},
        {"a FLAC genre field repeated 101 times, no extension", "flac-genres",
         [] { return flac_with_comments(vorbis_comments(repeated_field("GENRE", 101))); }, std::nullopt,
         "Failed to read audio file: a Vorbis comment field holds more than 100 values", std::nullopt},
        {"2,700 FLAC fields of 100 values", "fields.flac",
         [] { return flac_with_comments(vorbis_comments(many_fields(2700, 100))); }, std::nullopt,
         "Failed to read audio file: Vorbis comments hold more than 262144 values", std::nullopt},
        {"an Opus genre field repeated 100 times", "genres.opus", [] { return opus_with(repeated_field("GENRE", 100)); },
         std::nullopt, nullptr, std::nullopt, {"g0"}},
        {"an Opus genre field repeated 101 times", "more-genres.opus",
         [] { return opus_with(repeated_field("GENRE", 101)); }, std::nullopt,
         "Failed to read audio file: a Vorbis comment field holds more than 100 values", std::nullopt},
        // A packet goes on over as many pages as it takes: these comments start on its third page.
        {"an Ogg Vorbis genre repeated 101 times after a vendor of 140,000 bytes", "genres.ogg",
         [] {
             // The packet has 4 + 7 bytes before the vendor's 140000, so the comments begin after
             // byte 140011, while two full pages hold 129540. The closing 1 is the framing byte of
             // a Vorbis comment header.
             return ogg_with_comments("audio_writer/book.ogg",
                                      "\x03vorbis" + vorbis_comments(repeated_field("GENRE", 101), std::nullopt,
                                                                     std::string(140000, 'v')) + u8(1));
         },
         std::nullopt, "Failed to read audio file: a Vorbis comment field holds more than 100 values", std::nullopt},
        {"a Speex genre field repeated 101 times", "genres.spx", [] { return speex_with(repeated_field("GENRE", 101)); },
         std::nullopt, "Failed to read audio file: a Vorbis comment field holds more than 100 values", std::nullopt},
        {"a RIFF INFO list of 262,144 fields", "info.wav", [] { return wav_with_info(262144); }, std::nullopt, nullptr,
         std::nullopt},
        {"a RIFF INFO list of 262,145 fields", "more-info.wav", [] { return wav_with_info(262145); }, std::nullopt,
         "Failed to read audio file: RIFF INFO fields hold more than 262144 values", std::nullopt},
        {"two RIFF INFO lists of 140,000 fields each", "lists.wav", [] { return wav_with_info(280000, 2); },
         std::nullopt, "Failed to read audio file: RIFF INFO fields hold more than 262144 values", std::nullopt},
        {"ffmpeg's m4b, few steps", "steps.m4b", [] { return read_file(fixture2("audio/book.m4b")); },
         WorkLimits{lots, lots, 10}, "Audio file takes more than 10 steps to read", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no file from an earlier one is around.
        ScratchDir dir;
        const auto path = dir.write(c.file_name, c.bytes());
        // The file is written first because for_file takes its path.
        auto budget = c.limits ? WorkBudget(*c.limits, "Audio file") : WorkBudget::for_file(path, "Audio file");
        try {
            const auto fields = read_metadata(path, budget);
            // Reached only if nothing was thrown, so a case that expected a refusal fails here.
            EXPECT_EQ(c.refused, nullptr) << "read past its bounds";
            EXPECT_EQ(fields.chapter_count, c.chapters);
            if (!c.categories.empty()) {
                EXPECT_EQ(fields.categories, c.categories);
            }
        } catch (const std::runtime_error& e) {
            // Has to be an ASSERT: the next line compares with `refused` as a C string, which must
            // not be null. An unexpected refusal therefore ends the whole test, and later cases do
            // not run.
            ASSERT_NE(c.refused, nullptr) << e.what();
            // Compares the whole message, so a file refused for another reason, or with another
            // limit in the text, fails.
            EXPECT_EQ(std::string(e.what()), c.refused);
        }
    }
}

}  // namespace
}  // namespace folioark::media::audiobook
