/*
 * Runs the EPUB processor over real archive files: metadata alone, the cover alone, or both
 * through process(). Expected covers are decoded from the source bytes with the same decoder, so
 * their pixels can be compared exactly. Failures fall into two groups: a bad package or an
 * unreadable archive raises a MediaError with kind Parse or Io, while a cover that cannot be used
 * only leaves the cover empty, sometimes with a warning in the log. The fixtures also cover the
 * different ways a cover item is found.
 */
#include "media/processor/epub_processor.hpp"

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"
#include "media/opf/opf.hpp"
#include "media/zip/zip_archive.hpp"
#include "media/test_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using folioark::media::testing::fresh_budget;

namespace folioark::media::processor {
namespace {

using test::fixture;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const EpubProcessor epub_processor;

// Returns the message of the Parse error that reading the fixture must raise. If nothing is
// thrown, the failure is recorded and an empty string returned, so the caller's own check fails as
// well instead of the test stopping here.
std::string parse_error_of(const std::string& file) {
    try {
        epub_processor.extract_metadata(fixture(file));
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaErrorKind::Parse) << e.what();
        return e.what();
    }
    ADD_FAILURE() << file << " was read without an error";
    return {};
}

// The pixel at (x, y) of an 8-bit RGB picture.
std::array<int, 3> rgb_at(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t bpp = image::bytes_per_pixel(image.layout);
    // Rows are stored one after another from the top. The cast comes before the multiplication so
    // that the offset is computed in size_t and not in 32 bits. The point must lie inside the
    // picture.
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * bpp;
    return {p[0], p[1], p[2]};
}

TEST(EpubProcessor, PandocEpub3) {
    ExtractedMetadata m = epub_processor.extract_metadata(fixture("books/pandoc3.epub"));
    EXPECT_EQ(m.title, "The Lighthouse Keeper");
    EXPECT_THAT(m.authors, ElementsAre("Ada Byrne", "Tom\xC3\xA1s \xC3\x93 Briain"));  // refined role aut
    EXPECT_EQ(m.language, "en-GB");
    EXPECT_EQ(m.published_date, "2021-05-04");
    EXPECT_EQ(m.publisher, "Harbour Press");
    EXPECT_EQ(m.description, "A short story about light & the sea.");
    EXPECT_EQ(m.isbn_13, "9780306406157");
    EXPECT_THAT(m.categories, ElementsAre("Fiction"));
    EXPECT_FALSE(m.series_name);
    EXPECT_FALSE(m.fixed_layout);

    // The cover item is the manifest's cover-image: its bytes are the picture pandoc was given.
    auto archive = zip::ZipArchive::open(fixture("books/pandoc3.epub"));
    // Compares the stored bytes first, so a later pixel mismatch points at choosing or decoding
    // the cover and not at reading the archive.
    EXPECT_EQ(epub::read_entry_bytes(archive, "EPUB/media/cover.jpg", fresh_budget()), test::read_file(fixture("books/cover.jpg")));
    auto cover = epub_processor.extract_cover(fixture("books/pandoc3.epub"));
    ASSERT_TRUE(cover);
    auto expected = image::decode(test::read_file(fixture("books/cover.jpg")));
    EXPECT_EQ(cover->width, 60u);
    EXPECT_EQ(cover->height, 90u);
    EXPECT_EQ(cover->pixels, expected.pixels);
    // JPEG does not keep exact colours, so these check only that blue is strong near the top and
    // red near the bottom. Rows 2 and 88 of 90 would be swapped if the picture were upside down.
    EXPECT_GT(rgb_at(*cover, 30, 2)[2], 100);   // navy at the top
    EXPECT_GT(rgb_at(*cover, 30, 88)[0], 200);  // gold at the bottom
}

TEST(EpubProcessor, CalibreEpub2WithSeries) {
    // process() gives the metadata and the cover from one call, where the test above asks for them
    // separately.
    ProcessedMedia media = epub_processor.process(fixture("books/calibre2.epub"));
    const ExtractedMetadata& m = media.metadata;
    EXPECT_EQ(m.title, "The Lighthouse Keeper");
    EXPECT_THAT(m.authors, ElementsAre("Ada Byrne", "Tom\xC3\xA1s \xC3\x93 Briain"));
    EXPECT_EQ(m.language, "fr");
    EXPECT_EQ(m.publisher, "Harbour Press");
    EXPECT_EQ(m.published_date, "2019-03-15T00:00:00+00:00");  // as written, never parsed
    EXPECT_EQ(m.description, "A bold tale.");                   // escaped markup removed
    EXPECT_THAT(m.categories, ElementsAre("Sea", "Lighthouses"));
    EXPECT_EQ(m.isbn_13, "9780306406157");
    EXPECT_EQ(m.series_name, "Coastal Tales");
    EXPECT_EQ(m.series_number, 2.5);
    ASSERT_TRUE(media.cover);  // <meta name="cover"> names the item "cover"
    auto archive = zip::ZipArchive::open(fixture("books/calibre2.epub"));
    auto expected = image::decode(epub::read_entry_bytes(archive, "cover.jpg", fresh_budget()));
    EXPECT_EQ(media.cover->pixels, expected.pixels);
}

TEST(EpubProcessor, HandWrittenPackageWithRefinementsAndCalibreColumns) {
    ExtractedMetadata m = epub_processor.extract_metadata(fixture("epub/refinements.epub"));
    EXPECT_EQ(m.title, "Volume Two: The Undertow");       // title-type main
    EXPECT_EQ(m.subtitle, "Stories of the North Sea");     // title-type subtitle beats calibre's #subtitle
    // Taken at once first (role aut, plain role attribute without the OPF namespace), then the
    // pending creators whose refinements include aut or who have none.
    EXPECT_THAT(m.authors, ElementsAre("Wren, Hal & Co.", "Nora Plainrole", "Otto Fenn", "Pia Holm"));
    EXPECT_EQ(m.published_date, "2018-07-09");
    EXPECT_EQ(m.language, "nl");
    EXPECT_EQ(m.publisher, "Tidewater");
    EXPECT_EQ(m.description, "Salt and spray.");
    EXPECT_EQ(m.isbn_13, "9791090636071");
    // The 979 number fills only isbn_13; no ten-digit form is derived from it.
    EXPECT_FALSE(m.isbn_10);
    EXPECT_EQ(m.asin, "B00TEST123");
    EXPECT_EQ(m.goodreads_id, "5151");  // the later GOODREADS identifier wins
    EXPECT_EQ(m.google_id, "gvol-77");
    EXPECT_EQ(m.hardcover_book_id, "hb-9");
    EXPECT_EQ(m.ranobedb_id, "r-1");
    EXPECT_EQ(m.series_name, "Tides");
    EXPECT_EQ(m.series_number, 2.0);
    EXPECT_EQ(m.series_total, 7);
    EXPECT_EQ(m.page_count, 310);  // "abc" is no number, so the next candidate fills it
    EXPECT_TRUE(m.fixed_layout);
    EXPECT_EQ(m.age_rating, 13);
    EXPECT_EQ(m.content_rating, "TEEN");
    EXPECT_EQ(m.amazon_rating, 4.5);
    EXPECT_EQ(m.goodreads_review_count, 1200);
    EXPECT_THAT(m.moods, ElementsAre("calm", "stormy"));
    EXPECT_THAT(m.tags, ElementsAre("salt", "spray"));

    // cover-image on the green item comes before the blue one the cover meta names.
    auto cover = epub_processor.extract_cover(fixture("epub/refinements.epub"));
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->width, 4u);
    // Pure green proves which of the two items was chosen, which the size alone might not.
    EXPECT_EQ(rgb_at(*cover, 0, 0), (std::array<int, 3>{0, 255, 0}));
}

TEST(EpubProcessor, DoctypesAndEncodedRootfilePath) {
    ExtractedMetadata m = epub_processor.extract_metadata(fixture("epub/doctype.epub"));
    EXPECT_EQ(m.title, "Doctype & Blanks");
    auto cover = epub_processor.extract_cover(fixture("epub/doctype.epub"));
    ASSERT_TRUE(cover);  // the cover meta names no item; "cover-image nav" still matches
    EXPECT_EQ(cover->width, 3u);
    // The format the cover had in the archive is still known after decoding.
    EXPECT_EQ(cover->source_format, image::ImageFormat::Gif);
}

TEST(EpubProcessor, NoContainerFallsBackToOebpsAndFindsCoverById) {
    // Without a container file to name the package, the one in the OEBPS folder is read.
    EXPECT_EQ(epub_processor.extract_metadata(fixture("epub/no-container.epub")).title, "No Container");
    auto cover = epub_processor.extract_cover(fixture("epub/no-container.epub"));
    ASSERT_TRUE(cover);  // id "cover" is XHTML; "Cover-Image" is the PNG
    EXPECT_EQ(cover->width, 2u);
}

TEST(EpubProcessor, CoversThatAreNotDecoded) {
    struct Case {
        const char* file;
        const char* warning;  // nullptr: no log line at all
    };
    // An SVG cover and a damaged picture each log one warning. The climbing cover path gives no
    // cover and no log line.
    for (const Case& c : {Case{"epub/svg-cover.epub", "Skipping SVG cover"},
                          Case{"epub/broken-cover.epub", "Failed to decode cover image"},
                          Case{"epub/climbing-cover.epub", nullptr}}) {
        // Must exist before process() runs, or the warnings would be missed.
        LogCapture logs;
        ProcessedMedia media = epub_processor.process(fixture(c.file));
        EXPECT_FALSE(media.cover) << c.file;
        // A cover that cannot be used must not cost the book its metadata.
        EXPECT_TRUE(media.metadata.title) << c.file;
        auto lines = logs.at_least(log::Level::Info);
        if (c.warning) {
            // Fatal on a mismatch, since the next lines read lines[0].
            ASSERT_EQ(lines.size(), 1u) << c.file;
            EXPECT_THAT(lines[0], HasSubstr(std::string("WARN folioark_media::processor::epub ") + c.warning));
            EXPECT_THAT(lines[0], HasSubstr("path=" + fixture(c.file).string()));
        } else {
            // gtest evaluates the streamed message only when the check fails, so front() is never
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << c.file << ": " << lines.front();
        }
    }
}

TEST(EpubProcessor, PackageAtTheArchiveRootResolvesFromTheRoot) {
    auto archive = zip::ZipArchive::open(fixture("epub/svg-cover.epub"));
    // The path has no folder part, so names in the manifest are resolved from the archive root.
    EXPECT_EQ(opf::find_package_path(archive, fresh_budget()), "content.opf");
    EXPECT_EQ(epub_processor.extract_metadata(fixture("epub/svg-cover.epub")).title, "Root Package");
}

TEST(EpubProcessor, Errors) {
    // Bytes that are not UTF-8 are reported as such, and not as an XML error.
    EXPECT_THAT(parse_error_of("epub/latin1-opf.epub"), HasSubstr("Parse error: Invalid UTF-8: "));
    EXPECT_THAT(parse_error_of("epub/broken-opf.epub"), HasSubstr("Parse error: Invalid OPF XML: "));
    EXPECT_EQ(parse_error_of("epub/missing-package.epub"), "Parse error: Missing entry 'OEBPS/missing.opf': No such file");
    // A shell script is no ZIP archive, so opening it already fails, and with kind Parse. The
    // missing file below has kind Io instead.
    EXPECT_THAT(parse_error_of("make_books.sh"), HasSubstr("Parse error: Invalid EPUB/ZIP: "));
    try {
        epub_processor.extract_cover(fixture("epub/no-such.epub"));
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaErrorKind::Io);
        EXPECT_STREQ(e.what(), "I/O error: No such file or directory");
    }
}

TEST(EpubProcessor, PackageCompressedWithXzIsRead) {
    // The package entry uses the XZ method instead of the usual deflate, so the reader has to
    // support both.
    EXPECT_EQ(epub_processor.extract_metadata(fixture("epub/xz-package.epub")).title, "Packed With XZ");
}

TEST(EpubProcessor, OversizedEntryIsRefusedWhateverItDeclares) {
    // 51 MiB behind a declared size of 200 bytes.
    try {
        epub_processor.extract_metadata(fixture("epub/bomb.epub"));
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), MediaErrorKind::Io);
        // The limit is 50 * 1024 * 1024 = 52428800 bytes, which 51 MiB just exceeds. It is
        // measured on the bytes that come out, as the declared 200 would pass.
        EXPECT_STREQ(e.what(), "I/O error: Entry larger than 52428800 bytes");
    }
}

TEST(EpubProcessor, MetadataErrorStopsProcessBeforeTheCover) {
    LogCapture logs;
    // Metadata is read first and its error leaves process() at once. A cover warning in the log
    // would show that the cover had been tried anyway.
    EXPECT_THROW(epub_processor.process(fixture("epub/broken-opf.epub")), MediaError);
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace folioark::media::processor
