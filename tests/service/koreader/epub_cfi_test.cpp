// Reading positions between the web reader's EPUB CFIs and KOReader's XPointers, on a small
// EPUB zipped by fixtures/make_sync_epub.sh: loose HTML in chapter five, a percent-encoded
// chapter href, a blank chapter and one without <body>.

#include "service/kobo/epub_cfi.hpp"

#include "core/error/api_error.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo::epub_cfi {
namespace {

using core::ApiError;
using core::ApiErrorKind;

// Converts positions in both directions on one fixture book and compares the exact strings, then
// checks the HTML tree that document parsing yields. The two notations count differently: a CFI
// gives element children even steps whatever their name and text runs odd ones, while an XPointer
// counts from 1 among siblings of the same name. Most tests are tables of input and expected
// output; the refusal tables go through one helper that turns the thrown error into text. The
// expected steps depend on the fixture's markup, so a change to that book changes them.
const std::filesystem::path epub =
    std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/service/koreader/fixtures/sync-chapters.epub";

// Runs the callable and flattens an ApiError to its kind and payload, so a refusal can be compared
// as one string. A call that succeeds gives "no error", which then fails the comparison; an
// exception of another type passes through and fails the test.
template <class F>
std::string refusal(F fn) {
    try {
        fn();
    } catch (const ApiError& e) {
        return std::string(to_string(e.kind())) + ": " + e.payload();
    }
    return "no error";
}

// One table row; in the refusal tables the last field holds the expected error text instead of a
// converted position.
struct Conversion {
    const char* why;
    const char* from;
    const char* to;
};

TEST(XPointerToCfi, WalksElementsAndTextInTheChapter) {
    // Traced for the first row: DocFragment[5] is spine step 10 (2 * 5), the body is 4, the div is
    // its first element and so 2, and p[3] is 8 because an h2 comes before the three paragraphs,
    // making it the fourth element. The first text run is step 1 and the offset follows the colon.
    // In the second row the run after the <br> is step 3, since the <br> itself takes step 2.
    const Conversion cases[] = {
        {"element steps count every element before, text names the odd step",
         "/body/DocFragment[5]/body/div/p[3]/text().12", "epubcfi(/6/10!/4/2/8/1:12)"},
        {"upper-case names match lower-cased tags; the second text run follows the <br>",
         "/body/DocFragment[5]/body/DIV/P[2]/text()[2].3", "epubcfi(/6/10!/4/2/6/3:3)"},
        {"an end tag of an outer element closes the inner one", "/body/DocFragment[5]/body/p/em",
         "epubcfi(/6/10!/4/4/2)"},
        {"a text index past the element's text ends the CFI at the element",
         "/body/DocFragment[5]/body/div/h2/text()[3].1", "epubcfi(/6/10!/4/2/2)"},
        {"a percent-encoded href finds its entry", "/body/DocFragment[2]/body/p[2]", "epubcfi(/6/4!/4/4)"},
        {"an element-level offset is ignored and white space is trimmed", "  /body/DocFragment[1]/body/section/p[2].7 ",
         "epubcfi(/6/2!/4/2/6)"},
        {"an offset that is not a number counts as 0", "/body/DocFragment[1]/body/section/h1/text().x",
         "epubcfi(/6/2!/4/2/2/1:0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(xpointer_to_cfi(epub, c.from), c.to) << c.why;
}

TEST(XPointerToCfi, RefusesWhatDoesNotResolve) {
    // Fragments count from 1, so 0 is refused as malformed while 9 is well formed but past the
    // spine. A blank chapter gives the same error as one past the spine. The missing element is
    // reported as table[1]: a name without an index means the first.
    const Conversion cases[] = {
        {"DocFragment 0", "/body/DocFragment[0]/body/p", "BadRequest: Not a KOReader XPointer: /body/DocFragment[0]/body/p"},
        {"no /body after the fragment", "/body/DocFragment[1]/div", "BadRequest: Not a KOReader XPointer: /body/DocFragment[1]/div"},
        {"a piece after text()", "/body/DocFragment[1]/body/p/text()/b",
         "BadRequest: Not a KOReader XPointer: /body/DocFragment[1]/body/p/text()/b"},
        {"a bracket without its end", "/body/DocFragment[1]/body/p[2",
         "BadRequest: Not a KOReader XPointer: /body/DocFragment[1]/body/p[2"},
        {"past the spine", "/body/DocFragment[9]/body", "BadRequest: XPointer spine index out of range: /body/DocFragment[9]/body"},
        {"a blank chapter", "/body/DocFragment[3]/body", "BadRequest: XPointer spine index out of range: /body/DocFragment[3]/body"},
        {"a chapter without <body>", "/body/DocFragment[4]/body/div", "BadRequest: Chapter has no <body> element"},
        {"a missing element", "/body/DocFragment[1]/body/section/table",
         "BadRequest: XPointer element not found: table[1] in /body/DocFragment[1]/body/section/table"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { xpointer_to_cfi(epub, c.from); }), c.to) << c.why;
    }
}

TEST(CfiToXPointer, NamesEachElementByItsIndexAmongSameNamedSiblings) {
    // Going back, step 8 is the fourth element child, which is p[3] once the h2 is left out of the
    // count. A range is its parent path joined to its end: /4/2 with /6/3:5 leads to the third
    // element of the div, p[2], and the text step and offset fall away.
    const Conversion cases[] = {
        {"the character offset is not carried over", "epubcfi(/6/10!/4/2/8/1:12)", "/body/DocFragment[5]/body/div[1]/p[3]"},
        {"assertions in brackets are ignored, the body's one too", "epubcfi(/6/10[c5]!/4[body]/2[chapter]/8/1:12)",
         "/body/DocFragment[5]/body/div[1]/p[3]"},
        {"a range stands for its end; its start is not read", "epubcfi(/6/10!/4/2,not a path,/6/3:5)",
         "/body/DocFragment[5]/body/div[1]/p[2]"},
        {"only the first 4 is the body step", "epubcfi(/6/10!/4/4/2)", "/body/DocFragment[5]/body/p[1]/em[1]"},
        {"a package path alone is the chapter's body", "epubcfi(/6/4)", "/body/DocFragment[2]/body"},
        {"the spine step alone counts, not the first one", "epubcfi(/99/2!/4/2/4)",
         "/body/DocFragment[1]/body/section[1]/p[1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(cfi_to_xpointer(epub, c.from), c.to) << c.why;
}

TEST(CfiToXPointer, RoundTripsAKoreaderPositionToItsElement) {
    // The CFI made here ends in the text step and offset 3:4. The way back keeps the element alone
    // and writes each index out, so div returns as div[1].
    const std::string cfi = xpointer_to_cfi(epub, "/body/DocFragment[5]/body/div/p[2]/text()[2].4");
    EXPECT_EQ(cfi_to_xpointer(epub, cfi), "/body/DocFragment[5]/body/div[1]/p[2]");
}

TEST(CfiToXPointer, RefusesMalformedAndUnresolvableCfis) {
    // A spine step must be even and above 0, its half being the chapter's number: 40 asks for
    // chapter 20. Commas may split a CFI into three parts, not two or four. Errors about a single
    // step or offset quote the path piece, the others the whole expression. In the last row step
    // 20 would be the tenth element of the div.
    const Conversion cases[] = {
        {"not a CFI", "epub(/6/4)", "BadRequest: Not an epubcfi expression: epub(/6/4)"},
        {"empty", "epubcfi()", "BadRequest: CFI has no spine step: epubcfi()"},
        {"one package step", "epubcfi(/6)", "BadRequest: Invalid CFI spine path: epubcfi(/6)"},
        {"odd spine step", "epubcfi(/6/3)", "BadRequest: Invalid CFI spine path: epubcfi(/6/3)"},
        {"spine step 0", "epubcfi(/6/0)", "BadRequest: Invalid CFI spine step: epubcfi(/6/0)"},
        {"two top-level parts", "epubcfi(/6/4!/4,/2)", "BadRequest: Invalid CFI range structure: epubcfi(/6/4!/4,/2)"},
        {"four top-level parts", "epubcfi(/6/4!/4,/2,/4,/6)",
         "BadRequest: Invalid CFI range structure: epubcfi(/6/4!/4,/2,/4,/6)"},
        {"an inner offset", "epubcfi(/6/4!/4:2/2)", "BadRequest: CFI character offset must be terminal: /4:2/2"},
        {"a step that is no number", "epubcfi(/6/4!/4/x)", "BadRequest: Invalid CFI step 'x' in path /4/x"},
        {"an offset that is no number", "epubcfi(/6/4!/4/2:z)", "BadRequest: Invalid CFI offset '2:z' in path /4/2:z"},
        {"a path without its slash", "epubcfi(6/4)", "BadRequest: Invalid CFI path segment: 6/4"},
        {"past the spine", "epubcfi(/6/40!/4)", "BadRequest: CFI spine index out of range: epubcfi(/6/40!/4)"},
        {"no <body>", "epubcfi(/6/8!/4/2)", "BadRequest: Chapter has no <body> element"},
        {"a zero step inside", "epubcfi(/6/10!/4/0)", "BadRequest: Invalid CFI step in epubcfi(/6/10!/4/0)"},
        {"more elements than there are", "epubcfi(/6/10!/4/2/20)",
         "BadRequest: CFI step out of range in epubcfi(/6/10!/4/2/20)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { cfi_to_xpointer(epub, c.from); }), c.to) << c.why;
    }
}

TEST(CfiToXPointer, ReportsAnUnreadableFileAsInternal) {
    // Only the start of the message is compared, so its remaining text is left open. The CFI
    // itself is well formed, which leaves the file as the cause.
    EXPECT_EQ(refusal([] { cfi_to_xpointer("/nonexistent/book.epub", "epubcfi(/6/2!/4)"); }).substr(0, 18),
              "Internal: Failed t");
    // A file that exists but is no zip archive, to reach the archive error instead of the one for
    // a missing path.
    const auto not_zip = std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/service/koreader/fixtures/make_sync_epub.sh";
    EXPECT_EQ(refusal([&] { cfi_to_xpointer(not_zip, "epubcfi(/6/2!/4)"); }).substr(0, 36),
              "Internal: Failed to read EPUB archiv");
}

// The tree as a compact text: elements as name(children), text runs in quotes.
std::string shape(const DocElement& e) {
    std::string out = e.name + "(";
    for (const auto& child : e.children) {
        // get_if gives null when the child is not an element; the other branch then takes it as a
        // text run. Each run gets its own quotes, so two neighbouring runs show as 'x''z' and a
        // wrongly merged pair would show as 'xz'.
        if (const auto* el = std::get_if<std::unique_ptr<DocElement>>(&child)) out += shape(**el);
        else out += "'" + std::get<DocText>(child).text + "'";
    }
    return out + ")";
}

TEST(ParseDocument, KeepsDocumentOrderThroughLooseMarkup) {
    // Decoding once matters in the first row: &amp;lt; has to become the text &lt; and not go on
    // to a bare <. A comment or a stray end tag still splits the text around it into two runs,
    // which the tree shows.
    const struct {
        const char* why;
        const char* html;
        const char* tree;
    } cases[] = {
        {"white space collapses, entities decode once", "<p> a \n\t b &amp;lt; </p>", "#root(p(' a b &lt; '))"},
        {"comments and CDATA make no text", "<p>x<!-- <b>y</b> -->z<![CDATA[w]]></p>", "#root(p('x''z'))"},
        {"an unterminated comment hides the rest", "<p>x</p><!-- open <p>y</p>", "#root(p('x'))"},
        {"a tag that never closes becomes text", "<p>x<em class=\"a", "#root(p('x''<em class=\"a'))"},
        {"void and self-closing elements take no children", "<p>a<br>b<img src=x/><span/>c</p>",
         "#root(p('a'br()'b'img()span()'c'))"},
        {"an unmatched end tag is ignored", "<div>a</span>b</div>", "#root(div('a''b'))"},
        {"unclosed elements close at the end", "<div><p>a", "#root(div(p('a')))"},
        {"quoted > does not end a tag", "<p title='a>b'>t</p>", "#root(p('t'))"},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(*parse_document(c.html)), c.tree) << c.why;
}

}  // namespace
}  // namespace folioark::service::kobo::epub_cfi
