/*
 * Checks how comic archives are recognised, listed and read, first at the level of RAR and 7z
 * entries and then at the level of ComicInfo and cover. Most tests read committed fixtures and
 * compare them with a 7-Zip listing stored beside them. For sizes that are awkward to commit,
 * rar4_stored builds the bytes of an archive in memory and ScratchDir puts them on disk, so the
 * readers still get a path. The tests at the end run metadata, cover and combined calls on one
 * file and expect them to agree.
 */
#include "media/cbx/cbx_archive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "media/cbx/comic_reader.hpp"
#include "media/fixture_path.hpp"

namespace folioark::media::cbx_archive {
namespace {

using testing::fixture2;
using testing::ScratchDir;

// Gives one string per line with the line ends dropped. A listing that cannot be opened gives an
// empty vector, not an error.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ArchiveKindDetection, content_first_then_extension) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        ArchiveKind kind;
    };
    // Byte strings with a zero in them carry an explicit length, since a plain literal would end
    // at that zero. The first two rows set the name against the bytes and the bytes win. Where the
    // bytes say nothing, the extension decides in either case, so an empty x.ZIP is a Zip, while
    // ".cbz" counts as a name without an extension and stays Unknown.
    const Case cases[] = {
        {"x.cbz", std::string("Rar!\x1A\x07\x00\x00", 8), ArchiveKind::Rar},
        {"x.cbr", std::string("PK\x03\x04zzzz", 8), ArchiveKind::Zip},
        {"x.CB7", "abc", ArchiveKind::SevenZip},
        {"empty-zip", std::string("PK\x05\x06", 4), ArchiveKind::Zip},
        {"seven", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), ArchiveKind::SevenZip},
        {"archive", "nothing known", ArchiveKind::Unknown},
        {".cbz", "nothing known", ArchiveKind::Unknown},
        {"x.cbx", "nothing known", ArchiveKind::Unknown},
        {"x.ZIP", "", ArchiveKind::Zip},
        {"five.rar", "Rar!\x1A", ArchiveKind::Rar},  // too short for the magic: the name decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_archive_type(dir.write(c.name, c.bytes)), c.kind);
    }
    // A file that cannot be opened still has a name to go by, so detection answers Rar. The
    // sniffing function has just the bytes and throws instead.
    EXPECT_EQ(detect_archive_type(dir.path() / "missing.rar"), ArchiveKind::Rar);
    EXPECT_THROW(sniff_archive_magic(dir.path() / "missing.rar"), std::system_error);
}

TEST(EntryNames, normalized) {
    EXPECT_EQ(normalize_entry_name("Comic\\01.jpg"), "Comic/01.jpg");
    // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the three bytes EF BF BD. The leading
    // "./" is kept, which matters later because is_junk_entry rejects it.
    EXPECT_EQ(normalize_entry_name("./a\xFF.jpg"), "./a\xEF\xBF\xBD.jpg");
}

class RarFixture : public ::testing::TestWithParam<const char*> {};

// The same content as RAR4 blocks and RAR5 headers; listing matches 7-Zip's, directories left out.
TEST_P(RarFixture, lists_like_7zip_and_reads_by_normalized_name) {
    const auto path = fixture2(std::string("comics/") + GetParam());
    auto expected = lines(path.string() + ".list.txt");
    expected.erase(std::remove(expected.begin(), expected.end(), "Comic"), expected.end());
    EXPECT_EQ(list_rar_entries(path), expected);
    const auto info = read_rar_entry(path, "Comic/ComicInfo.xml");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("<Title>Rar Title</Title>"), std::string::npos);
    // Names are matched with their case. A name that is not found gives an empty optional and no
    // error.
    EXPECT_FALSE(read_rar_entry(path, "comic/ComicInfo.xml").has_value());
    EXPECT_FALSE(read_rar_entry(path, "Comic").has_value());  // a directory is never returned
}

INSTANTIATE_TEST_SUITE_P(Rar4AndRar5, RarFixture, ::testing::Values("book4.cbr", "book5-named.cbz"));

TEST(RarAccess, filtered_read_keeps_archive_order) {
    // The filter sees the entry name alone, so the file under __MACOSX passes as well. 002.jpg
    // comes before 001.jpg because the result follows the stored order and is not sorted.
    const auto entries = read_rar_entries(fixture2("comics/book4.cbr"), max_entry_size,
                                          [](std::string_view name) { return name.ends_with(".jpg"); });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "002.jpg");
    EXPECT_EQ(entries[1].name, "__MACOSX/._001.jpg");
    EXPECT_EQ(entries[2].name, "001.jpg");
    EXPECT_TRUE(entries[2].content.starts_with("\xFF\xD8"));
}

TEST(RarAccess, empty_archive_and_errors) {
    EXPECT_TRUE(list_rar_entries(fixture2("comics/empty.cbr")).empty());
    EXPECT_FALSE(read_rar_entry(fixture2("comics/empty.cbr"), "001.jpg").has_value());
    // Turns the ArchiveError of a call into its text. A call that does not throw gives "no error",
    // which then fails the prefix check; another exception type goes through and fails the test.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const ArchiveError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_TRUE(message([] { list_rar_entries(fixture2("comics/missing.cbr")); }).starts_with("Cannot open RAR: "));
    // A 7z file handed to the RAR reader fails at opening, just as an absent file does. The
    // truncated one below opens and fails later, at a header.
    EXPECT_TRUE(message([] { list_rar_entries(fixture2("comics/book.cb7")); }).starts_with("Cannot open RAR: "));
    EXPECT_TRUE(message([] { list_rar_entries(fixture2("comics/truncated.cbr")); }).starts_with("Failed to read RAR header: "));
    // The shorter prefix leaves open at which step of the read the cut is met.
    EXPECT_TRUE(message([] { read_rar_entry(fixture2("comics/truncated.cbr"), "Comic/cover.png"); }).starts_with("Failed to"));
}

// A stored RAR4 archive written here, for entries too large to commit.
struct StoredEntry {
    std::string name;
    std::string data;
    std::optional<std::uint32_t> declared_size;  // the unpacked size the header claims
};

// Writes the marker, a main block, one block plus raw data per entry, and an end block. Each block
// opens with a checksum of the bytes after it, so block() needs the finished body. Entry data is
// appended outside block(), because that checksum covers the header alone.
std::string rar4_stored(const std::vector<StoredEntry>& entries) {
    // Integers go out low byte first: 0x8000 becomes 00 80.
    auto le16 = [](std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8 & 0xff); };
    auto le32 = [&](std::string& s, std::uint32_t v) { le16(s, v & 0xffff); le16(s, v >> 16); };
    auto crc = [](const std::string& s) {
        return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    auto block = [&](const std::string& body) {
        std::string out;
        le16(out, crc(body) & 0xffff);
        return out + body;
    };
    // The marker ends in a zero byte, so the length of 7 has to be given or that byte would be
    // lost.
    std::string out("Rar!\x1A\x07\x00", 7);
    std::string main;
    main += '\x73';
    le16(main, 0);
    // The size counts the whole block with its checksum: 2 + 1 + 2 + 2 + 6 = 13.
    le16(main, 13);
    main += std::string(6, '\0');
    out += block(main);
    for (const auto& [name, data, declared] : entries) {
        std::string h;
        h += '\x74';
        le16(h, 0x8000);
        // The fixed fields, checksum included, take 32 bytes and the name follows them, so
        // "over.jpg" gives 40. Adding or dropping a field below must change this number too.
        le16(h, static_cast<std::uint32_t>(32 + name.size()));
        le32(h, static_cast<std::uint32_t>(data.size()));
        // The claimed size may differ from the data. For "tiny" with a claim of limit + 1, the
        // field before this one says 4 and this one says limit + 1.
        le32(h, declared.value_or(static_cast<std::uint32_t>(data.size())));
        h += '\x02';
        le32(h, crc(data));
        le32(h, 0x5A8E0000);
        h += '\x14';
        h += '\x30';
        le16(h, static_cast<std::uint32_t>(name.size()));
        le32(h, 0x20);
        h += name;
        out += block(h) + data;
    }
    std::string end;
    end += '\x7B';
    le16(end, 0x4000);
    le16(end, 7);
    return out + block(end);
}

TEST(RarAccess, entries_over_the_limit_are_not_read) {
    ScratchDir dir;
    const auto path = dir.write("big.cbr", rar4_stored({{"at_limit.jpg", std::string(1000, 'a'), {}},
                                                        {"over.jpg", std::string(1001, 'b'), {}},
                                                        {"small.jpg", "s", {}}}));
    // The limit is inclusive: 1000 bytes are returned and 1001 are passed over without an error.
    // The walk then goes on, which small.jpg shows.
    const auto entries = read_rar_entries(path, 1000, [](std::string_view) { return true; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "at_limit.jpg");
    EXPECT_EQ(entries[0].content.size(), 1000u);
    EXPECT_EQ(entries[1].name, "small.jpg");
}

TEST(RarAccess, single_read_refuses_a_header_over_fifty_mebibytes) {
    ScratchDir dir;
    const auto limit = static_cast<std::uint32_t>(max_entry_size);
    const auto path = dir.write("claims.cbr", rar4_stored({{"over.jpg", "tiny", limit + 1}, {"at.jpg", "t", limit}}));
    // Asked for by name, an entry over the limit is an error. The filtered read below leaves the
    // same entry out quietly.
    EXPECT_THROW(read_rar_entry(path, "over.jpg"), ArchiveError);
    const auto entries = read_rar_entries(path, max_entry_size, [](std::string_view) { return true; });
    // The entry claiming exactly the limit is read (its real content is short).
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "at.jpg");
}

TEST(SevenZipWalk, archive_order_matches_7zip_listing) {
    std::vector<std::string> names;
    // Directories reach the callback too, so they are dropped here. The content argument is left
    // unread, as names need no unpacking.
    walk_7z(fixture2("comics/book.cb7"), [&](const SevenZipEntry& entry, EntryContent&) {
        if (!entry.is_directory) names.push_back(entry.name);
        return WalkStep::Continue;
    });
    auto expected = lines(fixture2("comics/book.cb7.list.txt"));
    expected.erase(expected.begin());  // the __MACOSX folder
    EXPECT_EQ(names, expected);
    EXPECT_THROW(walk_7z(fixture2("comics/truncated.cb7"), [](const SevenZipEntry&, EntryContent& c) {
                     // Reading each content makes the walk meet damage in the packed data and not
                     // just in the headers.
                     c.read_all();
                     return WalkStep::Continue;
                 }),
                 ArchiveError);
    EXPECT_THROW(walk_7z(fixture2("comics/book4.cbr"), [](const SevenZipEntry&, EntryContent&) { return WalkStep::Continue; }),
                 ArchiveError);
}

}  // namespace
}  // namespace folioark::media::cbx_archive

namespace folioark::media::cbx {
namespace {

using testing::fixture2;

TEST(ComicReader, rar_metadata_cover_and_process_agree) {
    for (const char* name : {"comics/book4.cbr", "comics/book5-named.cbz"}) {
        SCOPED_TRACE(name);
        const auto path = fixture2(name);
        const auto info = rar_comic_info(path);
        ASSERT_TRUE(info.has_value());
        EXPECT_NE(info->find("Rar Title"), std::string::npos);
        const auto cover = rar_cover(path);
        EXPECT_EQ(cover.cover_name, "Comic/cover.png");
        ASSERT_TRUE(cover.cover_bytes.has_value());
        EXPECT_TRUE(cover.cover_bytes->starts_with("\x89PNG"));
        // The combined call has to give the same metadata and cover as the two single calls.
        const auto both = rar_process(path);
        EXPECT_EQ(both.comic_info, info);
        EXPECT_EQ(both.cover_bytes, cover.cover_bytes);
    }
}

TEST(ComicReader, rar_without_comic_info_or_with_latin1_text) {
    const auto pages = rar_process(fixture2("comics/pages_only.cbr"));
    EXPECT_FALSE(pages.comic_info.has_value());
    EXPECT_EQ(pages.cover_name, "Chapter 2/01.jpg");  // text before numbers, then 2 before 10
    // In a RAR, a ComicInfo.xml that is not UTF-8 counts as absent. The processor tests expect a
    // parse error for latin_info.cbz, so the two containers differ here on purpose of the tests.
    EXPECT_FALSE(rar_comic_info(fixture2("comics/latin_info.cbr")).has_value());
    EXPECT_FALSE(rar_process(fixture2("comics/latin_info.cbr")).comic_info.has_value());
    const auto empty = rar_process(fixture2("comics/empty.cbr"));
    EXPECT_FALSE(empty.cover_name.has_value());
}

TEST(ComicReader, sevenzip_last_valid_comic_info_and_cover) {
    const auto path = fixture2("comics/book.cb7");
    const auto info = sevenzip_comic_info(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("Second Seven Title"), std::string::npos);
    const auto cover = sevenzip_cover(path);
    EXPECT_EQ(cover.cover_name, "back_cover.jpg");
    const auto both = sevenzip_process(path);
    EXPECT_EQ(both.comic_info, info);
    EXPECT_EQ(both.cover_name, "back_cover.jpg");
    EXPECT_EQ(both.cover_bytes, cover.cover_bytes);
    EXPECT_TRUE(both.cover_bytes->starts_with("\xFF\xD8"));
    // An archive without pages gives a result with no cover name and does not throw.
    EXPECT_FALSE(sevenzip_cover(fixture2("comics/no_pages.cb7")).cover_name.has_value());
}

}  // namespace
}  // namespace folioark::media::cbx
