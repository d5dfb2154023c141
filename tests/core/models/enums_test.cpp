/*
 * Checks that the text of each listed enum member survives a trip through a SQLite column, JSON
 * text and a parsed JSON node, and that text which is no exact member name is refused. The
 * round-trip helper draws its inputs from the enum's own text table and works on a scratch table
 * that its caller must create first. The remaining tests pin exact error messages and the rules
 * for file extensions, which are looser and ignore letter case.
 */
#include "core/models/enums.hpp"

#include "../db/db_test_support.hpp"
#include "core/db/connection.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value_read.hpp"
#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace folioark::core::models::enums {
namespace {

// The inputs come from json_enum_texts, so a member added to that table is covered with no edit
// here. The connection must already hold a table v with a text column x, and its rows are wiped.
template <class E>
void round_trips(db::Connection& c) {
    for (const auto t : json_enum_texts(E{})) {
        const E member = from_str<E>(t);
        EXPECT_EQ(text(member), t);
        // The previous member's row has to go first, or the SELECT below could return its old
        // text.
        c.execute("DELETE FROM v");
        c.execute("INSERT INTO v (x) VALUES (?)", member);
        EXPECT_EQ(c.fetch_one<std::string>("SELECT x FROM v"), t);
        EXPECT_EQ(json::write_json(member), "\"" + std::string(t) + "\"");
        EXPECT_EQ(json::read_json<E>(json::write_json(member)), member);
        const nlohmann::json node = member;
        EXPECT_EQ(node, nlohmann::json(std::string(t)));
        EXPECT_EQ(json::read_value<E>(node), member);
        // Reading back as E compiles only for types that meet StoredEnum; the others are checked
        // through their column text alone.
        if constexpr (db::StoredEnum<E>) { EXPECT_EQ(c.fetch_one<E>("SELECT x FROM v"), member); }
    }
}

TEST(StoredEnums, EveryTextRoundTripsThroughTheDatabaseAndJson) {
    db::testing::TempDir dir;
    db::Connection c(db::ConnectionOptions{dir.file("e.db")});
    c.execute("CREATE TABLE v (x TEXT)");
    round_trips<TaskType>(c);
    round_trips<TaskStatus>(c);
    round_trips<ReadStatus>(c);
    round_trips<BookFileType>(c);
    round_trips<MetadataSource>(c);
    round_trips<EmailProviderType>(c);
    round_trips<BookdropFileStatus>(c);
    round_trips<ProvisioningMethod>(c);
    round_trips<LibraryOrganizationMode>(c);
    round_trips<MetadataFetchTaskStatus>(c);
    round_trips<FetchedMetadataProposalStatus>(c);
    round_trips<MetadataProvider>(c);
    round_trips<MetadataReplaceMode>(c);
}

TEST(StoredEnums, DecodingIsExact) {
    db::testing::TempDir dir;
    db::Connection c(db::ConnectionOptions{dir.file("e.db")});
    c.execute_script("CREATE TABLE v (id INTEGER, x TEXT); INSERT INTO v VALUES (1, 'reading'), (2, NULL), (3, ' SMTP'), (4, 'SMTP'), (5, 'Pdf');");
    // Returns the message of a DatabaseError, or a marker when nothing was thrown, so a decode
    // that wrongly succeeds shows up as a text mismatch. Other exception types pass through and
    // fail the test.
    const auto error = [&](auto fn) {
        try {
            fn();
        } catch (const DatabaseError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(error([&] { c.fetch_one<std::optional<ReadStatus>>("SELECT x FROM v WHERE id = 1"); }),
              "error occurred while decoding column \"x\": invalid value \"reading\" for enum ReadStatus");
    // An optional target absorbs NULL only. Row 1 above is read into the same optional type, and
    // its lower-case text still throws instead of becoming nullopt.
    EXPECT_EQ(c.fetch_one<std::optional<ReadStatus>>("SELECT x FROM v WHERE id = 2"), std::nullopt);
    EXPECT_EQ(error([&] { c.fetch_one<EmailProviderType>("SELECT x FROM v WHERE id = 3"); }),
              "error occurred while decoding column \"x\": invalid value \" SMTP\" for enum EmailProviderType");
    EXPECT_EQ(c.fetch_one<EmailProviderType>("SELECT x FROM v WHERE id = 4"), EmailProviderType::Smtp);
    EXPECT_EQ(error([&] { c.fetch_one<BookFileType>("SELECT x FROM v WHERE id = 5"); }),
              "error occurred while decoding column \"x\": invalid value \"Pdf\" for enum BookFileType");
}

TEST(StoredEnums, ParsingFromText) {
    const auto message = [](auto fn) {
        try {
            fn();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<parsed>");
    };
    EXPECT_EQ(message([] { from_str<BookFileType>("azw3"); }), "unknown BookFileType variant: azw3");
    // AZW is a prefix of AZW3, so both are read to show that the whole text is compared.
    EXPECT_EQ(from_str<BookFileType>("AZW3"), BookFileType::Azw3);
    EXPECT_EQ(from_str<BookFileType>("AZW"), BookFileType::Azw);
    EXPECT_EQ(message([] { from_str<MetadataProvider>("Goodreads"); }), "unknown MetadataProvider variant: Goodreads");
    EXPECT_EQ(from_str<MetadataProvider>("Ranobedb"), MetadataProvider::Ranobedb);
    EXPECT_EQ(message([] { from_str<ReadStatus>("read "); }), "unknown ReadStatus variant: read ");
    EXPECT_EQ(message([] { from_str<MetadataReplaceMode>("x"); }), "unknown MetadataReplaceMode variant: x");
    EXPECT_EQ(message([] { from_str<MetadataProvider>("Amazon "); }), "unknown MetadataProvider variant: Amazon ");
}

TEST(StoredEnums, ReadingJsonTakesTheTextOrAOneKeyObjectWithNull) {
    // The object form names the member by its key and needs exactly one key whose value is null.
    EXPECT_EQ(json::read_json<MetadataReplaceMode>(R"({"REPLACE_ALL": null})"), MetadataReplaceMode::ReplaceAll);
    EXPECT_THROW(json::read_json<MetadataReplaceMode>(R"({"REPLACE_ALL": 1})"), json::ReadError);
    EXPECT_THROW(json::read_json<MetadataReplaceMode>(R"({"REPLACE_ALL": null, "REPLACE_MISSING": null})"), json::ReadError);
    EXPECT_THROW(json::read_json<MetadataReplaceMode>("null"), json::ReadError);
    EXPECT_THROW(json::read_json<MetadataReplaceMode>("1"), json::ReadError);
    try {
        json::read_json<MetadataReplaceMode>(R"("replace_all")");
        FAIL();
    } catch (const json::ReadError& e) {
        // The error has to list the accepted texts in this order as well as quote the refused one.
        EXPECT_NE(e.message().find("`REPLACE_ALL`, `REPLACE_MISSING`, `REPLACE_WHEN_PROVIDED`"), std::string::npos)
            << e.message();
        EXPECT_NE(e.message().find("replace_all"), std::string::npos);
    }
}

TEST(StoredEnums, ExtensionsMapToBookFormats) {
    // Letter case is ignored but spaces are not trimmed, so "epub " maps to nothing. Several
    // extensions can share a type, as cb7 and cbr do with Cbx.
    const std::pair<const char*, std::optional<BookFileType>> cases[] = {
        {"EPUB", BookFileType::Epub}, {"Epub", BookFileType::Epub}, {"epub", BookFileType::Epub},
        {"CB7", BookFileType::Cbx},   {"cbr", BookFileType::Cbx},   {"M4A", BookFileType::Audiobook},
        {"mp3", BookFileType::Audiobook}, {"azw", BookFileType::Azw}, {"azw3", BookFileType::Azw3},
        {"txt", std::nullopt},        {"zip", std::nullopt},        {"", std::nullopt},
        {"epub ", std::nullopt},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(book_type_for_extension(ext), type) << ext;
}

TEST(StoredEnums, AFileIsKnownByItsLastExtensionOrAsGzippedFb2) {
    // The extension keeps its letter case. The gz ending gives way to fb2 only when a name stands
    // before ".fb2.gz": "Dune.fb2.gz" gives "fb2", while ".fb2.gz" and "fb2.gz" give "gz". A
    // leading or trailing dot alone gives an empty extension.
    const std::pair<const char*, const char*> cases[] = {
        {"Dune.epub", "epub"},         {"Dune.fb2.gz", "fb2"},   {"DUNE.FB2.GZ", "FB2"},
        {"a.b.Fb2.Gz", "Fb2"},         {".fb2.gz", "gz"},        {"notes.gz", "gz"},
        {"x.tar.gz", "gz"},            {"fb2.gz", "gz"},         {"noext", ""},
        {".hidden", ""},               {"..", ""},               {"trailing.", ""},
    };
    for (const auto& [name, ext] : cases) EXPECT_EQ(format_extension(name), ext) << name;
}

}  // namespace
}  // namespace folioark::core::models::enums
