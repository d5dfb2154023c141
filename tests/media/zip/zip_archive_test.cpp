/*
 * Reads archives prepared in advance, from disk or from memory, and compares the decoded bytes
 * with one known text that a helper builds. One fixture, zip/methods.zip, serves most tests: it
 * holds the text under several compression methods, beside entries that are damaged or declare a
 * wrong size. An entry is read by its index, which find() gives for a name.
 */
#include "media/zip/zip_archive.hpp"

#include "media/fixture_path.hpp"

#include <gtest/gtest.h>

namespace folioark::media::zip {
namespace {

using test::fixture;

// The sentence is 44 characters and a newline, 45 bytes, so 40 of them make 1800. The fixtures
// hold the same bytes, so a change here needs new fixtures too.
std::string expected_text() {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "The quick brown fox jumps over the lazy dog.\n";
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class EveryMethod : public ::testing::TestWithParam<std::pair<const char*, std::uint16_t>> {};

TEST_P(EveryMethod, DecodesToTheOriginalText) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    auto [name, method] = GetParam();
    auto index = archive.find(name);
    ASSERT_TRUE(index.has_value());
    // The method number is checked beside the text, so an entry packed by another method cannot
    // pass under this name.
    EXPECT_EQ(archive.entry(*index).method, method);
    EXPECT_EQ(as_text(archive.read_entry(*index)), expected_text());
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values(std::pair{"stored.txt", std::uint16_t{0}}, std::pair{"deflate.txt", std::uint16_t{8}},
                                           std::pair{"bzip2.txt", std::uint16_t{12}}, std::pair{"lzma.txt", std::uint16_t{14}},
                                           std::pair{"xz.txt", std::uint16_t{95}}, std::pair{"zstd.txt", std::uint16_t{93}}));

TEST(ZipArchive, LzmaEntryWrittenBySevenZipDecodes) {
    auto archive = ZipArchive::open(fixture("zip/lzma-7z.zip"));
    EXPECT_EQ(as_text(archive.read_entry(0)), expected_text());
}

TEST(ZipArchive, ShimmedEntryWithWrongCrcIsRefused) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    EXPECT_THROW(archive.read_entry(*archive.find("xz-bad-crc.txt")), ZipError);
}

TEST(ZipArchive, TruncatedZstdFrameIsRefused) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    EXPECT_THROW(archive.read_entry(*archive.find("zstd-truncated.txt")), ZipError);
}

TEST(ZipArchive, DeclaredSizeIsNotTrusted) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    auto index = *archive.find("zstd-lying-size.txt");
    // The entry declares 2147483647 bytes but decodes to 1800; the read must return what was
    // decoded.
    EXPECT_EQ(archive.entry(index).size, 0x7FFFFFFFu);
    EXPECT_EQ(as_text(archive.read_entry(index)), expected_text());
}

TEST(ZipArchive, WholeEntryReadStopsAtTheCap) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    const auto size = expected_text().size();
    for (const char* name : {"deflate.txt", "zstd.txt", "lzma.txt"}) {
        auto index = *archive.find(name);
        // The cap is inclusive: 1799 throws and 1800 returns the whole text.
        EXPECT_THROW(archive.read_entry(index, size - 1), EntryTooLarge) << name;
        EXPECT_EQ(archive.read_entry(index, size).size(), size) << name;
    }
}

TEST(ZipArchive, NamesAreMatchedExactly) {
    auto archive = ZipArchive::open(fixture("zip/methods.zip"));
    EXPECT_FALSE(archive.find("STORED.TXT"));
    EXPECT_FALSE(archive.find("/stored.txt"));
    // The explicit length of 12 keeps the NUL and the x in the name. Built from a plain C string,
    // the view would end at the NUL and match the real entry.
    EXPECT_FALSE(archive.find(std::string_view("stored.txt\0x", 12)));
    EXPECT_TRUE(archive.find("stored.txt"));
}

TEST(ZipArchive, NotAZipGivesAnError) {
    EXPECT_THROW(ZipArchive::open(fixture("make_zip_methods.py")), ZipError);
    EXPECT_THROW(ZipArchive::open(fixture("no-such-file.zip")), ZipError);
    const std::vector<std::uint8_t> junk(100, 'x');
    EXPECT_THROW(ZipArchive::open_memory(junk), ZipError);
}

TEST(ZipArchive, MemoryArchiveReadsLikeAFile) {
    auto bytes = test::read_file(fixture("zip/methods.zip"));
    auto archive = ZipArchive::open_memory(bytes);
    EXPECT_EQ(as_text(archive.read_entry(*archive.find("xz.txt"))), expected_text());
}

}  // namespace
}  // namespace folioark::media::zip
