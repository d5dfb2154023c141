/*
 * Exercises what the metadata writers have in common: the size gate of can_write, the name of the
 * temporary file, the move over the target and the choice of a writer by book type. One test also
 * runs the EPUB, PDF and CBX writers on copies of real books and compares mode, owner and inode
 * before and after. The tests use real files below the gtest temporary directory, because sizes,
 * modes and inodes have to come back from the file system.
 */
#include "media/writer/metadata_writer.hpp"

#include "media/writer/audiobook_metadata_writer.hpp"
#include "media/writer/cbx_metadata_writer.hpp"
#include "media/writer/epub_metadata_writer.hpp"
#include "media/writer/pdf_metadata_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace folioark::media::writer {
namespace {

// Makes the base class instantiable, so can_write is tested without the behaviour of a particular
// format.
class NoopWriter : public MetadataWriter {
public:
    void write_metadata(const std::string&, const MetadataForWrite&) const override {}
};

std::filesystem::path sized_file(const std::filesystem::path& dir, std::uintmax_t size) {
    auto path = dir / ("f" + std::to_string(size));
    { std::ofstream{path}; }
    // Growing an empty file gives it the wanted length without writing the bytes here, which keeps
    // the 100 MiB cases quick.
    std::filesystem::resize_file(path, size);
    return path;
}

TEST(MetadataWriter, CanWriteCountsWholeMebibytes) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "can_write";
    std::filesystem::create_directories(dir);
    struct Case {
        bool enabled;
        std::uint64_t limit;
        std::uintmax_t size;
        bool expected;
    };
    // The size is cut down to whole MiB before the comparison: 1048575 bytes count as 0 and pass a
    // limit of 0, while 1048576 count as 1 and do not. With a limit of 100, everything below 101
    // MiB passes. A disabled format refuses even 10 bytes.
    const Case cases[] = {
        {true, 0, 1048575, true},
        {true, 0, 1048576, false},
        {true, 100, 100 * 1048576ull + 1048575, true},
        {true, 100, 101 * 1048576ull, false},
        {false, 100, 10, false},
    };
    NoopWriter writer;
    for (const auto& c : cases) {
        const auto path = sized_file(dir, c.size);
        EXPECT_EQ(writer.can_write(path.string(), {c.enabled, c.limit}), c.expected) << c.size << " limit " << c.limit;
    }
    // A file that does not exist gives false, not an exception.
    EXPECT_FALSE(writer.can_write((dir / "missing.epub").string(), {true, 100}));
}

TEST(MetadataWriter, TemporaryPathReplacesTheExtension) {
    EXPECT_EQ(temporary_path_for("/w/book.epub", "epub.tmp"), "/w/book.epub.tmp");
    // The second argument supplies the whole new ending, so the upper-case PDF does not survive.
    EXPECT_EQ(temporary_path_for("/w/book.PDF", "pdf.tmp"), "/w/book.pdf.tmp");
    EXPECT_EQ(temporary_path_for("/w/book", "cbz.tmp"), "/w/book.cbz.tmp");
    // The dot in a directory name is not taken for the start of an extension.
    EXPECT_EQ(temporary_path_for("/w/a.b/book", "cbz.tmp"), "/w/a.b/book.cbz.tmp");
}

TEST(MetadataWriter, ReplaceWithMovesOverTheTarget) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "replace";
    std::filesystem::create_directories(dir);
    { std::ofstream{dir / "book.epub"} << "old"; }
    { std::ofstream{dir / "book.epub.tmp"} << "new"; }
    // Each stream above is a temporary that closes at the end of its statement, so both contents
    // are flushed before the move.
    replace_with((dir / "book.epub.tmp").string(), (dir / "book.epub").string());
    std::ifstream in{dir / "book.epub"};
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "book.epub.tmp"));
    EXPECT_THROW(replace_with((dir / "absent.tmp").string(), (dir / "book.epub").string()), MediaError);
}

// The writers that build a new file and move it over the old one: the book keeps its mode,
// and its owner and group where the process may give them (root here, in the test image).
TEST(MetadataWriter, RewrittenBookKeepsItsModeAndOwner) {
    // The writer is held by reference, so the writers are declared ahead of the table and outlive
    // it.
    struct Case {
        const char* name;
        const MetadataWriter& writer;
        std::filesystem::path source;
    };
    const EpubMetadataWriter epub;
    const PdfMetadataWriter pdf;
    const CbxMetadataWriter cbx;
    const std::filesystem::path sources = FOLIOARK_SOURCE_DIR;
    const Case cases[] = {
        {"book.epub", epub, sources / "tests/media/fixtures/writer/calibre-epub3.epub"},
        {"book.pdf", pdf, sources / "tests/media/writer/pdf_fixtures/calibre.pdf"},
        {"book.cbz", cbx, sources / "tests/media/fixtures/writer/nested-info.cbz"},
    };
    MetadataForWrite record;
    record.metadata.title = "Kept Private";
    // Giving a file to another user needs root; other users still check that the ids stay as they
    // were.
    const bool may_give_away = ::geteuid() == 0;
    for (const auto& c : cases) {
        for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
            // The mode appears in decimal here: 0600 shows as 384, 0640 as 416 and 0664 as 436.
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            const auto dir = std::filesystem::path(::testing::TempDir()) / "modes";
            std::filesystem::create_directories(dir);
            const auto path = dir / c.name;
            // All three modes reuse one path, so each round starts again from the unmodified
            // fixture.
            std::filesystem::copy_file(c.source, path, std::filesystem::copy_options::overwrite_existing);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            if (may_give_away) {
                ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
            }
            struct stat before{};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);

            c.writer.write_metadata(path.string(), record);

            struct stat after{};
            ASSERT_EQ(::stat(path.c_str(), &after), 0);
            // Old and new file exist side by side until the move, so their inode numbers must
            // differ.
            EXPECT_NE(after.st_ino, before.st_ino) << "the book is a new file";
            // The mask removes the file type bits that st_mode also carries.
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
    }
}

TEST(MetadataWriter, WriterIsChosenByBookTypeWithItsFormatSettings) {
    using core::models::enums::BookFileType;
    core::models::SaveToOriginalFile settings;
    settings.pdf.max_file_size_in_mb = 7;
    // A dynamic_cast of a null pointer is null too, so these checks also fail when no writer is
    // returned.
    EXPECT_NE(dynamic_cast<const EpubMetadataWriter*>(writer_for(BookFileType::Epub, settings).writer), nullptr);
    EXPECT_NE(dynamic_cast<const CbxMetadataWriter*>(writer_for(BookFileType::Cbx, settings).writer), nullptr);
    EXPECT_NE(dynamic_cast<const AudiobookMetadataWriter*>(writer_for(BookFileType::Audiobook, settings).writer),
              nullptr);
    const auto pdf = writer_for(BookFileType::Pdf, settings);
    EXPECT_NE(dynamic_cast<const PdfMetadataWriter*>(pdf.writer), nullptr);
    // The limit of 7 was set for PDF alone, which shows that the settings belong to the chosen
    // format.
    EXPECT_EQ(pdf.settings->max_file_size_in_mb, 7u);
    for (const auto type : {BookFileType::Fb2, BookFileType::Mobi, BookFileType::Azw3, BookFileType::Azw}) {
        EXPECT_EQ(writer_for(type, settings).writer, nullptr);
    }
    // No enabled flag has been touched yet, so at least one format is enabled by default.
    EXPECT_TRUE(any_write_back_enabled(settings));
    settings.epub.enabled = settings.pdf.enabled = settings.cbx.enabled = settings.audiobook.enabled = false;
    EXPECT_FALSE(any_write_back_enabled(settings));
}

}  // namespace
}  // namespace folioark::media::writer
