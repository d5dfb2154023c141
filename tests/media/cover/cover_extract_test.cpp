// The cover of a book file as JPEG bytes, the reader chosen by the format text alone.

#include "media/cover/cover_extract.hpp"

#include "media/processor/media_error.hpp"
#include "../fixture_path.hpp"

#include <gtest/gtest.h>

namespace folioark::media::cover {
namespace {

using processor::MediaError;
using processor::MediaErrorKind;

TEST(CoverExtract, FormatTextPicksTheReaderWhateverItsCase) {
    for (const char* format : {"epub", "Epub", "EPUB"}) {
        const auto jpeg = extract_cover_jpeg(format, test::fixture("books/calibre2.epub"));
        ASSERT_TRUE(jpeg) << format;
        EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF") << format;
    }
    EXPECT_TRUE(extract_cover_jpeg("azw3", test::fixture("books/calibre.azw3")));
    EXPECT_TRUE(extract_cover_jpeg("FB2", test::fixture("books/calibre.fb2")));
    // A PDF never yields a cover here, and that is no error.
    EXPECT_FALSE(extract_cover_jpeg("PDF", std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2/pdf/direct_info.pdf"));
}

TEST(CoverExtract, OtherFormatsAreRefusedWithoutOpeningTheFile) {
    for (const char* format : {"mp3", "audiobook", "txt", ""}) {
        try {
            extract_cover_jpeg(format, "/nonexistent/file");
            ADD_FAILURE() << format;
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), MediaErrorKind::UnsupportedFormat) << format;
        }
    }
    try {
        extract_cover_jpeg("mp3", "/nonexistent/file");
    } catch (const MediaError& e) {
        EXPECT_EQ(e.message(), "MP3");
    }
    // A known format on an unreadable file is the reader's own error.
    EXPECT_THROW(extract_cover_jpeg("epub", "/nonexistent/file.epub"), MediaError);
}

}  // namespace
}  // namespace folioark::media::cover
