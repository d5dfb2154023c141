// Comic page lists and page reads over archives made by zip, 7z and tar, and the committed RAR
// fixture: which entries are pages, their natural order, and the bytes of each page as stored.

#include "media/readers/comic_pages.hpp"

#include "../fixture_path.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace folioark::media::readers {
namespace {

using folioark::testing::run_process;
using media::testing::fixture2;
using media::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ComicPageNames, which_entries_are_pages) {
    struct Case {
        const char* name;
        bool page;
    } cases[] = {
        {"1.jpg", true},           {"PAGE.JPG", true},        {"a.b/c.jpg", true},   {"x.webp", true},
        {"x.jpeg", true},          {"x.bmp", true},           {"x.gif", true},       {"x.png", true},
        {"IMG.TIFF", false},       {"notes.txt", false},      {"Thumbs.db", false},  {"dir/", false},
        {".hidden.png", false},    {"a/.b.jpg", false},       {"__MACOSX/._1.jpg", false},
        {"Sub/__macosx/p.jpg", false}, {"x.ds_store.png", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_image_name(c.name) && !is_hidden_entry(c.name), c.page) << c.name;
    }
}

TEST(ComicPageNames, natural_order) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"page2.jpg", "page10.jpg", true},
        {"page10.jpg", "page2.jpg", false},
        {"Chapter2/01.jpg", "chapter10/01.jpg", true},
        {"cover.jpg", "001.jpg", true},   // a text chunk sorts before a number chunk
        {"1.jpg", "01.jpg", false},       // equal keys
        {"01.jpg", "1.jpg", false},
        {"x99999999999999999999999.jpg", "x0.jpg", false},  // too large for 64 bits: 0
        {"x0.jpg", "x99999999999999999999999.jpg", false},
        {"a1.jpg", "a.jpg", true},        // text "a" is a proper prefix of text "a.jpg"
        {"ÄB.jpg", "äa.jpg", false},      // full lower-casing before the byte comparison
    };
    for (const auto& c : cases) EXPECT_EQ(natural_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(natural_sort_key("x007y"), natural_sort_key("X7Y"));
}

class ComicArchives : public ::testing::Test {
protected:
    // Entries written in this order; each page's bytes name the page.
    void SetUp() override {
        for (const char* name : {"10.jpg", "2.jpg", "1.jpg", "Thumbs.db", "__MACOSX/._1.jpg", "dir/x.txt", "11.PNG"}) {
            dir_.write(std::string("src/") + name, std::string("bytes of ") + name);
        }
    }
    ScratchDir dir_;
};

TEST_F(ComicArchives, zip_and_7z_list_and_read_the_same_pages) {
    const auto src = (dir_.path() / "src").string();
    std::vector<std::string> zip = {"sh", "-c", "cd '" + src + "' && zip -q -X ../book.cbz 10.jpg 2.jpg 1.jpg Thumbs.db __MACOSX/._1.jpg dir/x.txt 11.PNG"};
    std::vector<std::string> sz = {"sh", "-c", "cd '" + src + "' && 7z a -bd -y ../book.cb7 10.jpg 2.jpg 1.jpg Thumbs.db __MACOSX dir 11.PNG >/dev/null"};
    if (run_process({"sh", "-c", "command -v zip && command -v 7z"}).exit_code != 0) FOLIOARK_PEER_MISSING("zip and 7z are needed");
    ASSERT_EQ(run_process(zip).exit_code, 0);
    ASSERT_EQ(run_process(sz).exit_code, 0);
    for (const auto& [file, kind] : {std::pair{"book.cbz", "cbz"}, std::pair{"book.cb7", "cb7"}}) {
        SCOPED_TRACE(file);
        const auto path = dir_.path() / file;
        EXPECT_EQ(comic_archive_kind(path), kind);
        EXPECT_THAT(list_pages(path, kind), ElementsAre("1.jpg", "2.jpg", "10.jpg", "11.PNG"));
        for (std::uint64_t n = 1; n <= 4; ++n) {
            const std::string name = list_pages(path, kind)[n - 1];
            std::string bytes;
            std::string type;
            if (std::string_view(kind) == "cbz") {
                auto reader = ZipPageReader::open(path, n);
                type = reader->content_type();
                for (std::string piece; !(piece = reader->read_chunk()).empty();) bytes += piece;
            } else {
                auto page = read_page(path, kind, n);
                bytes = page.bytes;
                type = page.content_type;
            }
            EXPECT_EQ(bytes, "bytes of " + name);
            EXPECT_EQ(type, n == 4 ? "image/png" : "image/jpeg");
        }
        for (std::uint64_t n : {0ull, 5ull}) {
            const std::string expected = "Page " + std::to_string(n) + " not found (total: 4)";
            if (std::string_view(kind) == "cbz") {
                EXPECT_THROW(
                    {
                        try {
                            ZipPageReader::open(path, n);
                        } catch (const ComicPageError& e) {
                            EXPECT_EQ(std::string(e.what()), expected);
                            throw;
                        }
                    },
                    ComicPageError);
            } else {
                EXPECT_THROW(
                    {
                        try {
                            read_page(path, kind, n);
                        } catch (const ComicPageError& e) {
                            EXPECT_EQ(std::string(e.what()), expected);
                            throw;
                        }
                    },
                    ComicPageError);
            }
        }
    }
}

TEST_F(ComicArchives, large_zip_page_comes_in_bounded_pieces) {
    // Incompressible bytes, so the stored and the inflated sizes agree.
    std::string big(200'000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    dir_.write("big/p1.png", big);
    const auto made = run_process({"sh", "-c", "cd '" + (dir_.path() / "big").string() + "' && zip -q ../big.cbz p1.png"});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("zip is needed: " + made.err);
    auto reader = ZipPageReader::open(dir_.path() / "big.cbz", 1);
    std::string bytes;
    for (std::string piece; !(piece = reader->read_chunk()).empty();) {
        EXPECT_LE(piece.size(), page_chunk_bytes);
        bytes += piece;
    }
    EXPECT_EQ(bytes, big);
}

// A solid 7z whose first page is small and whose other pages are 50 MiB of zeros each, 600 MiB
// in all, past the archive's budget of 512 MiB. A page is read by inflating the archive up to
// that page and no further, and what is passed on the way counts: the pages within the budget
// are read, those past it refused.
TEST_F(ComicArchives, solid_7z_pages_are_read_up_to_the_page_within_the_budget) {
    if (run_process({"sh", "-c", "command -v 7z"}).exit_code != 0) FOLIOARK_PEER_MISSING("7z is needed");
    const auto src = dir_.path() / "solid";
    dir_.write("solid/a.png", "the small page");
    std::string names = "a.png";
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "p" + std::to_string(100 + i) + ".jpg";
        dir_.write("solid/" + name, "");
        std::filesystem::resize_file(src / name, 50ull << 20);  // sparse: nothing large is written here
        names += " " + name;
    }
    const auto made =
        run_process({"sh", "-c", "cd '" + src.string() + "' && 7z a -t7z -ms=on -mx=1 -bd -y ../solid.cb7 " + names + " >/dev/null"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto path = dir_.path() / "solid.cb7";
    const auto pages = list_pages(path, "cb7");
    ASSERT_EQ(pages.size(), 13u);
    const auto outcome = [&](std::uint64_t n) {
        try {
            const auto page = read_page(path, "cb7", n);
            return "read " + std::to_string(page.bytes.size());
        } catch (const ComicPageError& e) {
            return std::string(e.what());
        }
    };
    const std::string refused = "Failed to read CB7: Read failed: Archive inflates past 536870912 bytes";
    struct Case {
        std::uint64_t page;
        std::string expected;
    } cases[] = {
        {1, "read 14"},                             // a.png, first in the archive: nothing after it
        {2, "read " + std::to_string(50u << 20)},  // p101.jpg: a's 14 bytes passed, then 50 MiB read
        {11, "read " + std::to_string(50u << 20)}, // p110.jpg: 450 MiB passed, 50 read
        {12, refused},                              // p111.jpg: 500 MiB passed, 50 more is over
        {13, refused},                              // p112.jpg
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.page), c.expected) << "page " << c.page << " " << pages[c.page - 1];
}

TEST(ComicArchiveKinds, rar_fixture_pages_and_refused_kinds) {
    const auto rar = fixture2("comics/book4.cbr");
    ASSERT_EQ(comic_archive_kind(rar), "cbr");
    const auto pages = list_pages(rar, "cbr");
    // A name that starts with text sorts before one that starts with a number.
    EXPECT_THAT(pages, ElementsAre("Comic/cover.png", "001.jpg", "002.jpg"));
    const auto page = read_page(rar, "cbr", 1);
    EXPECT_EQ(page.content_type, "image/png");
    EXPECT_EQ(page.bytes.substr(0, 4), "\x89PNG");

    ScratchDir dir;
    // Magic bytes first: a ZIP named .cbr is read as one.
    const auto zip_named_rar = dir.write("x.cbr", media::testing::read_file(fixture2("comics/book.cbz")));
    EXPECT_EQ(comic_archive_kind(zip_named_rar), "cbz");
    const auto pdf = dir.write("doc.PDF", "%PDF-1.4 not an archive");
    EXPECT_EQ(comic_archive_kind(pdf), "pdf");
    try {
        list_pages(pdf, "pdf");
        ADD_FAILURE() << "listed a PDF";
    } catch (const ComicPageError& e) {
        EXPECT_STREQ(e.what(), "Unsupported archive type: .pdf");
    }
    // A tar archive (.cbt) is no comic kind the catalogue knows.
    const auto tar = dir.write("book.cbt", std::string(1024, '\0'));
    EXPECT_EQ(comic_archive_kind(tar), "cbt");
    EXPECT_THROW(list_pages(tar, "cbt"), ComicPageError);
}

TEST(ComicArchiveKinds, archive_without_pages_lists_none) {
    const auto path = fixture2("comics/no_pages.cb7");
    EXPECT_TRUE(list_pages(path, "cb7").empty());
    try {
        read_page(path, "cb7", 1);
        ADD_FAILURE();
    } catch (const ComicPageError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Page 1 not found (total: 0)"));
    }
}

}  // namespace
}  // namespace folioark::media::readers
