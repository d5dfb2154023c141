// The request records of the user and viewer-setting routes as the JSON reader takes them:
// aliases, duplicates through an alias, array forms and their lengths.

#include "api/books/viewer_setting_records.hpp"
#include "api/users/records.hpp"
#include "platform/json/read.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace folioark::api {
namespace {

using core::repository::Permission;

// Gives back the reader's message, so a caller can search it for a phrase or only check that it
// differs from "accepted". An exception of another type is not caught here and fails the test.
std::string refusal(const std::function<void()>& read) {
    try {
        read();
    } catch (const json::ReadError& e) {
        return e.message();
    }
    return "accepted";
}

TEST(UserRecords, PermissionInputKeysAndAliases) {
    // `changes()` holds one optional per permission, indexed by the enum's value; an empty
    // optional means that the request says nothing about that permission.
    const auto changes = [](std::string_view text) { return json::read_json<users::PermissionsInput>(text).changes(); };
    const auto at = [](const auto& c, Permission p) { return c[static_cast<std::size_t>(p)]; };
    EXPECT_EQ(at(changes(R"({"admin":true})"), Permission::Admin), true);
    EXPECT_EQ(at(changes(R"({"canDeleteBook":false})"), Permission::DeleteBook), false);
    // Both keys set one permission, and the pair is read in both orders on purpose: if the last
    // key sent won, the second text would give false.
    EXPECT_EQ(at(changes(R"({"canManipulateFiles":false,"canMoveOrganizeFiles":true})"), Permission::MoveOrganizeFiles),
              true);
    EXPECT_EQ(at(changes(R"({"canMoveOrganizeFiles":true,"canManipulateFiles":false})"), Permission::MoveOrganizeFiles),
              true)
        << "the later key of the declaration wins, whatever the order sent";
    // A null is read like an absent key and is not the same as false.
    EXPECT_EQ(at(changes(R"({"canUpload":null})"), Permission::Upload), std::nullopt);
    EXPECT_EQ(at(changes(R"([true])"), Permission::Admin), true);
    // These two names belong to one field, so sending both is an error, whereas the file
    // permission pair above is two fields and is merged.
    EXPECT_NE(refusal([] { json::read_json<users::PermissionsInput>(R"({"admin":true,"isAdmin":false})"); })
                  .find("duplicate field `isAdmin`"),
              std::string::npos);
}

TEST(UserRecords, UpdateRequestForms) {
    const auto update = json::read_json<users::UserUpdateRequest>(R"(["X", null, null, null])");
    EXPECT_EQ(update.name, "X");
    EXPECT_FALSE(update.permissions);
    // The array form needs all four places, with null for what is not set: one element is too few,
    // and five are too many.
    EXPECT_NE(refusal([] { json::read_json<users::UserUpdateRequest>(R"(["X"])"); }).find("4 elements"), std::string::npos);
    EXPECT_NE(refusal([] { json::read_json<users::UserUpdateRequest>(R"(["X", null, null, null, 1])"); }), "accepted");
    EXPECT_NE(refusal([] { json::read_json<users::UserUpdateRequest>(R"({"email":"e"})"); }).find("missing field `name`"),
              std::string::npos);
}

TEST(ViewerSettingRecords, KeysAliasesAndTypes) {
    const auto pdf = json::read_json<books::PdfSettingsDto>(R"({"zoom":null,"spread":"odd","other":5})");
    EXPECT_FALSE(pdf.zoom);
    EXPECT_EQ(pdf.spread, "odd");
    // Zoom is a text, and a number is not converted to one.
    EXPECT_NE(refusal([] { json::read_json<books::PdfSettingsDto>(R"({"zoom":150})"); }), "accepted");
    const auto cbx = json::read_json<books::CbxSettingsDto>(R"({"viewMode":"SINGLE_PAGE","slideshowInterval":5})");
    EXPECT_EQ(cbx.page_view_mode, "SINGLE_PAGE");
    // The message names the field's main key, although the alias came first in the text.
    EXPECT_NE(refusal([] { json::read_json<books::CbxSettingsDto>(R"({"viewMode":"a","pageViewMode":"b"})"); })
                  .find("duplicate field `pageViewMode`"),
              std::string::npos);
    EXPECT_EQ(json::read_json<books::NewPdfSettingsDto>(R"(["z"])").zoom, "z");
}

}  // namespace
}  // namespace folioark::api
