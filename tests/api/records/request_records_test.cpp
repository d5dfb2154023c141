// The request records the routes read, as a client meets them: the array form with each
// record's own defaults, second key names, repeated keys, key paths into nested records and the
// exact texts and statuses of a refusal.

#include "api/books/viewer_setting_records.hpp"
#include "api/covers/records.hpp"
#include "api/books/write_records.hpp"
#include "api/kobo_settings/records.hpp"
#include "api/libraries/records.hpp"
#include "api/magic_shelves/records.hpp"
#include "api/readers/records.hpp"
#include "api/settings/records.hpp"
#include "api/shelves/records.hpp"
#include "api/users/records.hpp"
#include "platform/json/body.hpp"
#include "service/auth/login_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace folioark::api {
namespace {

struct Outcome {
    int status = 200;
    std::string text;
    bool operator==(const Outcome&) const = default;
};

[[maybe_unused]] void PrintTo(const Outcome& o, std::ostream* os) { *os << o.status << " \"" << o.text << "\""; }

using Reader = Outcome (*)(std::string_view);

template <class T>
Outcome outcome(std::string_view body) {
    auto result = json::read_json_body<T>("application/json", body);
    if (auto* refused = std::get_if<json::Rejection>(&result)) return {refused->status, refused->text};
    return {};
}

Outcome ok() { return {}; }
Outcome syntax(std::string detail) { return {400, "Failed to parse the request body as JSON: " + detail}; }
Outcome data(std::string detail) { return {422, "Failed to deserialize the JSON body into the target type: " + detail}; }

struct Case {
    const char* why;
    Reader read;
    std::string body;
    Outcome expected;
};

const Reader library = &outcome<CreateLibraryRequest>;
const Reader paths = &outcome<std::vector<PathEntry>>;
const Reader password = &outcome<users::ChangeUserPasswordRequest>;
const Reader prefs = &outcome<users::UpdateUserPrefsRequest>;
const Reader permissions = &outcome<users::PermissionsInput>;
const Reader cover = &outcome<CoverFromUrlRequest>;
const Reader logout = &outcome<service::auth::LogoutRequest>;
const Reader shelf = &outcome<shelves::ShelfCreateRequest>;
const Reader shelf_update = &outcome<shelves::ShelfUpdateRequest>;
const Reader settings = &outcome<std::vector<settings::SettingRequest>>;
const Reader cbx = &outcome<books::CbxSettingsDto>;
const Reader chapter = &outcome<readers::ChapterInfo>;
const Reader preview = &outcome<magic_shelves::MagicShelfPreviewRequest>;
const Reader magic_shelf = &outcome<magic_shelves::MagicShelfCreateRequest>;
const Reader kobo_settings = &outcome<kobo_settings::UpdateSettingsRequest>;
const Reader physical = &outcome<books::CreatePhysicalBookWire>;

TEST(RequestRecords, ArrayFormReadsByPositionWithEachRecordsDefaults) {
    const Case cases[] = {
        {"both positions of the password change", password, R"([5,"pw"])", ok()},
        {"the password change without its text", password, "[5]",
         data("invalid length 1, expected struct ChangeUserPasswordRequest with 2 elements at line 1 column 3")},
        {"a one-key record says element", cover, "[]",
         data("invalid length 0, expected struct CoverFromUrlRequest with 1 element at line 1 column 2")},
        {"an optional key still needs its position", logout, "[]",
         data("invalid length 0, expected struct LogoutRequest with 1 element at line 1 column 2")},
        {"null at an optional position", logout, "[null]", ok()},
        {"every key defaulted: an empty array", prefs, "[]", ok()},
        {"every key defaulted: the first only", prefs, R"(["en"])", ok()},
        {"too many positions", password, R"([5,"pw",1])", syntax("trailing characters at line 1 column 9")},
        {"the library's icon is optional without default", library, R"(["n"])",
         data("invalid length 1, expected struct CreateLibraryRequest with 9 elements at line 1 column 5")},
        {"the library's defaulted keys are skipped up to its format priority", library, R"(["n",null,null])",
         data("invalid length 7, expected struct CreateLibraryRequest with 9 elements at line 1 column 15")},
        {"a whole library, its paths in both forms", library,
         R"(["n",null,null,true,"AUTO_DETECT","EMBEDDED",[["/a"],{"path":"/b"}],null,null])", ok()},
        {"a path in array form too short", library, R"(["n",null,null,false,"A","E",[[]],null,null])",
         data("[6][0]: invalid length 0, expected struct PathEntry with 1 element at line 1 column 32")},
        {"a shelf given by its name alone", shelf, R"(["S4"])", ok()},
        {"a shelf update given by its name alone", shelf_update, R"(["a"])", ok()},
        {"a shelf without a name", shelf, "[]",
         data("invalid length 0, expected struct ShelfCreateRequest with 4 elements at line 1 column 2")},
        {"a preview without its sample size", preview, R"([{"join":"and","rules":[]}])", ok()},
        {"a magic shelf up to its filter", magic_shelf, R"([null,"m",null,null,{}])", ok()},
        {"a magic shelf without its filter", magic_shelf, R"([null,"m"])",
         data("invalid length 4, expected struct MagicShelfCreateRequest with 6 elements at line 1 column 10")},
        {"Kobo settings in six values", kobo_settings, "[true,null,true,1.0,99.0,null]", ok()},
        {"Kobo settings short of the Hardcover key", kobo_settings, "[true,null]",
         data("invalid length 5, expected struct UpdateSettingsRequest with 7 elements at line 1 column 11")},
        {"a physical book by its library alone", physical, "[1]", ok()},
        {"a shelf's last, defaulted position may be left off", shelf, R"(["a",null,"i"])", ok()},
        {"an element's failure carries its position", password, R"(["5","pw"])",
         data("[0]: invalid type: string \"5\", expected i64 at line 1 column 4")},
        {"a scalar is neither form", password, "7",
         data("invalid type: integer `7`, expected struct ChangeUserPasswordRequest at line 1 column 1")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.why;

    const auto by_position = json::read_json<shelves::ShelfCreateRequest>(R"(["Later",null,"lucide",true])");
    const auto by_key = json::read_json<shelves::ShelfCreateRequest>(R"({"isPublic":true,"iconType":"lucide","name":"Later"})");
    for (const auto& s : {by_position, by_key}) {
        EXPECT_EQ(s.name, "Later");
        EXPECT_FALSE(s.icon);
        EXPECT_EQ(s.icon_type, "lucide");
        EXPECT_TRUE(s.is_public);
    }
    const auto lib = json::read_json<CreateLibraryRequest>(R"(["n",null,null,true,"AUTO_DETECT","EMBEDDED",[["/a"]],null,null])");
    EXPECT_TRUE(lib.watch);
    ASSERT_EQ(lib.paths.size(), 1u);
    EXPECT_EQ(lib.paths[0].path, "/a");
}

TEST(RequestRecords, PhysicalBookPageCountsAreReadLeniently) {
    struct PageCase {
        const char* why;
        std::string body;
        std::optional<std::int32_t> pages;
    };
    const PageCase read[] = {
        {"a number", R"({"libraryId":1,"pageCount":312})", 312},
        {"a numeric text", R"({"libraryId":1,"pageCount":"312"})", 312},
        {"a fraction, truncated", R"({"libraryId":1,"pageCount":312.9})", 312},
        {"an empty text is none", R"({"libraryId":1,"pageCount":""})", std::nullopt},
        {"null is none", R"({"libraryId":1,"pageCount":null})", std::nullopt},
        {"in the array form", R"([1,null,null,null,null,null,null,null," 40 "])", 40},
    };
    for (const auto& c : read) {
        EXPECT_EQ(physical(c.body), ok()) << c.why;
        EXPECT_EQ(json::read_json<books::CreatePhysicalBookWire>(c.body).page_count, c.pages) << c.why;
    }
    EXPECT_EQ(physical(R"({"libraryId":1,"pageCount":"3.1"})"),
              data("pageCount: invalid digit found in string at line 1 column 32"));
    EXPECT_EQ(physical(R"({"libraryId":1,"pageCount":true})"),
              data("pageCount: data did not match any variant of untagged enum V at line 1 column 31"));
}

TEST(RequestRecords, SecondNamesAndRepeatedKeys) {
    const Case cases[] = {
        {"a public shelf by its canonical key", shelf, R"({"name":"a","isPublic":true})", ok()},
        {"a public shelf by its second key", shelf, R"({"name":"a","publicShelf":true})", ok()},
        {"both names refused at the second, naming the first", shelf,
         R"({"name":"a","isPublic":true,"publicShelf":false})", data("duplicate field `isPublic` at line 1 column 41")},
        {"both names in the other order", shelf, R"({"name":"a","publicShelf":true,"isPublic":false})",
         data("duplicate field `isPublic` at line 1 column 41")},
        {"the same key twice, refused before its value", shelf, R"({"name":"a","name":[)",
         data("duplicate field `name` at line 1 column 18")},
        {"an unknown key may repeat", shelf, R"({"name":"a","x":1,"x":2})", ok()},
        {"the administrator flag by its second key", permissions, R"({"admin":true})", ok()},
        {"both administrator keys", permissions, R"({"isAdmin":true,"admin":true})",
         data("duplicate field `isAdmin` at line 1 column 23")},
        {"the comic view mode by its older key", cbx, R"({"viewMode":"TWO_PAGE"})", ok()},
        {"chapter times under snake_case keys", chapter,
         R"({"index":0,"title":"t","start_time_ms":0,"end_time_ms":5,"duration_ms":5})", ok()},
        {"a chapter's time under both keys", chapter,
         R"({"index":0,"title":"t","startTimeMs":0,"start_time_ms":0,"endTimeMs":5,"durationMs":5})",
         data("duplicate field `startTimeMs` at line 1 column 54")},
        {"another letter case is an unknown key", shelf, R"({"Name":"a"})", data("missing field `name` at line 1 column 12")},
        {"required keys are checked in declaration order", password, "{}", data("missing field `userId` at line 1 column 2")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.why;

    EXPECT_TRUE(json::read_json<users::PermissionsInput>(R"({"admin":true})").is_admin);
    EXPECT_EQ(json::read_json<books::CbxSettingsDto>(R"({"viewMode":"TWO_PAGE"})").page_view_mode, "TWO_PAGE");
    EXPECT_EQ(json::read_json<readers::ChapterInfo>(R"({"index":0,"title":"t","start_time_ms":7,"endTimeMs":9,"duration_ms":2})")
                  .start_time_ms,
              7);
}

TEST(RequestRecords, KeyPathsIntoNestedRecordsAndLists) {
    const Case cases[] = {
        {"a path's text of the wrong type", library, R"({"name":"n","paths":[{"path":"a"},{"path":3}]})",
         data("paths[1].path: invalid type: integer `3`, expected a string at line 1 column 43")},
        {"a path without its key", library, R"({"name":"n","paths":[{}]})",
         data("paths[0]: missing field `path` at line 1 column 23")},
        {"a repeated key inside a path", library, R"({"name":"n","paths":[{"path":"a","path":"b"}]})",
         data("paths[0]: duplicate field `path` at line 1 column 39")},
        {"paths given as an object", library, R"({"name":"n","paths":{}})",
         data("paths: invalid type: map, expected a sequence at line 1 column 20")},
        {"allowed formats must be texts", library, R"({"name":"n","allowedFormats":["EPUB",1]})",
         data("allowedFormats[1]: invalid type: integer `1`, expected a string at line 1 column 38")},
        {"a library without a name", library, R"({"paths":[]})", data("missing field `name` at line 1 column 12")},
        {"a list of paths: the failing element's index", paths, R"([{"path":"a"},{}])",
         data("[1]: missing field `path` at line 1 column 16")},
        {"a setting's value may be null", settings, R"([{"name":"a","value":null}])", ok()},
        {"a setting's value may be any JSON", settings, R"([{"name":"a","value":{"x":[1,"y"]}}])", ok()},
        {"a setting without its value", settings, R"([{"name":"a","value":1},{"name":"b"}])",
         data("[1]: missing field `value` at line 1 column 36")},
        {"a setting is named by name, not key", settings, R"([{"key":"a","value":1}])",
         data("[0]: missing field `name` at line 1 column 22")},
        {"a cover address of the wrong type", cover, R"({"url":5})",
         data("url: invalid type: integer `5`, expected a string at line 1 column 8")},
        {"a preference of the wrong type", prefs, R"({"locale":1})",
         data("locale: invalid type: integer `1`, expected a string at line 1 column 11")},
        {"an empty body", library, "", syntax("EOF while parsing a value at line 1 column 0")},
        {"not a record at the top", library, "null",
         data("invalid type: null, expected struct CreateLibraryRequest at line 1 column 4")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.expected) << c.why;
}

}  // namespace
}  // namespace folioark::api
