// The shared icon library over real HTTP on the local object store: the name rule, the size
// bound, the look of an SVG, listing and paging, the right to write, and the headers that keep
// an uploaded SVG from running script in the server's origin (checked in headless Chromium).

#include "reading_fixture.hpp"

#include "api/icons/icons.hpp"
#include "core/blob/object_key.hpp"
#include "support/peer.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace folioark::api::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view small_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)";

class IconsApi : public ReadingFixture {
protected:
    void SetUp() override {
        ReadingFixture::SetUp();
        designer_id = app.add_user("designer", {"permission_manage_icons"});
        designer = app.token_for(designer_id, "designer");
    }
    ReadingAnswer put_icon(const std::string& token, const std::string& name, std::string_view data) {
        return call("POST", "/api/v1/icons", token, json{{"svgName", name}, {"svgData", data}}.dump());
    }
    // An object written straight into the store, as another program might.
    void place(const std::string& key, const std::string& bytes) {
        app.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, key, bytes));
    }
    std::int64_t designer_id = 0;
    std::string designer;
};

TEST(IconRules, NameRuleKeepsLettersDigitsOfAnyScriptAndDashes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"my icon.svg", "myiconsvg"}, {"../x", "x"},   {"a_b", "ab"},       {"Café-2", "Café-2"},
        {"!!!", ""},                  {"日本語", "日本語"}, {"Ⅻ²٣", "Ⅻ²٣"},    {"a\u00a0b\tc", "abc"},
        {"👍ok", "ok"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(core::blob::keep_alphanumeric_and_dash(in), out) << in;
}

TEST(IconRules, ShapeTestLooksAtTheTextOnly) {
    const std::vector<std::pair<std::string, bool>> cases{
        {std::string(small_svg), true},
        {"\n  \t" + std::string(small_svg) + "\r\n ", true},
        {R"(<?xml version="1.0"?><svg></svg>)", true},
        {R"(<SVG></SVG>)", false},
        {R"(<?xml version="1.0"?><svg/>)", false},
        {R"(<html><svg></svg></html>)", false},
        {"", false},
    };
    for (const auto& [data, ok] : cases) EXPECT_EQ(icons::looks_like_svg(data), ok) << data;
}

TEST_F(IconsApi, StoresAnIconUnderItsNameAndServesIt) {
    const auto padded = "  \n" + std::string(small_svg) + "\n";
    ASSERT_EQ(put_icon(designer, "myiconsvg", padded).status, 200);
    const auto got = call("GET", "/api/v1/icons/myiconsvg/content", "");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.text, padded);
    EXPECT_THAT(got.headers, ::testing::HasSubstr("content-type: image/svg+xml"));
    EXPECT_THAT(got.headers, ::testing::HasSubstr(
                                 "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; sandbox"));
    EXPECT_THAT(got.headers, ::testing::HasSubstr("x-content-type-options: nosniff"));
    // Written again under the same name, the new content is served.
    ASSERT_EQ(put_icon(admin, "myiconsvg", "<svg>2</svg>").status, 200);
    EXPECT_EQ(call("GET", "/api/v1/icons/myiconsvg/content", "").text, "<svg>2</svg>");
    // The path's name goes through the same rule.
    const auto missing = call("GET", "/api/v1/icons/a.b/content", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["message"], "Icon 'ab' not found");
}

TEST_F(IconsApi, RefusesBadNamesOversizedDataAndWhatDoesNotLookLikeSvg) {
    // "<svg>" and "</svg>" around white space.
    const std::string exactly(icons::max_icon_bytes - 11, ' ');
    struct Case {
        std::string why, name, data;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {"nothing left of the name", "!!!", std::string(small_svg), 400, "Invalid icon name"},
        // A name the rule would rewrite is no name: rewritten, it replaced the icon "x" or "ab".
        {"a path up", "../../x", std::string(small_svg), 400, "Invalid icon name"},
        {"a path down", "a/b", std::string(small_svg), 400, "Invalid icon name"},
        {"a file name", "my icon.svg", std::string(small_svg), 400, "Invalid icon name"},
        {"letters of any script and dashes", "Café-2", std::string(small_svg), 200, ""},
        // The local store keeps each version of an icon as a file named "{name}.v{32 hex}.svg",
        // which the file system bounds at 255 bytes: 217 is the longest name it holds. Longer
        // ones once failed the write with 502 "Storage backend error".
        {"217 letters", std::string(217, 'a'), std::string(small_svg), 200, ""},
        {"218 letters", std::string(218, 'a'), std::string(small_svg), 400, "Invalid icon name"},
        {"255 letters", std::string(255, 'a'), std::string(small_svg), 400, "Invalid icon name"},
        {"256 letters", std::string(256, 'a'), std::string(small_svg), 400, "Invalid icon name"},
        {"256 bytes of é", [] { std::string s; for (int i = 0; i < 128; ++i) s += "é"; return s; }(), std::string(small_svg), 400,
         "Invalid icon name"},
        {"exactly 1 MiB", "big", "<svg>" + exactly + "</svg>", 200, ""},
        {"one byte more", "big", "<svg> " + exactly + "</svg>", 400, "SVG data too large (max 1MB)"},
        {"upper-case tags", "upper", "<SVG></SVG>", 400, "Invalid SVG data"},
        {"a name check comes first", "!!!", "not svg", 400, "Invalid icon name"},
    };
    ASSERT_EQ(("<svg>" + exactly + "</svg>").size(), icons::max_icon_bytes);
    for (const auto& c : cases) {
        const auto a = put_icon(designer, c.name, c.data);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
        if (!c.message.empty()) {
            EXPECT_EQ(a.body["message"], c.message) << c.why;
        }
    }
    EXPECT_EQ(call("GET", "/api/v1/icons/upper/content", "").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/icons/big/content", "").text.size(), icons::max_icon_bytes);
    EXPECT_EQ(call("GET", "/api/v1/icons/" + std::string(217, 'a') + "/content", "").text, small_svg);
    EXPECT_EQ(call("GET", "/api/v1/icons?size=100", "").body["content"],
              json::array({"Café-2", std::string(217, 'a'), "big"}));
    // Nor does a delete take a rewritten name for another icon's.
    ASSERT_EQ(put_icon(designer, "x", small_svg).status, 200);
    const auto up = call("DELETE", "/api/v1/icons/..%2F..%2Fx", designer);
    EXPECT_EQ(up.status, 400);
    EXPECT_EQ(up.body["message"], "Invalid icon name");
    EXPECT_EQ(call("GET", "/api/v1/icons/x/content", "").status, 200);
}

// The local store's root is the server's data directory: no answer names it, neither a
// refused name in a batch nor a write the store fails.
TEST_F(IconsApi, NoAnswerNamesTheDataDirectory) {
    const auto batch = [&] {
        return call("POST", "/api/v1/icons/batch", designer,
                    json{{"icons", json::array({json{{"svgName", std::string(255, 'c')}, {"svgData", small_svg}},
                                                json{{"svgName", "ok"}, {"svgData", small_svg}}})}}
                        .dump());
    };
    const auto named = batch();
    ASSERT_EQ(named.status, 200) << named.text;
    EXPECT_EQ(named.body["results"][0]["errorMessage"], "Invalid icon name") << named.text;
    EXPECT_EQ(named.body["results"][1]["success"], true) << named.text;
    // A file where the icons' directory should be: every write fails in the store.
    ASSERT_EQ(call("DELETE", "/api/v1/icons/ok", designer).status, 200);
    fs::remove_all(app.dir() / "store" / "icons");
    place("icons/svg", "in the way");
    const auto failed = batch();
    ASSERT_EQ(failed.status, 200) << failed.text;
    const auto message = failed.body["results"][1]["errorMessage"].get<std::string>();
    EXPECT_EQ(message.rfind("Write failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("icons/svg"), std::string::npos) << message;
    const auto single = put_icon(designer, "ok", small_svg);
    EXPECT_EQ(single.status, 502);
    EXPECT_EQ(single.body["message"], "Storage backend error");
    for (const auto* text : {&named.text, &failed.text, &single.text}) {
        for (const auto& root : {app.dir().string(), fs::canonical(app.dir()).string()}) {
            EXPECT_EQ(text->find(root), std::string::npos) << *text;
        }
    }
}

TEST_F(IconsApi, WritingNeedsTheIconRightAfterTheBodyIsRead) {
    const std::string body = json{{"svgName", "x"}, {"svgData", small_svg}}.dump();
    struct Case {
        std::string why, method, path;
        std::optional<std::string> body;
        std::string token;
        int status;
    };
    const std::vector<Case> cases{
        {"anonymous create, malformed body", "POST", "/api/v1/icons", "{", "", 401},
        {"anonymous batch", "POST", "/api/v1/icons/batch", R"({"icons":[]})", "", 401},
        {"anonymous delete", "DELETE", "/api/v1/icons/x", std::nullopt, "", 401},
        {"without the right", "POST", "/api/v1/icons", body, reader, 403},
        {"without the right, batch", "POST", "/api/v1/icons/batch", R"({"icons":[]})", reader, 403},
        {"without the right, delete", "DELETE", "/api/v1/icons/x", std::nullopt, reader, 403},
        {"a malformed body before the right", "POST", "/api/v1/icons", R"({"svgName":"x"})", reader, 422},
        {"with the right", "POST", "/api/v1/icons", body, designer, 200},
        {"reading needs no token", "GET", "/api/v1/icons/x/content", std::nullopt, "", 200},
        {"listing needs no token", "GET", "/api/v1/icons", std::nullopt, "", 200},
        {"all contents need no token", "GET", "/api/v1/icons/all/content", std::nullopt, "", 200},
        {"an administrator deletes", "DELETE", "/api/v1/icons/x", std::nullopt, admin, 200},
        {"a missing icon on the local store", "DELETE", "/api/v1/icons/x", std::nullopt, designer, 404},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path, c.token, c.body).status, c.status) << c.why;
    EXPECT_EQ(call("DELETE", "/api/v1/icons/x", designer).body["message"], "Icon 'x' not found");
}

TEST_F(IconsApi, BatchReportsEveryEntryAndGoesOn) {
    const auto a = call("POST", "/api/v1/icons/batch", designer,
                        json{{"icons", json::array({json{{"svgName", "a"}, {"svgData", small_svg}},
                                                    json::array({"b c", small_svg}),
                                                    json{{"svgName", ""}, {"svgData", small_svg}},
                                                    json{{"svgName", "d"}, {"svgData", "<svg>"}},
                                                    json{{"svgName", "e"}, {"svgData", "<svg>" + std::string(icons::max_icon_bytes, ' ') + "</svg>"}}})}}
                            .dump());
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body, json::parse(R"({"totalRequested":5,"successCount":1,"failureCount":4,"results":[
        {"iconName":"a","success":true},{"iconName":"b c","success":false,"errorMessage":"Invalid icon name"},
        {"iconName":"","success":false,"errorMessage":"Invalid icon name"},
        {"iconName":"d","success":false,"errorMessage":"Invalid SVG data"},
        {"iconName":"e","success":false,"errorMessage":"SVG data too large"}]})"));
    EXPECT_EQ(call("GET", "/api/v1/icons/bc/content", "").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/icons/batch", designer, R"({"icons":[]})").text,
              R"({"totalRequested":0,"successCount":0,"failureCount":0,"results":[]})");
    // A batch body past the in-memory body limit is refused whole before anything is stored.
    std::string huge = R"({"icons":[{"svgName":"h","svgData":"<svg>)" + std::string(17 * 1024 * 1024, ' ') + R"(</svg>"}]})";
    const auto file = app.dir() / "huge.json";
    std::ofstream(file) << huge;
    const auto refused = call("POST", "/api/v1/icons/batch", designer, std::nullopt,
                              {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(call("GET", "/api/v1/icons/h/content", "").status, 404);
}

TEST_F(IconsApi, ListsNamesBytewiseAndPagesThem) {
    auto empty = call("GET", "/api/v1/icons", "");
    EXPECT_EQ(empty.text, R"({"content":[],"page":{"number":0,"size":50,"totalElements":0,"totalPages":0}})");
    for (const auto* name : {"ab", "a", "B", "a-b"}) place("icons/svg/" + std::string(name) + ".svg", std::string(small_svg));
    place("icons/svg/readme.txt", "x");
    place("icons/svg/Logo.SVG", "x");
    place("icons/svg/bad.svg", "<svg>\xff</svg>");
    // Listed by its last segment, then looked for at the top level, where it is not.
    place("icons/svg/nested/deep.svg", std::string(small_svg));
    auto list = call("GET", "/api/v1/icons", "");
    EXPECT_EQ(list.body["content"], json::parse(R"(["B","a","a-b","ab","bad","deep"])"));
    auto all = call("GET", "/api/v1/icons/all/content", "");
    ASSERT_EQ(all.body.size(), 5u) << all.text;
    EXPECT_FALSE(all.body.contains("deep"));
    EXPECT_EQ(all.body["ab"], small_svg);
    // Bytes that are not UTF-8 become U+FFFD, in both reading routes.
    EXPECT_EQ(all.body["bad"], "<svg>\xef\xbf\xbd</svg>");
    EXPECT_EQ(call("GET", "/api/v1/icons/bad/content", "").text, "<svg>\xef\xbf\xbd</svg>");

    for (int i = 0; i < 114; ++i) place("icons/svg/n" + std::to_string(1000 + i) + ".svg", std::string(small_svg));
    struct Case {
        std::string query;
        std::int64_t number, size;
        std::size_t items;
        std::int64_t pages;
    };
    for (const auto& c : std::vector<Case>{{"?size=50", 0, 50, 50, 3},
                                           {"?size=50&page=2", 2, 50, 20, 3},
                                           {"?size=50&page=3", 3, 50, 0, 3},
                                           {"?page=-4", 0, 50, 50, 3},
                                           {"?size=0", 0, 1, 1, 120},
                                           {"?size=1000", 0, 200, 120, 1},
                                           {"?page=9223372036854775807&size=200", 9223372036854775807, 200, 0, 1}}) {
        const auto got = call("GET", "/api/v1/icons" + c.query, "");
        ASSERT_EQ(got.status, 200) << c.query;
        EXPECT_EQ(got.body["content"].size(), c.items) << c.query;
        EXPECT_EQ(got.body["page"]["number"], c.number) << c.query;
        EXPECT_EQ(got.body["page"]["size"], c.size) << c.query;
        EXPECT_EQ(got.body["page"]["totalElements"], 120) << c.query;
        EXPECT_EQ(got.body["page"]["totalPages"], c.pages) << c.query;
    }
    EXPECT_EQ(call("GET", "/api/v1/icons?page=x", "").status, 400);
    EXPECT_EQ(call("GET", "/api/v1/icons?size=1&size=2", "").status, 400);
}

// An icon an older version stored with bytes that are no UTF-8, long enough to be written in
// many parts: the listing of every icon replaces them part by part exactly as the icon's own
// route replaces them in the whole (a truncated sequence, a stray continuation byte and a bad
// lead among valid sequences and control characters, at every offset a part may end on).
TEST_F(IconsApi, TheListingReplacesWhatIsNoUtf8AsTheIconsOwnRouteDoes) {
    std::string mixed = "<svg>";
    const std::string unit = "\x01\xc3\xa9\xff\xe2\x82a\x80\x80\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\\\"";
    for (std::size_t i = 0; mixed.size() + unit.size() + 6 < 1'000'000; ++i) mixed += unit.substr(0, 1 + i % unit.size()) + unit;
    mixed += "</svg>";
    place("icons/svg/mixed.svg", mixed);
    const auto own = call("GET", "/api/v1/icons/mixed/content", "");
    ASSERT_EQ(own.status, 200);
    const auto all = call("GET", "/api/v1/icons/all/content", "");
    ASSERT_EQ(all.status, 200);
    ASSERT_TRUE(all.body.contains("mixed")) << all.text.substr(0, 200);
    EXPECT_TRUE(all.body["mixed"].get<std::string>() == own.text) << "the listing's replacement differs from the whole's";
}

// Opened directly, an uploaded SVG whose script would report itself renders but runs nothing;
// the same markup without the server's headers does run, so the check can see script.
TEST_F(IconsApi, UploadedScriptDoesNotRunInTheBrowser) {
    const fs::path source(FOLIOARK_SOURCE_DIR);
    if (!fs::exists("/usr/bin/chromium")) FOLIOARK_PEER_MISSING("chromium is not installed (scripts/setup installs it)");
    if (!fs::exists(source / "tests/e2e/node_modules/puppeteer-core"))
        FOLIOARK_PEER_MISSING("puppeteer-core is not installed (run scripts/setup)");
    const std::string evil =
        R"j(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="fetch('/ran-onload')">)j"
        R"(<script>fetch('/ran-script');document.title='ran'</script><rect width="10" height="10" fill="red"/></svg>)";
    ASSERT_EQ(put_icon(designer, "evil", evil).status, 200);
    const auto run = run_process({"node", (source / "tests/e2e/web/icon_csp.mjs").string(), app.url(""), "evil", evil},
                                 std::nullopt, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto seen = json::parse(run.out.substr(run.out.rfind('{')));
    EXPECT_EQ(seen["controlRan"], true) << seen.dump();
    EXPECT_EQ(seen["servedRan"], false) << seen.dump();
    EXPECT_EQ(seen["imageWidth"], 10) << seen.dump();
}

}  // namespace
}  // namespace folioark::api::testing
