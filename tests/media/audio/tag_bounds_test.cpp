#include "media/audio/audiobook.hpp"
#include "media/audio/tag_bounds.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "media/fixture_path.hpp"

namespace folioark::media::audiobook {
namespace {

using core::budget::WorkBudget;
using core::budget::WorkLimits;
using testing::fixture2;
using testing::ScratchDir;

// ---- ID3v2 tags and MP4 boxes written from the formats' own layout ----
std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
std::string be32(std::uint32_t v) { return u8(v >> 24) + u8(v >> 16) + u8(v >> 8) + u8(v); }
std::string syncsafe(std::uint32_t v) { return u8(v >> 21 & 0x7F) + u8(v >> 14 & 0x7F) + u8(v >> 7 & 0x7F) + u8(v & 0x7F); }
// A version 2.4 frame; `format` is the second flags byte.
std::string frame4(std::string_view id, const std::string& body, unsigned format = 0) {
    return std::string(id) + syncsafe(static_cast<std::uint32_t>(body.size())) + u8(0) + u8(format) + body;
}
std::string frame3(std::string_view id, const std::string& body, unsigned format = 0) {
    return std::string(id) + be32(static_cast<std::uint32_t>(body.size())) + u8(0) + u8(format) + body;
}
std::string tag(unsigned major, const std::string& frames) {
    return "ID3" + u8(major) + u8(0) + u8(0) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}
std::string title(std::string_view text) { return u8(3) + std::string(text); }  // UTF-8 text
// `count` one-letter values, NUL between them.
std::string values(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? std::string(1, '\0') : std::string()) + "x";
    return text;
}
std::string chapter_body(std::string_view id, const std::string& frames) {
    return std::string(id) + u8(0) + be32(0) + be32(1000) + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) + frames;
}
std::string box(std::string_view type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + payload;
}

std::string le32(std::uint32_t v) { return u8(v) + u8(v >> 8) + u8(v >> 16) + u8(v >> 24); }
// A PCM WAV file: one channel, 8000 Hz, 16 bits, a second of silence, then its ID3v2 tag in an
// "id3 " chunk.
std::string wav_with_tag(const std::string& tag) {
    const std::string format = u8(1) + u8(0) + u8(1) + u8(0) + le32(8000) + le32(16000) + u8(2) + u8(0) + u8(16) + u8(0);
    std::string chunks = "WAVE" + std::string("fmt ") + le32(16) + format + "data" + le32(16000) + std::string(16000, '\0') +
                         "id3 " + le32(static_cast<std::uint32_t>(tag.size())) + tag;
    if (tag.size() % 2) chunks += '\0';
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size())) + chunks;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The audio frames of the ffmpeg-made MP3, without its own tag, so a tag put before them is
// the file's only one.
std::string mp3_audio() {
    const std::string file = read_file(fixture2("audio/book.mp3"));
    if (file.compare(0, 3, "ID3") != 0) return file;
    std::uint32_t size = 0;
    for (int i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(file[i]) & 0x7F);
    return file.substr(10 + size);
}

std::string zlib_of(const std::string& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(length);
    return out;
}

// Chapter frames each inside the one before, in version 2.4 (or 2.3) frames.
std::string nested_chapters(int depth, unsigned major = 4) {
    const auto frame = major == 4 ? frame4 : frame3;
    std::string frames = frame("TIT2", title("innermost"), 0);
    for (int i = 0; i < depth; ++i) frames = frame("CHAP", chapter_body("c" + std::to_string(i), frames), 0);
    return frames;
}

std::string nested_boxes(int depth) {
    std::string inner = box("free", "");
    for (int i = 0; i < depth; ++i) inner = box("moov", inner);
    return box("ftyp", "M4B " + be32(0) + "M4B ") + inner;
}

// Each box and frame claims 4 GiB (or 256 MiB, the most a frame size says) of a file of a few bytes.
std::string nested_boxes_claiming_more(int depth) {
    std::string boxes;
    for (int i = 0; i < depth; ++i) boxes += be32(0xFFFFFFFF) + "moov";
    return box("ftyp", "M4B " + be32(0) + "M4B ") + boxes;
}
std::string nested_chapters_claiming_more(int depth) {
    std::string frames;
    for (int i = 0; i < depth; ++i) {
        frames += "CHAP" + syncsafe(0x0FFFFFFF) + u8(0) + u8(0) + "c" + u8(0) + be32(0) + be32(1000) + be32(0xFFFFFFFF) +
                  be32(0xFFFFFFFF);
    }
    return frames + frame4("TIT2", title("innermost"));
}

constexpr std::uint64_t lots = 1ull << 40;

TEST(TagBounds, hostile_tags_and_boxes_are_refused_before_the_tag_library_parses_them) {
    struct Case {
        const char* name;
        const char* file_name;
        std::function<std::string()> bytes;
        std::optional<WorkLimits> limits;  // nullopt: the file's own
        const char* refused;               // nullptr: read
        std::optional<std::int32_t> chapters;
    };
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
             const std::string body = chapter_body("c", nested_chapters(7, 3));
             return tag(3, frame3("CHAP", be32(static_cast<std::uint32_t>(body.size())) + zlib_of(body), 0x80)) + audio;
         },
         std::nullopt, "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"a WAV's tag with one chapter", "one.wav", [] { return wav_with_tag(tag(4, nested_chapters(1))); }, std::nullopt,
         nullptr, std::nullopt},
        {"a WAV's tag with chapter frames 8 deep", "deep.wav", [] { return wav_with_tag(tag(4, nested_chapters(8))); },
         std::nullopt, "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"5,000 frames", "many.mp3",
         [&] {
             std::string frames;
             for (int i = 0; i < 5000; ++i) frames += frame4("TXXX", title("k") + u8(0) + "v");
             return tag(4, frames) + audio;
         },
         WorkLimits{lots, 1000, lots}, "Audio file holds more than 1000 items", std::nullopt},
        {"frame compressed from 32 MiB", "bomb.mp3",
         [&] {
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
             const std::string body = title("k") + u8(0) + values(100);
             return tag(3, frame3("TXXX", be32(static_cast<std::uint32_t>(body.size())) + zlib_of(body), 0x80)) + audio;
         },
         std::nullopt, "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        // In UTF-16 a separator is a code unit of two NULs: NUL bytes of two code units side by
        // side ("a" then U+6100, 61 00 00 61) separate nothing.
        {"a UTF-16 artist of 400 NUL bytes in one value", "wide.mp3",
         [&] {
             std::string text = u8(1) + u8(0xFF) + u8(0xFE);
             for (int i = 0; i < 200; ++i) text += std::string("a") + u8(0) + u8(0) + "a";
             return tag(4, frame4("TPE1", text)) + audio;
         },
         std::nullopt, nullptr, std::nullopt},
        {"a UTF-16 artist frame of 101 values", "wide-values.mp3",
         [&] {
             std::string text = u8(1);
             for (int i = 0; i < 101; ++i) text += (i ? u8(0) + u8(0) : std::string()) + u8(0xFF) + u8(0xFE) + "a" + u8(0);
             return tag(4, frame4("TPE1", text)) + audio;
         },
         std::nullopt, "Failed to read audio file: an ID3v2 text frame holds more than 100 values", std::nullopt},
        {"2,700 frames of 100 values", "spread.mp3",
         [&] {
             std::string frames;
             for (int i = 0; i < 2700; ++i) frames += frame4("TXXX", title(values(99)) + u8(0) + std::to_string(i));
             return tag(4, frames) + audio;
         },
         std::nullopt, "Failed to read audio file: ID3v2 text frames hold more than 262144 values", std::nullopt},
        {"boxes 64 deep", "deep.m4b", [] { return nested_boxes(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        {"boxes 64 deep, each claiming 4 GiB", "claims.m4b", [] { return nested_boxes_claiming_more(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        {"chapter frames 8 deep, each claiming 256 MiB", "claims.mp3",
         [&] { return tag(4, nested_chapters_claiming_more(8)) + audio; }, std::nullopt,
         "Failed to read audio file: ID3v2 chapter frames nested more than 4 deep", std::nullopt},
        {"boxes 64 deep, no extension", "deep", [] { return nested_boxes(64); }, std::nullopt,
         "Failed to read audio file: boxes nested more than 32 deep", std::nullopt},
        {"ffmpeg's m4b, few steps", "steps.m4b", [] { return read_file(fixture2("audio/book.m4b")); },
         WorkLimits{lots, lots, 10}, "Audio file takes more than 10 steps to read", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = dir.write(c.file_name, c.bytes());
        auto budget = c.limits ? WorkBudget(*c.limits, "Audio file") : WorkBudget::for_file(path, "Audio file");
        try {
            const auto fields = read_metadata(path, budget);
            EXPECT_EQ(c.refused, nullptr) << "read past its bounds";
            EXPECT_EQ(fields.chapter_count, c.chapters);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refused, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.refused);
        }
    }
}

}  // namespace
}  // namespace folioark::media::audiobook
