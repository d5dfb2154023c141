// The request records the routes read, as a client meets them: the array form with each
// record's own defaults, second key names, repeated keys, key paths into nested records and the
// exact texts and statuses of a refusal.

#include "api/annotations/records.hpp"
#include "api/authors/records.hpp"
#include "api/book_awards/records.hpp"
#include "api/book_notes/records.hpp"
#include "api/bookdrop/records.hpp"
#include "api/bookmarks/records.hpp"
#include "api/books/records.hpp"
#include "api/books/viewer_setting_records.hpp"
#include "api/books/write_records.hpp"
#include "api/comic_metadata/records.hpp"
#include "api/content/records.hpp"
#include "api/content_restrictions/records.hpp"
#include "api/covers/records.hpp"
#include "api/email/records.hpp"
#include "api/hardcover_settings/hardcover_settings.hpp"
#include "api/icons/records.hpp"
#include "api/kobo_settings/records.hpp"
#include "api/koreader_sync/records.hpp"
#include "api/koreader_users/records.hpp"
#include "api/libraries/records.hpp"
#include "api/magic_shelves/records.hpp"
#include "api/metadata_manage/records.hpp"
#include "api/metadata_update/records.hpp"
#include "api/mobile/records.hpp"
#include "api/opds_users/records.hpp"
#include "api/pdf_annotations/records.hpp"
#include "api/readers/records.hpp"
#include "api/reading_sessions/records.hpp"
#include "api/settings/records.hpp"
#include "api/setup/records.hpp"
#include "api/shelves/records.hpp"
#include "api/tasks/records.hpp"
#include "api/users/records.hpp"
#include "core/auth/oidc_records.hpp"
#include "metadata/fetched_metadata.hpp"
#include "platform/json/body.hpp"
#include "service/auth/login_records.hpp"
#include "service/bookdrop/finalize.hpp"
#include "service/kobo/kobo_records.hpp"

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
        {"a library by its name alone", library, R"(["n"])", ok()},
        {"a library up to its icon type", library, R"(["n",null,null])", ok()},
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

// Each record's shortest array form that reads, and the refusal of one element fewer: the
// position named is the first left-off key that has no default.
TEST(RequestRecords, ShortestArrayFormOfEveryRecord) {
    struct Row {
        const char* record;
        Reader read;
        std::string shortest;
        std::string shorter;  // empty when the shortest is the empty array
        std::string refusal;  // the detail, before its position
    };
    // ",null" n times: the positions after the ones a row spells out.
    const auto nulls = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += ",null";
        return s;
    };
    using namespace folioark::api;
    const Row rows[] = {
        // Login, user and OIDC records: the array reaches every row unless a default is named.
        {"LoginRequest", &outcome<service::auth::LoginRequest>, R"(["u","p"])", R"(["u"])",
         "invalid length 1, expected struct LoginRequest with 2 elements"},
        {"RefreshTokenRequest", &outcome<service::auth::RefreshTokenRequest>, R"(["t"])", "[]",
         "invalid length 0, expected struct RefreshTokenRequest with 1 element"},
        {"LogoutRequest", logout, "[null]", "[]", "invalid length 0, expected struct LogoutRequest with 1 element"},
        {"InitialUserRequest", &outcome<setup::InitialUserRequest>, R"(["u","e","n","p"])", R"(["u","e","n"])",
         "invalid length 3, expected struct InitialUserRequest with 4 elements"},
        {"ChangePasswordRequest", &outcome<users::ChangePasswordRequest>, R"(["a","b"])", R"(["a"])",
         "invalid length 1, expected struct ChangePasswordRequest with 2 elements"},
        {"ChangeUserPasswordRequest", password, R"([5,"pw"])", "[5]",
         "invalid length 1, expected struct ChangeUserPasswordRequest with 2 elements"},
        {"UserCreateRequest: the rights take their default, the libraries do not",
         &outcome<service::auth::UserCreateRequest>, R"(["u","p","n","e")" + nulls(29) + "]",
         R"(["u","p","n","e"])", "invalid length 32, expected struct UserCreateRequest with 33 elements"},
        {"UserUpdateRequest: the permissions take their default", &outcome<users::UserUpdateRequest>,
         R"(["n",null,null,null])", R"(["n",null])", "invalid length 3, expected struct UserUpdateRequest with 4 elements"},
        {"PermissionsInput", permissions, "[]", "", ""},
        {"OidcCallbackRequest", &outcome<service::auth::OidcCallbackRequest>, R"(["c","v","r","n","s"])",
         R"(["c","v","r","n"])", "invalid length 4, expected struct OidcCallbackRequest with 5 elements"},
        {"OidcGroupMappingRequest", &outcome<service::auth::OidcGroupMappingRequest>, R"(["g",null,null,null,null])",
         R"(["g",null,null,null])", "invalid length 4, expected struct OidcGroupMappingRequest with 5 elements"},
        {"OidcProviderConfig: the token method may be left off", &outcome<core::auth::oidc::OidcProviderConfig>,
         R"([null,"c",null,"https://id.example",null])", R"([null,"c",null,"https://id.example"])",
         "invalid length 4, expected struct OidcProviderConfig with 6 elements"},
        {"UpdateUserSettingRequest", &outcome<users::UpdateUserSettingRequest>, R"(["k",null])", R"(["k"])",
         "invalid length 1, expected struct UpdateUserSettingRequest with 2 elements"},
        {"ContentRestrictionRequest", &outcome<content_restrictions::ContentRestrictionRequest>, R"(["TAG","EXCLUDE","x"])",
         R"(["TAG","EXCLUDE"])", "invalid length 2, expected struct ContentRestrictionRequest with 3 elements"},
        {"CreateOpdsUserRequest", &outcome<opds_users::CreateOpdsUserRequest>, R"(["u","p"])", R"(["u"])",
         "invalid length 1, expected struct CreateOpdsUserRequest with 2 elements"},
        {"UpdateOpdsUserRequest", &outcome<opds_users::UpdateOpdsUserRequest>, "[null]", "[]",
         "invalid length 0, expected struct UpdateOpdsUserRequest with 1 element"},
        {"UpdateKoreaderUserRequest", &outcome<koreader_users::UpdateKoreaderUserRequest>, R"(["u","p"])", R"(["u"])",
         "invalid length 1, expected struct UpdateKoreaderUserRequest with 2 elements"},
        // Settings, task, e-mail and sync records.
        {"SettingRequest", &outcome<settings::SettingRequest>, R"(["n",null])", R"(["n"])",
         "invalid length 1, expected struct SettingRequest with 2 elements"},
        {"UpdateSettingsRequest", kobo_settings, "[true,null,true,1.0,99.0,null]", "[true,null,true,1.0,99.0]",
         "invalid length 5, expected struct UpdateSettingsRequest with 7 elements"},
        {"HardcoverSyncSettings", &outcome<hardcover_settings::HardcoverSyncSettingsRequest>, "[null,true]", "[null]",
         "invalid length 1, expected struct HardcoverSyncSettings with 2 elements"},
        {"TaskStartRequest", &outcome<tasks::TaskStartRequest>, R"(["t",null])", R"(["t"])",
         "invalid length 1, expected struct TaskStartRequest with 3 elements"},
        {"TaskCronConfigRequest", &outcome<tasks::TaskCronConfigRequest>, "[null,null]", "[null]",
         "invalid length 1, expected struct TaskCronConfigRequest with 2 elements"},
        {"CreateProviderRequest", &outcome<email::CreateProviderRequest>, R"(["n","h",25,"u","p",null])",
         R"(["n","h",25,"u","p"])", "invalid length 5, expected struct CreateProviderRequest with 10 elements"},
        {"CreateRecipientRequest", &outcome<email::CreateRecipientRequest>, R"(["e","n"])", R"(["e"])",
         "invalid length 1, expected struct CreateRecipientRequest with 3 elements"},
        {"SendBookRequest", &outcome<email::SendBookRequest>, "[1]", "[]",
         "invalid length 0, expected struct SendBookRequest with 4 elements"},
        {"DuplicateDetectionRequest", &outcome<books::DuplicateDetectionRequest>, "[]", "", ""},
        // Library, file and bookdrop records: an optional key may be left off at the end.
        {"CreateLibraryRequest", library, R"(["n"])", "[]",
         "invalid length 0, expected struct CreateLibraryRequest with 9 elements"},
        {"UpdateLibraryRequest", &outcome<UpdateLibraryRequest>, R"(["n"])", "[]",
         "invalid length 0, expected struct UpdateLibraryRequest with 9 elements"},
        {"PathEntry", &outcome<PathEntry>, R"(["/a"])", "[]", "invalid length 0, expected struct PathEntry with 1 element"},
        {"ScanPreviewRequest", &outcome<ScanPreviewRequest>, "[]", "", ""},
        {"FileNamingPatternRequest: its one position is needed", &outcome<FileNamingPatternRequest>, "[null]", "[]",
         "invalid length 0, expected struct FileNamingPatternRequest with 1 element"},
        {"AttachFileRequest", &outcome<content::AttachFileRequest>, "[[]]", "[]",
         "invalid length 0, expected struct AttachFileRequest with 2 elements"},
        {"DetachFileRequest", &outcome<content::DetachFileRequest>, "[]", "", ""},
        {"FinalizeRequest", &outcome<service::bookdrop::FinalizeSelection>, "[]", "", ""},
        {"FinalizeFileEntry", &outcome<service::bookdrop::FinalizeEntry>, "[999,1]", "[999]",
         "invalid length 1, expected struct FinalizeFileEntry with 4 elements"},
        {"DiscardRequest", &outcome<bookdrop::DiscardRequest>, "[]", "", ""},
        {"PatternExtractRequest", &outcome<bookdrop::PatternExtractRequest>, R"(["{title}"])", "[]",
         "invalid length 0, expected struct PatternExtractRequest with 5 elements"},
        {"CreatePhysicalBookWire", physical, "[1]", "[]",
         "invalid length 0, expected struct CreatePhysicalBookWire with 11 elements"},
        // Shelf, magic shelf, icon and cover records.
        {"ShelfCreateRequest", shelf, R"(["a"])", "[]", "invalid length 0, expected struct ShelfCreateRequest with 4 elements"},
        {"ShelfUpdateRequest", shelf_update, R"(["a"])", "[]",
         "invalid length 0, expected struct ShelfUpdateRequest with 4 elements"},
        {"ShelfBulkBooksRequest", &outcome<shelves::ShelfBulkBooksRequest>, "[]", "", ""},
        {"ShelvesAssignmentRequest", &outcome<books::ShelvesAssignmentRequest>, "[[]]", "[]",
         "invalid length 0, expected struct ShelvesAssignmentRequest with 3 elements"},
        {"MagicShelfCreateRequest", magic_shelf, R"([null,"m",null,null,{}])", R"([null,"m",null,null])",
         "invalid length 4, expected struct MagicShelfCreateRequest with 6 elements"},
        {"MagicShelfPreviewRequest", preview, "[{}]", "[]",
         "invalid length 0, expected struct MagicShelfPreviewRequest with 2 elements"},
        {"SvgIconCreateRequest", &outcome<icons::SvgIconCreateRequest>, R"(["n","<svg/>"])", R"(["n"])",
         "invalid length 1, expected struct SvgIconCreateRequest with 2 elements"},
        {"SvgIconBatchRequest", &outcome<icons::SvgIconBatchRequest>, "[[]]", "[]",
         "invalid length 0, expected struct SvgIconBatchRequest with 1 element"},
        {"CoverFetchRequest: three positions are needed", &outcome<CoverFetchRequest>, "[null,null,null]", "[null,null]",
         "invalid length 2, expected struct CoverFetchRequest with 4 elements"},
        {"CoverFromUrlRequest", cover, R"(["u"])", "[]", "invalid length 0, expected struct CoverFromUrlRequest with 1 element"},
        {"BulkBookIdsRequest", &outcome<BulkBookIdsRequest>, "[[]]", "[]",
         "invalid length 0, expected struct BulkBookIdsRequest with 1 element"},
        // Reading progress, status and rating records.
        {"ReadProgressRequest", &outcome<books::ReadProgressRequest>, "[7]", "[]",
         "invalid length 0, expected struct ReadProgressRequest with 3 elements"},
        {"FileProgressInput", &outcome<books::FileProgressInput>, "[1,null,null,5.0]", "[1,null,null]",
         "invalid length 3, expected struct FileProgressInput with 4 elements"},
        {"ReadStatusUpdateRequest", &outcome<books::ReadStatusUpdateRequest>, R"([[],"READ"])", "[[]]",
         "invalid length 1, expected struct ReadStatusUpdateRequest with 2 elements"},
        {"PersonalRatingUpdateRequest", &outcome<books::PersonalRatingUpdateRequest>, "[[],5]", "[[]]",
         "invalid length 1, expected struct PersonalRatingUpdateRequest with 2 elements"},
        {"UpdateStatusRequest", &outcome<mobile::UpdateStatusRequest>, R"(["READ"])", "[]",
         "invalid length 0, expected struct UpdateStatusRequest with 1 element"},
        {"UpdateRatingRequest", &outcome<mobile::UpdateRatingRequest>, "[4]", "[]",
         "invalid length 0, expected struct UpdateRatingRequest with 1 element"},
        // Reader settings, annotation, bookmark, note and session records.
        {"BookViewerSettings", &outcome<books::BookViewerSettings>, "[]", "", ""},
        {"CreateBookmarkRequest", &outcome<bookmarks::CreateBookmarkRequest>, "[1]", "[]",
         "invalid length 0, expected struct CreateBookmarkRequest with 8 elements"},
        {"UpdateBookmarkRequest", &outcome<bookmarks::UpdateBookmarkRequest>, "[]", "", ""},
        {"CreateAnnotationRequest", &outcome<annotations::CreateAnnotationRequest>, R"([1,"c","t"])", R"([1,"c"])",
         "invalid length 2, expected struct CreateAnnotationRequest with 7 elements"},
        {"UpdateAnnotationRequest", &outcome<annotations::UpdateAnnotationRequest>, "[]", "", ""},
        {"SavePdfAnnotationRequest", &outcome<pdf_annotations::SavePdfAnnotationRequest>, R"(["d"])", "[]",
         "invalid length 0, expected struct SavePdfAnnotationRequest with 2 elements"},
        {"CreateOrUpdateNoteV1Request", &outcome<book_notes::CreateOrUpdateNoteV1Request>, R"([null,4,null,"x"])",
         "[null,4,null]", "invalid length 3, expected struct CreateOrUpdateNoteV1Request with 4 elements"},
        {"CreateNoteV2Request", &outcome<book_notes::CreateNoteV2Request>, R"([1,"c",null,"n"])", R"([1,"c",null])",
         "invalid length 3, expected struct CreateNoteV2Request with 6 elements"},
        {"UpdateNoteV2Request", &outcome<book_notes::UpdateNoteV2Request>, "[]", "", ""},
        {"ReadingSessionRequest", &outcome<reading_sessions::ReadingSessionRequest>,
         R"([1,"EPUB","2024-01-01T00:00:00Z","2024-01-01T00:10:00Z",600])",
         R"([1,"EPUB","2024-01-01T00:00:00Z","2024-01-01T00:10:00Z"])",
         "invalid length 4, expected struct ReadingSessionRequest with 11 elements"},
        // Metadata edit records: only defaulted positions may be left off.
        {"BulkMetadataUpdateRequest", &outcome<metadata_update::BulkMetadataUpdateRequest>, "[[1]" + nulls(12) + "]",
         "[[1]" + nulls(11) + "]", "invalid length 12, expected struct BulkMetadataUpdateRequest with 30 elements"},
        {"ToggleAllLockRequest", &outcome<metadata_update::ToggleAllLockRequest>, "[[],true]", "[[]]",
         "invalid length 1, expected struct ToggleAllLockRequest with 2 elements"},
        {"ToggleFieldLocksRequest", &outcome<metadata_update::ToggleFieldLocksRequest>, "[[],{}]", "[[]]",
         "invalid length 1, expected struct ToggleFieldLocksRequest with 2 elements"},
        {"ComicMetadataUpdateRequest", &outcome<comic_metadata::ComicMetadataUpdateRequest>, "[]", "", ""},
        {"CreatorInput", &outcome<comic_metadata::CreatorInput>, R"(["n","r"])", R"(["n"])",
         "invalid length 1, expected struct CreatorInput with 2 elements"},
        {"BulkEditRequest", &outcome<bookdrop::BulkEditRequest>, "[]", "", ""},
        {"MergeMetadataRequest", &outcome<metadata_manage::MergeMetadataRequest>, R"(["authors",[],[]])",
         R"(["authors",[]])", "invalid length 2, expected struct MergeMetadataRequest with 3 elements"},
        {"DeleteMetadataRequest", &outcome<metadata_manage::DeleteMetadataRequest>, R"(["tags",[]])", R"(["tags"])",
         "invalid length 1, expected struct DeleteMetadataRequest with 2 elements"},
        {"FetchMetadataRequest", &outcome<metadata::FetchMetadataRequest>, "[null,[],null,null,null,null]",
         "[null,[],null,null,null]", "invalid length 5, expected struct FetchMetadataRequest with 6 elements"},
        {"IsbnCheckRequest", &outcome<books::IsbnCheckRequest>, "[[]]", "[]",
         "invalid length 0, expected struct IsbnCheckRequest with 2 elements"},
        {"AuthorMatchRequest", &outcome<authors::AuthorMatchRequest>, R"(["audible","B0"])", R"(["audible"])",
         "invalid length 1, expected struct AuthorMatchRequest with 3 elements"},
        {"AuthorUpdateRequest", &outcome<authors::AuthorUpdateRequest>, "[]", "", ""},
        {"CreateAwardRequest", &outcome<book_awards::CreateAwardRequest>, R"(["a","2020","c","d"])", R"(["a","2020","c"])",
         "invalid length 3, expected struct CreateAwardRequest with 4 elements"},
        // Kobo and KOReader records: every position.
        {"KoboReadingStateRequest", &outcome<service::kobo::KoboReadingStateRequest>, "[[]]", "[]",
         "invalid length 0, expected struct KoboReadingStateRequest with 1 element"},
        {"KoreaderProgress", &outcome<koreader_sync::KoreaderProgress>, R"(["d",null,null,null,null,null])",
         R"(["d",null,null,null,null])", "invalid length 5, expected struct KoreaderProgress with 6 elements"},
        {"UpdateUserPrefsRequest", prefs, "[]", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.read(r.shortest), ok()) << r.record << ": " << r.shortest;
        if (r.shorter.empty()) continue;
        const Outcome refused = r.read(r.shorter);
        EXPECT_EQ(refused.status, 422) << r.record;
        EXPECT_EQ(refused.text.substr(0, refused.text.find(" at line")), data(r.refusal).text) << r.record;
    }

    // What the left-off positions give.
    const auto lib = json::read_json<CreateLibraryRequest>(R"(["n"])");
    EXPECT_FALSE(lib.icon);
    EXPECT_EQ(lib.organization_mode, "AUTO_DETECT");
    EXPECT_TRUE(lib.paths.empty());
    EXPECT_FALSE(lib.allowed_formats);
    EXPECT_FALSE(json::read_json<UpdateLibraryRequest>(R"(["n"])").paths) << "left off: the paths stay as they are";
    const auto finalize = json::read_json<service::bookdrop::FinalizeSelection>(R"([true,[4],[[9,1]],2])");
    EXPECT_TRUE(finalize.select_all);
    EXPECT_EQ(finalize.excluded_ids, std::vector<std::int64_t>{4});
    ASSERT_EQ(finalize.files.size(), 1u);
    EXPECT_EQ(finalize.files[0].file_id, 9);
    EXPECT_FALSE(finalize.files[0].path_id);
    EXPECT_EQ(finalize.default_library_id, 2);
    EXPECT_FALSE(finalize.default_path_id);
    const auto pattern = json::read_json<bookdrop::PatternExtractRequest>(R"(["p",true,[1],[2],true])");
    EXPECT_TRUE(pattern.select_all);
    EXPECT_EQ(pattern.excluded_ids, std::vector<std::int64_t>{1});
    EXPECT_EQ(pattern.selected_ids, std::vector<std::int64_t>{2});
    EXPECT_TRUE(pattern.preview);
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
