/*
 * Checks that PDF, comic and audiobook keys, given as extensions or type names, lead to the right
 * processor in the table from build_registry.
 */
#include "media/audio/audiobook_processor.hpp"
#include "media/cbx/cbx_processor.hpp"
#include "media/pdf/pdf_processor.hpp"
#include "media/processor/media_processor.hpp"
#include "media/processor/processor_kind.hpp"

#include <gtest/gtest.h>

namespace folioark::media::processor {
namespace {

TEST(ProcessorRegistry, PdfComicAndAudiobookKeys) {
    const ProcessorRegistry registry = build_registry();
    // Case is folded, so the loops below cover nine keys; epub, fb2, azw, azw3 and mobi make up
    // the fourteen.
    EXPECT_EQ(registry.size(), 14u);
    for (const char* key : {"pdf", "PDF"}) EXPECT_TRUE(is<pdf::PdfProcessor>(lookup(registry, key))) << key;
    for (const char* key : {"cbz", "cb7", "cbr", "CBX"}) EXPECT_TRUE(is<cbx::CbxProcessor>(lookup(registry, key))) << key;
    for (const char* key : {"m4a", "mp3", "m4b", "AUDIOBOOK"}) {
        EXPECT_TRUE(is<audiobook::AudiobookProcessor>(lookup(registry, key))) << key;
    }
}

}  // namespace
}  // namespace folioark::media::processor
