// The text forms of the media error, which callers embed in their own messages.

#include "api/media_errors/media_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

namespace folioark::api::media_errors {
namespace {

// The text is a fixed label for the kind followed by the payload, with nothing trimmed: an empty
// payload still leaves "Parse error: " with its trailing space. kind() and payload() keep the two
// parts readable on their own.
TEST(MediaError, TextFormIsPrefixThenPayload) {
    EXPECT_EQ(MediaError::parse("Invalid FB2 XML: unexpected end of data").text(),
              "Parse error: Invalid FB2 XML: unexpected end of data");
    EXPECT_EQ(MediaError::unsupported_format("Unrecognized CBX container: x.cbz").text(),
              "Unsupported format: Unrecognized CBX container: x.cbz");
    EXPECT_EQ(MediaError::corrupt_file("truncated central directory").text(),
              "Corrupt file: truncated central directory");
    EXPECT_EQ(MediaError::parse("").text(), "Parse error: ");
    EXPECT_EQ(MediaError::corrupt_file("x").kind(), MediaErrorKind::CorruptFile);
    EXPECT_EQ(MediaError::corrupt_file("x").payload(), "x");
}

TEST(MediaError, IoCarriesTheOperatingSystemDescription) {
    std::FILE* file = std::fopen("/nonexistent-folioark-dir/book.epub", "rb");
    ASSERT_EQ(file, nullptr);
    // errno holds the reason because fopen has just failed; the assertion above ends the test
    // otherwise. For a missing directory it is ENOENT, which the generic category words as the
    // text expected below.
    const MediaError error = MediaError::io(std::error_code(errno, std::generic_category()));
    EXPECT_EQ(error.text(), "I/O error: No such file or directory");
    EXPECT_EQ(error.kind(), MediaErrorKind::Io);
}

}  // namespace
}  // namespace folioark::api::media_errors
