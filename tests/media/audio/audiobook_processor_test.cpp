/*
 * Runs the processor on stored fixtures and on a scratch file of plain text, checking the cover,
 * the title, the logged warning and the error type. Log lines are captured by an object created
 * before the call, since the warning is written during processing.
 */
#include "media/audio/audiobook_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"

namespace folioark::media::audiobook {
namespace {

using testing::fixture2;

TEST(AudiobookProcessor, first_picture_that_decodes_is_the_cover) {
    test::LogCapture logs;
    const auto processed = AudiobookProcessor().process(fixture2("audio/pictures.mp3"));
    ASSERT_TRUE(processed.cover.has_value());
    EXPECT_EQ(processed.cover->width, 16u);
    EXPECT_EQ(processed.metadata.title, "Pictures");
    const auto warnings = logs.with_message("Failed to decode audio cover art");
    // The fixture holds three pictures and the first does not decode. One warning shows that this
    // failure is logged and that the search then goes on to a later picture.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith("WARN folioark_media::processor::audiobook"));
}

TEST(AudiobookProcessor, m4b_cover_and_untagged_file) {
    EXPECT_TRUE(AudiobookProcessor().extract_cover(fixture2("audio/book.m4b")).has_value());
    EXPECT_FALSE(AudiobookProcessor().extract_cover(fixture2("audio/My Book.m4b")).has_value());
}

TEST(AudiobookProcessor, unreadable_file_is_a_parse_error) {
    testing::ScratchDir dir;
    const auto path = dir.write("noise.m4b", "not audio");
    // Both entry points must report an unreadable file alike, with the same kind and message
    // prefix.
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0) {
                AudiobookProcessor().extract_metadata(path);
            } else {
                AudiobookProcessor().extract_cover(path);
            }
            ADD_FAILURE() << "no error";
        } catch (const processor::MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
            EXPECT_THAT(e.what(), ::testing::StartsWith("Parse error: Failed to read audio file: "));
        }
    }
}

}  // namespace
}  // namespace folioark::media::audiobook
