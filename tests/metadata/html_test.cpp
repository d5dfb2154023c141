#include "metadata/html/html.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace folioark::metadata::html {
namespace {

constexpr std::string_view page = R"(<html><body>
<div id="main" class="book wide"><h1 class="book__title"> First </h1>
  <ul><li><a href="/ksiazka/1/x" data-k="v1">one</a></li><li><a href="https://other/ksiazki/t/2">two</a></li></ul>
  <meta property="books:isbn" content="9780306406157">
</div>
<div class="book"><h1 class="book__title">Second</h1><span>a</span><span>b</span></div>
<dl><dt>Język:</dt><!-- c --> text <dd>polski</dd></dl>
<script type='application/ld+json'>{"a": "<b>1</b>"}</script>
</body></html>)";

std::vector<std::string> texts(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(e.text());
    return out;
}

TEST(HtmlSelectors, SubsetMatchesInDocumentOrder) {
    const auto doc = Document::parse(page);
    struct Case {
        const char* selector;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"h1.book__title", {" First ", "Second"}},
        {"#main .book__title", {" First "}},
        {"div.book.wide h1", {" First "}},
        {"a[href*=\"/ksiazki/t/\"]", {"two"}},
        {"a[href^='/ksiazka/']", {"one"}},
        {"a[data-k=v1]", {"one"}},
        {"a[href$=\"/2\"], h1", {" First ", "two", "Second"}},
        {"div > h1", {" First ", "Second"}},
        {"body > h1", {}},
        {"div span:nth-child(3)", {"b"}},
        {"li:first-child a", {"one"}},
        {"script[type='application/ld+json']", {R"({"a": "<b>1</b>"})"}},
        {"*[class~=wide] > ul a", {"one", "two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(doc.select(Selector(c.selector))), c.texts) << c.selector;
}

TEST(HtmlSelectors, ElementsExposeAttributesSiblingsAndMarkup) {
    const auto doc = Document::parse(page);
    const auto meta = doc.select_first(Selector("meta[property=\"books:isbn\"]"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->attr("content"), "9780306406157");
    EXPECT_EQ(meta->attr("missing"), std::nullopt);
    const auto dt = doc.select_first(Selector("dt"));
    ASSERT_TRUE(dt);
    const auto dd = dt->next_element_sibling();
    ASSERT_TRUE(dd) << "comments and text are passed over";
    EXPECT_EQ(dd->text(), "polski");
    EXPECT_FALSE(dd->next_element_sibling());
    const auto main = doc.select_first(Selector("#main"));
    ASSERT_TRUE(main);
    EXPECT_EQ(main->select(Selector("a")).size(), 2u);
    const auto markup = doc.select_first(Selector("li a"))->markup();
    EXPECT_EQ(markup, R"(<a href="/ksiazka/1/x" data-k="v1">one</a>)");
}

TEST(HtmlSelectors, TextOutsideTheSubsetIsAProgrammingError) {
    for (const char* bad : {"", "a >", "[href", "a:hover", "div, ", "#", "a[href|=x]", "p:nth-child(0)"}) {
        EXPECT_THROW(Selector{bad}, std::logic_error) << bad;
    }
}

TEST(HtmlDocuments, BrokenMarkupStillParses) {
    const auto doc = Document::parse("<div id=x><p>unclosed <b>bold<div>next</span>");
    EXPECT_EQ(doc.select_first(Selector("#x"))->text(), "unclosed boldnext");
    EXPECT_EQ(Document::parse_fragment("a &amp; <i>b</i>").text(), "a & b");
}

std::string nested(std::string_view tag, std::size_t levels, std::string_view inner) {
    std::string out;
    out.reserve(levels * (2 * tag.size() + 5) + inner.size());
    for (std::size_t i = 0; i < levels; ++i) out.append("<").append(tag).append(">");
    out += inner;
    for (std::size_t i = 0; i < levels; ++i) out.append("</").append(tag).append(">");
    return out;
}

// Deep pages once ended the process (a walk recursing once per element, and the parser's own
// tree destructor) or kept a thread busy for seconds (the parser's work grows with the square
// of the nesting). Elements past the bound are dropped, their text kept.
TEST(HtmlDocuments, DeepNestingIsBoundedAndItsTextKept) {
    const auto spans = Document::parse_fragment(nested("span", 250'000, "deep text") + "<b>after</b>");
    EXPECT_EQ(spans.text(), "deep textafter");
    EXPECT_EQ(spans.select(Selector("span")).size(), max_tree_depth);
    EXPECT_EQ(spans.select_first(Selector("b"))->text(), "after");
    const auto outer = spans.select_first(Selector("span"));
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->markup(), nested("span", max_tree_depth, "deep text"));

    const auto divs = Document::parse("<html><body>" + nested("div", 50'000, "<h1>Title</h1>") +
                                      "<p class=after>after</p></body></html>");
    // html and body count towards the bound; the heading lies past it and only its text stays.
    EXPECT_EQ(divs.select(Selector("div")).size(), max_tree_depth - 2);
    EXPECT_FALSE(divs.select_first(Selector("h1")));
    EXPECT_EQ(divs.text(), "Titleafter");
    const auto after = divs.select_first(Selector("body > p.after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text(), "after");
}

TEST(HtmlDocuments, TagsInsideTextCommentsAndValuesDoNotCountTowardsTheBound) {
    const std::string fake_tags = nested("div", 1'000, "");
    struct Case {
        const char* why;
        std::string before;
    };
    const Case cases[] = {
        {"script text", "<script>var t = '" + fake_tags.substr(0, fake_tags.size() / 2) + "';</script>"},
        {"style text", "<style>/*" + fake_tags.substr(0, fake_tags.size() / 2) + "*/</style>"},
        {"a comment", "<!--" + fake_tags.substr(0, fake_tags.size() / 2) + "-->"},
        {"an attribute value", "<a title=\"" + fake_tags.substr(0, fake_tags.size() / 2) + "\">link</a>"},
        {"list items left open", "<ul>" + [] {
             std::string items;
             for (int i = 0; i < 1'000; ++i) items += "<li>item";
             return items;
         }() + "</ul>"},
        {"void elements", [] {
             std::string breaks;
             for (int i = 0; i < 1'000; ++i) breaks += "<br><img src=x>";
             return breaks;
         }()},
    };
    for (const auto& c : cases) {
        const auto doc = Document::parse("<html><body>" + c.before + nested("section", max_tree_depth - 4, "<em>inner</em>") +
                                         "</body></html>");
        const auto em = doc.select_first(Selector("em"));
        ASSERT_TRUE(em) << c.why;
        EXPECT_EQ(em->text(), "inner") << c.why;
        EXPECT_EQ(doc.select(Selector("section")).size(), max_tree_depth - 4) << c.why;
    }
}

}  // namespace
}  // namespace folioark::metadata::html
