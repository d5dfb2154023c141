// The settings document built from stored rows: defaults for missing keys, fallbacks for
// texts that do not fit, unknown keys and rows ignored, and the exact written form.

#include "core/users/user_settings.hpp"
#include "platform/json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::core::users {
namespace {

// Writes the settings and parses them again, so tests can look values up by path. Parsing loses
// key order and number spelling, which is why the exact form is checked on the written text
// instead. Output that is not valid JSON makes parse throw and fails the test.
nlohmann::json document(const std::unordered_map<std::string, std::string>& rows) {
    return nlohmann::json::parse(json::write_json(UserSettings::from_settings_map(rows)));
}

// Checks the text first, for order and spelling, then the parsed document, for which keys exist.
TEST(UserSettingsDocument, NoRowsGivesEveryDefaultAndLeavesOutTheValuelessKeys) {
    const std::string written = json::write_json(UserSettings::from_settings_map({}));
    // Compares everything before epubReaderSetting, which pins the order of the first three
    // settings. If that key were missing, find would give npos and substr the whole text, so the
    // comparison would still fail.
    EXPECT_EQ(written.substr(0, written.find(",\"epubReaderSetting\"")),
              R"({"perBookSetting":{"pdf":"Individual","epub":"Individual","cbx":"Individual","newPdf":"Individual"},)"
              R"("pdfReaderSetting":{"pageSpread":"odd","pageZoom":"page-fit"},)"
              R"("newPdfReaderSetting":{"pageViewMode":"SINGLE_PAGE","pageSpread":"ODD","fitMode":"FIT_HEIGHT","scrollMode":"PAGINATED","backgroundColor":"WHITE"})");
    const auto doc = nlohmann::json::parse(written);
    // The count includes keys written as null, but not the four checked as absent below.
    EXPECT_EQ(doc.size(), 18u);
    EXPECT_NE(written.find(
                  R"("ebookReaderSetting":{"fontFamily":"serif","fontSize":16,"gap":0.05,"hyphenate":false,"isDark":false,"justify":false,"lineHeight":1.5,"maxBlockSize":1440,"maxColumnCount":2,"maxInlineSize":720,"theme":"gray","flow":"paginated"})"),
              std::string::npos)
        << written;
    // Searched in the text because a parsed 1.0 compares equal to 1, so only the text shows that
    // coverSize keeps its decimal point.
    EXPECT_NE(written.find(R"("entityViewPreferences":{"global":{"sortKey":"title","sortDir":"ASC","view":"GRID",)"
                           R"("coverSize":1.0,"seriesCollapsed":false,"overlayBookType":true}})"),
              std::string::npos)
        << written;
    // Two kinds of empty setting must stay apart: these keys are left out entirely, while the two
    // upload ids below are present with the value null.
    for (const char* absent : {"tableColumnPreference", "dashboardConfig", "visibleFilters", "visibleSortFields"})
        EXPECT_FALSE(doc.contains(absent)) << absent;
    EXPECT_TRUE(doc["defaultUploadLibraryId"].is_null());
    EXPECT_TRUE(doc["defaultUploadPathId"].is_null());
    EXPECT_EQ(doc["filterMode"], "and");
    EXPECT_EQ(doc["cbxReaderSetting"]["backgroundColor"], "GRAY");
}

// One stored row and the single place in the resulting document where its effect is checked.
struct SettingCase {
    const char* why;
    const char* key;
    const char* stored;
    const char* path;      // JSON pointer into the document
    // The bare word absent is not valid JSON, so it cannot be mistaken for an expected value. A
    // JSON string would carry its own quotes.
    const char* expected;  // its JSON text, or "absent"
};

TEST(UserSettingsDocument, StoredValuesTable) {
    // Where a stored text is unfit, the path often names a key that was itself valid, to show that
    // the whole setting falls back. For example, perBookSetting stores pdf as Global but lacks
    // newPdf, and pdf reads Individual. Flags are strict: true counts, while True, 1 and a leading
    // blank give false. Ids allow surrounding blanks and one sign, so +42 gives 42, but
    // 9223372036854775808, one past the largest signed 64-bit value, gives null.
    const SettingCase cases[] = {
        {"per-book without newPdf falls back whole", "perBookSetting", R"({"pdf":"Global","epub":"Global","cbx":"Global"})",
         "/perBookSetting/pdf", R"("Individual")"},
        {"extra key ignored and dropped", "epubReaderSetting",
         R"({"theme":"black","fontSize":120,"flow":"scrolled","spread":"none","foo":1})", "/epubReaderSetting",
         R"({"flow":"scrolled","fontSize":120,"spread":"none","theme":"black"})"},
        {"repeated key is unfit", "sidebarShelfSorting", R"({"field":"name","order":"desc","order":"asc"})",
         "/sidebarShelfSorting/field", R"("id")"},
        {"null in a required key is unfit", "sidebarShelfSorting", R"({"field":null,"order":"desc"})",
         "/sidebarShelfSorting/field", R"("id")"},
        {"ebook without fontFamily writes null", "ebookReaderSetting",
         R"({"fontSize":18,"gap":0.1,"hyphenate":true,"isDark":true,"justify":true,"lineHeight":1.2,"maxBlockSize":1,"maxColumnCount":1,"maxInlineSize":1,"theme":"dark","flow":"scrolled"})",
         "/ebookReaderSetting/fontFamily", "null"},
        {"slideshow interval as number is unfit", "cbxReaderSetting",
         R"({"pageViewMode":"a","pageSpread":"b","fitMode":"c","scrollMode":"d","backgroundColor":"e","slideshowInterval":5})",
         "/cbxReaderSetting/pageViewMode", R"("SINGLE_PAGE")"},
        {"slideshow interval as text is kept", "cbxReaderSetting",
         R"({"pageViewMode":"a","pageSpread":"b","fitMode":"c","scrollMode":"d","backgroundColor":"e","slideshowInterval":"5"})",
         "/cbxReaderSetting/slideshowInterval", R"("5")"},
        {"fraction in an integer key is unfit", "epubReaderSetting",
         R"({"theme":"black","fontSize":1.5,"flow":"scrolled","spread":"none"})", "/epubReaderSetting/theme", R"("white")"},
        {"trailing text is unfit", "sidebarLibrarySorting", R"({"field":"name","order":"desc"} x)",
         "/sidebarLibrarySorting/field", R"("id")"},
        {"surrounding blanks are fine", "sidebarLibrarySorting", " \n{\"field\":\"name\",\"order\":\"desc\"}\t",
         "/sidebarLibrarySorting/field", R"("name")"},
        {"empty filter list is written", "visibleFilters", "[]", "/visibleFilters", "[]"},
        {"filter list of numbers is left out", "visibleFilters", "[1]", "/visibleFilters", "absent"},
        {"dashboard with an optional scroller key", "dashboardConfig",
         R"({"scrollers":[{"id":"a","type":"t","title":"x","enabled":true,"order":1,"maxItems":5}]})",
         "/dashboardConfig/scrollers/0/maxItems", "5"},
        {"override keeps only given keys", "entityViewPreferences",
         R"({"global":{"sortKey":"a","sortDir":"b","view":"c","coverSize":2,"seriesCollapsed":true,"overlayBookType":false},"overrides":[{"entityType":"LIBRARY","entityId":3,"preferences":{"view":"TABLE"}}]})",
         "/entityViewPreferences/overrides/0/preferences", R"({"view":"TABLE"})"},
        {"text key unchanged", "filterMode", "whatever", "/filterMode", R"("whatever")"},
        {"flag true", "koReaderEnabled", "true", "/koReaderEnabled", "true"},
        {"flag True", "koReaderEnabled", "True", "/koReaderEnabled", "false"},
        {"flag with a blank", "koReaderEnabled", " true", "/koReaderEnabled", "false"},
        {"flag 1", "enableSeriesView", "1", "/enableSeriesView", "false"},
        {"id with blanks", "defaultUploadLibraryId", " 42 ", "/defaultUploadLibraryId", "42"},
        {"id with plus", "defaultUploadLibraryId", "+42", "/defaultUploadLibraryId", "42"},
        {"id negative", "defaultUploadPathId", "-7", "/defaultUploadPathId", "-7"},
        {"id fraction", "defaultUploadLibraryId", "4.2", "/defaultUploadLibraryId", "null"},
        {"id empty", "defaultUploadLibraryId", "", "/defaultUploadLibraryId", "null"},
        {"id two signs", "defaultUploadLibraryId", "+-4", "/defaultUploadLibraryId", "null"},
        {"id out of range", "defaultUploadLibraryId", "9223372036854775808", "/defaultUploadLibraryId", "null"},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh document with one known key, so the other settings stay at their
        // defaults and rows cannot affect each other. The unknown key goes along every time, to
        // show that it never reaches the output.
        const auto doc = document({{c.key, c.stored}, {"unknownKey", "1"}});
        EXPECT_FALSE(doc.contains("unknownKey")) << c.why;
        const nlohmann::json::json_pointer pointer(c.path);
        // Wrapped in string_view to compare characters; == on two char pointers would compare
        // addresses.
        if (std::string_view(c.expected) == "absent") {
            EXPECT_FALSE(doc.contains(pointer)) << c.why;
        } else {
            // ASSERT rather than EXPECT, because the const lookup on the next line needs the path
            // to exist. A failure here ends the test, and later rows do not run.
            ASSERT_TRUE(doc.contains(pointer)) << c.why;
            // Both sides are parsed values, so key order does not matter, but an extra or missing
            // key inside an object does. That is how the row with the stored key foo proves that
            // it was dropped.
            EXPECT_EQ(doc[pointer], nlohmann::json::parse(c.expected)) << c.why;
        }
    }
}

}  // namespace
}  // namespace folioark::core::users
