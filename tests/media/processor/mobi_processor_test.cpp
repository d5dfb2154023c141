/*
 * Runs the MOBI reader over stored books and headers filled in memory, and pins the metadata,
 * covers, log lines and errors that come out. The tests enter at two levels: through one shared
 * const MobiProcessor, which takes only a path, and through the free functions of the mobi
 * namespace, which take a caller's WorkBudget, a date string or a MobiHeader. Content that cannot
 * be read falls back to the file's name, while a missing file throws. A spent budget throws out of
 * the metadata path but on the cover path costs only the picture.
 */
#include "media/processor/mobi_processor.hpp"

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace folioark::media::processor {
namespace {

using test::fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const MobiProcessor mobi_processor;

// Takes the first three bytes of the pixel buffer as red, green and blue, so the image must hold
// at least one pixel.
std::array<int, 3> first_rgb(const DecodedImage& image) {
    return {image.pixels[0], image.pixels[1], image.pixels[2]};
}

TEST(MobiProcessor, CalibreMobiAndAzw3) {
    for (const char* file : {"books/calibre.mobi", "books/calibre.azw3"}) {
        SCOPED_TRACE(file);
        ProcessedMedia media = mobi_processor.process(fixture(file));
        const ExtractedMetadata& m = media.metadata;
        EXPECT_EQ(m.title, "The Lighthouse Keeper");
        EXPECT_THAT(m.authors, ElementsAre("Ada Byrne", "Tom\xC3\xA1s \xC3\x93 Briain"));
        EXPECT_EQ(m.publisher, "Harbour Press");
        EXPECT_EQ(m.isbn_13, "9780306406157");
        EXPECT_THAT(m.categories, ElementsAre("Sea", "Lighthouses"));  // one 105 record each
        EXPECT_EQ(m.published_date, std::nullopt);  // calibre writes a full timestamp: no date
        EXPECT_EQ(m.language, "fr");
        // value_or turns an absent description into an empty string, which fails the match instead
        // of dereferencing nothing.
        EXPECT_THAT(m.description.value_or(""), HasSubstr("bold"));
        ASSERT_TRUE(media.cover);
        EXPECT_EQ(media.cover->width, 60u);
        EXPECT_EQ(media.cover->height, 90u);
    }
}

TEST(MobiProcessor, Windows1252NamesAndRepeatedRecords) {
    ExtractedMetadata m = mobi_processor.extract_metadata(fixture("mobi/cp1252.azw"));
    EXPECT_EQ(m.title, "Caf\xC3\xA9 \xC2\x93Noir\xC2\x94");  // 0x93 is U+0093, not a quotation mark
    EXPECT_THAT(m.authors, ElementsAre("Jos\xC3\xA9 One", "Two", "Three"));
    EXPECT_EQ(m.publisher, "Pub \xC3\xA9");
    EXPECT_THAT(m.categories, ElementsAre("Fantasy", "Magic", "Adventure"));  // every 105 record
    EXPECT_EQ(m.isbn_13, "9781402894626");
    EXPECT_EQ(m.published_date, "2020-03-15");
    EXPECT_EQ(m.asin, "B00ASIN");
    EXPECT_EQ(m.language, "fr");
    EXPECT_EQ(m.description, "<p>Desc</p>");
    EXPECT_FALSE(m.subtitle);
}

TEST(MobiProcessor, Utf8NamesWithInvalidBytes) {
    ExtractedMetadata m = mobi_processor.extract_metadata(fixture("mobi/utf8-names.mobi"));
    // The trailing EF BF BD is U+FFFD: an invalid byte in the name becomes the replacement
    // character and the rest of the title survives.
    EXPECT_EQ(m.title, "\xC3\x86r\xC3\xB8 \xE2\x80\x94 ok \xEF\xBF\xBD");
    EXPECT_THAT(m.authors, ElementsAre("Zo\xC3\xAB"));
    EXPECT_EQ(m.isbn_10, "080442957X");
    EXPECT_EQ(m.published_date, "2020-01-01");
    EXPECT_TRUE(m.categories.empty());
}

TEST(MobiProcessor, ShortExthRecordStopsTheWalk) {
    ExtractedMetadata m = mobi_processor.extract_metadata(fixture("mobi/short-exth.mobi"));
    // The author stands before the short record and is kept, while the publisher is lost. The
    // title is still the book's own, not the file stem "short-exth".
    EXPECT_THAT(m.authors, ElementsAre("Kept"));
    EXPECT_FALSE(m.publisher);
    EXPECT_EQ(m.title, "A Title");
}

TEST(MobiProcessor, FileNameFallbacks) {
    struct Case {
        const char* file;
        const char* title;
        const char* debug;  // nullptr: no fallback line
    };
    for (const Case& c : {Case{"mobi/tiny.mobi", "tiny", "Failed to read PalmDB, falling back to filename"},
                          Case{"mobi/no-magic.mobi", "no-magic", "Failed to read MOBI header, falling back to filename"},
                          Case{"mobi/blank-name.mobi", "blank-name", nullptr}}) {
        SCOPED_TRACE(c.file);
        test::LogCapture logs;
        ExtractedMetadata m = mobi_processor.extract_metadata(fixture(c.file));
        // Comparing the whole struct, with only the title filled in, also fails if the fallback
        // sets some other field.
        ExtractedMetadata expected;
        expected.title = c.title;
        EXPECT_EQ(m, expected);
        auto lines = logs.lines();
        if (c.debug) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("DEBUG folioark_media::processor::mobi ") + c.debug + " path=" + fixture(c.file).string());
            // This runs after the log lines were copied out, so whatever the cover path logs
            // cannot upset the count of one above.
            EXPECT_FALSE(mobi_processor.extract_cover(fixture(c.file)));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(MobiProcessor, CoverSelection) {
    struct Case {
        const char* file;
        std::optional<std::array<int, 3>> colour;  // of the chosen picture
    };
    for (const Case& c : {Case{"mobi/cover-offset.mobi", std::array{0, 0, 255}},      // 201 wins over 202
                          Case{"mobi/thumb-offset.mobi", std::array{0, 255, 0}},      // 202 alone
                          Case{"mobi/placeholder-cover.mobi", std::array{0, 255, 0}},  // placeholder: first image
                          Case{"mobi/no-cover.mobi", std::nullopt}}) {
        SCOPED_TRACE(c.file);
        auto cover = mobi_processor.extract_cover(fixture(c.file));
        // Presence must agree before either optional is dereferenced; for no-cover.mobi both are
        // empty and the colour check is skipped.
        ASSERT_EQ(cover.has_value(), c.colour.has_value());
        if (cover) {
            auto rgb = first_rgb(*cover);
            // Each channel may be off by up to 8, so an expected 255 accepts 247 to 255 and an
            // expected 0 accepts 0 to 8.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], (*c.colour)[i], 8);
        }
    }
}

TEST(MobiProcessor, MissingFileIsAnIoError) {
    try {
        // Unlike tiny.mobi, which exists but cannot be parsed and yields its stem as title, a path
        // with no file must throw rather than fall back.
        mobi_processor.extract_metadata(fixture("mobi/none.mobi"));
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaErrorKind::Io);
    }
    EXPECT_THROW(mobi_processor.extract_cover(fixture("mobi/none.mobi")), MediaError);
}

// Each file read within a budget handed down: an honest book and the hostile ones within the
// file's own budget are read (the fixed caps stop a long EXTH walk first), and the same files
// with a budget spent sooner fail with the budget's text.
TEST(MobiBudget, HostileFilesAgainstTheirBudget) {
    using core::budget::WorkLimits;
    // Large enough never to be the limit that trips, so each refused row below isolates one of the
    // three: bytes, items or steps, in that order.
    const std::uint64_t many = 1ull << 40;
    struct Case {
        const char* file;
        std::optional<WorkLimits> limits;  // nullopt: the file's own
        const char* refused;               // nullptr: read
        // Compared only when the file is read; the zero in a refused row is a filler.
        std::size_t authors;
    };
    // many-records.mobi is read within its own budget yet refused at 9,999 items, and
    // many-exth.mobi stops at 100 authors by the fixed cap, without an error.
    for (const Case& c : {Case{"books/calibre.mobi", std::nullopt, nullptr, 2},
                          Case{"mobi/many-exth.mobi", std::nullopt, nullptr, 100},
                          Case{"mobi/many-exth.mobi", WorkLimits{many, 50, many}, "MOBI holds more than 50 items", 0},
                          Case{"mobi/many-exth.mobi", WorkLimits{many, many, 400}, "MOBI takes more than 400 steps to read", 0},
                          Case{"mobi/many-records.mobi", std::nullopt, nullptr, 0},
                          Case{"mobi/many-records.mobi", WorkLimits{many, 9'999, many}, "MOBI holds more than 9999 items", 0},
                          Case{"mobi/cp1252.azw", WorkLimits{20, many, many}, "MOBI inflates past 20 bytes", 0}}) {
        SCOPED_TRACE(c.file);
        // Each row gets a new budget, so what one file spends is not charged to the next.
        auto budget = c.limits ? core::budget::WorkBudget(*c.limits, "MOBI")
                               : core::budget::WorkBudget::for_file(fixture(c.file), "MOBI");
        if (c.refused) {
            try {
                mobi::metadata_from_file(fixture(c.file), budget);
                FAIL() << "read past its budget";
            } catch (const core::budget::BudgetExceeded& e) {
                EXPECT_EQ(std::string(e.what()), c.refused);
            }
        } else {
            EXPECT_EQ(mobi::metadata_from_file(fixture(c.file), budget).authors.size(), c.authors);
        }
    }
}

TEST(MobiBudget, CoverPastTheBudgetIsNoCoverAndTheBookStillReads) {
    // The cover record declares 6000 x 6000 pixels: 144,000,000 bytes decoded.
    core::budget::WorkBudget budget(core::budget::WorkLimits{64ull << 20, 1'000, 1'000}, "MOBI");
    test::LogCapture logs;
    // cover_from_file turns the exceeded budget into an empty result and one warning, where
    // metadata_from_file lets BudgetExceeded through.
    EXPECT_FALSE(mobi::cover_from_file(fixture("mobi/big-cover.mobi"), budget));
    EXPECT_THAT(logs.at_least(log::Level::Warn),
                ElementsAre(HasSubstr("Failed to decode image from MOBI record error=MOBI inflates past 67108864 bytes")));
    EXPECT_THAT(mobi_processor.extract_metadata(fixture("mobi/big-cover.mobi")).authors, ElementsAre("Kept Author"));
}

TEST(MobiDateRule, Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The rule checks shape, not the calendar: "2020-13-45" passes unchanged. Both separators must
    // be the same, a bare year gains "-01-01", and anything after the day, such as a time, rejects
    // the whole string.
    for (const Case& c : {Case{"2020-03-15", "2020-03-15"}, Case{"2020/03/15", "2020-03-15"}, Case{"2020", "2020-01-01"},
                          Case{"2020-13-45", "2020-13-45"}, Case{"2020-03-15T00:00:00Z", std::nullopt},
                          Case{"March 2020", std::nullopt}, Case{"15.03.2020", std::nullopt}, Case{"2020-03/15", std::nullopt},
                          Case{"20x0", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(mobi::normalise_date(c.in), c.out) << c.in;
    }
}

TEST(MobiExthRecords, IsbnAndCategoryRules) {
    struct Case {
        std::uint32_t type;
        const char* text;
        ExtractedMetadata expected;
    };
    // Starts from empty metadata and applies one setter, so each row names just the fields it
    // expects and all others must stay unset.
    auto with = [](auto setter) {
        ExtractedMetadata m;
        setter(m);
        return m;
    };
    using M = ExtractedMetadata;
    // Separators are dropped before the digits are counted: thirteen make an ISBN-13, ten an
    // ISBN-10 whose final x keeps its case, and twelve set nothing. Category text splits at both
    // semicolons and commas, is trimmed, and loses the empty piece after the last semicolon.
    const std::vector<Case> cases{
        {104, "978-1-4028-9462-6", with([](M& m) { m.isbn_13 = "9781402894626"; })},
        {104, "0-8044-2957-x", with([](M& m) { m.isbn_10 = "080442957x"; })},
        {104, "9781402894 62", {}},  // 12 digits
        {105, "A; B,C ;", with([](M& m) { m.categories = {"A", "B", "C"}; })},
        {524, "en-US", with([](M& m) { m.language = "en-US"; })},
        {108, "ignored", {}},
    };
    for (const Case& c : cases) {
        mobi::MobiHeader header;
        // The header has no title and no file name to fall back on, so the expected title is unset
        // in each row.
        header.exth_text.emplace_back(c.type, c.text);
        EXPECT_EQ(mobi::metadata_from_header(header), c.expected) << c.type << " " << c.text;
    }
}

}  // namespace
}  // namespace folioark::media::processor
