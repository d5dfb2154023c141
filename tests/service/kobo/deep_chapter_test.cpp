// A chapter whose <div>s nest 300,000 deep, fed to every walk over chapter markup: XPointer and
// CFI conversions, the chapter position of a CFI, highlight anchoring and the span map. Each
// walk once recursed per element (or freed the tree so) and ended the process; now elements
// past the kept depth are dropped, their text kept, and what follows the deep part keeps its
// place.

#include "kobo_files.hpp"

#include "service/kobo/annotation_anchor.hpp"
#include "service/kobo/epub_cfi.hpp"
#include "service/kobo/span_map.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace folioark::service::kobo {
namespace {

namespace fs = std::filesystem;

// Builds one EPUB whose single chapter nests this many elements and sends it through the CFI,
// anchoring and span map code; the last two tests work on document trees directly. The chapter has
// two landmarks, a span at the deepest point and a paragraph after the last end tag, and the tests
// ask for positions in both. The book is written once for the suite and then just read. In the
// CFIs, /6/2! is the first spine item and /4 is body; the first div is /2 below it and the
// paragraph /4.
constexpr std::size_t deep_levels = 300'000;

std::string deep_chapter() {
    std::string body;
    // Each level costs 5 bytes for the opening tag and 6 for the closing one, 3.3 million in all;
    // the 512 cover the rest.
    body.reserve(deep_levels * 11 + 512);
    for (std::size_t i = 0; i < deep_levels; ++i) body += "<div>";
    // No white space is written between the tags, so body has exactly two children and the steps
    // in the expected CFIs stay easy to count.
    body += "<span class=\"koboSpan\" id=\"kobo.1.1\">deep words</span>";
    for (std::size_t i = 0; i < deep_levels; ++i) body += "</div>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
           "<title>c1</title></head><body>" +
           body + "<p>after the depth</p></body></html>";
}

// The directory and the book belong to the suite, not to a test, so tests must not change them.
class DeepChapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by a plain pointer so that TearDownTestSuite decides when it ends, not the
        // destruction of static objects at exit.
        dir_ = new testing::TempDir();
        book_ = dir_->path() / "deep.epub";
        testing::kobo_files::write_zip(
            book_, {{"mimetype", "application/epub+zip"},
                    {"META-INF/container.xml",
                     "<?xml version=\"1.0\"?><container version=\"1.0\" "
                     "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
                     "full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
                    {"content.opf",
                     "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                     "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                     "<dc:identifier id=\"id\">deep</dc:identifier><dc:title>Deep</dc:title></metadata>"
                     "<manifest><item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
                     "<spine><itemref idref=\"c1\"/></spine></package>"},
                    {"c1.xhtml", deep_chapter()}});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static testing::TempDir* dir_;
    static fs::path book_;
};

testing::TempDir* DeepChapter::dir_ = nullptr;
fs::path DeepChapter::book_;

TEST_F(DeepChapter, XPointersAndCfisConvertAroundTheDeepPart) {
    // The first <div> has no text of its own: the CFI ends at the element.
    EXPECT_EQ(epub_cfi::xpointer_to_cfi(book_, "/body/DocFragment[1]/body/div/text().3"), "epubcfi(/6/2!/4/2)");
    // The paragraph after 300,000 end tags is still body's second element.
    EXPECT_EQ(epub_cfi::xpointer_to_cfi(book_, "/body/DocFragment[1]/body/p/text().6"), "epubcfi(/6/2!/4/4/1:6)");
    // The way back stops at the element: the text step and the offset 6 are gone, and the
    // paragraph gets an explicit index.
    EXPECT_EQ(epub_cfi::cfi_to_xpointer(book_, "epubcfi(/6/2!/4/4/1:6)"), "/body/DocFragment[1]/body/p[1]");
    std::string deep_cfi = "epubcfi(/6/2!/4";
    // Ten steps of /2 mean ten nested first elements, hence ten times div[1] in the answer.
    for (int i = 0; i < 10; ++i) deep_cfi += "/2";
    deep_cfi += ")";
    EXPECT_EQ(epub_cfi::cfi_to_xpointer(book_, deep_cfi),
              "/body/DocFragment[1]/body/div[1]/div[1]/div[1]/div[1]/div[1]/div[1]/div[1]/div[1]/div[1]/div[1]");
}

TEST_F(DeepChapter, ChapterPositionsResolveInsideAndAfterTheDeepPart) {
    const auto after = epub_cfi::chapter_position_from_cfi(book_, "epubcfi(/6/2!/4/4/1:0)");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->href, "c1.xhtml");
    ASSERT_TRUE(after->percent.has_value());
    // Nearly the whole chapter is markup in front of this paragraph, and just a few closing
    // characters follow it.
    EXPECT_GT(*after->percent, 99.0);
    // The first div's text is the deep words, a little past the middle of the source.
    const auto inside = epub_cfi::chapter_position_from_cfi(book_, "epubcfi(/6/2!/4/2/1:2)");
    ASSERT_TRUE(inside.has_value() && inside->percent.has_value());
    // The opening tags take 5 of the 11 bytes of each level, which puts the words at about 45
    // percent of the source.
    EXPECT_GT(*inside->percent, 40.0);
    EXPECT_LT(*inside->percent, 60.0);
}

TEST_F(DeepChapter, HighlightsAnchorInsideAndAfterTheDeepPart) {
    using annotation_anchor::AnchorRequest;
    const std::vector<AnchorRequest> requests{{std::nullopt, "c1.xhtml", "after the depth", std::nullopt},
                                              {std::nullopt, "c1.xhtml", "deep words", std::nullopt}};
    const auto results = annotation_anchor::anchor_annotations(book_, nullptr, requests);
    ASSERT_EQ(results.size(), 2u);
    // A range CFI has a shared path, a start and an end. "after the depth" is 15 characters long,
    // so it runs from 0 to 15.
    EXPECT_EQ(results[0], "epubcfi(/6/2!/4/4,/1:0,/1:15)");
    ASSERT_TRUE(results[1].has_value());
    // Results come back in the order of the requests, though this text stands earlier in the
    // chapter. Just the first steps are compared, since the full length of the path depends on how
    // many levels the parser keeps.
    EXPECT_TRUE(results[1]->starts_with("epubcfi(/6/2!/4/2/2/2/2/")) << *results[1];
    EXPECT_TRUE(results[1]->ends_with(",/1:0,/1:10)")) << *results[1];
}

TEST_F(DeepChapter, SpanMapFindsTheDeepSpan) {
    const auto chapters = span_map::build_span_map(book_);
    ASSERT_EQ(chapters.size(), 1u);
    ASSERT_EQ(chapters[0].spans.size(), 1u);
    EXPECT_EQ(chapters[0].spans[0].id, "kobo.1.1");
}

// The tree is linked by hand because the parser would cut it at its depth limit. That leaves the
// walks and the destructor to cope with all 300,000 levels.
TEST(DocumentTree, ADeepTreeBuiltByHandIsWalkedAndFreedWithoutRecursion) {
    auto root = std::make_unique<epub_cfi::DocElement>();
    root->name = "#root";
    epub_cfi::DocElement* tip = root.get();
    for (std::size_t i = 0; i < deep_levels; ++i) {
        auto child = std::make_unique<epub_cfi::DocElement>();
        child->name = "div";
        // Taken before the move, which empties child.
        auto* next = child.get();
        tip->children.emplace_back(std::move(child));
        tip = next;
    }
    // Naming the deepest element makes find_body go through the whole chain.
    tip->name = "body";
    EXPECT_EQ(epub_cfi::find_body(*root), tip);
    epub_cfi::ParsedCfi cfi;
    cfi.offset = 0;
    // The tree holds no text, so the position is 0.
    EXPECT_EQ(epub_cfi::resolve_position(*root, cfi), std::size_t{0});
    // Freed here so that the destructor is part of the test. Nested unique_ptrs freed in the plain
    // way would use stack for each level.
    root.reset();
}

TEST(DocumentTree, ParsingKeepsTheBoundedDepthAndDropsTheRest) {
    std::string text = "<body>";
    for (int i = 0; i < 1000; ++i) text += "<div>";
    text += "x";
    for (int i = 0; i < 1000; ++i) text += "</div>";
    text += "<p>y</p></body>";
    const auto root = epub_cfi::parse_document(text);
    std::size_t depth = 0;
    const epub_cfi::DocElement* current = root.get();
    std::string deepest_text;
    while (current) {
        // A child is either an element or a text. The walk goes down the first element and
        // remembers the last text it saw, which at the end is that of the deepest level.
        const epub_cfi::DocElement* next = nullptr;
        for (const auto& child : current->children) {
            if (const auto* e = std::get_if<std::unique_ptr<epub_cfi::DocElement>>(&child)) {
                next = e->get();
                break;
            }
            deepest_text = std::get<epub_cfi::DocText>(child).text;
        }
        if (next) ++depth;
        current = next;
    }
    // The root is not counted, so body is level 1. This needs a limit below the 1001 nested
    // elements of the input.
    EXPECT_EQ(depth, epub_cfi::max_document_depth);
    EXPECT_EQ(deepest_text, "x");
    const auto* body = epub_cfi::find_body(*root);
    ASSERT_NE(body, nullptr);
    // The end tags of dropped elements must not close kept ones too early or too late: the
    // paragraph has to be a child of body, next to the first div.
    ASSERT_EQ(body->children.size(), 2u);
    EXPECT_EQ(std::get<std::unique_ptr<epub_cfi::DocElement>>(body->children[1])->name, "p");
}

}  // namespace
}  // namespace folioark::service::kobo
