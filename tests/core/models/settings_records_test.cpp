/*
 * Exercises how settings records are built from JSON or from rows of name and text, and what
 * replaces a value that is missing or malformed. The refresh options are read strictly, so a bad
 * value is an error for the caller, whereas the stored records fall back to defaults instead of
 * throwing. How far the fallback reaches differs: Kobo rows fall back one by one, reviews and
 * preferences as a whole record, and metadata persistence through older setting names first. Most
 * tests are tables of input and expected result, with the input or a label printed on failure.
 */
#include "core/models/kobo_settings.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/models/metadata_refresh_options.hpp"
#include "core/models/review_settings.hpp"
#include "core/models/view_preferences.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

namespace folioark::core::models {
namespace {

using enums::MetadataProvider;
using enums::MetadataReplaceMode;

// The second argument only carries the type to read, since a deduced parameter lets callers pass a
// plain value; its contents are ignored.
bool reads(std::string_view text, auto type_tag) {
    using T = decltype(type_tag);
    return json::try_read_json<T>(text).has_value();
}

// ---- metadata refresh options ----

TEST(MetadataRefreshOptionsJson, EmptyObjectRefreshesEverythingWithTheDefaults) {
    const auto o = json::read_json<MetadataRefreshOptions>("{}");
    EXPECT_EQ(o.library_id, std::nullopt);
    EXPECT_FALSE(o.refresh_covers || o.merge_categories || o.review_before_apply);
    EXPECT_EQ(o.replace_mode, MetadataReplaceMode::ReplaceMissing);
    EXPECT_TRUE(o.providers.empty());
    EXPECT_EQ(o.field_options, std::nullopt);
    EXPECT_EQ(o.enabled_fields, std::nullopt);
    // With no enabledFields map at all, each known field counts as enabled.
    for (auto key : metadata_field_keys) EXPECT_TRUE(o.field_enabled(std::string(key)));
}

TEST(MetadataRefreshOptionsJson, AcceptedAndRefusedTexts) {
    const MetadataRefreshOptions tag{};
    // Unknown keys are skipped, yet a repeated key of the record itself is refused. fieldOptions
    // behaves as a map, so a repeated field name is accepted there, while a repeated p1 inside one
    // field is not. 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. The
    // array form is accepted when short, as [7, true] is further down, but the nine-element one
    // here is refused.
    const std::pair<const char*, bool> cases[] = {
        {R"({"libraryId": null})", true},
        {R"({"libraryId": "7"})", false},
        {R"({"libraryId": 7.5})", false},
        {R"({"libraryId": 9223372036854775808})", false},
        {R"({"refreshCovers": null})", false},
        {R"({"replaceMode": "replace_all"})", false},
        {R"({"replaceMode": {"REPLACE_ALL": null}})", true},
        {R"({"replaceMode": {"REPLACE_ALL": 1}})", false},
        {R"({"replaceMode": null})", false},
        {R"({"providers": ["Amazon", {"Douban": null}]})", true},
        {R"({"providers": ["amazon"]})", false},
        {R"({"providers": null})", false},
        {R"({"unknown": {"deep": [1, {"x": null}]}, "other": 3})", true},
        {R"({"refreshCovers": true, "refreshCovers": false})", false},
        {R"({"fieldOptions": {"title": {"p1": "Amazon"}, "title": {"p1": "Google"}}})", true},
        {R"({"fieldOptions": {"title": {"p1": 1}}})", false},
        {R"({"fieldOptions": {"title": {"p1": "A", "p1": "B"}}})", false},
        {R"({"fieldOptions": {"title": ["Amazon", null, "Google", null, "x"]}})", false},
        {R"({"enabledFields": {"title": null}})", false},
        {R"({"enabledFields": []})", false},
        {R"([7, true, false, false, "REPLACE_ALL", [], null, null, 1])", false},
        {"null", false},
        {"\"x\"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(reads(text, tag), ok) << text;
}

TEST(MetadataRefreshOptionsJson, FieldsAndProvidersAsTheMergeSeesThem) {
    // The texts are chosen so that order and unknown names matter: "cover" gives p2 before p1,
    // "tags" appears twice, and "title" names a provider that does not exist.
    const auto o = json::read_json<MetadataRefreshOptions>(R"({
        "replaceMode": "REPLACE_ALL", "providers": ["GoodReads", "Amazon"],
        "fieldOptions": {"title": {"p1": "Nobody", "p2": null}, "cover": {"p2": "Google", "p1": "Hardcover"},
                         "tags": {"p1": "Amazon"}, "tags": {"p1": "Douban"}},
        "enabledFields": {"title": false, "cover": true}})");
    EXPECT_EQ(o.replace_mode, MetadataReplaceMode::ReplaceAll);
    EXPECT_EQ(o.providers, (std::vector{MetadataProvider::GoodReads, MetadataProvider::Amazon}));
    EXPECT_FALSE(o.field_enabled("title"));
    EXPECT_TRUE(o.field_enabled("cover"));
    // A field missing from enabledFields is enabled, just as when the whole map is missing; only
    // an explicit false switches it off.
    EXPECT_TRUE(o.field_enabled("subtitle"));
    EXPECT_EQ(o.field_providers("title"), std::nullopt);  // names no provider: no entry
    // The result follows the slot numbers and not the order of the JSON keys: p1 is Hardcover and
    // p2 is Google, although p2 was written first.
    EXPECT_EQ(o.field_providers("cover"), (std::vector{MetadataProvider::Hardcover, MetadataProvider::Google}));
    EXPECT_EQ(o.field_providers("tags"), std::vector{MetadataProvider::Douban});  // the later key wins
}

TEST(MetadataRefreshOptionsJson, ArrayFormListsAndParsedNodes) {
    // The array form fills members by position, and those past its end keep their defaults. Here 7
    // is the library id and true is refresh_covers, so replace_mode stays ReplaceMissing.
    const auto a = json::read_json<MetadataRefreshOptions>("[7, true]");
    EXPECT_EQ(a.library_id, 7);
    EXPECT_TRUE(a.refresh_covers);
    EXPECT_EQ(a.replace_mode, MetadataReplaceMode::ReplaceMissing);

    EXPECT_TRUE(json::read_json<std::vector<MetadataRefreshOptions>>("[]").empty());
    EXPECT_THROW(json::read_json<std::vector<MetadataRefreshOptions>>("{}"), json::ReadError);
    // One bad element fails the whole list; the valid first entry is not returned on its own.
    EXPECT_THROW(json::read_json<std::vector<MetadataRefreshOptions>>(R"([{"libraryId": 1}, {"libraryId": "2"}])"),
                 json::ReadError);
    EXPECT_EQ(json::read_json<std::vector<MetadataRefreshOptions>>(R"([{"libraryId": 1}, {"libraryId": 2}])")[1].library_id, 2);

    // A node that is already parsed goes through read_value, which has to be as strict as reading
    // from text: "Audible" is taken and "audible" is refused.
    const auto node = nlohmann::json::parse(R"({"refreshOptions": {"libraryId": 3, "providers": ["Audible"]}})");
    const auto from_node = json::read_value<MetadataRefreshOptions>(node.at("refreshOptions"));
    EXPECT_EQ(from_node.library_id, 3);
    EXPECT_EQ(from_node.providers, std::vector{MetadataProvider::Audible});
    EXPECT_THROW(json::read_value<MetadataRefreshOptions>(nlohmann::json::parse(R"({"providers": ["audible"]})")),
                 json::ReadError);
}

// ---- metadata persistence ----

using Map = repository::app_settings::SettingsMap;

// The loader takes the v2 record if it can be read. If that record is absent or malformed it turns
// to the older names, and with none of those present it returns the default record.
TEST(MetadataPersistence, LoaderFallsBackThroughTheLegacySettings) {
    struct Case {
        const char* why;
        Map settings;
        bool convert;
        bool move;
        bool sidecar_enabled;
        std::uint64_t epub_limit;
    };
    // Absent is not the same as default here. An empty map yields convert = true, but a stored
    // "{}" yields false, because a flag missing from a stored record reads as false while the
    // format limits keep their 200. A malformed record is dropped whole: in the case without
    // maxFileSizeInMb the legacy move flag decides, giving move = true, and convert returns to
    // true. In the last legacy case the array [true, 10] supplies the epub limit by position.
    const Case cases[] = {
        {"empty map: the default record", {}, true, false, false, 200},
        {"empty stored object: absent keys", {{"metadata_persistence_settings_v2", "{}"}}, false, false, false, 200},
        {"stored record wins over legacy names",
         {{"metadata_persistence_settings_v2", R"({"moveFilesToLibraryPattern": true})"},
          {"convert_cbr_cb7_to_cbz", "true"}, {"sidecar_settings", R"({"enabled": true})"}},
         false, true, false, 200},
        {"format entry without its limit is malformed",
         {{"metadata_persistence_settings_v2", R"({"saveToOriginalFile": {"epub": {"enabled": false}}})"},
          {"move_files_to_library_pattern", "true"}},
         true, true, false, 200},
        {"limit as a string of digits", {{"metadata_persistence_settings_v2", R"({"saveToOriginalFile": {"pdf": {"enabled": true, "maxFileSizeInMb": "200"}}})"}}, true, false, false, 200},
        {"limit as a fraction", {{"metadata_persistence_settings_v2", R"({"saveToOriginalFile": {"pdf": {"enabled": true, "maxFileSizeInMb": 200.5}}})"}}, true, false, false, 200},
        {"negative limit", {{"metadata_persistence_settings_v2", R"({"saveToOriginalFile": {"pdf": {"enabled": true, "maxFileSizeInMb": -1}}})"}}, true, false, false, 200},
        {"unknown keys at any level",
         {{"metadata_persistence_settings_v2",
           R"({"saveToOriginalFile": {"fb2": {"x": 1}, "epub": {"enabled": true, "maxFileSizeInMb": 50, "extra": null}}, "z": []})"}},
         false, false, false, 50},
        {"only the legacy move flag", {{"move_files_to_library_pattern", "true"}}, true, true, false, 200},
        {"legacy flag in capitals is false", {{"convert_cbr_cb7_to_cbz", "TRUE"}}, false, false, false, 200},
        {"legacy sidecar not JSON", {{"sidecar_settings", "{oops"}}, true, false, false, 200},
        {"legacy sidecar and formats", {{"sidecar_settings", R"({"enabled": true})"}, {"save_to_original_file", R"({"epub": [true, 10]})"}}, true, false, true, 10},
        {"none of the names", {{"oidc_enabled", "true"}}, true, false, false, 200},
    };
    for (const auto& c : cases) {
        const auto s = MetadataPersistenceSettings::from_settings_map(c.settings);
        EXPECT_EQ(s.convert_cbr_cb7_to_cbz, c.convert) << c.why;
        EXPECT_EQ(s.move_files_to_library_pattern, c.move) << c.why;
        EXPECT_EQ(s.sidecar_settings.enabled, c.sidecar_enabled) << c.why;
        EXPECT_EQ(s.save_to_original_file.epub.max_file_size_in_mb, c.epub_limit) << c.why;
        // No case mentions cbx, so it has to stay enabled whichever source the record was built
        // from.
        EXPECT_TRUE(s.save_to_original_file.cbx.enabled) << c.why;
    }
}

TEST(MetadataPersistence, OnlyAMalformedCurrentRecordIsLogged) {
    std::vector<std::string> warnings;
    // The sink collects only messages with the settings target, so log lines from elsewhere cannot
    // disturb the exact comparison at the end. The callback is a captureless lambda and receives
    // the vector through its out pointer.
    const int sink = log::add_sink(
        [](const log::Event& e, void* out) {
            if (e.target == "folioark_core::models::settings") static_cast<std::vector<std::string>*>(out)->emplace_back(e.message);
        },
        &warnings);
    MetadataPersistenceSettings::from_settings_map({{"metadata_persistence_settings_v2", "[1"}});
    // These two legacy values are malformed as well, but they are replaced silently. The three
    // calls together leave a single warning, and it names the v2 record.
    MetadataPersistenceSettings::from_settings_map({{"sidecar_settings", "[1"}, {"save_to_original_file", "x"}});
    MetadataPersistenceSettings::for_ingest({{"metadata_persistence_settings_v2", "[1"}});
    // The sink holds a pointer to the local vector, so it must be removed before this function
    // returns.
    log::remove_sink(sink);
    EXPECT_EQ(warnings, std::vector<std::string>{"Malformed metadata_persistence_settings_v2; falling back"});
}

// for_ingest looks at the v2 record alone. Without it the defaults apply, hence convert = true;
// with a stored record that omits the key, convert reads as false, as in the loader's table.
TEST(MetadataPersistence, IngestIgnoresLegacyNames) {
    const auto s = MetadataPersistenceSettings::for_ingest({{"move_files_to_library_pattern", "true"}, {"sidecar_settings", R"({"enabled": true})"}});
    EXPECT_FALSE(s.move_files_to_library_pattern);
    EXPECT_FALSE(s.sidecar_settings.enabled);
    EXPECT_TRUE(s.convert_cbr_cb7_to_cbz);
    const auto stored = MetadataPersistenceSettings::for_ingest(
        {{"metadata_persistence_settings_v2", R"({"sidecarSettings": {"enabled": true, "writeOnScan": true}})"}});
    EXPECT_TRUE(stored.sidecar_settings.write_on_scan);
    EXPECT_FALSE(stored.convert_cbr_cb7_to_cbz);
}

TEST(MetadataPersistence, WriteBackLimitCountsWholeMebibytes) {
    // The size is cut down to whole mebibytes before it is compared with the limit. With a limit
    // of 2, 3145727 bytes count as 2 and pass, while 3145728 bytes count as 3 and are refused. A
    // file may therefore exceed the limit by almost one mebibyte.
    const FormatSettings f{true, 2};
    EXPECT_TRUE(f.allows(3 * 1048576 - 1));
    EXPECT_FALSE(f.allows(3 * 1048576));
    // A disabled format refuses even an empty file, whatever its limit.
    EXPECT_FALSE((FormatSettings{false, 200}).allows(0));
}

// ---- Kobo conversion ----

TEST(KoboSettingsRows, EachRowReadsByItsTypeOrFallsBack) {
    EXPECT_EQ(KoboSettings::from_settings_map({}), KoboSettings{});
    struct Case {
        const char* name;
        const char* text;
        KoboSettings expected;
    };
    // Starts from the defaults and sets one member through a pointer to member, so the expected
    // record also proves that no other setting moved.
    const auto with = [](auto field, auto value) {
        KoboSettings s;
        s.*field = value;
        return s;
    };
    // For flags only the exact text "true" means true; "TRUE" and the empty text mean false and do
    // not restore the default. Numbers may start with "+", but a minus sign, a space or a
    // fraction, even ".0", brings back the default. 18446744073709551615 is the largest 64-bit
    // value and is kept, while one more falls back. The percentage is only bounded by its 32-bit
    // type, so 150 is kept and 4294967296 is not.
    const Case cases[] = {
        {"convert_to_kepub", "false", with(&KoboSettings::convert_to_kepub, false)},
        {"convert_to_kepub", "TRUE", with(&KoboSettings::convert_to_kepub, false)},
        {"convert_to_kepub", "true", KoboSettings{}},
        {"forward_to_kobo_store", "", with(&KoboSettings::forward_to_kobo_store, false)},
        {"convert_cbx_to_epub", "1", KoboSettings{}},
        {"force_enable_hyphenation", "true", with(&KoboSettings::force_enable_hyphenation, true)},
        {"conversion_limit_in_mb", "+250", with(&KoboSettings::conversion_limit_in_mb, std::uint64_t{250})},
        {"conversion_limit_in_mb", "-1", KoboSettings{}},
        {"conversion_limit_in_mb", "", KoboSettings{}},
        {"conversion_limit_in_mb", "+", KoboSettings{}},
        {"conversion_limit_in_mb", " 250", KoboSettings{}},
        {"conversion_limit_in_mb", "250.0", KoboSettings{}},
        {"conversion_limit_in_mb", "150.5", KoboSettings{}},
        {"conversion_limit_in_mb", "abc", KoboSettings{}},
        {"conversion_limit_in_mb_for_cbx", "18446744073709551615",
         with(&KoboSettings::conversion_limit_in_mb_for_cbx, std::uint64_t{18446744073709551615u})},
        {"conversion_limit_in_mb_for_cbx", "18446744073709551616", KoboSettings{}},
        {"conversion_image_compression_percentage", "150",
         with(&KoboSettings::conversion_image_compression_percentage, std::uint32_t{150})},
        {"conversion_image_compression_percentage", "4294967296", KoboSettings{}},
        {"unrelated_row", "false", KoboSettings{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KoboSettings::from_settings_map({{c.name, c.text}}), c.expected) << c.name << " = '" << c.text << "'";
    }
}

// ---- public reviews and per-user preferences ----

TEST(PublicReviews, StoredFieldsReplaceTheDefaultsOneByOne) {
    const PublicReviewSettings defaults;
    EXPECT_EQ(defaults.providers,
              (std::vector<ReviewProviderConfig>{{"Amazon", true, 5}, {"GoodReads", false, 5}, {"Douban", false, 5}}));
    EXPECT_EQ(PublicReviewSettings::from_stored("{}"), defaults);
    EXPECT_EQ(PublicReviewSettings::from_stored(std::nullopt), defaults);
    // A stored provider list replaces the default list as a whole and is not merged with it.
    // Within an entry, missing members take their own defaults, so Douban alone comes out as
    // disabled with 5 reviews.
    const auto only_douban = PublicReviewSettings::from_stored(R"({"providers": [{"provider": "Douban"}]})");
    EXPECT_TRUE(only_douban.download_enabled);
    EXPECT_FALSE(only_douban.auto_download_enabled);
    EXPECT_EQ(only_douban.providers, (std::vector<ReviewProviderConfig>{{"Douban", false, 5}}));
    EXPECT_TRUE(PublicReviewSettings::from_stored(R"({"providers": []})").providers.empty());
    // In the array form the first position is downloadEnabled.
    EXPECT_FALSE(PublicReviewSettings::from_stored(R"([false])").download_enabled);
    // A bad value anywhere discards the entire record, including the parts that could be read. The
    // last text is an array of four elements, one more than the three settings.
    for (const char* bad : {R"({"providers": [{"maxReviews": -1}]})", R"({"providers": [{"maxReviews": 2.5}]})",
                            R"({"providers": [{"maxReviews": "5"}]})", "not json", R"({"downloadEnabled": null})",
                            "[true, false, [], 1]"}) {
        EXPECT_EQ(PublicReviewSettings::from_stored(bad), defaults) << bad;
    }
}

TEST(UserPreferences, PerBookSettingNeedsAllFourKeys) {
    const PerBookSetting individual;
    EXPECT_EQ(individual.new_pdf, "Individual");
    // A record with some of the four keys is not filled up from the defaults: the "Global" given
    // for pdf is lost and all four become "Individual".
    EXPECT_EQ(PerBookSetting::from_stored(R"({"pdf": "Global"})"), individual);
    // Extra keys are ignored and the texts are not checked against a list of known values, so "x"
    // is kept as it stands.
    EXPECT_EQ(PerBookSetting::from_stored(R"({"pdf": "Global", "epub": "Global", "cbx": "x", "newPdf": "Individual", "more": 1})"),
              (PerBookSetting{"Global", "Global", "x", "Individual"}));
    EXPECT_EQ(PerBookSetting::from_stored(R"({"pdf": 1, "epub": "a", "cbx": "b", "newPdf": "c"})"), individual);
    EXPECT_EQ(PerBookSetting::from_stored(std::nullopt), individual);
}

TEST(UserPreferences, EntityViewPreferencesNeedTheirGlobalPart) {
    const EntityViewPreferences defaults;
    EXPECT_EQ(defaults.global.sort_key, "title");
    EXPECT_EQ(defaults.global.sort_dir, "ASC");
    EXPECT_EQ(defaults.global.view, "GRID");
    EXPECT_EQ(defaults.global.cover_size, 1.0f);
    EXPECT_TRUE(defaults.global.overlay_book_type);
    // Without "global" the record is unusable, even though the overrides part is valid by itself.
    EXPECT_EQ(EntityViewPreferences::from_stored(R"({"overrides": []})"), defaults);

    const char* stored = R"({"global": {"sortKey": "addedOn", "sortDir": "DESC", "view": "TABLE", "coverSize": 1.5,
        "seriesCollapsed": true, "overlayBookType": false, "sortCriteria": [{"field": "title", "order": "ASC"}]},
        "overrides": null})";
    const auto read = EntityViewPreferences::from_stored(stored);
    EXPECT_EQ(read.global.sort_key, "addedOn");
    EXPECT_EQ(read.global.cover_size, 1.5f);
    EXPECT_EQ(read.global.sort_criteria, (std::vector<SortCriterion>{{"title", "ASC"}}));
    // A null overrides value reads as no overrides, not as an empty list.
    EXPECT_EQ(read.overrides, std::nullopt);

    // sortCriteria is left out here, so it is optional within global, and coverSize may be written
    // as an integer. Within an override's preferences each setting may be missing or null, which
    // leaves it unset.
    const auto with_override = EntityViewPreferences::from_stored(R"({"global": {"sortKey": "a", "sortDir": "b",
        "view": "c", "coverSize": 2, "seriesCollapsed": false, "overlayBookType": true},
        "overrides": [{"entityType": "LIBRARY", "entityId": 4, "preferences": {"view": "LIST", "sortKey": null}}]})");
    ASSERT_TRUE(with_override.overrides);
    EXPECT_EQ(with_override.overrides->at(0).entity_id, 4);
    EXPECT_EQ(with_override.overrides->at(0).preferences.view, "LIST");
    EXPECT_EQ(with_override.overrides->at(0).preferences.sort_key, std::nullopt);
    // One bad override spoils the record; the whole default takes its place.
    EXPECT_EQ(EntityViewPreferences::from_stored(R"({"global": {"sortKey": "a", "sortDir": "b", "view": "c",
        "coverSize": 2, "seriesCollapsed": false, "overlayBookType": true}, "overrides": [{"entityType": "LIBRARY"}]})"),
              defaults);
    // A number written as a string is not converted: "2" for coverSize costs the whole record,
    // although 2 was accepted above.
    EXPECT_EQ(EntityViewPreferences::from_stored(R"({"global": {"sortKey": "a", "sortDir": "b", "view": "c",
        "coverSize": "2", "seriesCollapsed": false, "overlayBookType": true}})"),
              defaults);
}

}  // namespace
}  // namespace folioark::core::models
