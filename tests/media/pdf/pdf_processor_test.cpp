/*
 * Runs PdfProcessor over fixture PDFs and compares its metadata with literal values: how XMP and
 * Info values combine, what remains without them, and how an unreadable file is reported. One test
 * calls apply_xmp on hand-filled structs, which checks the merge apart from PDF parsing. Each test
 * builds its own processors and shares no state with the others.
 */
#include "media/pdf/pdf_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/fixture_path.hpp"

namespace folioark::media::pdf {
namespace {

using testing::fixture2;

using testing::strings;

// Values as `pdfinfo -meta` shows exiftool's packet; the Info date stays (no dc:date).
TEST(PdfProcessor, xmp_values_override_info) {
    for (const char* name : {"pdf/exiftool_xmp.pdf", "pdf/encrypted_open.pdf"}) {
        SCOPED_TRACE(name);
        const auto m = PdfProcessor().extract_metadata(fixture2(name));
        EXPECT_EQ(m.page_count, 3);
        EXPECT_EQ(m.title, "XMP Title");
        EXPECT_EQ(m.description, "XMP description");
        EXPECT_EQ(m.publisher, "XMP House");
        EXPECT_EQ(m.language, "fr");
        // The first XMP author holds "and", "&" and ";" but stays one entry: the separators that
        // cut an Info author string are not applied here.
        EXPECT_EQ(m.authors, strings({"Ann Author and Ben Writer & Cat Poet; Dee Smith", "Xavier One", "Yolanda Two"}));
        EXPECT_EQ(m.categories, strings({"alpha", "beta"}));
        EXPECT_EQ(m.published_date, "2020-01-15");
    }
}

TEST(PdfProcessor, info_only_and_raw_packet) {
    const auto info_only = PdfProcessor().extract_metadata(fixture2("pdf/utf16_title.pdf"));
    EXPECT_EQ(info_only.authors, strings({"Ann", "Bob", "Cy", "Di", "Ed"}));
    EXPECT_FALSE(info_only.language.has_value());
    // The reader tests get "Info Title" from this same file's Info dictionary, so this value shows
    // that the packet was used although its filter breaks.
    EXPECT_EQ(PdfProcessor().extract_metadata(fixture2("pdf/broken_flate_xmp.pdf")).title, "Title From Raw XMP");
    const auto bare = PdfProcessor().extract_metadata(fixture2("pdf/no_info.pdf"));
    processor::ExtractedMetadata expected;
    expected.page_count = 2;
    // Comparing the whole struct also fails on a field that is set without a source in the file.
    EXPECT_EQ(bare, expected);
}

TEST(PdfProcessor, xmp_without_identifying_values_keeps_info) {
    processor::ExtractedMetadata m;
    m.title = "Info";
    XmpMetadata x;
    x.language = "de";
    x.series_total = 4;
    x.tags = {"t"};
    apply_xmp(m, x);
    EXPECT_EQ(m.title, "Info");
    EXPECT_EQ(m.language, "de");
    EXPECT_EQ(m.series_total, 4);
    EXPECT_EQ(m.tags, strings({"t"}));
}

TEST(PdfProcessor, unreadable_file_is_a_parse_error_in_both_steps) {
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0) {
                PdfProcessor().extract_metadata(fixture2("pdf/not_a.pdf"));
            } else {
                PdfProcessor().process(fixture2("pdf/not_a.pdf"));
            }
            // Reached only when the call returns; without it a step that throws nothing would
            // pass.
            ADD_FAILURE() << "no error";
        } catch (const processor::MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
            EXPECT_THAT(e.what(), ::testing::StartsWith("Parse error: Invalid PDF: "));
        }
    }
}

TEST(PdfProcessor, never_a_cover) {
    // An exception would fail the test, so even this path has to give an empty cover instead of an
    // error.
    EXPECT_FALSE(PdfProcessor().extract_cover(fixture2("pdf/does-not-exist.pdf")).has_value());
    EXPECT_FALSE(PdfProcessor().process(fixture2("pdf/ghostscript.pdf")).cover.has_value());
}

}  // namespace
}  // namespace folioark::media::pdf
