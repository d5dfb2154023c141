#include "media/writer/audiobook_metadata_writer.hpp"

#include "media/audio/audiobook.hpp"
#include "media/fixture_path.hpp"
#include "media/writer/writer_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

// The written files are checked three ways: by our own audio reader, by mutagen (the stored
// keys, tag type and version) and by ffprobe (an independent demuxer still reads the file
// and its tags).

namespace folioark::media::writer {
namespace {

namespace fs = std::filesystem;
using media::testing::fixture2;
using media::testing::read_file;
using media::testing::ScratchDir;
using ::testing::StartsWith;

// Standard output of a command that must succeed.
std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

using test_support::quoted;

// {"format", "id3_version", "tags": {key: [texts]}, "ape": {key: [texts]} or null}
nlohmann::json mutagen_dump(const fs::path& path) {
    const auto script = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/writer/tools/dump_tags.py";
    return nlohmann::json::parse(output_of("/usr/bin/python3 " + quoted(script) + " " + quoted(path)));
}

struct Probe {
    std::string codec;
    double duration = 0;
    std::map<std::string, std::string> tags;  // keys in lower case, format and stream tags
};

Probe ffprobe(const fs::path& path) {
    const auto json = nlohmann::json::parse(
        output_of("ffprobe -v error -show_format -show_streams -select_streams a:0 -of json " + quoted(path)));
    Probe probe;
    probe.codec = json["streams"][0].value("codec_name", "");
    probe.duration = std::stod(json["format"].value("duration", "0"));
    // Ogg keeps its comments on the stream, the other containers on the format.
    for (const auto* where : {&json["streams"][0], &json["format"]}) {
        if (!where->contains("tags")) continue;
        for (const auto& [key, value] : (*where)["tags"].items()) {
            std::string lower = key;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            probe.tags[lower] = value.get<std::string>();
        }
    }
    return probe;
}

// The stored texts of one key; empty when the key is absent.
std::vector<std::string> stored(const nlohmann::json& dump, const std::string& key, const char* where = "tags") {
    if (dump[where].is_null() || !dump[where].contains(key)) return {};
    return dump[where][key].get<std::vector<std::string>>();
}

fs::path copy_fixture(const ScratchDir& dir, const fs::path& source, const std::string& name) {
    const auto target = dir.path() / name;
    fs::copy_file(source, target);
    return target;
}

MetadataForWrite audiobook_record() {
    MetadataForWrite m;
    m.metadata.title = "Written Title";
    m.metadata.subtitle = "Never Written Subtitle";
    m.metadata.narrator = "Nia Narrator";
    m.metadata.description = "Ünïcode description";
    m.metadata.publisher = "Written Publisher";
    m.metadata.published_date = "2021-05-03";
    m.metadata.language = "en";
    m.metadata.series_name = "Written Series";
    m.metadata.series_number = 3.7;
    m.metadata.isbn_13 = "9780000000002";
    m.authors = {"Ann Author", "Bob Writer"};
    m.categories = {"Fantasy", "Mystery"};
    m.tags = {"Never Written Tag"};
    m.moods = {"Never Written Mood"};
    m.audio_file_count = 1;  // the book's only file: its track number is the series number
    return m;
}

MetadataForWrite everything_cleared() {
    MetadataForWrite m = audiobook_record();
    auto& c = m.clear_flags;
    c.title = c.authors = c.narrator = c.description = true;
    c.publisher = c.published_date = c.categories = c.language = true;
    // Flags this writer does not consult: the series below is still written.
    c.series_name = c.series_number = c.subtitle = true;
    return m;
}

// Stored keys of each tag type, in the order of the written fields.
struct TagKeys {
    const char* where;  // "tags" or "ape" in the mutagen dump
    std::vector<std::string> album, album_artist, composer, comment, label, dates, genre, language, group, track;
    std::vector<std::string> track_title;  // the title players show: the book's, for a book in one file
    std::string written_track;             // how the track number 3 reads back
    std::vector<std::string> artist;       // the track artist, which players show as the author
};

const TagKeys id3v2_keys{"tags",   {"TALB"}, {"TPE2"}, {"TCOM"},     {"COMM::XXX"}, {"TPUB"},
                         {"TDRC"}, {"TCON"}, {"TLAN"}, {"TIT1"},     {"TRCK"},      {"TIT2"}, "3", {"TPE1"}};
const TagKeys mp4_keys{"tags",
                       {"\xC2\xA9" "alb"},
                       {"aART"},
                       {"\xC2\xA9" "wrt"},
                       {"\xC2\xA9" "cmt"},
                       {"----:com.apple.iTunes:LABEL"},
                       {"\xC2\xA9" "day"},
                       {"\xC2\xA9" "gen"},
                       {"----:com.apple.iTunes:LANGUAGE"},
                       {"\xC2\xA9" "grp"},
                       {"trkn"},
                       {"\xC2\xA9" "nam"},
                       "3/0",
                       {"\xC2\xA9" "ART"}};
const TagKeys vorbis_keys{"tags",   {"ALBUM"},          {"ALBUMARTIST"}, {"COMPOSER"}, {"COMMENT"}, {"LABEL"},
                          {"DATE", "YEAR"}, {"GENRE"}, {"LANGUAGE"}, {"GROUPING"}, {"TRACKNUMBER"},
                          {"TITLE"}, "3", {"ARTIST"}};
const TagKeys ape_keys{"ape",    {"Album"},    {"Album Artist"}, {"Composer"}, {"Comment"}, {"Label"},
                       {"Year"}, {"Genre"},    {"language"},     {"Grouping"}, {"Track"},   {"Title"}, "3", {"Artist"}};

struct FileCase {
    const char* name;
    fs::path fixture;
    std::string extension;
    const TagKeys* keys;
    bool reader_sees_publisher;  // ID3v2's TPUB is not read back as the publisher
    bool reader_sees_year;       // only Vorbis comments carry a YEAR the reader takes
    bool ffprobe_sees_tags;      // ffmpeg reads no APE tag in an MP3
    std::vector<std::string> aliases_removed;  // stored aliases of the same items, gone after writing
};

std::vector<FileCase> file_cases() {
    const auto w = [](const char* name) { return fixture2(std::string("audio_writer/") + name); };
    const auto a = [](const char* name) { return fixture2(std::string("audio/") + name); };
    return {
        {"tagged_mp3_id3v2", w("tagged.mp3"), "mp3", &id3v2_keys, false, false, true,
         {"TXXX:ALBUMARTIST", "COMM::eng"}},
        {"untagged_mp3_gets_id3v2", w("untagged.mp3"), "mp3", &id3v2_keys, false, false, true, {}},
        {"untagged_wav_gets_id3v2", w("untagged.wav"), "wav", &id3v2_keys, false, false, true, {}},
        {"m4b_item_list", a("book.m4b"), "m4b", &mp4_keys, true, false, true, {}},
        {"flac_vorbis_comments", a("book.flac"), "flac", &vorbis_keys, true, true, true, {}},
        {"ogg_vorbis_comments", w("book.ogg"), "ogg", &vorbis_keys, true, true, true, {"ALBUM ARTIST", "ORGANIZATION"}},
        {"opus_vorbis_comments", w("book.opus"), "opus", &vorbis_keys, true, true, true, {}},
        {"mp3_with_only_ape", w("ape.mp3"), "mp3", &ape_keys, true, false, false, {"ALBUMARTIST"}},
    };
}

TEST(AudiobookMetadataWriter, writes_every_field_under_the_tag_types_keys) {
    for (const auto& c : file_cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = copy_fixture(dir, c.fixture, "book." + c.extension);
        const auto before = mutagen_dump(path);
        const auto probe_before = ffprobe(path);

        AudiobookMetadataWriter().write_metadata(path.string(), audiobook_record());

        const auto dump = mutagen_dump(path);
        const auto& k = *c.keys;
        const auto expect_all = [&](const std::vector<std::string>& keys, const std::string& text) {
            for (const auto& key : keys) EXPECT_THAT(stored(dump, key, k.where), ::testing::ElementsAre(text)) << key;
        };
        expect_all(k.album, "Written Title");
        expect_all(k.album_artist, "Ann Author; Bob Writer");
        expect_all(k.artist, "Ann Author; Bob Writer");
        expect_all(k.composer, "Nia Narrator");
        expect_all(k.comment, "Ünïcode description");
        expect_all(k.label, "Written Publisher");
        expect_all(k.dates, "2021");
        expect_all(k.genre, "Fantasy; Mystery");
        expect_all(k.language, "en");
        expect_all(k.group, "Written Series");
        expect_all(k.track, k.written_track);
        for (const auto& alias : c.aliases_removed) EXPECT_TRUE(stored(dump, alias, k.where).empty()) << alias;
        // A book in one file: players show the track title, so it carries the book's title too.
        expect_all(k.track_title, "Written Title");
        EXPECT_THAT(dump.dump(), ::testing::Not(::testing::HasSubstr("Never Written")));
        if (c.keys == &id3v2_keys) {
            EXPECT_EQ(dump["id3_version"], "2.4");
        }

        const auto book = audiobook::read_metadata(path);
        EXPECT_EQ(book.title, "Written Title");
        EXPECT_THAT(book.authors, ::testing::ElementsAre("Ann Author; Bob Writer"));
        EXPECT_EQ(book.narrator, "Nia Narrator");
        EXPECT_EQ(book.description, "Ünïcode description");
        EXPECT_THAT(book.categories, ::testing::ElementsAre("Fantasy; Mystery"));
        EXPECT_EQ(book.language, "en");
        EXPECT_EQ(book.series_name, "Written Series");
        EXPECT_EQ(book.series_number, 3.0);
        EXPECT_EQ(book.publisher.has_value(), c.reader_sees_publisher);
        if (c.reader_sees_publisher) {
            EXPECT_EQ(book.publisher, "Written Publisher");
        }
        EXPECT_EQ(book.published_date.has_value(), c.reader_sees_year);
        if (c.reader_sees_year) {
            EXPECT_EQ(book.published_date, "2021");
        }

        // Still audio to an independent demuxer (an MP3 without a frame index has its
        // duration estimated from the file size, so only its presence is compared).
        auto probe = ffprobe(path);
        EXPECT_EQ(probe.codec, probe_before.codec);
        EXPECT_GT(probe.duration, 0.5);
        if (c.ffprobe_sees_tags) {
            EXPECT_EQ(probe.tags["album"], "Written Title");
            EXPECT_EQ(probe.tags["title"], "Written Title");
            EXPECT_EQ(probe.tags["genre"], "Fantasy; Mystery");
        }
    }
}

TEST(AudiobookMetadataWriter, clear_flags_remove_entries_even_when_values_are_present) {
    for (const auto& c : file_cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = copy_fixture(dir, c.fixture, "book." + c.extension);
        AudiobookMetadataWriter().write_metadata(path.string(), audiobook_record());
        AudiobookMetadataWriter().write_metadata(path.string(), everything_cleared());

        const auto dump = mutagen_dump(path);
        const auto& k = *c.keys;
        for (const auto* keys : {&k.album, &k.track_title, &k.album_artist, &k.artist, &k.composer, &k.comment, &k.label,
                                 &k.dates, &k.genre, &k.language}) {
            for (const auto& key : *keys) EXPECT_TRUE(stored(dump, key, k.where).empty()) << key;
        }
        // The series has no clear flag in this writer: it is written whatever the flags say.
        EXPECT_THAT(stored(dump, k.group.front(), k.where), ::testing::ElementsAre("Written Series"));
        EXPECT_THAT(stored(dump, k.track.front(), k.where), ::testing::ElementsAre(k.written_track));

        const auto book = audiobook::read_metadata(path);
        // The reader falls back to the track artist and the track title: one left behind would
        // bring the old author or title back.
        EXPECT_TRUE(book.authors.empty());
        EXPECT_NE(book.title.value_or(""), "Written Title");
        EXPECT_FALSE(book.narrator.has_value());
        EXPECT_FALSE(book.description.has_value());
        EXPECT_FALSE(book.language.has_value());
        EXPECT_TRUE(book.categories.empty());
    }
}

TEST(AudiobookMetadataWriter, described_comments_and_chapters_survive_a_cleared_description) {
    ScratchDir dir;
    const auto path = copy_fixture(dir, fixture2("audio_writer/tagged.mp3"), "book.mp3");
    AudiobookMetadataWriter().write_metadata(path.string(), everything_cleared());
    const auto dump = mutagen_dump(path);
    EXPECT_THAT(stored(dump, "COMM:iTunNORM:eng"), ::testing::ElementsAre("00000001 00000002"));
    EXPECT_TRUE(stored(dump, "COMM::eng").empty());
    EXPECT_THAT(stored(dump, "CHAP:ch0"), ::testing::ElementsAre("0-500"));
    EXPECT_THAT(stored(dump, "CHAP:ch1"), ::testing::ElementsAre("500-1000"));
    EXPECT_EQ(audiobook::read_metadata(path).chapter_count, 2);
}

TEST(AudiobookMetadataWriter, absent_values_leave_the_stored_entries_alone) {
    MetadataForWrite empty;  // empty title, no lists, every optional absent
    // The series clear flags are not consulted: an absent series never removes the grouping.
    empty.clear_flags.series_name = empty.clear_flags.series_number = true;
    for (const auto& c : file_cases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = copy_fixture(dir, c.fixture, "book." + c.extension);
        auto before = mutagen_dump(path);
        AudiobookMetadataWriter().write_metadata(path.string(), empty);
        auto after = mutagen_dump(path);
        // An ID3v2.3 tag comes back as 2.4 with the same frames.
        before.erase("id3_version");
        after.erase("id3_version");
        EXPECT_EQ(after, before);
    }
}

TEST(AudiobookMetadataWriter, m4b_takes_the_title_as_its_track_title_and_keeps_its_cover_and_chapters) {
    ScratchDir dir;
    const auto path = copy_fixture(dir, fixture2("audio/book.m4b"), "book.m4b");
    const auto chapters_before = audiobook::read_metadata(path).chapters_json;
    ASSERT_TRUE(chapters_before.has_value());
    ASSERT_THAT(stored(mutagen_dump(path), "\xC2\xA9" "nam"), ::testing::ElementsAre("Track Title"));
    AudiobookMetadataWriter().write_metadata(path.string(), audiobook_record());
    const auto dump = mutagen_dump(path);
    EXPECT_THAT(stored(dump, "\xC2\xA9" "nam"), ::testing::ElementsAre("Written Title"));
    EXPECT_THAT(stored(dump, "covr"), ::testing::ElementsAre("<picture>"));
    EXPECT_EQ(audiobook::read_metadata(path).chapters_json, chapters_before);
    const auto probed = nlohmann::json::parse(output_of("ffprobe -v error -show_chapters -of json " + quoted(path)));
    EXPECT_EQ(probed["chapters"].size(), 3u);
}

TEST(AudiobookMetadataWriter, series_number_becomes_a_clamped_whole_track_number) {
    struct Case {
        double number;
        const char* id3_track;  // TRCK text
        const char* mp4_track;  // trkn pair; empty: not stored (the atom holds 16 bits)
    };
    const Case cases[] = {
        {3.7, "3", "3/0"},
        {-2, "0", "0/0"},
        {0.999, "0", "0/0"},
        {65535, "65535", "65535/0"},
        {65536, "65536", ""},
        {5e12, "4294967295", ""},
        {std::numeric_limits<double>::infinity(), "4294967295", ""},
        {std::numeric_limits<double>::quiet_NaN(), "0", "0/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        ScratchDir dir;
        const auto mp3 = copy_fixture(dir, fixture2("audio_writer/tagged.mp3"), "book.mp3");
        const auto m4b = copy_fixture(dir, fixture2("audio/book.m4b"), "book.m4b");
        MetadataForWrite m;
        m.metadata.series_number = c.number;
        m.audio_file_count = 1;
        AudiobookMetadataWriter().write_metadata(mp3.string(), m);
        AudiobookMetadataWriter().write_metadata(m4b.string(), m);
        EXPECT_THAT(stored(mutagen_dump(mp3), "TRCK"), ::testing::ElementsAre(c.id3_track));
        const auto trkn = stored(mutagen_dump(m4b), "trkn");
        if (*c.mp4_track) {
            EXPECT_THAT(trkn, ::testing::ElementsAre(c.mp4_track));
        } else {
            EXPECT_TRUE(trkn.empty());
        }
    }
}

// A book in three files that ffmpeg tagged 1/3, 2/3 and 3/3: written with a series number,
// each file keeps the track number that orders it. Not counting the files keeps them too;
// only a book's single file takes the series number.
TEST(AudiobookMetadataWriter, files_of_a_book_in_several_files_keep_their_track_numbers) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) FOLIOARK_PEER_MISSING("ffmpeg is not installed (scripts/setup installs it)");
    struct Case {
        const char* extension;
        const char* encoder;
        const char* key;           // the stored track number
        const char* single_track;  // how the series number 2.5 reads back for a book's only file
    };
    const Case cases[] = {
        {"mp3", "-c:a libmp3lame -b:a 8k", "TRCK", "2"},
        {"m4b", "-c:a aac -b:a 16k", "trkn", "2/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        ScratchDir dir;
        std::vector<fs::path> parts;
        for (int i = 1; i <= 3; ++i) {
            parts.push_back(dir.path() / ("part" + std::to_string(i) + "." + c.extension));
            output_of("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=8000 -ac 1 " +
                std::string(c.encoder) + " -metadata album='Three Parts' -metadata title='Part " + std::to_string(i) +
                "' -metadata track=" + std::to_string(i) + "/3 " + quoted(parts.back()));
        }
        auto m = audiobook_record();
        m.metadata.series_number = 2.5;
        for (const std::size_t count : {std::size_t{3}, std::size_t{0}}) {
            m.audio_file_count = count;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                AudiobookMetadataWriter().write_metadata(parts[i].string(), m);
                const auto dump = mutagen_dump(parts[i]);
                EXPECT_THAT(stored(dump, c.key), ::testing::ElementsAre(std::to_string(i + 1) + "/3"))
                    << "file " << i + 1 << " of a book counted as " << count;
                EXPECT_EQ(audiobook::read_metadata(parts[i]).title, "Written Title");
                // Each file's own title names its chapter: the book's title is its album only.
                EXPECT_EQ(ffprobe(parts[i]).tags["title"], "Part " + std::to_string(i + 1));
            }
        }
        m.audio_file_count = 1;
        AudiobookMetadataWriter().write_metadata(parts[0].string(), m);
        EXPECT_THAT(stored(mutagen_dump(parts[0]), c.key), ::testing::ElementsAre(c.single_track));
    }
}

TEST(AudiobookMetadataWriter, published_date_keeps_the_text_before_the_first_dash) {
    const std::pair<const char*, const char*> cases[] = {
        {"2021-05-03", "2021"}, {"1999", "1999"}, {"Spring 2020", "Spring 2020"}, {"2020-", "2020"}};
    for (const auto& [date, year] : cases) {
        SCOPED_TRACE(date);
        ScratchDir dir;
        const auto path = copy_fixture(dir, fixture2("audio/book.flac"), "book.flac");
        MetadataForWrite m;
        m.metadata.published_date = date;
        AudiobookMetadataWriter().write_metadata(path.string(), m);
        const auto dump = mutagen_dump(path);
        EXPECT_THAT(stored(dump, "DATE"), ::testing::ElementsAre(year));
        EXPECT_THAT(stored(dump, "YEAR"), ::testing::ElementsAre(year));
    }
}

// A file whose only tag is of a type with fixed fields (ID3v1, RIFF INFO) is written there,
// as far as those fields go, and gets no second tag beside it.
TEST(AudiobookMetadataWriter, only_tag_of_fixed_fields_is_written_in_place) {
    struct Case {
        const char* name;
        const char* fixture;
        const char* extension;
        std::vector<std::string> categories;
        nlohmann::json id3_version;  // as mutagen sees the ID3 tag: the ID3v1 trailer, no ID3v2
    };
    const Case cases[] = {
        {"mp3_with_only_id3v1", "audio_writer/id3v1.mp3", "mp3", {"Audiobook"}, "1.1"},
        {"wav_with_only_riff_info", "audio_writer/info.wav", "wav", {"Fantasy", "Mystery"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = copy_fixture(dir, fixture2(c.fixture), std::string("book.") + c.extension);
        auto m = audiobook_record();
        m.categories = c.categories;  // ID3v1 stores only genres of its standard list
        AudiobookMetadataWriter().write_metadata(path.string(), m);

        EXPECT_EQ(mutagen_dump(path)["id3_version"], c.id3_version) << "no ID3v2 tag is added";
        const auto book = audiobook::read_metadata(path);
        EXPECT_EQ(book.title, "Written Title");
        EXPECT_EQ(book.description, "Ünïcode description");
        const auto genre = m.categories.size() == 1 ? "Audiobook" : "Fantasy; Mystery";
        EXPECT_THAT(book.categories, ::testing::ElementsAre(genre));
        EXPECT_EQ(book.series_number, 3.0);
        auto probe = ffprobe(path);
        EXPECT_EQ(probe.tags["album"], "Written Title");
        EXPECT_EQ(probe.tags["title"], "Written Title");  // the book's only file: its track title too
        EXPECT_EQ(probe.tags["date"], "2021");
    }
}

TEST(AudiobookMetadataWriter, unwritable_input_fails_with_its_error_and_stays_untouched) {
    struct Case {
        const char* name;
        std::string file_name;
        std::string content;  // empty: the file is not created
        const char* message;
    };
    const std::string mp3 = read_file(fixture2("audio_writer/untagged.mp3"));
    const std::string untagged_m4b = read_file(fixture2("audio_writer/untagged.m4b"));
    const Case cases[] = {
        {"text_named_mp3", "book.mp3", "plain text, not audio at all\n", "Parse error: Cannot read audio file: "},
        {"text_named_m4b", "book.m4b", "plain text, not audio at all\n", "Parse error: Cannot read audio file: "},
        {"audio_named_txt", "book.txt", mp3, "Parse error: Cannot read audio file: "},
        {"audio_without_extension", "book", mp3, "Parse error: Cannot read audio file: "},
        {"missing_file", "absent.mp3", "", "Parse error: Cannot read audio file: "},
        {"untagged_m4b_cannot_carry_id3v2", "book.m4b", untagged_m4b, "Parse error: Cannot write audio tags: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto path = c.content.empty() ? dir.path() / c.file_name : dir.write(c.file_name, c.content);
        try {
            AudiobookMetadataWriter().write_metadata(path.string(), audiobook_record());
            ADD_FAILURE() << "no error";
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
            EXPECT_THAT(e.what(), StartsWith(c.message));
        }
        if (c.content.empty()) {
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_TRUE(read_file(path) == c.content) << "the file was changed";
        }
    }
}

// Root opens any file for writing, so the refusal is shown from a child process that has
// given up root; an ordinary user only needs the file made read-only.
TEST(AudiobookMetadataWriter, file_that_cannot_be_opened_for_writing_is_an_io_error) {
    ScratchDir dir;
    const auto path = copy_fixture(dir, fixture2("audio_writer/tagged.mp3"), "book.mp3");
    const auto original = read_file(path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto attempt = [&]() -> int {
        try {
            AudiobookMetadataWriter().write_metadata(path.string(), audiobook_record());
            return 1;
        } catch (const MediaError& e) {
            const bool io = e.kind() == processor::MediaErrorKind::Io &&
                            std::string(e.what()).starts_with("I/O error: Cannot open audio file for writing: ");
            return io ? 0 : 2;
        }
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(attempt(), 0);
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(attempt());
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error, 3: could not drop root";
    }
    EXPECT_TRUE(read_file(path) == original) << "the file was changed";
}

TEST(AudiobookMetadataWriter, series_track_number_clamps_and_truncates) {
    EXPECT_EQ(series_track_number(3.7), 3u);
    EXPECT_EQ(series_track_number(-0.5), 0u);
    EXPECT_EQ(series_track_number(4294967294.9), 4294967294u);
    EXPECT_EQ(series_track_number(-std::numeric_limits<double>::infinity()), 0u);
}

}  // namespace
}  // namespace folioark::media::writer
