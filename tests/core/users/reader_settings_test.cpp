/*
 * Feeds JSON texts to the from_json functions of the reader setting types and checks which are
 * refused and what the accepted ones hold. The first test is a table: each row wraps one call in a
 * lambda, and a shared loop turns a thrown json::ReadError into a refusal. The second test reads a
 * few accepted texts again and looks at the fields, since the table throws the results away. Both
 * tests use objects with named keys as well as arrays, where the position decides the field.
 */
#include "core/users/reader_settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::core::users {
namespace {

// The call is stored, not its result, so rows for different setting types fit in one table.
struct Case {
    const char* why;
    std::function<void()> read;
    bool accepted;
};

TEST(ReaderSettings, AcceptanceTable) {
    // Members without the surrounding braces, lacking fontFamily and flow. Rows add the braces and
    // their own tail, so each differs from an accepted text in one point. The lambdas capture this
    // string by reference, which holds because they run before the test returns.
    const std::string ebook =
        R"("fontSize":16,"gap":0.05,"hyphenate":true,"isDark":false,"justify":true,"lineHeight":1.5,"maxBlockSize":720,"maxColumnCount":2,"maxInlineSize":1080,"theme":"dark")";
    // Number rows sit on the edges: 16.0 is refused for an integer although its value is whole,
    // and 2147483648 is one more than the largest 32-bit signed integer.
    const Case cases[] = {
        {"pdf object without scroll mode", [] { PdfReaderSetting::from_json(R"({"pageSpread":"odd","pageZoom":"page-fit"})"); }, true},
        {"pdf array of two", [] { PdfReaderSetting::from_json(R"(["odd","page-fit"])"); }, true},
        {"pdf array of one", [] { PdfReaderSetting::from_json(R"(["odd"])"); }, false},
        {"pdf array too long", [] { PdfReaderSetting::from_json(R"(["odd","fit","s","x"])"); }, false},
        {"pdf second value after the document", [] { PdfReaderSetting::from_json(R"({"pageSpread":"o","pageZoom":"f"} [])"); }, false},
        {"empty text", [] { PdfReaderSetting::from_json(""); }, false},
        {"top-level string", [] { PdfReaderSetting::from_json(R"("odd")"); }, false},
        {"cbx interval as text", [] { CbxReaderSetting::from_json(R"({"pageViewMode":"a","pageSpread":"b","fitMode":"c","scrollMode":"d","backgroundColor":"e","slideshowInterval":"5"})"); }, true},
        {"cbx interval as number", [] { CbxReaderSetting::from_json(R"({"pageViewMode":"a","pageSpread":"b","fitMode":"c","scrollMode":"d","backgroundColor":"e","slideshowInterval":5})"); }, false},
        {"cbx array without the optional tail", [] { CbxReaderSetting::from_json(R"(["a","b","c","d","e"])"); }, true},
        {"ebook without fontFamily", [&] { EbookReaderSetting::from_json("{" + ebook + R"(,"flow":"paginated"})"); }, true},
        {"ebook without flow", [&] { EbookReaderSetting::from_json("{" + ebook + "}"); }, false},
        {"ebook integer with a fraction", [&] { EbookReaderSetting::from_json(R"({"fontSize":16.0,"gap":0,"hyphenate":true,"isDark":false,"justify":true,"lineHeight":1,"maxBlockSize":1,"maxColumnCount":1,"maxInlineSize":1,"theme":"t","flow":"f"})"); }, false},
        {"ebook integer out of 32-bit range", [&] { EbookReaderSetting::from_json(R"({"fontSize":2147483648,"gap":0,"hyphenate":true,"isDark":false,"justify":true,"lineHeight":1,"maxBlockSize":1,"maxColumnCount":1,"maxInlineSize":1,"theme":"t","flow":"f"})"); }, false},
        {"ebook second theme", [&] { EbookReaderSetting::from_json("{" + ebook + R"(,"flow":"f","theme":"light"})"); }, false},
        {"unknown nested key skipped", [&] { EbookReaderSetting::from_json("{" + ebook + R"(,"flow":"f","extra":{"a":[[1],{"b":null}]}})"); }, true},
        {"epub array needs every position", [] { EpubReaderSetting::from_json(R"(["t",null,16,null,null,"f"])"); }, false},
        {"epub array with nulls", [] { EpubReaderSetting::from_json(R"(["t",null,16,null,null,"f","s"])"); }, true},
        {"epub null letterSpacing", [] { EpubReaderSetting::from_json(R"({"theme":"t","fontSize":1,"letterSpacing":null,"flow":"f","spread":"s"})"); }, true},
        {"new pdf missing background", [] { NewPdfReaderSetting::from_json(R"({"pageViewMode":"a","pageSpread":"b","fitMode":"c","scrollMode":"d"})"); }, false},
        {"boolean as text", [&] { EbookReaderSetting::from_json(R"({"fontSize":16,"gap":0,"hyphenate":"true","isDark":false,"justify":true,"lineHeight":1,"maxBlockSize":1,"maxColumnCount":1,"maxInlineSize":1,"theme":"t","flow":"f"})"); }, false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            // Only ReadError counts as a refusal. Another exception type leaves the loop and fails
            // the test, even in a row that expects refusal.
            c.read();
        } catch (const json::ReadError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.why;
    }
}

TEST(ReaderSettings, ValuesReadAsDeclared) {
    // Two positions fill the page spread and page zoom, and the scroll mode stays unset.
    const auto pdf = PdfReaderSetting::from_json(R"(["odd","page-fit"])");
    EXPECT_EQ(pdf.page_zoom, "page-fit");
    EXPECT_FALSE(pdf.scroll_mode);
    const auto ebook = EbookReaderSetting::from_json(
        R"({"fontSize":16,"gap":1,"hyphenate":true,"isDark":true,"justify":false,"lineHeight":1.25,"maxBlockSize":1,"maxColumnCount":2,"maxInlineSize":3,"theme":"t\u00e9","flow":"f"})");
    EXPECT_FLOAT_EQ(ebook.gap, 1.0f);  // a decimal given as an integer
    EXPECT_FLOAT_EQ(ebook.line_height, 1.25f);
    EXPECT_EQ(ebook.theme, "t\xC3\xA9");
    EXPECT_FALSE(ebook.font_family);
    // The sixth position is the reading direction. The slideshow interval has no element here and
    // stays empty.
    const auto cbx = CbxReaderSetting::from_json(R"(["a","b","c","d","e","RTL"])");
    EXPECT_EQ(cbx.reading_direction, "RTL");
    EXPECT_FALSE(cbx.slideshow_interval);
}

}  // namespace
}  // namespace folioark::core::users
