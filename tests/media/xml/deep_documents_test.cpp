// Every reader of outside XML meets a document nested far past anything real (300,000
// elements) through its own entry point: each answers with its error or leaves the document
// out, at once. Before the reader bounded nesting, XMP and the FB2 cover search looked names up
// through all ancestors of every element and took minutes on such a chain.

#include "media/cbx/cbx_processor.hpp"
#include "media/processor/epub_processor.hpp"
#include "media/processor/fb2_processor.hpp"
#include "media/processor/media_error.hpp"
#include "media/readers/epub_package.hpp"
#include "media/xmp/xmp.hpp"

#include "support/peer.hpp"
#include "service/kobo/kobo_files.hpp"
#include "support/process.hpp"
#include "media/test_budget.hpp"

#include <gtest/gtest.h>

#include <fstream>

using folioark::media::testing::fresh_budget;

namespace folioark::media {
namespace {

using media::testing::ScratchDir;
using processor::MediaError;
using readers::EpubParseError;
using readers::parse_epub;

// Used for both the opening and the closing tags in nested(), so the text stays balanced. It lies
// far above the bound of 256 that the expected messages name.
constexpr int levels = 300000;

// Writes all the opening tags, then all the closing tags, so that each copy sits inside the one
// before. The result is well formed only if close ends, in reverse order, what open leaves open,
// as "</li></ol>" does for "<ol><li>". A broken pair would also fail to parse, but for another
// reason than depth.
std::string nested(std::string_view open, std::string_view close) {
    std::string text;
    // For "<dc:subject>" and its closing tag this is (12 + 13) * 300000 = 7,500,000 bytes, taken
    // once instead of through repeated growth.
    text.reserve((open.size() + close.size()) * levels);
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

using folioark::testing::kobo_files::write_zip;

// The full-path here has to match the name under which the tests store the package document in the
// archive.
const std::string container =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)";

// Puts the given markup after the title inside the metadata element, where the dc prefix is
// already declared. An empty argument gives a shallow package with the title "Shallow" and a
// one-item spine, so a test can place the depth in some other document of the book.
std::string package(std::string_view inside_metadata) {
    return std::string(R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
                       R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Shallow</dc:title>)") +
           std::string(inside_metadata) +
           R"(</metadata><manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
           R"(<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>)"
           R"(<spine><itemref idref="c1"/></spine></package>)";
}

TEST(DeepDocuments, EpubWithADeepPackageDocumentIsAParseError) {
    ScratchDir dir;
    const auto path = dir.path() / "deep.epub";
    write_zip(path, {{"mimetype", "application/epub+zip"},
                     {"META-INF/container.xml", container},
                     {"OEBPS/content.opf", package(nested("<dc:subject>", "</dc:subject>"))},
                     {"OEBPS/c1.xhtml", "<html><body><p>x</p></body></html>"}});
    // Caught by hand because kind and message are both checked. ADD_FAILURE does not end the test,
    // so parse_epub below is tried even if this call wrongly succeeds.
    try {
        processor::EpubProcessor().extract_metadata(path);
        ADD_FAILURE() << "the package document was read";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
        EXPECT_NE(std::string(e.what()).find("elements nest more than 256 levels deep"), std::string::npos) << e.what();
    }
    // The lower-level reader reports the same document with its own exception type, not with
    // MediaError.
    EXPECT_THROW(parse_epub(path), EpubParseError);
}

TEST(DeepDocuments, EpubWithADeepNavigationDocumentKeepsItsPackageAndLosesItsContents) {
    ScratchDir dir;
    const auto path = dir.path() / "deep-nav.epub";
    // The deep chain hangs below a valid first entry, "One". Each copy leaves two elements open,
    // ol and li, so the lists go down 600,000 levels.
    const std::string nav = R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><body>)"
                            R"(<nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a>)" +
                            nested("<ol><li><a href=\"c1.xhtml\">x</a>", "</li></ol>") + "</li></ol></nav></body></html>";
    write_zip(path, {{"mimetype", "application/epub+zip"},
                     {"META-INF/container.xml", container},
                     {"OEBPS/content.opf", package("")},
                     {"OEBPS/nav.xhtml", nav},
                     {"OEBPS/c1.xhtml", "<html><body><p>x</p></body></html>"}});
    const auto info = parse_epub(path);
    EXPECT_EQ(info.metadata.at("title"), "Shallow");
    EXPECT_EQ(info.spine.size(), 1u);
    // The contents are dropped as a whole: even the entry "One", which stands before the deep
    // part, is not kept.
    EXPECT_FALSE(info.toc.children);
    EXPECT_EQ(processor::EpubProcessor().extract_metadata(path).title, "Shallow");
}

TEST(DeepDocuments, ComicWithADeepComicInfoIsAParseError) {
    ScratchDir dir;
    const auto path = dir.path() / "deep.cbz";
    // A minimal greyscale PNG page (1x1), so that the archive is a comic.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0:~\x9bU\0\0\0\nIDATx\x9c" "cx\0\0\0\x81\0\x81\xb2\x85\xa3\x0f"
                          "\0\0\0\0IEND\xae\x42\x60\x82",
                          67);
    // The title ahead of the deep part must not rescue the file. The page was built with an
    // explicit length of 67 because a string made from the pointer alone would end at the first
    // zero byte, after the 8 signature bytes. The split literal keeps the hex escape \x9c from
    // taking the following c as another digit.
    write_zip(path, {{"ComicInfo.xml", "<ComicInfo><Title>T</Title>" + nested("<Summary>", "</Summary>") + "</ComicInfo>"},
                     {"001.png", png}});
    try {
        cbx::CbxProcessor().extract_metadata(path);
        ADD_FAILURE() << "the comic was read";
    } catch (const MediaError& e) {
        // Compares the whole message, so a change to either prefix or to the reader's own wording
        // shows up here.
        EXPECT_STREQ(e.what(), "Parse error: Invalid ComicInfo.xml: elements nest more than 256 levels deep");
    }
}

TEST(DeepDocuments, Fb2NestedPastTheBoundIsAParseError) {
    ScratchDir dir;
    const processor::Fb2Processor fb2;
    // One book repeats title-info itself, the other goes deep only below a normal title-info, at
    // the coverpage.
    const std::pair<const char*, std::string> books[] = {
        {"deep-title-info.fb2", "<FictionBook xmlns='http://www.gribuser.ru/xml/fictionbook/2.0'><description>" +
                                    nested("<title-info>", "</title-info>") + "</description></FictionBook>"},
        {"deep-coverpage.fb2", "<FictionBook xmlns='http://www.gribuser.ru/xml/fictionbook/2.0'><description><title-info>" +
                                   nested("<coverpage>", "</coverpage>") + "</title-info></description></FictionBook>"},
    };
    for (const auto& [name, text] : books) {
        const auto path = dir.path() / name;
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the processor opens the path.
        std::ofstream(path, std::ios::binary) << text;
        try {
            fb2.extract_metadata(path);
            ADD_FAILURE() << name << " was read";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find("elements nest more than 256 levels deep"), std::string::npos) << e.what();
        }
        // The cover is asked for separately, since it is an entry point of its own and has to
        // refuse the same file.
        EXPECT_THROW(fb2.extract_cover(path), MediaError) << name;
    }
}

TEST(DeepDocuments, XmpPacketNestedPastTheBoundGivesNothing) {
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                               "<dc:title>T</dc:title>" +
                               nested("<dc:subject>", "</dc:subject>") + "</x:xmpmeta>";
    // No exception is expected here, only an empty result, and the readable title before the deep
    // part is not returned either.
    EXPECT_FALSE(parse_xmp(packet, fresh_budget()));
}

}  // namespace
}  // namespace folioark::media
