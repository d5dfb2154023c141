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

}  // namespace
}  // namespace folioark::metadata::html
