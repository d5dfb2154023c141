#include "metadata/settings.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace folioark::metadata {
namespace {

using testing::LogCapture;

struct Outcome {
    MetadataProviderSettings settings;
    std::vector<std::string> warnings;
};

Outcome parse(const std::optional<std::string>& text) {
    LogCapture logs("folioark_metadata::settings");
    Outcome out{MetadataProviderSettings::parse(text), {}};
    out.warnings = logs.lines();
    return out;
}

TEST(MetadataProviderSettings, ReadsWhatIsGivenAndDefaultsTheRest) {
    const auto out = parse(R"({"google": {"enabled": false, "apiKey": " k ", "language": "pl"},
                              "audible": {"domain": "de", "extra": [1, {"a": [2]}]},
                              "Google": {"enabled": "nonsense"}, "comicvine": {"apiKey": "  "}})");
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_FALSE(out.settings.google.is_enabled());
    EXPECT_EQ(out.settings.google.api_key, " k ") << "texts are kept as given";
    EXPECT_EQ(out.settings.google.language, "pl");
    EXPECT_EQ(out.settings.audible.domain, "de");
    EXPECT_EQ(out.settings.comicvine.api_key, "  ");
    EXPECT_TRUE(out.settings.amazon.is_enabled());
    EXPECT_EQ(out.settings.amazon.enabled, std::nullopt);
}

TEST(MetadataProviderSettings, NothingAndEmptyObjectsGiveTheDefaultsSilently) {
    for (const std::optional<std::string>& text : {std::optional<std::string>{}, std::optional<std::string>{" {} \n"},
                                                   std::optional<std::string>{R"({"ranobedb": {"enabled": null, "apiKey": null}})"}}) {
        const auto out = parse(text);
        EXPECT_TRUE(out.warnings.empty()) << text.value_or("(none)");
        EXPECT_TRUE(out.settings.ranobedb.is_enabled());
    }
}

TEST(MetadataProviderSettings, MalformedTextsLoseEverythingWithOneWarning) {
    struct Case {
        const char* name;
        const char* text;
        const char* in_error;
    };
    const Case cases[] = {
        {"empty text", "", "line 1"},
        {"blanks only", "   ", "line 1"},
        {"member null", R"({"google": {"enabled": false}, "amazon": null})", "struct ProviderSetting"},
        {"enabled as a string", R"({"google": {"enabled": "false"}})", ""},
        {"repeated member", R"({"hardcover": {}, "google": {"enabled": false}, "hardcover": {}})", "duplicate field `hardcover`"},
        {"trailing text", R"({"google": {"enabled": false}} x)", ""},
        {"not an object", "[1]", "struct ProviderSetting"},
        {"a number", "7", "struct MetadataProviderSettings"},
        {"too many array elements", "[{},{},{},{},{},{},{},{},{},{}]", ""},
    };
    for (const auto& c : cases) {
        const auto out = parse(std::string(c.text));
        ASSERT_EQ(out.warnings.size(), 1u) << c.name;
        EXPECT_NE(out.warnings[0].find("Malformed metadata_provider_settings; using defaults"), std::string::npos);
        EXPECT_NE(out.warnings[0].find(c.in_error), std::string::npos) << c.name << ": " << out.warnings[0];
        EXPECT_TRUE(out.settings.google.is_enabled()) << c.name << ": a false stored beside the fault is lost too";
    }
}

TEST(MetadataProviderSettings, ArrayFormTakesMembersInOrder) {
    const auto out = parse(R"([{}, {"apiKey": "cv"}, {}, [false, null, null, null, "en"]])");
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_EQ(out.settings.comicvine.api_key, "cv");
    EXPECT_FALSE(out.settings.google.is_enabled());
    EXPECT_EQ(out.settings.google.language, "en");
    EXPECT_TRUE(out.settings.audible.is_enabled());
}

}  // namespace
}  // namespace folioark::metadata
