/*
 * Checks how a metadata record becomes a ComicInfo document and how that document is put into a
 * comic archive. The ComicInfoXml tests look only at the text made from a record. The
 * CbxMetadataWriter tests let write_metadata change a scratch copy in place and then inspect the
 * result through ZipArchive, zipinfo and CbxProcessor, which reads the values back. Both groups
 * lean on full_record(): its exact XML is pinned once, and the archive test then expects that same
 * text inside the rewritten file. The failure tests compare the file's bytes before and after,
 * because a refused write must change nothing.
 */
#include "media/writer/cbx_metadata_writer.hpp"

#include "media/cbx/cbx_processor.hpp"
#include "media/writer/writer_test_support.hpp"
#include "media/zip/zip_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/peer.hpp"

#include <cmath>
#include <functional>
#include <sstream>

namespace folioark::media::writer {
namespace {

using namespace test_support;
using ::folioark::media::testing::ScratchDir;
using ::folioark::media::testing::fixture2;
using ::testing::HasSubstr;
using ::testing::Not;

// Names come back in index order, exactly as stored. Comparing the whole vector therefore checks
// order, duplicates and leftovers at once, and a backslash in a stored name stays visible.
std::vector<std::string> entry_names(const std::filesystem::path& path) {
    const auto archive = zip::ZipArchive::open(path);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < archive.entry_count(); ++i) names.push_back(archive.entry(i).name);
    return names;
}

// Returns the decompressed content, so two archives can be compared even when they hold the same
// entry under different methods. An absent entry gives a marker text, which makes a comparison
// fail with readable output instead of an exception.
std::string entry_text(const std::filesystem::path& path, const std::string& name) {
    const auto archive = zip::ZipArchive::open(path);
    const auto index = archive.find(name);
    if (!index) return "<missing>";
    const auto bytes = archive.read_entry(*index);
    return std::string(bytes.begin(), bytes.end());
}

// zipinfo's view of the archive: one "method name" pair per entry, in central-directory order.
std::vector<std::pair<std::string, std::string>> zipinfo_entries(const std::filesystem::path& path) {
    // Header and total lines come through here as well. An entry line is recognised by having at
    // least nine fields and a first field of ten characters, the width of a permission string such
    // as -rw-r--r--; a line starting with "Archive:" has only eight there.
    const auto result = run("zipinfo " + quoted(path));
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        // permissions version system size type method date time name
        if (parts.size() < 9 || parts[0].size() != 10) continue;
        // The name is cut from the raw line, one character past the time in field 7, rather than
        // taken from field 8, because splitting on whitespace would lose the rest of a name that
        // contains spaces.
        std::string name = line.substr(line.find(parts[7]) + parts[7].size() + 1);
        entries.emplace_back(parts[5], name);
    }
    return entries;
}

// Pins element order, two-space indentation and the missing newline after the closing tag. Date
// parts are written as numbers, so the 03 and 07 of 2021-03-07 become 3 and 7. Authors and
// categories are joined with a comma, tags with a semicolon.
TEST(ComicInfoXml, WritesTheRecordByteForByte) {
    const std::string xml = cbx_writer::comic_info_xml(full_record());
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ComicInfo>\n"
              "  <Title>The Marram &amp; &lt;Dune&gt;</Title>\n"
              "  <Series>Coastal Botany</Series>\n"
              "  <Number>3</Number>\n"
              "  <Publisher>Saltmarsh Books</Publisher>\n"
              "  <Year>2021</Year>\n  <Month>3</Month>\n  <Day>7</Day>\n"
              "  <Summary>Grasses that hold the coast together.</Summary>\n"
              "  <Writer>Ines Marlowe, Teo Brandt</Writer>\n"
              "  <Genre>Nature, Botany</Genre>\n"
              "  <Tags>coast; field guide</Tags>\n"
              "  <LanguageISO>en</LanguageISO>\n"
              "  <PageCount>212</PageCount>\n"
              "  <GTIN>9781234567897</GTIN>\n"
              "  <Count>7</Count>\n"
              "</ComicInfo>");
}

TEST(ComicInfoXml, ValueRules) {
    // A case sets one or more fields on an otherwise default record, then names a text the XML
    // must contain and, optionally, one it must not.
    struct Case {
        std::function<void(MetadataForWrite&)> set;
        std::string present;
        std::string absent;
    };
    // Whole numbers lose their fraction, and values beyond the 64-bit range stop at its ends: 1e30
    // gives 9223372036854775807. The date is split at hyphens and each part is judged alone. In
    // "-x-+09" the year is empty yet still written, "x" is no number so the month is left out, and
    // "+09" gives day 9. "07T10:00" is not wholly a number, and 99999999999 is too large for a
    // month, so both are dropped. An empty publisher keeps its element, while an empty title does
    // not.
    const std::vector<Case> cases = {
        {[](auto& r) { r.metadata.title = "It's \"Q\""; }, "<Title>It's &quot;Q&quot;</Title>", ""},
        {[](auto& r) { r.metadata.series_number = 3.5; }, "<Number>3.5</Number>", ""},
        {[](auto& r) { r.metadata.series_number = 0.1; }, "<Number>0.1</Number>", ""},
        {[](auto& r) { r.metadata.series_number = 1e30; }, "<Number>9223372036854775807</Number>", ""},
        {[](auto& r) { r.metadata.series_number = -2.0; }, "<Number>-2</Number>", ""},
        {[](auto& r) { r.metadata.series_number = -HUGE_VAL; }, "<Number>-9223372036854775808</Number>", ""},
        {[](auto& r) { r.metadata.published_date = "2021"; }, "<Year>2021</Year>\n</ComicInfo>", "<Month>"},
        {[](auto& r) { r.metadata.published_date = "2021-03-07T10:00"; }, "<Year>2021</Year>\n  <Month>3</Month>\n</", "<Day>"},
        {[](auto& r) { r.metadata.published_date = "-x-+09"; }, "<Year></Year>\n  <Day>9</Day>", "<Month>"},
        {[](auto& r) { r.metadata.published_date = "2021-99999999999"; }, "<Year>2021</Year>", "<Month>"},
        {[](auto& r) { r.metadata.publisher = ""; }, "<Publisher></Publisher>", ""},
        {[](auto& r) { r.metadata.page_count = -4; }, "<PageCount>-4</PageCount>", ""},
        {[](auto& r) { r.tags = {"a", "b"}; }, "<Tags>a; b</Tags>", ""},
        {[](auto& r) { r.metadata.title = ""; }, "<ComicInfo>\n</ComicInfo>", "<Title>"},
        {[](auto& r) {
             r.metadata.title = "Kept out";
             r.clear_flags.title = true;
             // The series name is written even with its clear flag set, unlike the title above.
             // The EPUB writer treats the series the same way.
             r.metadata.series_name = "Still here";
             r.clear_flags.series_name = true;
         },
         "<Series>Still here</Series>", "<Title>"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one case's fields out of the next. Unset fields
        // produce no elements, which is why an expected text may run straight into the closing
        // tag.
        MetadataForWrite record;
        c.set(record);
        const std::string xml = cbx_writer::comic_info_xml(record);
        EXPECT_THAT(xml, HasSubstr(c.present));
        // Every string contains the empty string, so the negative check has to be skipped when a
        // case names nothing to exclude.
        if (!c.absent.empty()) {
            EXPECT_THAT(xml, Not(HasSubstr(c.absent))) << xml;
        }
    }
}

TEST(ComicInfoXml, ClearFlagsKeepFieldsOut) {
    // Starting from the full record proves that the flags remove values which are really there.
    // The fields checked as kept have no flag set here, so clearing some elements must not disturb
    // their neighbours.
    auto record = full_record();
    auto& clear = record.clear_flags;
    clear.title = clear.publisher = clear.published_date = clear.description = clear.isbn_13 = clear.language =
        clear.authors = clear.categories = true;
    const std::string xml = cbx_writer::comic_info_xml(record);
    for (const char* gone : {"<Title>", "<Publisher>", "<Year>", "<Summary>", "<GTIN>", "<LanguageISO>", "<Writer>", "<Genre>"}) {
        EXPECT_THAT(xml, Not(HasSubstr(gone))) << gone;
    }
    for (const char* kept : {"<Series>", "<Number>", "<Tags>", "<PageCount>", "<Count>"}) EXPECT_THAT(xml, HasSubstr(kept));
}

// Readers of the archive find the new ComicInfo.xml last, under the old one's name, every page
// in its old place.
TEST(CbxMetadataWriter, RewritesTheArchiveAroundANewComicInfo) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, writer_fixture("nested-info.cbz"), "comic.cbz");
    CbxMetadataWriter().write_metadata(path.string(), full_record());
    // A temporary file beside the comic must not outlive a successful write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "comic.cbz.tmp"));

    // The old entry's folder and odd capitalisation are both kept in the new name. The pages stay
    // in their stored order, p02 before p01, and are not sorted.
    EXPECT_EQ(entry_names(path),
              (std::vector<std::string>{"Comic/", "Comic/p02.png", "Comic/p01.png", "Comic/comicinfo.XML"}));
    const std::string info = entry_text(path, "Comic/comicinfo.XML");
    // The entry is replaced as a whole, not merged: nothing from the old document may be mixed
    // into the text made from the record.
    EXPECT_EQ(info, cbx_writer::comic_info_xml(full_record()));
    EXPECT_THAT(info, Not(HasSubstr("Volume")));
    EXPECT_EQ(entry_text(path, "Comic/p01.png"),
              entry_text(writer_fixture("nested-info.cbz"), "Comic/p01.png"));

    // The round trip also checks that the reader undoes the writer's formats: "coast; field guide"
    // splits into two tags again, and Year 2021, Month 3, Day 7 are put together as 2021-03-07
    // with the zeros restored.
    const auto read = cbx::CbxProcessor().extract_metadata(path);
    EXPECT_EQ(read.title, "The Marram & <Dune>");
    EXPECT_EQ(read.series_name, "Coastal Botany");
    EXPECT_EQ(read.series_number, 3.0);
    EXPECT_EQ(read.publisher, "Saltmarsh Books");
    EXPECT_EQ(read.published_date, "2021-03-07");
    EXPECT_EQ(read.description, "Grasses that hold the coast together.");
    EXPECT_EQ(read.authors, (std::vector<std::string>{"Ines Marlowe", "Teo Brandt"}));
    EXPECT_EQ(read.categories, (std::vector<std::string>{"Nature", "Botany"}));
    EXPECT_EQ(read.tags, (std::vector<std::string>{"coast", "field guide"}));
    EXPECT_EQ(read.language, "en");
    EXPECT_EQ(read.page_count, 212);
}

TEST(CbxMetadataWriter, ZipinfoSeesTheOrderAndTheMethods) {
    // Only this test and the part below that calls zip need outside tools; the check comes first
    // so that nothing is run through a shell command that does not exist.
    if (!tool_present("zipinfo")) FOLIOARK_PEER_MISSING("zipinfo is not installed (scripts/setup installs unzip)");
    ScratchDir dir;
    const auto path = scratch_copy(dir, writer_fixture("nested-info.cbz"), "comic.cbz");
    CbxMetadataWriter().write_metadata(path.string(), full_record());
    const auto entries = zipinfo_entries(path);
    // The size is asserted before the loop because entries[i] indexes names, which has four
    // elements; an extra entry would read past its end.
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::string> names{"Comic/", "Comic/p02.png", "Comic/p01.png", "Comic/comicinfo.XML"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entry 0 is the directory, which has no content to compress, so the method is checked
        // from index 1 on.
        EXPECT_EQ(entries[i].second, names[i]);
        // The stored pages come out deflated (defN..defX by the level the library picked).
        if (i > 0) {
            EXPECT_EQ(entries[i].first.substr(0, 3), "def") << names[i];
        }
    }
}

TEST(CbxMetadataWriter, ArchiveWithoutComicInfoGainsOneAtTheEnd) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, fixture2("comics/method-LZMA.cbz"), "comic.cbz");
    // An LZMA archive whose ComicInfo is read through the decoder shim, then replaced.
    auto record = full_record();
    // Only a year is given, so no Month or Day element is written. The reader fills both with 1,
    // which is why the value read back is 2021-01-01 and not the 2021 that was set.
    record.metadata.published_date = "2021";
    CbxMetadataWriter().write_metadata(path.string(), record);
    EXPECT_EQ(entry_names(path), (std::vector<std::string>{"001.jpg", "002.jpg", "ComicInfo.xml"}));
    EXPECT_EQ(cbx::CbxProcessor().extract_metadata(path).published_date, "2021-01-01");

    if (!tool_present("zip")) FOLIOARK_PEER_MISSING("zip is not installed (scripts/setup installs it)");
    const auto pages_only = scratch_copy(dir, writer_fixture("nested-info.cbz"), "pages.cbz");
    {
        // Make one without any ComicInfo by writing the pages of the fixture into a new archive.
        const auto listed = run("cd " + quoted(dir.path()) + " && zip -q -d pages.cbz 'Comic/comicinfo.XML' 'ComicInfo.xml'");
        ASSERT_EQ(listed.status, 0) << listed.output;
    }
    // With no old entry to take a name from, the new one is called ComicInfo.xml and sits at the
    // root, although the pages live under Comic/.
    CbxMetadataWriter().write_metadata(pages_only.string(), record);
    EXPECT_EQ(entry_names(pages_only),
              (std::vector<std::string>{"Comic/", "Comic/p02.png", "Comic/p01.png", "ComicInfo.xml"}));
}

TEST(CbxMetadataWriter, BackslashNamesAndSecondComicInfo) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, fixture2("comics/names.cbz"), "comic.cbz");
    // The expected list is derived from the names found before the write: both old ComicInfo
    // entries are taken out, the rest keep their order, and the new entry is appended.
    const auto before = entry_names(path);
    CbxMetadataWriter().write_metadata(path.string(), full_record());
    const auto after = entry_names(path);
    // Both old ComicInfo entries are gone; the new one carries the first one's stored name.
    ASSERT_FALSE(after.empty());
    // The backslash is part of the stored name and is not turned into a slash.
    EXPECT_EQ(after.back(), "Comic\\ComicInfo.xml");
    EXPECT_EQ(std::count(after.begin(), after.end(), "ComicInfo.xml"), 0);
    std::vector<std::string> pages;
    for (const auto& name : before) {
        if (name != "ComicInfo.xml" && name != "Comic\\ComicInfo.xml") pages.push_back(name);
    }
    pages.push_back("Comic\\ComicInfo.xml");
    EXPECT_EQ(after, pages);
    EXPECT_EQ(cbx::CbxProcessor().extract_metadata(path).title, "The Marram & <Dune>");
}

TEST(CbxMetadataWriter, ZstdEntriesAreReadAndDeflated) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, fixture2("comics/zstd.cbz"), "comic.cbz");
    CbxMetadataWriter().write_metadata(path.string(), full_record());
    const auto archive = zip::ZipArchive::open(path);
    // Method 8 is deflate in the ZIP format. The loop covers every entry, so none may keep its
    // Zstandard data or be left merely stored.
    for (std::size_t i = 0; i < archive.entry_count(); ++i) EXPECT_EQ(archive.entry(i).method, 8);
    EXPECT_EQ(entry_text(path, "001.jpg"), entry_text(fixture2("comics/zstd.cbz"), "001.jpg"));
}

// Covers two kinds of refusal: sources that are not ZIP archives, and titles with characters XML
// 1.0 cannot hold, the control character 0x07 and U+FFFF, whose UTF-8 bytes are EF BF BF. Escaping
// cannot rescue either character, so the write has to fail.
TEST(CbxMetadataWriter, FailuresLeaveTheFileUntouched) {
    struct Case {
        std::filesystem::path source;
        std::string title;
        std::string message;
    };
    const std::vector<Case> cases = {
        {fixture2("comics/book4.cbr"), "T", "Invalid CBZ/ZIP: "},
        {fixture2("comics/book.cb7"), "T", "Invalid CBZ/ZIP: "},
        {fixture2("comics/book.cbz"), "Bell\x07", "XML write error: "},
        {fixture2("comics/book.cbz"), "Edge\xEF\xBF\xBF", "XML write error: character U+FFFF in "},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto path = scratch_copy(dir, c.source, "comic.cbz");
        const auto before = test::read_file(path);
        MetadataForWrite record;
        record.metadata.title = c.title;
        try {
            CbxMetadataWriter().write_metadata(path.string(), record);
            // Records the failure without leaving the test, so the byte comparison below still
            // runs for this case and the remaining cases follow.
            ADD_FAILURE() << c.source << " was written";
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
            EXPECT_THAT(e.message(), HasSubstr(c.message)) << e.what();
        }
        EXPECT_EQ(test::read_file(path), before) << c.source;
    }

    ScratchDir dir;
    try {
        CbxMetadataWriter().write_metadata((dir.path() / "absent.cbz").string(), full_record());
        FAIL();
    } catch (const MediaError& e) {
        // A file that cannot be opened is reported as Io, not as Parse, which is kept for content
        // that was read and refused.
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Io);
    }
}

// Only a ZIP is written back: RAR and 7z comics, and anything else under a comic's name, are
// not tried at all (the copies carry the .cbz name the working copy would have).
TEST(CbxMetadataWriter, TakesOnlyZipArchives) {
    struct Case {
        std::filesystem::path source;
        bool taken;
    };
    const std::vector<Case> cases = {
        {fixture2("comics/book.cbz"), true},
        {fixture2("comics/book4.cbr"), false},
        {fixture2("comics/book.cb7"), false},
        {fixture2("comics/truncated.cb7"), false},
    };
    // Both settings used here carry the same second value, so the opposite answers for the ZIP
    // comic come from the first member alone.
    const core::models::FormatSettings on{true, 100};
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto path = scratch_copy(dir, c.source, "comic.cbz");
        EXPECT_EQ(CbxMetadataWriter().can_write(path.string(), on), c.taken) << c.source;
        EXPECT_FALSE(CbxMetadataWriter().can_write(path.string(), {false, 100})) << "disabled: " << c.source;
    }
    ScratchDir dir;
    // The name ends in .cbz, so the refusal must come from the content. An absent file is answered
    // with false as well; an exception would fail the test.
    const auto text = dir.write("not-a-comic.cbz", "plain text under a comic's name");
    EXPECT_FALSE(CbxMetadataWriter().can_write(text.string(), on));
    EXPECT_FALSE(CbxMetadataWriter().can_write((dir.path() / "absent.cbz").string(), on));
}

}  // namespace
}  // namespace folioark::media::writer
