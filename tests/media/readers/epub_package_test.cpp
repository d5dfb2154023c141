// The EPUB package description over books made by pandoc and calibre, and over small
// hand-written packages (zipped by zip) that each show one rule: navigation documents with a
// DOCTYPE, the NCX fallback, nested packages, cover hints, spine flags; and single resources.

#include "media/readers/epub_package.hpp"
#include "media/readers/epub_entry_reader.hpp"

#include "../fixture_path.hpp"
#include "platform/json/write.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace folioark::media::readers {
namespace {

using folioark::testing::run_process;
using media::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The first rootfile has no full-path, so taking the first element blindly would find no package;
// the tests expect OEBPS/content.opf from the second.
constexpr std::string_view kContainer =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile media-type="application/oebps-package+xml"/>)"
    R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

// Arguments go in as raw XML, without escaping. The default spine names c1 even where the manifest
// has no such item; that reference is then dropped, not fatal.
std::string opf(std::string_view manifest, std::string_view spine = R"(<itemref idref="c1"/>)",
                std::string_view metadata = "<dc:title>Book</dc:title>") {
    return std::string(R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                       R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)") +
           std::string(metadata) + "</metadata><manifest>" + std::string(manifest) + "</manifest><spine>" +
           std::string(spine) + "</spine></package>";
}

// The landmarks list stands first, so the toc list has to be chosen by its epub:type and not by
// position. Its entries cover a label with outer spaces, a nested link, a heading without a link,
// and text two elements deep.
constexpr std::string_view kNavBody =
    R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body>)"
    R"(<nav epub:type="landmarks"><ol><li><a href="x.xhtml">Landmark</a></li></ol></nav>)"
    R"(<nav epub:type="toc"><ol><li><a href="c1.xhtml"> One </a><ol><li><a href="c1.xhtml#s2">One <span>two</span></a></li></ol></li>)"
    R"(<li><span>Heading only</span><ol><li><a href="lost.xhtml">Lost</a></li></ol></li>)"
    R"(<li><a href="deep.xhtml"><span><b>too deep</b></span></a></li></ol></nav></body></html>)";

// The DOCTYPE names an external DTD but has no internal subset, and this form must be accepted.
// p3, with an empty label, must not appear in the result.
constexpr std::string_view kNcx =
    R"(<?xml version="1.0"?><!DOCTYPE ncx PUBLIC "-//NISO//DTD ncx 2005-1//EN" "http://www.daisy.org/z3986/2005/ncx-2005-1.dtd">)"
    R"(<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>)"
    R"(<navPoint id="p1"><navLabel><text>From NCX</text></navLabel><content src="c1.xhtml"/>)"
    R"(<navPoint id="p2"><navLabel><text>Nested</text></navLabel><content src="c1.xhtml#n"/></navPoint></navPoint>)"
    R"(<navPoint id="p3"><navLabel><text></text></navLabel><content src="gone.xhtml"/></navPoint>)"
    R"(</navMap></ncx>)";

class HandmadeEpub : public ::testing::Test {
protected:
    // Writes the files and zips them (mimetype first, stored) into NAME.epub.
    std::filesystem::path epub(const std::string& name, std::map<std::string, std::string> files) {
        const auto src = dir_.path() / name;
        dir_.write(name + "/mimetype", "application/epub+zip");
        // emplace leaves an entry that the caller supplied, and files is a copy, so the caller's
        // map does not gain the container.
        files.emplace("META-INF/container.xml", std::string(kContainer));
        std::string list;
        for (const auto& [path, text] : files) {
            dir_.write(name + "/" + path, text);
            // Quoted for the shell, which lets names such as chapter 1.xhtml through; a name with
            // an apostrophe would end the quote early.
            list += " '" + path + "'";
        }
        const auto out = dir_.path() / (name + ".epub");
        // Two runs fix the entry order: the first creates the archive with only mimetype,
        // uncompressed through -0, and the second adds the rest. Changing into src first keeps the
        // directory's path out of the entry names.
        auto made = run_process({"sh", "-c", "cd '" + src.string() + "' && zip -q -X -0 '" + out.string() +
                                                  "' mimetype && zip -q -X '" + out.string() + "'" + list});
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
        // return a path; after a failure the test goes on.
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return out;
    }
    ScratchDir dir_;
};

std::vector<std::string> labels(const std::vector<TocItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.label);
    return out;
}

TEST_F(HandmadeEpub, nav_with_doctype_parses_and_keeps_its_walk_rules) {
    const auto path = epub("nav", {
        {"OEBPS/content.opf", opf(R"(<item id="nav" href="nav/toc.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
                                  R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)")},
        {"OEBPS/nav/toc.xhtml", "<?xml version=\"1.0\"?>\n<!DOCTYPE html>\n" + std::string(kNavBody)},
        {"OEBPS/c1.xhtml", "<html/>"},
    });
    const auto info = parse_epub(path);
    EXPECT_EQ(info.container_path, "OEBPS/content.opf");
    EXPECT_EQ(info.root_path, "OEBPS/");
    ASSERT_TRUE(info.toc.children);
    const auto& top = *info.toc.children;
    // The heading-only entry and the link whose text sits two elements deep are dropped.
    EXPECT_THAT(labels(top), ElementsAre(" One "));
    // c1.xhtml is joined to root_path, not resolved against nav/toc.xhtml, which would give
    // OEBPS/nav/c1.xhtml.
    EXPECT_EQ(top[0].href, "OEBPS/c1.xhtml");
    ASSERT_TRUE(top[0].children);
    // Text directly in the link and text one element down are joined, here One and two; the
    // dropped entry had its text in b inside span.
    EXPECT_EQ((*top[0].children)[0].label, "One two");
    EXPECT_EQ((*top[0].children)[0].href, "OEBPS/c1.xhtml#s2");
    // A navigation document elsewhere still gets the package directory as prefix.
    EXPECT_EQ(info.spine.at(0).href, "OEBPS/c1.xhtml");
}

TEST_F(HandmadeEpub, empty_or_unreadable_navigation_falls_back_to_the_ncx) {
    struct Case {
        const char* name;
        std::string nav;  // empty: the nav entry is missing from the archive
    } cases[] = {
        {"missing", ""},
        {"no_toc_nav", R"(<html xmlns="http://www.w3.org/1999/xhtml"><body><nav><ol/></nav></body></html>)"},
        {"unparsable", "<html><body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manifest lists both documents in all three cases, so the NCX is read only because
        // the navigation document yields nothing.
        std::map<std::string, std::string> files{
            {"OEBPS/content.opf", opf(R"(<item id="nav" href="nav.xhtml" properties="nav"/>)"
                                      R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)"
                                      R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>)")},
            {"OEBPS/toc.ncx", std::string(kNcx)},
        };
        if (!c.nav.empty()) files.emplace("OEBPS/nav.xhtml", c.nav);
        const auto info = parse_epub(epub(c.name, files));
        ASSERT_TRUE(info.toc.children);
        EXPECT_THAT(labels(*info.toc.children), ElementsAre("From NCX"));
        ASSERT_TRUE((*info.toc.children)[0].children);
        EXPECT_EQ((*(*info.toc.children)[0].children)[0].href, "OEBPS/c1.xhtml#n");
    }
}

TEST_F(HandmadeEpub, internal_subsets_stay_refused) {
    // Fully expanded, b is only four times ten letters, 40 characters, so the refusal has to come
    // from the internal subset itself and not from the amount of text.
    const std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE ncx [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
                             R"(<ncx><navMap><navPoint><navLabel><text>&b;</text></navLabel></navPoint></navMap></ncx>)";
    const auto info = parse_epub(epub("subset", {
        {"OEBPS/content.opf", opf(R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)")},
        {"OEBPS/toc.ncx", bomb},
    }));
    // A refused NCX costs only the table of contents; parse_epub still returns.
    EXPECT_FALSE(info.toc.children);
    // The package document itself takes no DOCTYPE at all.
    const auto refused = epub("opf_doctype", {{"OEBPS/content.opf", "<!DOCTYPE package>" + opf("")}});
    try {
        parse_epub(refused);
        ADD_FAILURE();
    } catch (const EpubParseError& e) {
        EXPECT_THAT(e.what(), HasSubstr("OPF parse error: "));
    }
}

TEST_F(HandmadeEpub, manifest_spine_metadata_and_cover) {
    const auto path = epub("package", {
        {"OEBPS/content.opf",
         opf(R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml" properties=""/>)"
             R"(<item id="c2" href="chapter%201.xhtml" media-type="application/xhtml+xml"/>)"
             R"(<item id="img" href="../Images/c.jpg"/>)"
             R"(<item id="cover" href="cover.xhtml" media-type="application/xhtml+xml"/>)"
             R"(<item id="pic" href="pic.jpg" media-type="image/jpeg" properties="cover-image  other"/>)",
             R"(<itemref idref="c1" linear="no"/><itemref idref="c2" linear="No"/><itemref idref="nope"/><itemref/>)",
             R"(<dc:title>   </dc:title><dc:title>Real <b>x</b></dc:title><dc:creator>First</dc:creator>)"
             R"(<dc:creator>Second</dc:creator><dc:language> en </dc:language>)")},
        {"OEBPS/c1.xhtml", "<html>12345</html>"},
        {"OEBPS/chapter 1.xhtml", "<html/>"},
    });
    const auto info = parse_epub(path);
    ASSERT_EQ(info.manifest.size(), 5u);
    // Size is the entry's uncompressed length: 6 + 5 + 7 characters for the opening tag, the text
    // and the closing tag.
    EXPECT_EQ(info.manifest[0].size, 18u);
    // An empty attribute gives an empty list, while a missing one, as for c2 below, gives no
    // value, so code that reads properties has to allow for both.
    EXPECT_EQ(info.manifest[0].properties, std::vector<std::string>{});
    EXPECT_EQ(info.manifest[1].href, "OEBPS/chapter%201.xhtml");
    EXPECT_EQ(info.manifest[1].size, 0u);  // no entry is stored under the escaped name
    EXPECT_FALSE(info.manifest[1].properties);
    EXPECT_EQ(info.manifest[2].href, "OEBPS/../Images/c.jpg");
    EXPECT_FALSE(info.manifest[2].media_type);
    EXPECT_EQ(info.manifest[4].properties, (std::vector<std::string>{"cover-image", "other"}));
    // Four itemrefs leave two items: nope matches no manifest id and the last has no idref.
    ASSERT_EQ(info.spine.size(), 2u);
    EXPECT_FALSE(info.spine[0].linear);
    // The comparison is case-sensitive: no clears the flag, No leaves it set.
    EXPECT_TRUE(info.spine[1].linear);
    // The blank title is passed over, and the next gives only the text before its child element,
    // trimmed: Real, without the x.
    EXPECT_EQ(info.metadata.at("title"), "Real");
    EXPECT_EQ(info.metadata.at("creator"), "First");
    EXPECT_EQ(info.metadata.at("language"), "en");
    EXPECT_FALSE(info.metadata.contains("publisher"));
    // The cover-image property wins over an item that is merely called "cover".
    EXPECT_EQ(info.cover_path, "OEBPS/pic.jpg");
    EXPECT_FALSE(info.toc.children);
    const std::string json = json::write_json(info);
    // With no children the key is left out of the JSON, not written as null or an empty list; the
    // closing brace in the expected text checks that.
    EXPECT_THAT(json, HasSubstr(R"("toc":{"label":"","href":""})"));
    EXPECT_THAT(json, HasSubstr(R"({"id":"c2","href":"OEBPS/chapter%201.xhtml","mediaType":"application/xhtml+xml","size":0})"));
}

TEST_F(HandmadeEpub, cover_from_meta_and_fatal_failures) {
    const auto meta_cover = parse_epub(epub("meta", {
        {"OEBPS/content.opf", opf(R"(<item id="img1" href="i.png"/>)", "", R"(<meta name="cover" content="img1"/>)")},
    }));
    // The meta content is a manifest id, img1, which leads to the href i.png. No such entry is in
    // the archive, so a set cover_path does not prove that the image can be read.
    EXPECT_EQ(meta_cover.cover_path, "OEBPS/i.png");
    const auto unknown = parse_epub(epub("meta2", {
        {"OEBPS/content.opf", opf(R"(<item id="img1" href="i.png"/>)", "", R"(<meta name="cover" content="nope"/>)")},
    }));
    EXPECT_FALSE(unknown.cover_path);

    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* message;
    } cases[] = {
        {"missing file", dir_.path() / "absent.epub", "Cannot open EPUB: "},
        {"not a zip", dir_.write("plain.epub", "just text"), "Invalid ZIP: "},
        {"no package", epub("nopkg", {}), "Entry 'OEBPS/content.opf' not found: "},
    };
    // Each case gets one step further: opening the file, reading the ZIP, then finding the package
    // that the container added by epub() points to. Only the start of each message is compared.
    for (const auto& c : cases) {
        try {
            parse_epub(c.path);
            ADD_FAILURE() << c.name;
        } catch (const EpubParseError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message)) << c.name;
        }
    }
}

TEST_F(HandmadeEpub, resources_by_exact_name) {
    const auto path = epub("res", {
        {"OEBPS/content.opf", opf("")},
        {"OEBPS/Text/ch1.xhtml", "<html>chapter</html>"},
        {"OEBPS/style.CSS", "p{}"},
    });
    const auto page = read_epub_entry(path, "OEBPS/Text/ch1.xhtml");
    EXPECT_EQ(page.bytes, "<html>chapter</html>");
    EXPECT_EQ(page.content_type, "application/xhtml+xml");
    // The type comes from the extension without regard to case, though the entry name itself must
    // match exactly.
    EXPECT_EQ(read_epub_entry(path, "OEBPS/style.CSS").content_type, "text/css");
    EXPECT_EQ(read_epub_entry(path, "mimetype").content_type, "application/octet-stream");
    // A table of contents can hold hrefs such as OEBPS/c1.xhtml#s2, so the fragment has to be cut
    // off before the entry is read.
    for (const char* missing : {"oebps/text/ch1.xhtml", "OEBPS/Text/ch1.xhtml#frag"}) {
        try {
            read_epub_entry(path, missing);
            ADD_FAILURE() << missing;
        } catch (const EpubEntryError& e) {
            EXPECT_EQ(e.kind(), EpubEntryError::Kind::NotFound);
            EXPECT_EQ(std::string(e.what()), std::string("Entry '") + missing + "' not found in EPUB");
        }
    }
}

// A large resource is read a piece at a time, never whole; one that declares more than the
// whole-entry cap is refused before anything is inflated, and one that lies about its size
// (a small declared size over tens of megabytes of zeros) stops where its size is passed.
TEST(EpubEntryReading, large_entries_come_in_pieces_under_the_cap) {
    ScratchDir dir;
    const auto path = dir.path() / "big.epub";
    // The script alters the archive after writing it: the declared size of liar.xhtml becomes 1000
    // in both its local header and the central directory, while its data still inflates to 60 MiB.
    // The name is compared at each signature found, so the other entries keep their sizes.
    const auto made = run_process({"python3", "-c", R"(
import struct, sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
    z.writestr("OEBPS/three.xhtml", b"<p>" * (1 << 20))
    z.writestr("OEBPS/honest.xhtml", b"\0" * (60 << 20))
    z.writestr("OEBPS/liar.xhtml", b"\0" * (60 << 20))
data = bytearray(open(path, "rb").read())
name = b"OEBPS/liar.xhtml"
for signature, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
    at = data.find(signature)
    while at >= 0:
        if data[at + name_at:at + name_at + len(name)] == name:
            struct.pack_into("<I", data, at + size_at, 1000)
        at = data.find(signature, at + 4)
open(path, "wb").write(bytes(data))
)",
                                   path.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    auto three = open_epub_entry(path, "OEBPS/three.xhtml");
    EXPECT_EQ(three.content_type(), "application/xhtml+xml");
    std::size_t total = 0, pieces = 0;
    for (auto piece = three.next(256 * 1024); !piece.empty(); piece = three.next(256 * 1024)) {
        EXPECT_LE(piece.size(), 256u * 1024);
        total += piece.size();
        ++pieces;
    }
    EXPECT_EQ(total, 3u << 20);
    // 3 MiB is 3,145,728 bytes, and 3,145,728 / 262,144 is exactly 12, so each piece has to be
    // full.
    EXPECT_EQ(pieces, 12u);

    try {
        // 60 MiB is 62,914,560 bytes, above the 52,428,800 allowed, and the throw comes from
        // opening, before next() is called.
        open_epub_entry(path, "OEBPS/honest.xhtml");
        ADD_FAILURE() << "an entry declaring 60 MiB was opened";
    } catch (const EpubEntryError& e) {
        EXPECT_EQ(e.kind(), EpubEntryError::Kind::TooLarge);
        EXPECT_STREQ(e.what(), "failed to read 'OEBPS/honest.xhtml': Entry larger than 52428800 bytes");
    }

    // Opening succeeds, since the declared 1000 bytes are under the cap; the error has to come
    // from next().
    auto liar = open_epub_entry(path, "OEBPS/liar.xhtml");
    std::uint64_t read = 0;
    try {
        for (auto piece = liar.next(1 << 20); !piece.empty(); piece = liar.next(1 << 20)) read += piece.size();
        ADD_FAILURE() << "read to the end: " << read;
    } catch (const EpubEntryError& e) {
        EXPECT_EQ(e.kind(), EpubEntryError::Kind::Unreadable) << e.what();
    }
    // read is declared outside the try so that it outlives the throw. It counts only pieces handed
    // out, and these may not exceed the declared size.
    EXPECT_LE(read, 1000u);
}

TEST(EpubEntryPaths, traversal_and_odd_forms_are_refused) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {
        {"OEBPS/Text/ch1.xhtml", true}, {"mimetype", true},       {"a b/c.css", true},
        {"../etc/passwd", false},       {"OEBPS/../../x", false}, {"OEBPS/..", false},
        {"/etc/passwd", false},         {"OEBPS\\..\\x", false},  {"OEBPS/%2e%2e/x", false},
        {"OEBPS//x", false},            {"./x", false},           {"", false},
    };
    // The check works on the path text alone, with no archive at hand. OEBPS/.. is refused
    // although it goes no higher than the root, and %2e%2e is refused in its escaped form, while a
    // space is allowed.
    for (const auto& c : cases) EXPECT_EQ(is_safe_entry_path(c.path), c.safe) << c.path;
}

// Real books: the table of contents that pandoc writes (an HTML DOCTYPE in its navigation
// document) and calibre writes (an NCX) is read, with every spine item present in the archive.
TEST(ToolEpubs, pandoc_and_calibre_books_have_a_table_of_contents) {
    ScratchDir dir;
    // The two lines that begin with % are pandoc's title block; the title comes back as Tool Book
    // below.
    const auto md = dir.write("book.md", "% Tool Book\n% Some Author\n\n# First chapter\n\nText.\n\n## A section\n\nMore.\n\n"
                                         "# Second chapter\n\nEnd.\n");
    const auto pandoc_epub = dir.path() / "pandoc.epub";
    auto made = run_process({"pandoc", md.string(), "-o", pandoc_epub.string()});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("pandoc could not make the EPUB: " + made.err);
    const auto calibre_epub = dir.path() / "calibre.epub";
    // Made from the pandoc book, so both carry the same title and headings and can share the
    // checks. Version 2 is asked for so that the table of contents comes from an NCX.
    made = run_process({"ebook-convert", pandoc_epub.string(), calibre_epub.string(), "--epub-version", "2"}, std::nullopt, 240);
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("ebook-convert could not make the EPUB: " + made.err);

    for (const auto& path : {pandoc_epub, calibre_epub}) {
        SCOPED_TRACE(path.filename().string());
        const auto info = parse_epub(path);
        ASSERT_TRUE(info.toc.children);
        std::string all;
        for (const auto& item : *info.toc.children) all += item.label + "|";
        EXPECT_THAT(all, HasSubstr("First chapter"));
        EXPECT_THAT(all, HasSubstr("Second chapter"));
        EXPECT_EQ(info.metadata.at("title"), "Tool Book");
        ASSERT_FALSE(info.spine.empty());
        for (const auto& item : info.spine) {
            // A spine href goes in unchanged as an entry name; one that matches no entry would
            // throw and fail the test.
            EXPECT_FALSE(read_epub_entry(path, item.href).bytes.empty()) << item.href;
        }
    }
}

}  // namespace
}  // namespace folioark::media::readers
