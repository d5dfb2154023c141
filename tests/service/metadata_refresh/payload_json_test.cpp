/*
 * Checks the JSON text that payload_json makes from a metadata update, first with nothing set and
 * then with a few values, lists and a nested comic part. Each test looks at the result twice: as
 * raw text, where member order and number format show, and parsed, where member counts and values
 * are easy to check. The raw text is needed because nlohmann::json keeps object keys sorted, so
 * parsing loses the written order.
 */
#include "service/metadata_refresh/payload_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::service::metadata_refresh {
namespace {

using core::repository::ComicMetadataUpdatePayload;
using core::repository::MetadataUpdatePayload;

TEST(PayloadJson, EveryMemberWrittenAsNullWhenAbsent) {
    const auto text = payload_json(MetadataUpdatePayload{});
    // With a start position of 0, rfind can match only at index 0, so this is a starts-with check.
    EXPECT_EQ(text.rfind(R"({"title":null,"subtitle":null,)", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 25), R"("externalUrlLocked":null})");
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(value.size(), 93u);
    for (const auto& [k, v] : value.items()) EXPECT_TRUE(v.is_null()) << k;
    EXPECT_NE(text.find(R"("thumbnailUrl":null,"allFieldsLocked":null,"comicMetadata":null,"authors":null,)"), std::string::npos);
}

TEST(PayloadJson, ValuesListsAndComicPart) {
    MetadataUpdatePayload p;
    p.rating = 4.0;
    p.page_count = 320;
    // A list that is set but empty must come out as [], while the unset categories and moods stay
    // null.
    p.authors = std::vector<std::string>{};
    p.tags = std::vector<std::string>{"x"};
    p.title_locked = true;
    ComicMetadataUpdatePayload comic;
    comic.issue_number = "1";
    comic.creators = std::vector<std::pair<std::string, std::string>>{{"N", "PENCILLER"}};
    p.comic_metadata = comic;
    const auto text = payload_json(p);
    // The text must read 4.0; after parsing, 4 and 4.0 would compare equal.
    EXPECT_NE(text.find(R"("pageCount":320,"language":null,"rating":4.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("authors":[],"categories":null,"moods":null,"tags":["x"],"titleLocked":true,)"), std::string::npos);
    const auto value = nlohmann::json::parse(text);
    const auto& c = value.at("comicMetadata");
    EXPECT_EQ(c.size(), 48u);
    EXPECT_EQ(c.at("issueNumber"), "1");
    EXPECT_EQ(c.at("creators"), nlohmann::json::parse(R"([["N","PENCILLER"]])"));
    EXPECT_EQ(text.find(R"("comicMetadata":{"issueNumber":"1","volumeName":null)") != std::string::npos, true);
    EXPECT_NE(text.find(R"("locations":null,"creators":[["N","PENCILLER"]],"pencillers":null)"), std::string::npos);
}

}  // namespace
}  // namespace folioark::service::metadata_refresh
