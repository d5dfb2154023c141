// Device highlights placed in an EPUB zipped by fixtures/make_highlights_epub.sh, the chapter
// position of a CFI, the decoding of character references, and the koboSpan marker chosen
// for a web-reader position. The expected CFIs are counted by hand from the fixture's markup.

#include "service/kobo/annotation_anchor.hpp"
#include "service/kobo/bookmark_location.hpp"
#include "service/kobo/epub_cfi.hpp"
#include "service/kobo/span_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace folioark::service::kobo {
namespace {

using annotation_anchor::AnchorRequest;
using annotation_anchor::anchor_annotations;
using annotation_anchor::span_id_from_path;

const std::filesystem::path book =
    std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/service/kobo/fixtures/highlights.epub";

AnchorRequest highlight(std::string text, std::string chapter = "OEBPS/Text/ch2.xhtml",
                        std::optional<double> progress = std::nullopt) {
    return AnchorRequest{progress, std::move(chapter), std::move(text), std::nullopt};
}

TEST(AnnotationAnchoring, HandCountedRanges) {
    struct Case {
        const char* name;
        AnchorRequest request;
        std::optional<std::string> cfi;
    };
    const Case cases[] = {
        // body is /4 (after head), the first <p> is /2, its text /1; "Hello world," is 12 characters.
        {"first paragraph", highlight("Hello world,"), "epubcfi(/6/4!/4/2,/1:0,/1:12)"},
        // &eacute; decodes to one character; the run ends at the <br> (step /1 of the second <p>).
        {"named reference", highlight("Café talk"), "epubcfi(/6/4!/4/4,/1:0,/1:9)"},
        // After <br> (element 1) and "and " (/3) and <img> (element 2): the text after it is /5.
        {"void elements keep their place", highlight("it’s a phrase"), "epubcfi(/6/4!/4/4,/5:0,/5:13)"},
        // Across the <br>: the block boundary is a space, runs /1 and /3 under the same <p>.
        {"across a break", highlight("talk and"), "epubcfi(/6/4!/4/4,/1:5,/3:3)"},
        {"loose white space", highlight("  Hello \n  world,  "), "epubcfi(/6/4!/4/2,/1:0,/1:12)"},
        {"chapter by suffix", highlight("Hello world,", "Text/ch2.xhtml"), "epubcfi(/6/4!/4/2,/1:0,/1:12)"},
        {"chapter after !!", highlight("Hello world,", "book!!OEBPS/Text/ch2.xhtml"), "epubcfi(/6/4!/4/2,/1:0,/1:12)"},
        {"chapter by last segment", highlight("Hello world,", "elsewhere/ch2.xhtml"), "epubcfi(/6/4!/4/2,/1:0,/1:12)"},
        {"first chapter", highlight("first chapter", "OEBPS/Text/ch1.xhtml"), "epubcfi(/6/2!/4/2,/1:4,/1:17)"},
        {"not in the chapter", highlight("Hello world,", "OEBPS/Text/ch1.xhtml"), std::nullopt},
        {"unknown chapter", highlight("Hello world,", "nowhere.xhtml"), std::nullopt},
        {"no chapter", highlight("Hello world,", ""), std::nullopt},
        {"empty text", highlight("   "), std::nullopt},
        // Three occurrences: the first without a hint, the last with a progress near the end.
        {"first of three", highlight("a phrase here"), "epubcfi(/6/4!/4/4,/5:5,/5:18)"},
        {"nearest to the hint", highlight("a phrase here", "OEBPS/Text/ch2.xhtml", 0.95), "epubcfi(/6/4!/4/8,/1:8,/1:21)"},
        {"percent hint", highlight("a phrase here", "OEBPS/Text/ch2.xhtml", 95.0), "epubcfi(/6/4!/4/8,/1:8,/1:21)"},
    };
    std::vector<AnchorRequest> requests;
    for (const auto& c : cases) requests.push_back(c.request);
    const auto results = anchor_annotations(book, nullptr, requests);
    ASSERT_EQ(results.size(), requests.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], cases[i].cfi) << cases[i].name;
    }
}

TEST(AnnotationAnchoring, LongHighlightWithADifferentMiddleUsesItsEnds) {
    // 68 code points whose first 24 ("Hello world, this is the") and last 24 ("s is the second
    // chapter.") are in the book, 16 characters apart, while the middle is not.
    const std::string text = "Hello world, this is the ZZZZZZZZZZZZZZ, this is the second chapter.";
    ASSERT_GE(text.size(), 48u);
    EXPECT_EQ(anchor_annotations(book, nullptr, {highlight(text)})[0], "epubcfi(/6/4!/4/2,/1:0,/1:40)");
    // 40 code points with one different character: no second chance below 48.
    EXPECT_EQ(anchor_annotations(book, nullptr, {highlight("Hello world, this is the secXnd chapter.")})[0],
              std::nullopt);
}

TEST(AnnotationAnchoring, SpanMapMarkerIsTheHint) {
    bookmark_location::SpanMap map;
    map.chapters.push_back({"OEBPS/Text/ch2.xhtml", "OEBPS/Text/ch2.xhtml", 1, 0.5, 1.0,
                            {{"kobo.1.1", 0.0}, {"kobo.9.1", 0.97}}});
    AnchorRequest request = highlight("a phrase here");
    request.span_id = "kobo.9.1";
    EXPECT_EQ(anchor_annotations(book, &map, {request})[0], "epubcfi(/6/4!/4/8,/1:8,/1:21)");
    request.span_id = "kobo.1.1";
    EXPECT_EQ(anchor_annotations(book, &map, {request})[0], "epubcfi(/6/4!/4/4,/5:5,/5:18)");
}

TEST(AnnotationAnchoring, AMissingFileLeavesEveryResultEmpty) {
    EXPECT_TRUE(anchor_annotations("/nonexistent/book.epub", nullptr, {}).empty());
    const auto results = anchor_annotations("/nonexistent/book.epub", nullptr, {highlight("x"), highlight("y")});
    EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST(SpanIdFromPath, Table) {
    EXPECT_EQ(span_id_from_path("span#kobo\\.12\\.3"), "kobo.12.3");
    EXPECT_EQ(span_id_from_path("a#b#kobo.1.2 more text"), "kobo.1.2");
    EXPECT_EQ(span_id_from_path("kobo.1.2"), std::nullopt);
    EXPECT_EQ(span_id_from_path("x# "), std::nullopt);
    EXPECT_EQ(span_id_from_path("x#/point"), std::nullopt);
    EXPECT_EQ(span_id_from_path("x#kobo.4.5:0"), "kobo.4.5");
}

TEST(ChapterPositionFromCfi, HrefAndPercentOfTheSource) {
    const auto start = epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6/4!/4/2/1:0)");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->href, "OEBPS/Text/ch2.xhtml");
    ASSERT_TRUE(start->percent);
    const auto later = epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6/4!/4/8/1:3)");
    ASSERT_TRUE(later && later->percent);
    EXPECT_GT(*later->percent, *start->percent);
    EXPECT_LE(*later->percent, 100.0);
    // A range stands for its end.
    const auto range = epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6/4!/4,/2/1:0,/8/1:3)");
    ASSERT_TRUE(range && range->percent);
    EXPECT_DOUBLE_EQ(*range->percent, *later->percent);
    // Past the spine, malformed, or empty: nothing.
    EXPECT_FALSE(epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6/40!/4)"));
    EXPECT_FALSE(epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6)"));
    EXPECT_FALSE(epub_cfi::chapter_position_from_cfi(book, "  "));
    // A step beyond the children: the href alone.
    const auto beyond = epub_cfi::chapter_position_from_cfi(book, "epubcfi(/6/4!/4/40)");
    ASSERT_TRUE(beyond);
    EXPECT_FALSE(beyond->percent);
}

TEST(ParseDocumentRawText, ReferencesDecodedWhiteSpaceKept) {
    const auto root = epub_cfi::parse_document("<p>A&nbsp;&eacute;&#x41;&#66;  x</p><p>&bogus; &amp;lt;</p><p>a & b</p>");
    std::vector<std::string> raw;
    for (const auto& child : root->children) {
        const auto& p = std::get<std::unique_ptr<epub_cfi::DocElement>>(child);
        raw.push_back(std::get<epub_cfi::DocText>(p->children.front()).raw_text);
    }
    EXPECT_EQ(raw[0], "A\u00A0\u00E9AB  x");
    // Unknown name: the basic decoding, entities replaced once.
    EXPECT_EQ(raw[1], "&bogus; &lt;");
    EXPECT_EQ(raw[2], "a & b");
    EXPECT_EQ(epub_cfi::unescape_html("&rsquo;&Aacute;&#128512;"), "\u2019\u00C1\U0001F600");
    EXPECT_EQ(epub_cfi::unescape_html("&amp"), std::nullopt);
    EXPECT_EQ(epub_cfi::unescape_html("&#0;"), std::nullopt);
}

using bookmark_location::locate_in_span_map;
using bookmark_location::SpanMap;

SpanMap two_chapters() {
    SpanMap map;
    map.chapters.push_back({"OEBPS/Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", 0, 0.0, 0.25, {{"a.1", 0.25}, {"a.2", 0.75}}});
    map.chapters.push_back({"OEBPS/Text/ch2.xhtml", "OEBPS/Text/ch2.xhtml", 1, 0.75, 1.0, {{"b.1", 0.0}, {"b.2", 0.5}}});
    return map;
}

TEST(LocateInSpanMap, ReadsTheMapInTheFormTheDownloadStores) {
    const auto map = two_chapters();
    const auto read = bookmark_location::read_span_map(span_map::to_json(span_map::KoboSpanMap{map.chapters}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->chapters, map.chapters);
    core::repository::UserBookProgressRow progress;
    progress.epub_progress_percent = 90;
    const auto found = locate_in_span_map(*read, progress, nullptr, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "b.2");
    // Texts that are no stored map.
    for (const char* text : {"{\"chapters\":{}}", "{\"chapters\":[{\"sourceHref\":1}]}", "not json"}) {
        EXPECT_FALSE(bookmark_location::read_span_map(text)) << text;
    }
}

TEST(LocateInSpanMap, ChapterAndMarkerChoice) {
    const auto map = two_chapters();
    core::repository::UserBookProgressRow progress;
    core::repository::UserBookFileProgressRow file;
    // By href, suffix match; no percentages: the first marker.
    file.position_href = "Text/ch2.xhtml";
    auto found = locate_in_span_map(map, progress, &file, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "b.1");
    EXPECT_EQ(found->source, "OEBPS/Text/ch2.xhtml");
    EXPECT_EQ(found->type, "KoboSpan");
    // A book percent of 50 lies 0.25 from both chapters: the earlier wins; markers at 0.25 and
    // 0.75 are equally near a chapter percent of 50... (here 200, so the later marker).
    file = {};
    progress.epub_progress_percent = 50;
    found = locate_in_span_map(map, progress, &file, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, "OEBPS/Text/ch1.xhtml");
    EXPECT_DOUBLE_EQ(*found->chapter_percent, 200);
    EXPECT_EQ(found->value, "a.2");
    // An in-chapter percent of 50 between markers at 0.25 and 0.75: the first.
    file.content_source_progress_percent = 50;
    found = locate_in_span_map(map, progress, &file, nullptr);
    EXPECT_EQ(found->value, "a.1");
    // Chosen by href, book percent outside it: not clamped.
    file = {};
    file.position_href = "OEBPS/Text/ch2.xhtml";
    progress.epub_progress_percent = 25;
    found = locate_in_span_map(map, progress, &file, nullptr);
    EXPECT_DOUBLE_EQ(*found->chapter_percent, -200);
    // No href match and no percent: nothing.
    file = {};
    file.position_href = "other.xhtml";
    progress.epub_progress_percent.reset();
    EXPECT_FALSE(locate_in_span_map(map, progress, &file, nullptr));
    // The chapter position of a CFI is used first.
    epub_cfi::ChapterPosition position{"OEBPS/Text/ch1.xhtml", 80.0};
    found = locate_in_span_map(map, progress, &file, &position);
    EXPECT_EQ(found->value, "a.2");
    EXPECT_FALSE(locate_in_span_map(SpanMap{}, progress, &file, &position));
}

}  // namespace
}  // namespace folioark::service::kobo
