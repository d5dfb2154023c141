#include "media/processor/fb2_processor.hpp"

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

namespace folioark::media::processor {
namespace {

using test::fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Fb2Processor fb2_processor;
using M = ExtractedMetadata;

std::string error_of(const std::filesystem::path& path) {
    try {
        fb2_processor.extract_metadata(path);
    } catch (const MediaError& e) {
        return e.what();
    }
    return "no error";
}

TEST(Fb2Processor, CalibreFb2PlainAndGzipped) {
    for (const char* file : {"books/calibre.fb2", "books/calibre.fb2.gz", "books/gzipped-no-extension.fb2"}) {
        SCOPED_TRACE(file);
        ProcessedMedia media = fb2_processor.process(fixture(file));
        const ExtractedMetadata& m = media.metadata;
        EXPECT_EQ(m.title, "The Lighthouse Keeper");
        EXPECT_THAT(m.authors, ElementsAre("Ada Byrne", "Tom\xC3\xA1s \xC3\x93 Briain"));
        EXPECT_EQ(m.language, "fr");
        EXPECT_THAT(m.categories, ElementsAre("antique", "Sea", "Lighthouses"));  // genre, then keywords
        EXPECT_EQ(m.series_name, "Coastal Tales");
        EXPECT_EQ(m.series_number, 2.5);
        EXPECT_EQ(m.description, "A **bold** tale.");
        EXPECT_EQ(m.publisher, "Harbour Press");
        EXPECT_EQ(m.published_date, "2019");  // no title-info date: publish-info's year
        EXPECT_EQ(m.isbn_13, "9780306406157");
        ExtractedMetadata rest = m;  // nothing else is ever set
        for (auto field : {&M::title, &M::language, &M::series_name, &M::description, &M::publisher,
                           &M::published_date, &M::isbn_13}) {
            (rest.*field).reset();
        }
        rest.series_number.reset();
        rest.authors.clear();
        rest.categories.clear();
        EXPECT_EQ(rest, ExtractedMetadata{});
        ASSERT_TRUE(media.cover);
        // The embedded picture is calibre's copy of the 60x90 gradient.
        EXPECT_EQ(media.cover->width, 60u);
        EXPECT_EQ(media.cover->height, 90u);
    }
}

TEST(Fb2Processor, EdgeCasesOfTitleInfo) {
    ExtractedMetadata m = fb2_processor.extract_metadata(fixture("fb2/Edge Cases.fb2"));
    EXPECT_EQ(m.title, "Edge Cases");  // no book-title: the file stem
    EXPECT_THAT(m.authors, ElementsAre("Solo", "Nick", "Ann B. Cole"));
    EXPECT_THAT(m.categories, ElementsAre("sf_space", "space", "ships", "moons"));
    EXPECT_EQ(m.description, "First real annotation.");
    EXPECT_EQ(m.language, std::nullopt);  // UND
    EXPECT_EQ(m.series_name, "Star Lanes");
    EXPECT_EQ(m.series_number, std::nullopt);  // "two"; the second sequence is not looked at
    EXPECT_EQ(m.publisher, "Orbit Works");
    EXPECT_EQ(m.published_date, "1999");
    EXPECT_EQ(m.isbn_13, std::nullopt);  // begins with 979
    EXPECT_EQ(m.isbn_10, std::nullopt);
}

TEST(Fb2Processor, CoverWithoutCoverpageIsAnImageBinaryNamedCover) {
    auto cover = fb2_processor.extract_cover(fixture("fb2/Edge Cases.fb2"));
    ASSERT_TRUE(cover);  // "cover-text" is text/plain; "MyCOVER.png" is the picture
    EXPECT_EQ(cover->width, 3u);
    EXPECT_EQ(cover->height, 5u);
}

TEST(Fb2Processor, ReferencedCoverAndDates) {
    for (const char* file : {"fb2/referenced-cover.fb2", "fb2/REFERENCED.FB2.GZ"}) {
        SCOPED_TRACE(file);
        ExtractedMetadata m = fb2_processor.extract_metadata(fixture(file));
        EXPECT_EQ(m.title, "Referenced");
        EXPECT_EQ(m.published_date, "Spring 2001");  // the element's text, not its value attribute
        EXPECT_EQ(m.language, "en");
        EXPECT_EQ(m.isbn_10, std::nullopt);  // the X is dropped, nine digits remain
        auto cover = fb2_processor.extract_cover(fixture(file));
        ASSERT_TRUE(cover);  // first reference "#pic.png"; its empty twin is passed over
        EXPECT_EQ(cover->width, 2u);
        const std::uint8_t* p = cover->pixels.data();
        EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{255, 128, 0}));
    }
}

TEST(Fb2Processor, UndecodableCoverIsOneWarning) {
    test::LogCapture logs;
    ProcessedMedia media = fb2_processor.process(fixture("fb2/not-an-image-cover.fb2"));
    EXPECT_EQ(media.metadata.title, "Bad Cover");
    EXPECT_FALSE(media.cover);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("WARN folioark_media::processor::fb2 Failed to decode FB2 cover image path="));
}

TEST(Fb2Processor, Errors) {
    EXPECT_THAT(error_of(fixture("fb2/cp1251.fb2")), HasSubstr("Parse error: Invalid UTF-8 in FB2: "));
    EXPECT_THAT(error_of(fixture("fb2/doctype.fb2")), HasSubstr("Parse error: Invalid FB2 XML: "));
    EXPECT_THAT(error_of(fixture("fb2/plain-text.fb2.gz")), HasSubstr("Parse error: Failed to decompress gzip FB2: "));
    EXPECT_EQ(error_of(fixture("fb2/missing.fb2")), "I/O error: No such file or directory");
}

TEST(Fb2Processor, GzipOutputIsCapped) {
    // 60 MiB of spaces inside an FB2 gzip to about 60 KiB: refused at the cap, never inflated whole.
    const auto dir = std::filesystem::temp_directory_path() / ("fb2-bomb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "bomb.fb2";
    {
        gzFile gz = gzopen(path.c_str(), "wb9");
        ASSERT_NE(gz, nullptr);
        gzputs(gz, "<FictionBook><description><title-info><book-title>");
        const std::string spaces(1 << 20, ' ');
        for (int i = 0; i < 60; ++i) gzwrite(gz, spaces.data(), static_cast<unsigned>(spaces.size()));
        gzputs(gz, "</book-title></title-info></description></FictionBook>");
        gzclose(gz);
    }
    EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
    EXPECT_THAT(error_of(path), HasSubstr("Failed to decompress gzip FB2: decompressed data larger than 52428800 bytes"));
    std::filesystem::remove_all(dir);
}

TEST(Fb2Base64, LenientDecoding) {
    auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(text(fb2::decode_base64("aGVsbG8=")), "hello");
    EXPECT_EQ(text(fb2::decode_base64("aGVs\n bG8\r\n=\t=")), "hello");
    EXPECT_EQ(text(fb2::decode_base64("aGVsbG8")), "hello");
    EXPECT_EQ(text(fb2::decode_base64("aG\xC2\xA0VsbG8=")), "hello");  // NBSP is white space too
    // A foreign byte is skipped inside its group of four, which then yields fewer bytes.
    // "a*GV" holds three alphabet bytes (two output bytes); "sbG8" then decodes out of step.
    EXPECT_EQ(text(fb2::decode_base64("a*GVsbG8=")), "he\xB1\xB1\xBC");
    EXPECT_TRUE(fb2::decode_base64("").empty());
    EXPECT_TRUE(fb2::decode_base64("a===").empty());
}

}  // namespace
}  // namespace folioark::media::processor
