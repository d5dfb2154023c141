/*
 * Pins down how a processor is found and what the shared process() step does with its results.
 * Lookups and registrations meet on one upper-cased key, so a later registration under another
 * case takes the earlier one's place. The default process() calls extract_metadata first and lets
 * its error out, then calls extract_cover and turns its error into a log line; Scripted drives
 * both paths. The remaining tests fix the error texts, the file_stem rule and a full run on the
 * runtime.
 */
#include "media/processor/epub_processor.hpp"
#include "media/processor/fb2_processor.hpp"
#include "media/processor/media_processor.hpp"
#include "media/processor/mobi_processor.hpp"

#include "media/fixture_path.hpp"
#include "media/log_capture.hpp"
#include "media/processor/processor_kind.hpp"
#include "platform/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace folioark::media::processor {
namespace {

using ::testing::HasSubstr;

TEST(ProcessorRegistry, KeysMatchExtensionsAndFileTypesInAnyCase) {
    ProcessorRegistry registry = build_registry();
    for (const char* key : {"epub", "Epub", "EPUB"}) EXPECT_TRUE(is<EpubProcessor>(lookup(registry, key))) << key;
    for (const char* key : {"fb2", "FB2"}) EXPECT_TRUE(is<Fb2Processor>(lookup(registry, key))) << key;
    for (const char* key : {"azw", "azw3", "mobi", "AZW3"}) EXPECT_TRUE(is<MobiProcessor>(lookup(registry, key))) << key;
}

TEST(ProcessorRegistry, NoNormalisationBeyondCase) {
    ProcessorRegistry registry = build_registry();
    // A caller has to strip the dot and any spaces itself; an unknown key gives nullptr rather
    // than an exception.
    for (const char* key : {".epub", " epub", "epub ", "", "docx"}) EXPECT_EQ(lookup(registry, key), nullptr) << key;
}

TEST(ProcessorRegistry, RegisteringUnderAnotherCaseReplaces) {
    ProcessorRegistry registry = build_registry();
    const std::size_t before = registry.size();
    register_processor(registry, "epub", std::make_unique<Fb2Processor>());
    EXPECT_EQ(registry.size(), before);
    EXPECT_TRUE(is<Fb2Processor>(lookup(registry, "EPUB")));
    // Full Unicode upper-casing: the German sharp s becomes "SS".
    register_processor(registry, "stra\xC3\x9F" "e", std::make_unique<Fb2Processor>());
    // The key above is split into two literals because a hex escape takes in all hex digits after
    // it, and e is one.
    EXPECT_NE(lookup(registry, "STRASSE"), nullptr);
}

// A processor whose two steps fail or succeed on demand, counting its calls.
class Scripted final : public MediaProcessor {
public:
    bool metadata_fails = false;
    bool cover_fails = false;
    mutable int cover_calls = 0;
    ExtractedMetadata extract_metadata(const std::filesystem::path&) const override {
        if (metadata_fails) throw MediaError::parse("Invalid thing: broken");
        ExtractedMetadata m;
        m.title = "T";
        return m;
    }
    std::optional<DecodedImage> extract_cover(const std::filesystem::path&) const override {
        // Counted before the throw, so a failed attempt is counted too.
        ++cover_calls;
        if (cover_fails) throw MediaError::io("disk gone");
        return std::nullopt;
    }
};

TEST(DefaultProcess, MetadataErrorIsReturnedAndTheCoverNotAttempted) {
    Scripted p;
    p.metadata_fails = true;
    try {
        p.process("x");
        FAIL();
    } catch (const MediaError& e) {
        // what() puts the kind in front, while message() gives back the text passed to parse()
        // unchanged.
        EXPECT_STREQ(e.what(), "Parse error: Invalid thing: broken");
        EXPECT_EQ(e.message(), "Invalid thing: broken");
    }
    EXPECT_EQ(p.cover_calls, 0);
}

TEST(DefaultProcess, CoverErrorBecomesOneWarning) {
    Scripted p;
    p.cover_fails = true;
    test::LogCapture logs;
    ProcessedMedia media = p.process("/books/x.epub");
    EXPECT_EQ(media.metadata.title, "T");
    EXPECT_FALSE(media.cover);
    auto lines = logs.with_message("Failed to extract cover, continuing without");
    // ASSERT, because lines[0] would be out of range if nothing was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARN folioark_media::processor Failed to extract cover, continuing without "
                        "path=/books/x.epub error=I/O error: disk gone");
}

TEST(MediaError, DisplayTexts) {
    EXPECT_STREQ(MediaError::io("No such file or directory").what(), "I/O error: No such file or directory");
    EXPECT_STREQ(MediaError::parse("x").what(), "Parse error: x");
    EXPECT_STREQ(MediaError::unsupported_format("x").what(), "Unsupported format: x");
    EXPECT_STREQ(MediaError::corrupt("x").what(), "Corrupt file: x");
}

TEST(FileStem, LastExtensionOnlyAndValidUtf8) {
    EXPECT_EQ(file_stem("/a/b/My Book.fb2.gz"), "My Book.fb2");
    // A leading dot does not start an extension, so the whole name is the stem.
    EXPECT_EQ(file_stem("/a/.hidden"), ".hidden");
    EXPECT_EQ(file_stem("/a/noext"), "noext");
    // The lone byte E9 is not valid UTF-8, so the result is no value, not a repaired name.
    EXPECT_EQ(file_stem("/a/caf\xE9.mobi"), std::nullopt);
}

TEST(RunProcess, RunsOnTheBlockingPool) {
    runtime::Runtime rt(1);
    EpubProcessor epub;
    ProcessedMedia media = rt.block_on(run_process(epub, test::fixture("books/calibre2.epub")));
    EXPECT_EQ(media.metadata.series_name, "Coastal Tales");
    EXPECT_TRUE(media.cover);
}

}  // namespace
}  // namespace folioark::media::processor
