/*
 * Checks how tags and stream properties of an audio file become audiobook fields, chapters and
 * cover candidates. The first tests read real fixtures through read_metadata, which takes a path.
 * The AudiobookRules tests skip file reading: they fill a TaggedFile by hand and pass it to
 * build_metadata with a file name and a fresh budget, so one rule can be tested at a time.
 * Chapters arrive as JSON text, which is parsed again or compared as it stands.
 */
#include "media/audio/audiobook.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/fixture_path.hpp"
#include "media/test_budget.hpp"

namespace folioark::media::audiobook {
namespace {

using testing::fixture2;
using testing::ScratchDir;

using testing::strings;

TEST(AudiobookFields, m4b_made_by_ffmpeg) {
    const auto fields = read_metadata(fixture2("audio/book.m4b"));
    EXPECT_EQ(fields.title, "The Album Title");
    EXPECT_EQ(fields.authors, strings({"Album Artist"}));
    EXPECT_EQ(fields.narrator, "Nora Narrator");
    EXPECT_EQ(fields.description, "A short comment");
    EXPECT_EQ(fields.series_name, "The Series");
    // The series number is read from the track number item, as the rule tests further down show
    // with hand-made tags.
    EXPECT_EQ(fields.series_number, 7.0);
    EXPECT_EQ(fields.categories, strings({"Audiobook"}));
    EXPECT_FALSE(fields.publisher.has_value());
    EXPECT_FALSE(fields.published_date.has_value());
    EXPECT_EQ(fields.codec, "Mp4");
    EXPECT_EQ(fields.duration_seconds, 4);
    EXPECT_EQ(fields.sample_rate, 8000);
    // ffprobe reports one channel; the sample entry's own field would say two.
    EXPECT_EQ(fields.channels, 1);
    EXPECT_TRUE(fields.bitrate.has_value());
    EXPECT_EQ(fields.chapter_count, 3);
    ASSERT_TRUE(fields.chapters_json.has_value());
    const auto chapters = nlohmann::json::parse(*fields.chapters_json);
    // The literal is split in two because a hex escape takes in all hex digits after it, and the
    // "c" of "code" is one.
    EXPECT_EQ(chapters.at(2).at("title"), "\xC3\x9Cn\xC3\xAF" "code End");
    EXPECT_EQ(chapters.at(1).at("startTimeMs"), 1500);
}

TEST(AudiobookFields, title_falls_back_to_track_title_then_file_stem) {
    EXPECT_EQ(read_metadata(fixture2("audio/track_title_only.m4a")).title, "Only Track Title");
    const auto untagged = read_metadata(fixture2("audio/My Book.m4b"));
    EXPECT_EQ(untagged.title, "My Book");
    EXPECT_TRUE(untagged.authors.empty());
    EXPECT_FALSE(untagged.chapter_count.has_value());
    EXPECT_FALSE(untagged.chapters_json.has_value());
}

TEST(AudiobookFields, mp3_frames_written_by_mutagen) {
    const auto fields = read_metadata(fixture2("audio/frames.mp3"));
    EXPECT_EQ(fields.title, "Frames Track");
    EXPECT_EQ(fields.authors, strings({"Tx Album Artist"}));  // TXXX ALBUMARTIST before TPE1
    EXPECT_EQ(fields.description, "The description");       // COMM
    EXPECT_EQ(fields.series_name, "Series From TIT1");       // TIT1 is the grouping
    EXPECT_EQ(fields.language, "eng");                        // TLAN
    EXPECT_FALSE(fields.publisher.has_value());               // TPUB is not the label
    EXPECT_FALSE(fields.published_date.has_value());          // TDRC is a recording date
    EXPECT_EQ(fields.series_number, 7.0);                     // "+7"
    EXPECT_EQ(fields.categories, strings({"Fantasy"}));
    EXPECT_EQ(fields.codec, "Mpeg");
    EXPECT_EQ(fields.channels, 1);
    EXPECT_EQ(fields.sample_rate, 8000);
    // CHAP "1" (first in the tag) starts later: sorted, reindexed, default titles keep the
    // number of the frame's position in the tag.
    EXPECT_EQ(fields.chapter_count, 2);
    // Compared as text, so member order and the absence of spaces count too. Each duration is end
    // minus start, as in 4200 - 2000 = 2200.
    EXPECT_EQ(fields.chapters_json,
              R"([{"index":0,"title":"Chapter 2","startTimeMs":0,"endTimeMs":2000,"durationMs":2000},)"
              R"({"index":1,"title":"Chapter 1","startTimeMs":2000,"endTimeMs":4200,"durationMs":2200}])");
}

TEST(AudiobookFields, mp3_chapters_match_ffprobe) {
    const auto path = fixture2("audio/book.mp3");
    const auto fields = read_metadata(path);
    ASSERT_TRUE(fields.chapters_json.has_value());
    const auto got = nlohmann::json::parse(*fields.chapters_json);
    // ffprobe gives start and end in units of the chapter's time base. Comparing them directly
    // with milliseconds therefore relies on a time base of 1/1000 in the stored report.
    const auto probe = nlohmann::json::parse(testing::read_file(path.string() + ".chapters.json")).at("chapters");
    ASSERT_EQ(got.size(), probe.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at("startTimeMs"), probe[i].at("start"));
        EXPECT_EQ(got[i].at("endTimeMs"), probe[i].at("end"));
        EXPECT_EQ(got[i].at("title"), "ch" + std::to_string(i));  // element ids, not the TIT2 sub-frames
    }
    EXPECT_EQ(fields.title, "The Album Title");
}

TEST(AudiobookFields, flac_year_and_label_are_read) {
    const auto fields = read_metadata(fixture2("audio/book.flac"));
    EXPECT_EQ(fields.title, "Flac Album");
    EXPECT_EQ(fields.published_date, "2019");
    EXPECT_EQ(fields.publisher, "Flac Label");
    EXPECT_EQ(fields.codec, "Flac");
}

TEST(AudiobookFields, type_is_sniffed_when_the_extension_names_none) {
    ScratchDir dir;
    // The bytes are those of an MP3 under a name that says nothing about the type, so the codec
    // can come only from the content.
    const auto copy = dir.write("book.bin", testing::read_file(fixture2("audio/book.mp3")));
    EXPECT_EQ(read_metadata(copy).codec, "Mpeg");
}

TEST(AudiobookFields, unreadable_files_fail_with_the_step_that_failed) {
    ScratchDir dir;
    struct Case {
        std::filesystem::path path;
        const char* prefix;
    };
    // A known extension settles the type, so bad content fails in the read step. Only the unknown
    // .xyz gets as far as sniffing and fails there, while a missing file fails before either.
    const Case cases[] = {
        {dir.path() / "missing.m4b", "Failed to open audio file: "},
        {dir.write("text.mp3", std::string(4096, 'x')), "Failed to read audio file: "},
        {dir.write("text.m4b", "not an mp4 at all"), "Failed to read audio file: "},
        {dir.write("noise.xyz", "not audio"), "Failed to sniff audio file type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        try {
            read_metadata(c.path);
            // Reached only if nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const AudioReadError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
        }
    }
}

TEST(AudiobookCover, pictures_of_the_chosen_tag_in_order) {
    // Candidates are returned undecoded and unfiltered: the damaged first picture and the repeated
    // third one are both in the list. Choosing the one that decodes is left to the processor.
    const auto pictures = cover_candidates(fixture2("audio/pictures.mp3"), testing::fresh_budget());
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_TRUE(pictures[0].starts_with("\xFF\xD8\xFF\x00 not"));
    EXPECT_EQ(pictures[1], pictures[2]);
    EXPECT_EQ(cover_candidates(fixture2("audio/book.m4b"), testing::fresh_budget()).size(), 1u);
    EXPECT_TRUE(cover_candidates(fixture2("audio/My Book.m4b"), testing::fresh_budget()).empty());
}

// ---- rules on an already read file ----
TaggedFile one_tag(std::vector<TagItem> items, AudioFileType type = AudioFileType::Mp4) {
    TaggedFile file;
    file.type = type;
    // This is 100 ms short of an hour, so the test on whole seconds can tell truncation (3599)
    // from rounding (3600).
    file.properties.duration_ms = 3'599'900;
    // The tag gets the primary type of the file type, so build_metadata picks it without falling
    // back to another tag.
    file.tags.push_back(AudioTag{primary_tag_type(type), std::move(items), {}});
    return file;
}

TEST(AudiobookRules, track_number_reads_as_unsigned_32_bit) {
    struct Case {
        const char* text;
        std::optional<double> number;
    };
    // The whole text must be a number: one leading plus and leading zeros pass, but a space, a
    // minus or a "/12" gives no value. 4294967295 is 2^32 - 1, the largest accepted, and one more
    // gives none instead of wrapping to 0.
    const Case cases[] = {{"7", 7.0}, {"+7", 7.0}, {"07", 7.0}, {"4294967295", 4294967295.0}, {"7/12", std::nullopt},
                          {"", std::nullopt}, {"+", std::nullopt}, {"-7", std::nullopt}, {" 7", std::nullopt},
                          {"4294967296", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(build_metadata(one_tag({{ItemKey::TrackNumber, c.text}}), "x.m4b", testing::fresh_budget()).series_number, c.number);
    }
}

TEST(AudiobookRules, empty_album_values_are_kept_and_block_fallbacks) {
    // An item that is present but empty still counts as found. The title stays "" and does not
    // become "Track" or "Stem", and the empty album artist keeps "Artist" from being used. Empty
    // authors and genres add no list entry, and the comment keeps its spaces.
    const auto fields = build_metadata(one_tag({{ItemKey::AlbumTitle, ""}, {ItemKey::TrackTitle, "Track"},
                                              {ItemKey::AlbumArtist, ""}, {ItemKey::TrackArtist, "Artist"},
                                              {ItemKey::Genre, ""}, {ItemKey::Comment, "  spaced  "}}),
                                     "/books/Stem.m4b", testing::fresh_budget());
    EXPECT_EQ(fields.title, "");
    EXPECT_TRUE(fields.authors.empty());
    EXPECT_TRUE(fields.categories.empty());
    EXPECT_EQ(fields.description, "  spaced  ");
    EXPECT_EQ(fields.duration_seconds, 3599);
}

TEST(AudiobookRules, album_artist_is_one_author_unsplit) {
    EXPECT_EQ(build_metadata(one_tag({{ItemKey::AlbumArtist, "A; B"}}), "x.m4b", testing::fresh_budget()).authors, strings({"A; B"}));
}

TEST(AudiobookRules, first_item_of_a_key_decides_even_when_not_text) {
    // An item with nullopt has no text. The lookup stops at the first AlbumTitle, so "Later" is
    // not considered and the title comes from the next key, TrackTitle.
    const auto fields = build_metadata(one_tag({{ItemKey::AlbumTitle, std::nullopt}, {ItemKey::AlbumTitle, "Later"},
                                              {ItemKey::TrackTitle, "Track"}}),
                                     "x.m4b", testing::fresh_budget());
    EXPECT_EQ(fields.title, "Track");
}

TEST(AudiobookRules, primary_tag_type_wins_over_earlier_tags) {
    TaggedFile file;
    file.type = AudioFileType::Mpeg;
    // The APE tag is put first on purpose: if order decided, its title would win. For Mpeg the
    // primary type is Id3v2.
    file.tags.push_back(AudioTag{TagType::Ape, {{ItemKey::AlbumTitle, "From APE"}}, {}});
    file.tags.push_back(AudioTag{TagType::Id3v2, {{ItemKey::AlbumTitle, "From ID3v2"}}, {}});
    EXPECT_EQ(build_metadata(file, "x.mp3", testing::fresh_budget()).title, "From ID3v2");
    // The same file loses one tag at a time: without ID3v2 the APE tag is used, and without tags
    // the file stem is. The stem drops only the last extension, so "x.y.mp3" gives "x.y".
    file.tags.pop_back();
    EXPECT_EQ(build_metadata(file, "x.mp3", testing::fresh_budget()).title, "From APE");
    file.tags.clear();
    EXPECT_EQ(build_metadata(file, "dir/x.y.mp3", testing::fresh_budget()).title, "x.y");
}

TEST(AudiobookRules, id3_chapter_titles_and_durations) {
    // An element id serves as the title unless it is empty or just digits; then the title is
    // "Chapter" and the position counted from 1, so "12" in second place becomes "Chapter 2". The
    // duration is plain end minus start, here 2500 - 3000 = -500, with no clamping at this stage.
    const auto chapters = read_id3_chapters({{"ch0", 0, 1000}, {"12", 1000, 2000}, {"", 3000, 2500}});
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].title, "ch0");
    EXPECT_EQ(chapters[1].title, "Chapter 2");
    EXPECT_EQ(chapters[2].title, "Chapter 3");
    EXPECT_EQ(chapters[2].duration_ms, -500);
}

}  // namespace
}  // namespace folioark::media::audiobook
