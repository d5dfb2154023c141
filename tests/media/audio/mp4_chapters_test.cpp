/*
 * Tests the MP4 chapter reader and the AAC channel count, against ffprobe reports for stored files
 * and against files built byte by byte. Small writers at the top nest into each other: integers
 * into boxes, boxes into tracks, tracks into a movie. The result goes through a scratch file,
 * because the reader takes a path, and expect_chapters compares what comes back. Chapters can come
 * from a chpl list or from a text track, so many tests give the two sources different times or
 * titles to show which was used. The last part builds esds payloads for the channel count.
 */
#include "media/audio/mp4_chapters.hpp"
#include "media/audio/mp4_audio_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "media/fixture_path.hpp"

namespace folioark::media {
namespace {

using testing::fixture2;
using testing::ScratchDir;

// ---- a small writer of ISO base media boxes ----
std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
// The high byte goes first, as MP4 stores its integers. The wider writers build on this one, so
// be32(0x00010203) gives the bytes 00 01 02 03.
std::string be16(std::uint16_t v) { return u8(v >> 8) + u8(v & 0xff); }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
// The size field counts its own 8-byte header as well: a payload of 4 bytes is written with size
// 12.
std::string box(std::string_view type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) + payload;
}
// A 32-bit size of 1 says that the real size follows the type as 64 bits. The header is then 16
// bytes, which the size includes.
std::string large_box(std::string_view type, const std::string& payload) {
    return be32(1) + std::string(type) + be64(payload.size() + 16) + payload;
}
// Puts the version byte and three zero flag bytes in front, as full boxes require.
std::string full(std::uint8_t version, const std::string& rest) { return u8(version) + std::string(3, '\0') + rest; }

// Version 0 layout, with 32-bit creation time, modification time, timescale and duration. The
// duration is in timescale units, so 9000 at a timescale of 1000 is nine seconds.
std::string mvhd(std::uint32_t timescale, std::uint32_t duration) {
    return box("mvhd", full(0, be32(0) + be32(0) + be32(timescale) + be32(duration) + std::string(80, '\0')));
}
// The start is in units of 100 ns, so 10'000'000 is one second, or 1000 ms. The title length is
// written as a single byte, so a title must stay within 255 bytes.
struct NeroEntry {
    std::uint64_t start_100ns;
    std::string title;
};
// A negative declared count writes the true number of entries. Any other value is written as
// given, which lets a test claim more entries than the payload holds.
std::string chpl(const std::vector<NeroEntry>& entries, int declared = -1) {
    std::string body = full(1, be32(0)) + u8(static_cast<std::uint8_t>(declared < 0 ? entries.size() : declared));
    for (const auto& e : entries) body += be64(e.start_100ns) + u8(static_cast<std::uint8_t>(e.title.size())) + e.title;
    return box("udta", box("chpl", body));
}

// The default id of 2 keeps clear of the audio track, which text_movie writes with id 1.
struct TextTrack {
    std::uint32_t id = 2;
    std::uint32_t timescale = 1000;
    std::vector<std::uint32_t> deltas;  // one per sample, stts entries of count 1
    std::string stts_override;          // replaces the stts box when set
    // Replaces the stsz box when set; left empty, the sizes are taken from the samples.
    std::string stsz_override;
    std::string handler = "text";
};

// Samples sit in an mdat at the start of the file, so their offsets are known.
struct Movie {
    std::vector<std::string> samples;
    // Samples follow each other without gaps, the first one at byte 8, right after the box header.
    std::string mdat() const {
        std::string body;
        for (const auto& s : samples) body += s;
        return box("mdat", body);
    }
};

// A text sample is a 16-bit length followed by the text: "good" becomes 00 04 and four letters.
std::string sample(std::string_view title) { return be16(static_cast<std::uint16_t>(title.size())) + std::string(title); }

// Builds a track whose tables locate the given samples. The overrides swap in damaged time or size
// tables while the other boxes stay well formed, so a failed read can be put down to the one
// table.
std::string text_trak(const TextTrack& t, const std::vector<std::string>& samples, std::uint32_t first_offset) {
    std::string stts = t.stts_override;
    if (stts.empty()) {
        std::string entries;
        for (auto d : t.deltas) entries += be32(1) + be32(d);
        stts = box("stts", full(0, be32(static_cast<std::uint32_t>(t.deltas.size())) + entries));
    }
    std::string stsz = t.stsz_override;
    if (stsz.empty()) {
        std::string sizes;
        for (const auto& s : samples) sizes += be32(static_cast<std::uint32_t>(s.size()));
        // The leading zero is the common sample size; zero means that a table with one size per
        // sample follows.
        stsz = box("stsz", full(0, be32(0) + be32(static_cast<std::uint32_t>(samples.size())) + sizes));
    }
    const std::string stco = box("stco", full(0, be32(1) + be32(first_offset)));
    // A single run: from chunk 1 on, each chunk holds all the samples. With the one offset in
    // stco, a sample's position is first_offset plus the sizes of the samples before it.
    const std::string stsc = box("stsc", full(0, be32(1) + be32(1) + be32(static_cast<std::uint32_t>(samples.size())) + be32(1)));
    const std::string stbl = box("stbl", stts + stsz + stsc + stco);
    const std::string mdhd = box("mdhd", full(0, be32(0) + be32(0) + be32(t.timescale) + be32(0) + be32(0)));
    const std::string hdlr = box("hdlr", full(0, be32(0) + t.handler + std::string(12, '\0')));
    const std::string tkhd = box("tkhd", full(0, be32(0) + be32(0) + be32(t.id) + std::string(68, '\0')));
    return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", stbl)));
}

// With nullopt no tref box is written, so the reader gets no hint as to which track holds the
// chapters.
std::string audio_trak(std::uint32_t id, std::optional<std::uint32_t> chap_ref) {
    const std::string tkhd = box("tkhd", full(0, be32(0) + be32(0) + be32(id) + std::string(68, '\0')));
    const std::string hdlr = box("hdlr", full(0, be32(0) + "soun" + std::string(12, '\0')));
    std::string tref = chap_ref ? box("tref", box("chap", be32(*chap_ref))) : "";
    return box("trak", tkhd + tref + box("mdia", hdlr));
}

// A movie with one audio track pointing at one text track holding `titles`, one sample each.
std::string text_movie(const std::vector<std::string>& titles, std::vector<std::uint32_t> deltas,
                       std::uint32_t duration_ms = 10'000, std::string extra_moov = "", TextTrack track = {}) {
    Movie movie;
    for (const auto& t : titles) movie.samples.push_back(sample(t));
    track.deltas = std::move(deltas);
    // The 8 is the offset of the first sample and holds only while mdat is the first box of the
    // file. Anything written before it would need a larger offset. The reference uses the text
    // track's own id, so the two match whatever id a test sets.
    return movie.mdat() + box("moov", mvhd(1000, duration_ms) + extra_moov + audio_trak(1, track.id) +
                                          text_trak(track, movie.samples, 8));
}

std::optional<std::vector<AudiobookChapterInfo>> read(const std::string& bytes) {
    // The directory lives until this function returns, so the file is still there while the reader
    // works.
    ScratchDir dir;
    return mp4_chapters::read_chapters(dir.write("book.m4b", bytes));
}

struct Expected {
    std::string title;
    std::int64_t start, end;
};

// The ASSERT lines leave only this helper, not the calling test, but they keep the loop from
// reading past a short result. Index and duration are not listed by callers: they must equal the
// position and end minus start.
void expect_chapters(const std::optional<std::vector<AudiobookChapterInfo>>& got, const std::vector<Expected>& want) {
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i].index, static_cast<std::int32_t>(i));
        EXPECT_EQ((*got)[i].title, want[i].title);
        EXPECT_EQ((*got)[i].start_time_ms, want[i].start);
        EXPECT_EQ((*got)[i].end_time_ms, want[i].end);
        EXPECT_EQ((*got)[i].duration_ms, want[i].end - want[i].start);
    }
}

// ---- files made by ffmpeg, compared with what ffprobe reports ----
class FfmpegChapters : public ::testing::TestWithParam<const char*> {};

TEST_P(FfmpegChapters, match_ffprobe_starts_and_titles) {
    const auto path = fixture2(std::string("audio/") + GetParam());
    const auto probe = nlohmann::json::parse(testing::read_file(path.string() + ".chapters.json"));
    const auto got = mp4_chapters::read_chapters(path);
    ASSERT_TRUE(got.has_value());
    const auto& chapters = probe.at("chapters");
    ASSERT_EQ(got->size(), chapters.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i].title, chapters[i].at("tags").at("title").get<std::string>());
        EXPECT_EQ((*got)[i].start_time_ms, chapters[i].at("start").get<std::int64_t>());
        // The last end is left out of the comparison with ffprobe and is only checked to lie after
        // its start.
        if (i + 1 < got->size()) { EXPECT_EQ((*got)[i].end_time_ms, chapters[i].at("end").get<std::int64_t>()); }
    }
    // The last chapter runs to the movie's end, which lies past its start.
    EXPECT_GT(got->back().end_time_ms, got->back().start_time_ms);
}

INSTANTIATE_TEST_SUITE_P(NeroAndTextTrack, FfmpegChapters, ::testing::Values("book.m4b", "text_track_only.m4a"));

TEST(Mp4Chapters, file_without_chapters_or_missing_gives_none) {
    EXPECT_FALSE(mp4_chapters::read_chapters(fixture2("audio/track_title_only.m4a")).has_value());
    EXPECT_FALSE(mp4_chapters::read_chapters(fixture2("audio/does-not-exist.m4b")).has_value());
    EXPECT_FALSE(mp4_chapters::read_chapters(fixture2("audio/book.mp3")).has_value());
}

// ---- hand-built structures ----
TEST(Mp4Chapters, nero_list_wins_over_text_track) {
    // The second starts differ on purpose: 20'000'000 units of 100 ns are 2000 ms, while the text
    // track's second sample starts at 1000 ms.
    const auto file = text_movie({"Text A", "Text B"}, {1000, 1000}, 5000, chpl({{0, "Nero A"}, {20'000'000, "Nero B"}}));
    expect_chapters(read(file), {{"Nero A", 0, 2000}, {"Nero B", 2000, 5000}});
}

TEST(Mp4Chapters, nero_list_with_short_payload_falls_back_to_text_track) {
    // The list declares three entries but holds two. The two readable ones are not kept: the whole
    // list is dropped and the text track used.
    const auto file = text_movie({"Text A", "Text B"}, {1000, 1000}, 5000, chpl({{0, "Nero A"}, {20'000'000, "B"}}, 3));
    expect_chapters(read(file), {{"Text A", 0, 1000}, {"Text B", 1000, 5000}});
}

TEST(Mp4Chapters, nero_start_times_truncate_to_milliseconds) {
    // 9'999 units of 100 ns are 0.9999 ms and become 0, where rounding would give 1.
    const auto file = box("moov", mvhd(1000, 9000) + chpl({{9'999, "zero"}, {15'000'000, "one and a half"}}));
    expect_chapters(read(file), {{"zero", 0, 1500}, {"one and a half", 1500, 9000}});
}

TEST(Mp4Chapters, marks_sorted_repeated_starts_dropped_blank_titles_named) {
    // The marks are out of order, and two share the start 1000 ms, of which the one listed first
    // stays. The blank title is numbered after sorting and dropping, so the fifth entry becomes
    // "Chapter 4".
    const auto file = box("moov", mvhd(1000, 9000) + chpl({{30'000'000, "third"},
                                                          {0, "first"},
                                                          {10'000'000, "second"},
                                                          {10'000'000, "second again"},
                                                          {40'000'000, "  "}}));
    expect_chapters(read(file), {{"first", 0, 1000}, {"second", 1000, 3000}, {"third", 3000, 4000}, {"Chapter 4", 4000, 9000}});
}

TEST(Mp4Chapters, last_chapter_end_follows_movie_duration) {
    struct Case {
        const char* name;
        std::string mvhd;
        std::int64_t last_end;
    };
    // The last mark starts at 1000 ms. A movie duration that is missing, unusable or before that
    // start makes the chapter end where it starts, never earlier. In the version 1 case, 70 units
    // at a timescale of 10 are 7000 ms.
    const Case cases[] = {
        {"duration after start", mvhd(1000, 9000), 9000},
        {"duration before start", mvhd(1000, 500), 1000},
        {"zero timescale", mvhd(0, 9000), 1000},
        {"no mvhd", "", 1000},
        {"version 1 with 64-bit duration", box("mvhd", full(1, be64(0) + be64(0) + be32(10) + be64(70) + std::string(80, '\0'))), 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = read(box("moov", c.mvhd + chpl({{0, "a"}, {10'000'000, "b"}})));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->back().end_time_ms, c.last_end);
    }
}

TEST(Mp4Chapters, text_track_titles_decode_lossy_and_strip_nuls) {
    // The explicit length keeps the two NULs in the string; without it the literal would end after
    // "A". The lone FF byte is not valid UTF-8 and must come back as the replacement character EF
    // BF BD.
    std::string titles[] = {std::string("A\0\0", 3), "Caf\xC3\xA9", "bad \xFF byte", ""};
    const auto file = text_movie({titles[0], titles[1], titles[2], titles[3]}, {1000, 1000, 1000, 1000}, 8000);
    expect_chapters(read(file), {{"A", 0, 1000}, {"Caf\xC3\xA9", 1000, 2000}, {"bad \xEF\xBF\xBD byte", 2000, 3000}, {"Chapter 4", 3000, 8000}});
}

TEST(Mp4Chapters, text_track_start_uses_media_timescale) {
    TextTrack track;
    track.timescale = 600;
    // The first sample lasts 900 units at 600 per second, so the second starts at 1500 ms. Using
    // the movie's timescale of 1000 would give 900.
    const auto file = text_movie({"a", "b"}, {900, 600}, 8000, "", track);
    expect_chapters(read(file), {{"a", 0, 1500}, {"b", 1500, 8000}});
}

TEST(Mp4Chapters, chap_reference_to_missing_track_gives_none_even_with_text_track) {
    Movie movie;
    movie.samples = {sample("a")};
    TextTrack track;
    track.deltas = {1000};
    // The reference names track 99, which does not exist. A reference that leads nowhere ends the
    // search, although a readable text track is in the file.
    const auto file = movie.mdat() + box("moov", mvhd(1000, 5000) + audio_trak(1, 99) + text_trak(track, movie.samples, 8));
    EXPECT_FALSE(read(file).has_value());
}

TEST(Mp4Chapters, without_reference_the_first_text_track_is_used) {
    Movie movie;
    movie.samples = {sample("from handler")};
    TextTrack track;
    track.deltas = {1000};
    // No reference here, so the track is found by its handler type "text".
    const auto file = movie.mdat() + box("moov", mvhd(1000, 5000) + audio_trak(1, std::nullopt) + text_trak(track, movie.samples, 8));
    expect_chapters(read(file), {{"from handler", 0, 5000}});
}

TEST(Mp4Chapters, time_table_total_is_capped_at_100000_samples) {
    for (std::uint32_t total : {100'000u, 100'001u}) {
        SCOPED_TRACE(total);
        TextTrack track;
        // One entry claims the whole total, so the cap has to apply to the sum of the counts and
        // not to the number of entries. Exactly 100,000 is still accepted, even though only two
        // samples exist.
        track.stts_override = box("stts", full(0, be32(1) + be32(total) + be32(1)));
        const auto file = text_movie({"a", "b"}, {}, 5000, "", track);
        EXPECT_EQ(read(file).has_value(), total == 100'000u);
    }
}

TEST(Mp4Chapters, huge_counts_neither_allocate_nor_loop) {
    // Each table claims 2^32-1 entries in a payload of a few bytes.
    const std::string huge = be32(0xFFFFFFFFu);
    struct Case {
        const char* name;
        TextTrack track;
    };
    TextTrack stts_count, stsz_common, stsz_table;
    // Claims the huge number of entries but holds one.
    stts_count.stts_override = box("stts", full(0, huge + be32(1) + be32(1)));
    stsz_common.deltas = {1, 1};
    // A common size of 3 needs no table, so the payload length cannot limit the claimed count
    // here.
    stsz_common.stsz_override = box("stsz", full(0, be32(3) + huge));
    stsz_table.deltas = {1, 1};
    // A common size of 0 calls for a table, and just one entry of it is present.
    stsz_table.stsz_override = box("stsz", full(0, be32(0) + huge + be32(3)));
    for (const auto& c : {Case{"stts count", stts_count}, Case{"stsz common size", stsz_common}, Case{"stsz table", stsz_table}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(text_movie({"a", "b"}, c.track.deltas, 5000, "", c.track)).has_value());
    }
}

TEST(Mp4Chapters, chapter_tables_count_against_the_read_budget) {
    // 30,000 chapters (within the 100,000-sample cap): the time, size and chunk tables and the
    // samples read are counted; the file's own budget reads them all, a smaller one stops.
    std::vector<std::string> titles(30'000, "c");
    const std::string bytes = text_movie(titles, std::vector<std::uint32_t>(titles.size(), 1), 60'000);
    ScratchDir dir;
    const auto path = dir.write("many.m4b", bytes);
    auto own = core::budget::WorkBudget::for_file(path, "Audio file");
    // value_or turns a missing result into an empty list, so the check reports a size of 0 instead
    // of throwing.
    EXPECT_EQ(mp4_chapters::read_chapters(path, own).value_or(std::vector<AudiobookChapterInfo>{}).size(), 30'000u);
    const std::uint64_t lots = 1ull << 40;
    // The 40,000 items are more than the 30,000 entries of any one table, so the limit is passed
    // only if the tables add up in the same budget. The other two limits are set far out of reach
    // to leave the item count as the one that stops the read.
    core::budget::WorkBudget items(core::budget::WorkLimits{lots, 40'000, lots}, "Audio file");
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and throws again, because EXPECT_THROW sees
                // the type only if the exception leaves the block.
                mp4_chapters::read_chapters(path, items);
            } catch (const core::budget::BudgetExceeded& e) {
                EXPECT_STREQ(e.what(), "Audio file holds more than 40000 items");
                throw;
            }
        },
        core::budget::BudgetExceeded);
}

TEST(Mp4Chapters, one_byte_text_sample_discards_the_track) {
    Movie movie;
    // One byte cannot hold the 16-bit length a text sample starts with. The good sample before it
    // is given up too.
    movie.samples = {sample("good"), std::string(1, 'x')};
    TextTrack track;
    track.deltas = {1000, 1000};
    const auto file = movie.mdat() + box("moov", mvhd(1000, 5000) + audio_trak(1, 2) + text_trak(track, movie.samples, 8));
    EXPECT_FALSE(read(file).has_value());
}

TEST(Mp4Chapters, large_size_and_size_zero_boxes_are_walked) {
    // moov with a 64-bit size, a free box before it, and a chpl whose size field is 0.
    const std::string chpl_to_end = be32(0) + "chpl" + full(1, be32(0)) + u8(1) + be64(0) + u8(4) + "only";
    const auto file = box("free", "xx") + large_box("moov", mvhd(1000, 3000) + box("udta", chpl_to_end));
    expect_chapters(read(file), {{"only", 0, 3000}});
}

TEST(Mp4Chapters, damaged_structures_give_none) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain C string would end. The damaged sizes
    // are 4, less than the 8-byte header; 8, an empty moov; FFFFFFFF, far past the end of the
    // file; and a 64-bit size of 2, less than its 16-byte header.
    const std::string cases[] = {""s, "tiny"s, "\0\0\0\x04moov\0\0\0\0"s, "\0\0\0\x08moov"s, "\xFF\xFF\xFF\xFFmoov"s,
                                 "\0\0\0\x01moov\0\0\0\0\0\0\0\x02"s};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size());
        EXPECT_FALSE(read(c).has_value());
    }
    // Thousands of empty tracks stop at the track cap and give no chapters.
    std::string traks;
    for (int i = 0; i < 5000; ++i) traks += box("trak", "");
    EXPECT_FALSE(read(box("moov", traks)).has_value());
}

TEST(Mp4Chapters, big_endian_reads_need_all_bytes_inside) {
    const std::vector<std::uint8_t> bytes{0, 0, 1, 2, 3};
    // Offset 1 takes bytes 1 to 4, the last of the five. Offset 2 would need a sixth byte, and a
    // 64-bit read needs eight.
    EXPECT_EQ(mp4_chapters::be_u32_at(bytes, 1), 0x00010203u);
    EXPECT_FALSE(mp4_chapters::be_u32_at(bytes, 2).has_value());
    EXPECT_FALSE(mp4_chapters::be_u64_at(bytes, 0).has_value());
}

TEST(ChapterJson, compact_members_in_order) {
    std::vector<AudiobookChapterInfo> chapters{{0, "Intro \"1\"", 0, 1500, 1500}, {1, "B", 1500, 1500, 0}};
    // Compared as text to fix the member order, the lack of spaces and the escaped quotes. A
    // chapter of zero length is written like the others.
    EXPECT_EQ(chapters_to_json(chapters),
              R"([{"index":0,"title":"Intro \"1\"","startTimeMs":0,"endTimeMs":1500,"durationMs":1500},)"
              R"({"index":1,"title":"B","startTimeMs":1500,"endTimeMs":1500,"durationMs":0}])");
}

}  // namespace
}  // namespace folioark::media

namespace folioark::media {
namespace {

// esds payload: version/flags, ES descriptor > decoder config > AudioSpecificConfig.
std::vector<std::uint8_t> esds(std::vector<std::uint8_t> specific) {
    // The descriptors are built from the inside out, because each length covers everything nested
    // in it. Lengths in a single byte must stay below 128, since the high bit marks a
    // continuation.
    std::vector<std::uint8_t> dsi{0x05, static_cast<std::uint8_t>(specific.size())};
    dsi.insert(dsi.end(), specific.begin(), specific.end());
    // The 13 counts the two bytes written here and the eleven zeros added next.
    std::vector<std::uint8_t> config{0x04, static_cast<std::uint8_t>(13 + dsi.size()), 0x40, 0x15};
    config.insert(config.end(), 11, 0);
    config.insert(config.end(), dsi.begin(), dsi.end());
    // This length is spread over three bytes. 80 80 carry zero bits and the continuation mark, so
    // the reader has to join seven-bit groups to find the value in the last byte. The 3 counts the
    // two-byte id and the flags byte at the end of this list.
    std::vector<std::uint8_t> es{0x03, 0x80, 0x80, static_cast<std::uint8_t>(3 + config.size()), 0, 1, 0};
    es.insert(es.end(), config.begin(), config.end());
    std::vector<std::uint8_t> out{0, 0, 0, 0};
    out.insert(out.end(), es.begin(), es.end());
    return out;
}

TEST(AacChannels, decoder_configuration_table) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> specific;
        std::optional<std::int32_t> channels;
    };
    // The config starts with 5 bits of object type, 4 of frequency index and 4 of channel
    // configuration. 12 08 reads as 00010 0100 0001, so one channel. In 17 80 00 1F 08 the index
    // is 15, so a 24-bit frequency comes first and moves the channel bits into the last byte.
    // Configuration 0 gives no count, and a single byte ends before the channel bits.
    const Case cases[] = {
        {"AAC-LC 44.1 kHz mono", {0x12, 0x08}, 1},
        {"AAC-LC 44.1 kHz stereo", {0x12, 0x10}, 2},
        {"AAC-LC 48 kHz 5.1", {0x11, 0xB0}, 6},
        {"explicit frequency, mono", {0x17, 0x80, 0x00, 0x1F, 0x08}, 1},
        {"layout in a program element", {0x12, 0x00}, std::nullopt},
        {"cut short", {0x12}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mp4_chapters::esds_channel_count(esds(c.specific)), c.channels);
    }
    // The descriptor claims 127 bytes and the payload ends right there, so there is no count.
    EXPECT_FALSE(mp4_chapters::esds_channel_count(std::vector<std::uint8_t>{0, 0, 0, 0, 0x03, 0x7F}).has_value());
}

TEST(AacChannels, ffmpeg_files_match_ffprobe) {
    // The sample entry of this file says two channels, so a result of 1 shows that the count comes
    // from the decoder configuration.
    EXPECT_EQ(mp4_chapters::aac_channel_count(testing::fixture2("audio/book.m4b")), 1);
    EXPECT_EQ(mp4_chapters::aac_channel_count(testing::fixture2("audio/stereo.m4a")), 2);
    EXPECT_FALSE(mp4_chapters::aac_channel_count(testing::fixture2("audio/book.mp3")).has_value());
}

}  // namespace
}  // namespace folioark::media
