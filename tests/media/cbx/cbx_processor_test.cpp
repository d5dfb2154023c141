/*
 * Runs CbxProcessor over fixtures in several containers and compression methods and checks titles,
 * covers, warnings and errors. Since the pages are flat colours, colour_of can tell from one pixel
 * which page became the cover, and a table row just names the colour it expects. The same rows
 * drive the combined call and the two single ones, so these cannot drift apart unnoticed. Failures
 * are compared by error kind and by the start of the message.
 */
#include "media/cbx/cbx_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"

namespace folioark::media::cbx {
namespace {

using processor::MediaError;
using processor::MediaErrorKind;
using testing::fixture2;

// None stands for "no cover". colour_of also returns it for a colour it does not know, but then
// adds a failure, so the two cases are not confused.
enum class Colour { None, Red, Yellow, White, Black };

// The page fixtures are flat 8x8 colours; the first pixel tells which page became the cover.
Colour colour_of(const std::optional<processor::DecodedImage>& image) {
    if (!image) return Colour::None;
    EXPECT_EQ(image->width, 8u);
    const auto channels = image::bytes_per_pixel(image->layout);
    const auto& p = image->pixels;
    // With fewer than three channels the picture is grey, so green and blue repeat the first
    // sample. Reading p[1] there would take an alpha value, or the next pixel, for green.
    const int r = p[0], g = channels >= 3 ? p[1] : p[0], b = channels >= 3 ? p[2] : p[0];
    // A lossy page need not decode to its exact colour. For a wanted 255, a value of 232 is 23
    // away and matches, while 231 is 24 away and does not.
    auto near = [](int v, int want) { return std::abs(v - want) < 24; };
    if (near(r, 255) && near(g, 0) && near(b, 0)) return Colour::Red;
    if (near(r, 255) && near(g, 255) && near(b, 0)) return Colour::Yellow;
    if (near(r, 255) && near(g, 255) && near(b, 255)) return Colour::White;
    if (near(r, 0) && near(g, 0) && near(b, 0)) return Colour::Black;
    ADD_FAILURE() << "unexpected colour " << r << "," << g << "," << b;
    return Colour::None;
}

struct Case {
    const char* file;
    const char* title;
    Colour cover;
};

class ComicFixtures : public ::testing::TestWithParam<Case> {};

TEST_P(ComicFixtures, metadata_and_cover_agree_between_process_and_the_single_steps) {
    const auto& c = GetParam();
    const auto path = fixture2(std::string("comics/") + c.file);
    CbxProcessor processor;
    const auto processed = processor.process(path);
    EXPECT_EQ(processed.metadata.title, c.title);
    EXPECT_EQ(colour_of(processed.cover), c.cover);
    // This compares the whole metadata record, not just the title checked above.
    EXPECT_EQ(processor.extract_metadata(path), processed.metadata);
    EXPECT_EQ(colour_of(processor.extract_cover(path)), c.cover);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ComicFixtures,
    ::testing::Values(Case{"book.cbz", "Rar Title", Colour::Yellow},            // zip: Comic/cover.png is cover-like
                      Case{"names.cbz", "Zip Title", Colour::Red},              // backslash names, junk, first ComicInfo
                      Case{"zstd.cbz", "Zip Title", Colour::Red},               // zstd entries through the shim
                      Case{"method-BZip2.cbz", "Rar Title", Colour::Red},
                      Case{"method-LZMA.cbz", "Rar Title", Colour::Red},
                      Case{"book4.cbr", "Rar Title", Colour::Yellow},            // RAR4
                      Case{"book5-named.cbz", "Rar Title", Colour::Yellow},      // RAR5 recognised by content
                      Case{"pages_only.cbr", "pages_only", Colour::Black},       // file-stem title, Chapter 2/01.jpg
                      Case{"book.cb7", "Second Seven Title", Colour::White},     // last valid ComicInfo, back_cover.jpg
                      Case{"no_pages.cb7", "Rar Title", Colour::None},
                      Case{"empty.cbr", "empty", Colour::None},
                      Case{"latin_info.cbr", "latin_info", Colour::Red}),        // non-UTF-8 ComicInfo is absent
    [](const auto& info) {
        // GoogleTest allows letters, digits and underscores in a parameter name, so
        // "method-BZip2.cbz" becomes "method_BZip2_cbz". Names must stay unique after this step:
        // two files that differ in punctuation alone would clash.
        std::string name = info.param.file;
        for (auto& ch : name) {
            // The cast is needed because isalnum has undefined behaviour for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(CbxProcessor, comic_info_fields_reach_the_record) {
    const auto m = CbxProcessor().extract_metadata(fixture2("comics/book4.cbr"));
    EXPECT_EQ(m.series_name, "Test Series");
    // The issue number is expected twice, here as a number and below as text. The text form also
    // holds values such as "12a" that are no number.
    EXPECT_EQ(m.series_number, 12.5);
    EXPECT_EQ(m.issue_number, "12.5");
    EXPECT_EQ(m.authors, (std::vector<std::string>{"First Writer", "Second Writer"}));
    EXPECT_EQ(m.published_date, "2021-03-01");
    EXPECT_EQ(m.reading_direction, "rtl");
    EXPECT_FALSE(m.fixed_layout);
}

TEST(CbxProcessor, undecodable_cover_is_a_warning_not_an_error) {
    struct WarnCase {
        const char* file;
        const char* warning;
    };
    for (const auto& c : {WarnCase{"broken_page.cbz", "Failed to decode CBZ cover"},
                          WarnCase{"broken_cover.cbr", "Failed to decode CBR cover"},
                          WarnCase{"broken_cover.cb7", "Failed to decode CB7 cover"}}) {
        SCOPED_TRACE(c.file);
        // The capture has to exist before process() runs. A new one for each file keeps the count
        // below at one.
        test::LogCapture logs;
        const auto processed = CbxProcessor().process(fixture2(std::string("comics/") + c.file));
        // The picture cannot be decoded, yet process() returns normally and just leaves the cover
        // empty.
        EXPECT_FALSE(processed.cover.has_value());
        const auto warnings = logs.with_message(c.warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], ::testing::StartsWith(std::string("WARN folioark_media::processor::cbx ") + c.warning));
        EXPECT_THAT(warnings[0], ::testing::HasSubstr("path="));
    }
}

TEST(CbxProcessor, failures_name_the_container) {
    testing::ScratchDir dir;
    struct ErrorCase {
        std::filesystem::path path;
        MediaErrorKind kind;
        const char* prefix;
    };
    // The text checks the step that failed: a message about ComicInfo.xml means the container
    // itself could be opened. The Io row has an empty prefix, which any message satisfies, so
    // there the kind alone is tested.
    const ErrorCase cases[] = {
        {fixture2("comics/doctype.cbz"), MediaErrorKind::Parse, "Invalid ComicInfo.xml: "},
        {fixture2("comics/latin_info.cbz"), MediaErrorKind::Parse, "Failed to read ComicInfo.xml: "},
        {fixture2("comics/method-PPMd.cbz"), MediaErrorKind::Parse, "Failed to read ComicInfo.xml: "},
        {fixture2("comics/truncated.cbr"), MediaErrorKind::Parse, "Invalid CBR/RAR: "},
        {fixture2("comics/truncated.cb7"), MediaErrorKind::Parse, "Invalid CB7/7z: "},
        {dir.write("fake.cbz", "PK\x03\x04 but nothing after"), MediaErrorKind::Parse, "Invalid CBZ/ZIP: "},
        {dir.path() / "missing.cbz", MediaErrorKind::Io, ""},
        {dir.write("comic.cbx", "no known magic"), MediaErrorKind::UnsupportedFormat, "Unrecognized CBX container: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        // Both entry points must fail alike: step 0 reads the metadata alone and step 1 runs the
        // whole process.
        for (int step = 0; step < 2; ++step) {
            try {
                if (step == 0) {
                    CbxProcessor().extract_metadata(c.path);
                } else {
                    CbxProcessor().process(c.path);
                }
                // ADD_FAILURE records the failure and carries on without throwing, so the catch
                // below does not see it.
                ADD_FAILURE() << "no error";
            } catch (const MediaError& e) {
                EXPECT_EQ(e.kind(), c.kind) << e.what();
                EXPECT_THAT(e.message(), ::testing::StartsWith(c.prefix));
            }
        }
    }
    // For an unrecognised container the cover call answers with no cover, where the two calls
    // above throw UnsupportedFormat.
    EXPECT_FALSE(CbxProcessor().extract_cover(dir.write("comic2.cbx", "no known magic")).has_value());
}

}  // namespace
}  // namespace folioark::media::cbx
