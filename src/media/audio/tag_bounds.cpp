#include "media/audio/tag_bounds.hpp"

#include "media/audio/mp4_chapters.hpp"
#include "platform/text/ascii.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace folioark::media::audiobook {
namespace {

using core::budget::WorkBudget;
using mp4_chapters::BoxFile;

std::uint64_t be(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

std::uint32_t syncsafe(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 7) | (b & 0x7Fu);
    return value;
}

std::uint32_t le32(std::span<const std::uint8_t> bytes) {
    return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
}

// The values of one tag, item by item, against the bounds: `one` names an item in the refusal
// ("an APE tag item"), `all` the tag's items together ("APE tag items").
class TagValueCount {
public:
    TagValueCount(std::string_view one, std::string_view all) : one_(one), all_(all) {}
    // `added` more values of the tag, the item they belong to now holding `item_values`.
    void add(std::uint64_t item_values, std::uint64_t added = 1) {
        if (item_values > max_frame_values) {
            throw AudioReadError("Failed to read audio file: " + std::string(one_) + " holds more than " +
                                 std::to_string(max_frame_values) + " values");
        }
        add_to_tag(added);
    }
    // Values that count only towards the tag's bound: the entries of a list an item holds.
    void add_to_tag(std::uint64_t added) {
        total_ += added;
        if (total_ > max_tag_values) {
            throw AudioReadError("Failed to read audio file: " + std::string(all_) + " hold more than " +
                                 std::to_string(max_tag_values) + " values");
        }
    }

private:
    std::string_view one_;
    std::string_view all_;
    std::uint64_t total_ = 0;
};

// The first `pattern` at or after `from`, scanned as the tag library scans for a marker.
std::optional<std::uint64_t> find_marker(BoxFile& file, WorkBudget& budget, std::uint64_t from, std::string_view pattern) {
    const std::uint64_t file_size = *file.size();
    std::vector<std::uint8_t> buffer(64 * 1024);
    const std::size_t overlap = pattern.size() - 1;
    for (std::uint64_t position = from; position < file_size && file_size - position >= pattern.size();
         position += buffer.size() - overlap) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file_size - position));
        budget.work(n);
        if (!file.read_at(position, std::span(buffer).first(n))) return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(buffer.data()), n);
        if (const auto at = text.find(pattern); at != std::string_view::npos) return position + at;
        if (n < buffer.size()) break;
    }
    return std::nullopt;
}

// Small reads through a window of the file, for walks that step through many small headers
// side by side: one read of the file per window, not per header.
class Window {
public:
    explicit Window(BoxFile& file) : file_(file) {}
    // As BoxFile::read_at, for `out` no larger than the window.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
        if (out.empty()) return true;
        if (offset < start_ || offset - start_ > length_ || length_ - (offset - start_) < out.size()) {
            const std::uint64_t size = *file_.size();
            if (offset > size || size - offset < out.size()) return false;
            length_ = std::min<std::uint64_t>(buffer_.size(), size - offset);
            start_ = offset;
            if (!file_.read_at(offset, std::span(buffer_).first(static_cast<std::size_t>(length_)))) {
                length_ = 0;
                return false;
            }
        }
        std::memcpy(out.data(), buffer_.data() + (offset - start_), out.size());
        return true;
    }

private:
    BoxFile& file_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
};

// ---- MP4 boxes ----

// The values the tag library makes of an item list entry: it reads the entry's payload as a run
// of atoms and makes a value (a string, a cover, a number) of each "data" atom, stopping at an
// atom shorter than 12 bytes. Every "data" atom is counted, past atoms the library would stop at.
void count_mp4_item_values(Window& file, WorkBudget& budget, std::uint64_t from, std::uint64_t end,
                           TagValueCount& tag) {
    std::uint64_t values = 0;
    for (std::uint64_t position = from; position < end && end - position >= 8;) {
        std::uint8_t header[8];
        if (!file.read_at(position, header)) break;
        const std::uint64_t length = be(std::span(header, 4));
        if (length < 12) break;
        budget.work();
        if (std::memcmp(header + 4, "data", 4) == 0) {
            ++values;
            tag.add(values);
        }
        position += length;
    }
    if (values > 1) budget.keep(values - 1);
}

// The boxes whose payload the tag library reads as more boxes.
bool is_container(std::string_view type) {
    static constexpr std::array<std::string_view, 11> containers{"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                                                 "minf", "moof", "traf", "trak", "stsd"};
    for (std::string_view c : containers) {
        if (type == c) return true;
    }
    return false;
}

void check_mp4_boxes(BoxFile& file, WorkBudget& budget) {
    const std::uint64_t file_size = *file.size();
    Window items(file);
    struct Level {
        std::uint64_t position;
        std::uint64_t end;
        bool item_list;  // the children are tag items, whose payloads are read whole
        std::optional<TagValueCount> values;  // an item list's, over its items
    };
    std::vector<Level> levels;
    levels.push_back({0, file_size, false, std::nullopt});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.position >= level.end || file_size - level.position < 8) {
            levels.pop_back();
            continue;
        }
        const std::uint64_t start = level.position;
        std::uint8_t header[8];
        if (!file.read_at(start, header)) return;
        std::uint64_t size = be(std::span(header, 4));
        std::uint64_t header_length = 8;
        if (size == 1) {
            std::uint8_t large[8];
            if (!file.read_at(start + 8, large)) return;
            size = be(large);
            header_length = 16;
        } else if (size == 0) {
            size = file_size - start;
        }
        // The tag library stops its whole walk at a box it cannot size; a box that claims more
        // than the file holds it still walks into, until its reads fail.
        if (size < header_length) return;
        size = std::min(size, file_size - start);
        budget.work();
        budget.keep();
        const std::string_view type(reinterpret_cast<const char*>(header + 4), 4);
        const bool in_item_list = level.item_list;
        level.position = start + size;
        if (in_item_list) {
            // The library reads an item from 8 bytes in, whatever its header's length: an item
            // with a 64-bit size is walked from both places.
            count_mp4_item_values(items, budget, start + header_length, start + size, *level.values);
            if (header_length != 8) count_mp4_item_values(items, budget, start + 8, start + size, *level.values);
        }
        if (!is_container(type)) {
            if (in_item_list) budget.inflate(size - header_length);
            continue;
        }
        if (levels.size() >= max_box_depth) {
            throw AudioReadError("Failed to read audio file: boxes nested more than " + std::to_string(max_box_depth) +
                                 " deep");
        }
        std::uint64_t children = start + header_length;
        if (type == "stsd") {
            children += 8;
        } else if (type == "meta") {
            // A full box (version and flags first) unless its first child follows at once.
            std::uint8_t next[8];
            static constexpr std::array<std::string_view, 5> first_children{"hdlr", "ilst", "mhdr", "ctry", "lang"};
            bool bare = false;
            if (file.read_at(children, next)) {
                const std::string_view name(reinterpret_cast<const char*>(next + 4), 4);
                for (std::string_view c : first_children) bare = bare || name == c;
            }
            if (!bare) children += 4;
        }
        std::optional<TagValueCount> values;
        if (type == "ilst") values.emplace("an MP4 tag item", "MP4 tag items");
        levels.push_back({children, start + size, type == "ilst", std::move(values)});
    }
}

// ---- ID3v2 ----

std::vector<std::uint8_t> resynchronised(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) ++i;
    }
    return out;
}

// The values the tag library splits a text frame's body into: one more than the separators
// after the encoding byte, a NUL, or in UTF-16 two NULs that make one code unit. Fed piece by
// piece, so that a compressed frame is counted as it inflates, never held.
class TextValues {
public:
    void feed(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) {
            if (position_ == 0) {
                wide_ = b == 1 || b == 2;
            } else if (!wide_) {
                separators_ += b == 0;
            } else if (position_ % 2 == 0) {
                separators_ += previous_ == 0 && b == 0;
            }
            previous_ = b;
            ++position_;
        }
    }
    std::uint64_t values() const { return separators_ + 1; }
    std::uint64_t bytes() const { return position_; }

private:
    std::uint64_t position_ = 0;
    std::uint64_t separators_ = 0;
    std::uint8_t previous_ = 0xFF;
    bool wide_ = false;
};

// The frames whose bodies the tag library splits into values: every text frame (T..., TXXX
// among them; three letters in ID3v2.2).
bool is_text_frame(std::string_view id) {
    // The library reads these as text frames too: the involved people list as TIPL, and iTunes'
    // grouping and movement frames.
    static constexpr std::array<std::string_view, 8> others{"IPLS", "IPL", "GRP1", "GP1", "MVNM", "MVN", "MVIN", "MVI"};
    return (!id.empty() && id.front() == 'T') || std::find(others.begin(), others.end(), id) != others.end();
}

// The frames the library parses into a list of entries: synchronised lyrics (a text and a time
// stamp each) and event timing codes (a kind and a time stamp each). Their entries are counted
// as at most one per five bytes, towards the tag's values only: a real lyrics frame holds a
// line per entry, hundreds of them.
bool is_list_frame(std::string_view id) { return id == "SYLT" || id == "SLT" || id == "ETCO" || id == "ETC"; }
constexpr std::uint64_t min_list_entry_bytes = 5;

// Inflates a compressed frame as the tag library would, counting every byte it makes; keeps
// them only when `keep` (a chapter frame, whose frames are walked in turn), and hands them to
// `values` when given (a text frame).
std::vector<std::uint8_t> inflate_frame(std::span<const std::uint8_t> data, bool keep, TextValues* values,
                                        WorkBudget& budget) {
    std::vector<std::uint8_t> out;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return out;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::array<std::uint8_t, 64 * 1024> chunk{};
    try {
        for (;;) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            const std::size_t made = chunk.size() - stream.avail_out;
            budget.inflate(made);
            if (values) values->feed(std::span(chunk).first(made));
            if (keep) out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(made));
            if (status != Z_OK || made == 0) break;
        }
    } catch (...) {
        inflateEnd(&stream);
        throw;
    }
    inflateEnd(&stream);
    return out;
}

// Where the frames embedded in a CHAP or CTOC body begin, if they do.
std::optional<std::size_t> embedded_frames(std::string_view id, std::span<const std::uint8_t> body) {
    auto after_text = [&](std::size_t from) -> std::optional<std::size_t> {
        for (std::size_t i = from; i < body.size(); ++i) {
            if (body[i] == 0) return i + 1;
        }
        return std::nullopt;
    };
    auto pos = after_text(0);
    if (!pos) return std::nullopt;
    if (id == "CHAP") return *pos + 16 <= body.size() ? std::optional(*pos + 16) : std::nullopt;
    if (*pos + 2 > body.size()) return std::nullopt;
    unsigned entries = body[*pos + 1];
    pos = *pos + 2;
    while (entries-- > 0) {
        pos = after_text(*pos);
        if (!pos) return std::nullopt;
    }
    return pos;
}

// The ID3v2 tag at `start`, if one is there, within [start, end).
void check_id3v2(BoxFile& file, WorkBudget& budget, std::uint64_t start, std::uint64_t end) {
    std::uint8_t header[10];
    if (end < start || end - start < 10 || !file.read_at(start, header) || std::memcmp(header, "ID3", 3) != 0) return;
    const unsigned major = header[3];
    if (major < 2 || major > 4) return;
    const std::uint8_t flags = header[5];
    const std::uint64_t size = std::min<std::uint64_t>(syncsafe(std::span(header + 6, 4)), end - start - 10);
    // The tag library reads the tag whole before it parses it.
    budget.inflate(size);
    std::vector<std::uint8_t> tag(static_cast<std::size_t>(size));
    if (!file.read_at(start + 10, tag)) return;
    if (major < 4 && (flags & 0x80)) tag = resynchronised(tag);
    std::size_t first = 0;
    if (major > 2 && (flags & 0x40) && tag.size() >= 4) {
        first = major == 3 ? 4 + be(std::span(tag).first(4)) : syncsafe(std::span(tag).first(4));
    }
    const std::size_t frame_header = major == 2 ? 6 : 10;

    struct Level {
        std::vector<std::uint8_t> owned;  // a decoded chapter frame's body
        std::span<const std::uint8_t> bytes;
        std::size_t position;
    };
    std::vector<Level> levels;
    levels.push_back({{}, tag, first});
    TagValueCount tag_values("an ID3v2 text frame", "ID3v2 frames");
    // Counts a text frame's values before the tag library splits them, against the bounds and
    // as items kept (the frame itself is one already).
    auto count_values = [&](const TextValues& counted) {
        const std::uint64_t values = counted.values();
        tag_values.add(values, values);
        if (values > 1) budget.keep(values - 1);
    };
    auto count_entries = [&](const TextValues& counted) {
        const std::uint64_t entries = counted.bytes() / min_list_entry_bytes;
        tag_values.add_to_tag(entries);
        budget.keep(entries);
    };
    while (!levels.empty()) {
        Level& level = levels.back();
        const auto bytes = level.bytes;
        const std::size_t at = level.position;
        if (at >= bytes.size() || bytes.size() - at < frame_header || bytes[at] == 0) {
            levels.pop_back();
            continue;
        }
        const auto head = bytes.subspan(at, frame_header);
        const std::uint64_t declared = major == 2   ? be(head.subspan(3, 3))
                                     : major == 3 ? be(head.subspan(4, 4))
                                                  : syncsafe(head.subspan(4, 4));
        // A frame that claims more than its tag holds is walked as far as the tag goes, chapter
        // frames inside it included: never less far than the tag library reads, which may
        // refuse such a frame outright.
        const std::uint64_t length = std::min<std::uint64_t>(declared, bytes.size() - at - frame_header);
        level.position = at + frame_header + static_cast<std::size_t>(length);
        budget.work();
        budget.keep();
        const std::string_view id(reinterpret_cast<const char*>(head.data()), major == 2 ? 3 : 4);
        const bool text = is_text_frame(id);
        const bool listed = is_list_frame(id);
        const auto stored = bytes.subspan(at + frame_header, static_cast<std::size_t>(length));
        if (major == 2) {
            TextValues counted;
            counted.feed(stored);
            if (text) count_values(counted);
            if (listed) count_entries(counted);
            continue;
        }
        const std::uint8_t format = head[9];
        const bool compressed = major == 3 ? (format & 0x80) : (format & 0x08);
        const bool encrypted = major == 3 ? (format & 0x40) : (format & 0x04);
        const bool chapter = id == "CHAP" || id == "CTOC";
        if (!compressed && !chapter && !text && !listed) continue;
        std::size_t skip = 0;
        if (major == 3) {
            skip = (compressed ? 4 : 0) + (encrypted ? 1 : 0) + ((format & 0x20) ? 1 : 0);
        } else {
            skip = ((format & 0x40) ? 1 : 0) + ((format & 0x01) ? 4 : 0);
        }
        if (encrypted || skip > length) continue;
        std::span<const std::uint8_t> body = stored.subspan(skip);
        std::vector<std::uint8_t> decoded;
        if (major == 4 && (format & 0x02)) {
            decoded = resynchronised(body);
            body = decoded;
        }
        TextValues counted;
        if (compressed) {
            decoded = inflate_frame(body, chapter, text || listed ? &counted : nullptr, budget);
            body = decoded;
        } else if (text || listed) {
            counted.feed(body);
        }
        if (text) count_values(counted);
        if (listed) count_entries(counted);
        if (!chapter) continue;
        const auto embedded = embedded_frames(id, body);
        if (!embedded) continue;
        if (levels.size() >= max_chapter_frame_depth) {
            throw AudioReadError("Failed to read audio file: ID3v2 chapter frames nested more than " +
                                 std::to_string(max_chapter_frame_depth) + " deep");
        }
        const std::size_t offset = *embedded;
        if (decoded.empty()) {
            levels.push_back({{}, body, offset});
        } else {
            Level next{std::move(decoded), {}, offset};
            next.bytes = next.owned;
            levels.push_back(std::move(next));
        }
    }
}

// ---- where an MPEG file's tag is ----

// The length of the MPEG audio frame whose header is `h`, or 0 when `h` is no valid header.
std::uint64_t mpeg_frame_length(const std::uint8_t h[4]) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const unsigned version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
    const unsigned bitrate_index = h[2] >> 4;
    const unsigned rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
    static constexpr std::uint16_t bitrates[5][16] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // 2 and 2.5, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},          // 2 and 2.5, II and III
    };
    static constexpr std::uint32_t rates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const bool first_version = version == 3;
    const unsigned layer_number = 4 - layer;  // 1, 2 or 3
    const unsigned table = first_version ? layer_number - 1 : (layer_number == 1 ? 3 : 4);
    const std::uint64_t bitrate = bitrates[table][bitrate_index];
    const std::uint32_t rate = rates[first_version ? 0 : version == 2 ? 1 : 2][rate_index];
    const std::uint64_t samples = layer_number == 1 ? 384 : layer_number == 2 || first_version ? 1152 : 576;
    std::uint64_t length = samples * bitrate * 125 / rate;
    if (h[2] & 0x02) length += layer_number == 1 ? 4 : 1;
    return length;
}

// A valid frame header at `position` followed by a matching one (the tag library's test of a
// first frame).
bool mpeg_frame_at(BoxFile& file, std::uint64_t position) {
    std::uint8_t h[4];
    if (!file.read_at(position, h)) return false;
    const std::uint64_t length = mpeg_frame_length(h);
    std::uint8_t next[4];
    if (length == 0 || !file.read_at(position + length, next)) return false;
    return next[0] == h[0] && (next[1] & 0xFE) == (h[1] & 0xFE) && (next[2] & 0x0C) == (h[2] & 0x0C);
}

// Where the tag library finds an MPEG file's ID3v2 tag: at its start, else the first "ID3"
// before the first audio frame, which a few bytes of anything may precede.
std::optional<std::uint64_t> mpeg_tag_position(BoxFile& file, WorkBudget& budget) {
    const std::uint64_t file_size = *file.size();
    std::uint8_t start[3];
    if (file_size < 3 || !file.read_at(0, start)) return std::nullopt;
    if (std::memcmp(start, "ID3", 3) == 0) return 0;
    if (mpeg_frame_at(file, 0)) return std::nullopt;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (std::uint64_t position = 0; position < file_size; position += buffer.size() - 2) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file_size - position));
        budget.work(n);
        if (!file.read_at(position, std::span(buffer).first(n))) return std::nullopt;
        for (std::size_t i = 0; i + 2 < n; ++i) {
            if (buffer[i] == 0xFF && i + 3 < n) {
                // Most candidates fail on their own header, and most next headers are in the buffer.
                const std::uint8_t* h = &buffer[i];
                const std::uint64_t length = mpeg_frame_length(h);
                if (length != 0) {
                    budget.work();
                    const bool next_here = i + length + 3 < n;
                    if (next_here ? (buffer[i + length] == h[0] && (buffer[i + length + 1] & 0xFE) == (h[1] & 0xFE) &&
                                     (buffer[i + length + 2] & 0x0C) == (h[2] & 0x0C))
                                  : mpeg_frame_at(file, position + i)) {
                        return std::nullopt;
                    }
                }
            }
            if (buffer[i] == 'I' && buffer[i + 1] == 'D' && buffer[i + 2] == '3') return position + i;
        }
        if (n < buffer.size()) break;
    }
    return std::nullopt;
}

// A RIFF list of INFO fields in [start, end): the tag library keeps one string per field name,
// so each field counts as a value of the tag, whose fields are those of all the file's lists.
void check_riff_info(BoxFile& file, WorkBudget& budget, std::uint64_t start, std::uint64_t end, TagValueCount& tag) {
    std::uint8_t kind[4];
    if (end - start < 4 || !file.read_at(start, kind) || std::memcmp(kind, "INFO", 4) != 0) return;
    Window fields(file);
    for (std::uint64_t position = start + 4; end - position >= 8;) {
        std::uint8_t field[8];
        if (!fields.read_at(position, field)) return;
        const std::uint64_t size = le32(std::span(field + 4, 4));
        budget.work();
        budget.keep();
        tag.add(1);
        position += 8;
        if (size + (size & 1) > end - position) return;
        position += size + (size & 1);
    }
}

// WAV and AIFF files carry their ID3v2 tag in a chunk of the top-level chunk list ("id3 " or
// "ID3 "); RIFF sizes are little-endian, AIFF's big-endian, and a chunk of odd size is padded.
void check_chunk_tags(BoxFile& file, WorkBudget& budget) {
    const std::uint64_t file_size = *file.size();
    std::uint8_t header[12];
    if (file_size < 12 || !file.read_at(0, header)) return;
    const bool riff = std::memcmp(header, "RIFF", 4) == 0;
    if (!riff && std::memcmp(header, "FORM", 4) != 0) return;
    std::uint64_t position = 12;
    TagValueCount info("a RIFF INFO field", "RIFF INFO fields");
    while (file_size - position >= 8) {
        std::uint8_t chunk[8];
        if (!file.read_at(position, chunk)) return;
        budget.work();
        const std::uint64_t size = riff ? (std::uint64_t{chunk[7]} << 24 | std::uint64_t{chunk[6]} << 16 |
                                           std::uint64_t{chunk[5]} << 8 | chunk[4])
                                        : be(std::span(chunk + 4, 4));
        const std::uint64_t body = position + 8;
        const std::uint64_t end = size > file_size - body ? file_size : body + size;
        if (std::memcmp(chunk, "id3 ", 4) == 0 || std::memcmp(chunk, "ID3 ", 4) == 0) check_id3v2(file, budget, body, end);
        if (riff && std::memcmp(chunk, "LIST", 4) == 0) check_riff_info(file, budget, body, end, info);
        position = end + (size & 1);
        if (position > file_size) return;
    }
}

// ---- APEv2 ----

// The APE tag whose footer is at `footer`, if one is there: the tag library reads the items before
// the footer whole, then up to as many items as the footer declares and the bytes hold, and splits
// a text item's value at every NUL into a string of its own.
void check_ape(BoxFile& file, WorkBudget& budget, std::uint64_t footer) {
    std::uint8_t head[32];
    if (!file.read_at(footer, head) || std::memcmp(head, "APETAGEX", 8) != 0) return;
    const std::uint64_t tag_size = le32(std::span(head + 12, 4));
    const std::uint64_t declared = le32(std::span(head + 16, 4));
    if (tag_size <= 32) return;
    const std::uint64_t size = std::min(tag_size - 32, footer);
    budget.inflate(size);
    std::vector<std::uint8_t> items(static_cast<std::size_t>(size));
    if (!file.read_at(footer - size, items)) return;
    TagValueCount tag("an APE tag item", "APE tag items");
    std::size_t position = 0;
    for (std::uint64_t i = 0; i < declared && items.size() >= 11 && position <= items.size() - 11; ++i) {
        const std::size_t value_length = le32(std::span(items).subspan(position, 4));
        const bool text = ((items[position + 4] >> 1) & 3) == 0;
        const auto key_end = std::find(items.begin() + static_cast<std::ptrdiff_t>(position + 8), items.end(), 0);
        if (key_end == items.end()) break;
        const std::size_t value_start = static_cast<std::size_t>(key_end - items.begin()) + 1;
        const std::size_t value_end = value_start + std::min(value_length, items.size() - value_start);
        budget.work();
        budget.keep();
        std::uint64_t values = 1;
        if (text) values += static_cast<std::uint64_t>(std::count(items.begin() + static_cast<std::ptrdiff_t>(value_start),
                                                                  items.begin() + static_cast<std::ptrdiff_t>(value_end), 0));
        tag.add(values, values);
        if (values > 1) budget.keep(values - 1);
        position = value_end;
    }
}

// Where the tag library looks for an APE tag: its footer ends the file, or comes just before an
// ID3v1 tag. Both places are looked at.
void check_ape_tags(BoxFile& file, WorkBudget& budget) {
    const std::uint64_t file_size = *file.size();
    if (file_size >= 32) check_ape(file, budget, file_size - 32);
    if (file_size >= 128 + 32) check_ape(file, budget, file_size - 128 - 32);
}

// ---- Vorbis comments ----

// A Vorbis comment block (FLAC's, or an Ogg stream's comment packet past its signature): the
// tag library reads up to as many comments as the block declares and holds, and files each
// comment with a "FIELD=" name under its field, a repeated field as one more value of it.
void check_vorbis_comments(std::span<const std::uint8_t> block, WorkBudget& budget) {
    if (block.size() < 4) return;
    const std::uint64_t vendor = le32(block.first(4));
    if (vendor > block.size() - 4 || block.size() - 4 - vendor < 4) return;
    std::size_t position = 4 + static_cast<std::size_t>(vendor);
    const std::uint64_t declared = le32(block.subspan(position, 4));
    position += 4;
    TagValueCount tag("a Vorbis comment field", "Vorbis comments");
    // Field names compared as the library does, in ASCII upper case; bounded by the tag's values.
    std::unordered_map<std::string, std::uint64_t> fields;
    for (std::uint64_t i = 0; i < declared && block.size() - position >= 4; ++i) {
        const std::uint64_t length = le32(block.subspan(position, 4));
        position += 4;
        if (length > block.size() - position) break;
        const auto comment = block.subspan(position, static_cast<std::size_t>(length));
        position += static_cast<std::size_t>(length);
        budget.work();
        const auto separator = std::find(comment.begin(), comment.end(), '=');
        if (separator == comment.begin() || separator == comment.end()) continue;
        budget.keep();
        tag.add(++fields[text::ascii_upper(std::string(comment.begin(), separator))]);
    }
}

// ---- FLAC metadata blocks ----

// The ID3v2 tag at the file's start, if any, ends where the tag library starts to look for the
// FLAC stream.
std::uint64_t after_leading_id3v2(BoxFile& file) {
    std::uint8_t header[10];
    if (!file.read_at(0, header) || std::memcmp(header, "ID3", 3) != 0) return 0;
    return 10 + syncsafe(std::span(header + 6, 4)) + ((header[5] & 0x10) ? 10 : 0);
}

// The metadata blocks after the "fLaC" at `start`: each read whole and kept, the comments of
// each comment block counted (the library reads the first). `start` is where the library
// searches from when `search`.
void check_flac_blocks(BoxFile& file, WorkBudget& budget, std::uint64_t start, bool search) {
    std::optional<std::uint64_t> marker = start;
    if (search) {
        marker = find_marker(file, budget, start, "fLaC");
    } else {
        std::uint8_t head[4];
        if (!file.read_at(start, head) || std::memcmp(head, "fLaC", 4) != 0) marker.reset();
    }
    if (!marker) return;
    const std::uint64_t file_size = *file.size();
    for (std::uint64_t position = *marker + 4; file_size - position >= 4;) {
        std::uint8_t header[4];
        if (!file.read_at(position, header)) return;
        const std::uint64_t length = std::min<std::uint64_t>(be(std::span(header + 1, 3)), file_size - position - 4);
        budget.work();
        budget.keep();
        budget.inflate(length);
        if ((header[0] & 0x7F) == 4) {
            std::vector<std::uint8_t> block(static_cast<std::size_t>(length));
            if (!file.read_at(position + 4, block)) return;
            check_vorbis_comments(block, budget);
        }
        if (header[0] & 0x80) return;
        position += 4 + length;
    }
}

// ---- Ogg streams ----

enum class OggComments { Vorbis, Opus, Speex, Any };

// The second packet of the Ogg stream whose first page is the file's first "OggS" (its start when
// not `search`), assembled as the tag library assembles it: pages back to back, a packet ending
// at the first lacing value below 255 whatever the pages' flags say. Every page walked is kept, as
// the library keeps them.
void check_ogg_comments(BoxFile& file, WorkBudget& budget, OggComments kind, bool search) {
    const auto first = search ? find_marker(file, budget, 0, "OggS") : std::optional<std::uint64_t>(0);
    if (!first) return;
    const std::uint64_t file_size = *file.size();
    Window pages(file);
    std::uint64_t packet = 0;
    std::vector<std::uint8_t> comments;
    bool complete = false;
    for (std::uint64_t position = *first; !complete && position <= file_size && file_size - position >= 27;) {
        std::uint8_t header[27];
        if (!pages.read_at(position, header) || std::memcmp(header, "OggS", 4) != 0) break;
        std::vector<std::uint8_t> lacing(header[26]);
        if (!pages.read_at(position + 27, lacing)) break;
        budget.work();
        budget.keep();
        std::uint64_t offset = position + 27 + lacing.size();
        for (const std::uint8_t segment : lacing) {
            if (packet == 1) {
                // A page cut short ends the packet where the file does.
                const std::size_t had = comments.size();
                const std::size_t n = offset >= file_size ? 0 : std::min<std::size_t>(segment, file_size - offset);
                budget.inflate(n);
                comments.resize(had + n);
                if (!pages.read_at(offset, std::span(comments).subspan(had))) comments.resize(had);
            }
            offset += segment;
            if (segment < 255 && packet++ == 1) {
                complete = true;
                break;
            }
        }
        position = offset;
    }
    const std::span<const std::uint8_t> bytes(comments);
    auto after = [&](std::string_view signature) -> std::optional<std::span<const std::uint8_t>> {
        if (bytes.size() < signature.size() || std::memcmp(bytes.data(), signature.data(), signature.size()) != 0) {
            return std::nullopt;
        }
        return bytes.subspan(signature.size());
    };
    const bool any = kind == OggComments::Any;
    if (kind == OggComments::Vorbis || any) {
        if (auto block = after(std::string_view("\x03vorbis", 7))) check_vorbis_comments(*block, budget);
    }
    if (kind == OggComments::Opus || any) {
        if (auto block = after("OpusTags")) check_vorbis_comments(*block, budget);
    }
    // A Speex stream's comment packet is the comment block itself.
    if (kind == OggComments::Speex || any) check_vorbis_comments(bytes, budget);
}

bool starts_as_mp4(BoxFile& file) {
    std::uint8_t header[8];
    return file.read_at(0, header) && std::memcmp(header + 4, "ftyp", 4) == 0;
}

}  // namespace

void check_before_parsing(AudioFileType type, const std::filesystem::path& path, WorkBudget& budget) {
    BoxFile file(path, budget);
    if (!file.is_open() || !file.size()) return;
    switch (type) {
        case AudioFileType::Mp4: check_mp4_boxes(file, budget); break;
        case AudioFileType::Wav:
        case AudioFileType::Aiff: check_chunk_tags(file, budget); break;
        case AudioFileType::Mpeg:
            if (auto at = mpeg_tag_position(file, budget)) check_id3v2(file, budget, *at, *file.size());
            check_ape_tags(file, budget);
            break;
        case AudioFileType::Ape:
        case AudioFileType::Mpc:
        case AudioFileType::WavPack:
            check_id3v2(file, budget, 0, *file.size());
            check_ape_tags(file, budget);
            break;
        case AudioFileType::Flac:
            check_id3v2(file, budget, 0, *file.size());
            check_flac_blocks(file, budget, after_leading_id3v2(file), true);
            break;
        case AudioFileType::Vorbis: check_ogg_comments(file, budget, OggComments::Vorbis, true); break;
        case AudioFileType::Opus: check_ogg_comments(file, budget, OggComments::Opus, true); break;
        case AudioFileType::Speex: check_ogg_comments(file, budget, OggComments::Speex, true); break;
        case AudioFileType::Aac: check_id3v2(file, budget, 0, *file.size()); break;
    }
}

void check_before_sniffing(const std::filesystem::path& path, WorkBudget& budget) {
    BoxFile file(path, budget);
    if (!file.is_open() || !file.size()) return;
    if (starts_as_mp4(file)) check_mp4_boxes(file, budget);
    check_chunk_tags(file, budget);
    if (auto at = mpeg_tag_position(file, budget)) check_id3v2(file, budget, *at, *file.size());
    check_ape_tags(file, budget);
    // Content is taken for FLAC or Ogg only where the stream starts the file (after an ID3v2 tag).
    check_flac_blocks(file, budget, after_leading_id3v2(file), false);
    check_ogg_comments(file, budget, OggComments::Any, false);
}

}  // namespace folioark::media::audiobook
