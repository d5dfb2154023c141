// The global settings as served: defaults (the metadata persistence setting among them, as the
// server acts on it when none is stored), the write procedure with its mirror and Kobo rows
// and audit entry, masked secrets that survive a round trip, the shared view, and the public
// settings without a token.

#include "served.hpp"

#include "core/auth/password.hpp"

#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

const std::string kDefaults =
    R"({"autoBookSearch":false,"similarBookRecommendation":false,"uploadPattern":"{authors}/<{series}/><{seriesIndex} - >{title}/{title}< - {authors}>< ({year})>","opdsServerEnabled":false,"komgaApiEnabled":false,"komgaGroupUnknown":true,"remoteAuthEnabled":false,"metadataDownloadOnBookdrop":true,"oidcEnabled":false,"oidcSessionDurationHours":null,"oidcGroupSyncMode":null,"oidcForceOnlyMode":false,"metadataPersistenceSettings":{"convertCbrCb7ToCbz":true,"moveFilesToLibraryPattern":false,"saveToOriginalFile":{"audiobook":{"enabled":true,"maxFileSizeInMb":200},"cbx":{"enabled":true,"maxFileSizeInMb":200},"epub":{"enabled":true,"maxFileSizeInMb":200},"pdf":{"enabled":true,"maxFileSizeInMb":200}},"sidecarSettings":{"enabled":false,"includeCoverFile":false,"writeOnScan":false,"writeOnUpdate":false}},"pdfCacheSizeInMb":5120,"maxFileUploadSizeInMb":100,"diskType":"LOCAL"})";

class SettingsServed : public ::testing::Test {
protected:
    void SetUp() override {
        admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
        reader = app.token_for(app.add_user("reader", {}), "reader");
    }
    std::optional<std::string> row(const std::string& category, const std::string& name) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            return c.fetch_optional<std::string>("SELECT val FROM app_settings WHERE category = ? AND name = ?", category,
                                                 name);
        }));
    }
    Answer put(const std::string& body) { return call(app, "PUT", "/api/v1/settings", admin, body); }

    AppFixture app;
    std::string admin;
    std::string reader;
};

// The full view adds the Kobo settings the server acts on, their defaults when none is stored.
const std::string kKoboDefaults =
    R"("koboSettings":{"conversionImageCompressionPercentage":85,"conversionLimitInMb":100,"conversionLimitInMbForCbx":100,"convertCbxToEpub":false,"convertToKepub":true,"forceEnableHyphenation":false,"forwardToKoboStore":true},)";

std::string full_defaults() {
    std::string full = kDefaults;
    full.insert(full.find("\"pdfCacheSizeInMb\""), kKoboDefaults);
    return full;
}

TEST_F(SettingsServed, EmptyTableGivesTheDefaultsInBothViews) {
    EXPECT_EQ(call(app, "GET", "/api/v1/settings", admin).text, full_defaults());
    EXPECT_EQ(call(app, "GET", "/api/v1/settings/shared", reader).text, kDefaults);
}

TEST_F(SettingsServed, AccessRules) {
    EXPECT_EQ(call(app, "GET", "/api/v1/settings").status, 401);
    EXPECT_EQ(call(app, "GET", "/api/v1/settings", reader).status, 403);
    EXPECT_EQ(call(app, "PUT", "/api/v1/settings", reader, "not json").status, 403);
    EXPECT_EQ(call(app, "GET", "/api/v1/settings/shared").status, 401);
}

TEST_F(SettingsServed, WriteStoresMirrorsKoboRowsAndAnAuditEntry) {
    const auto a = put(R"([{"name":"OPDS_SERVER_ENABLED","value":true},
        {"name":"KOBO_SETTINGS","value":{"forwardToKoboStore":null,"convertToKepub":true,"conversionLimitInMb":150}},
        {"name":"MAX_FILE_UPLOAD_SIZE_IN_MB","value":"250"},{"name":"THEME","value":{"b":1,"a":[2]}},
        {"name":"OIDC_ENABLED","value":null}])");
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["opdsServerEnabled"], true);
    EXPECT_EQ(a.body["maxFileUploadSizeInMb"], 250);
    EXPECT_EQ(a.body["oidcEnabled"], false);
    EXPECT_EQ(row("general", "opds_server_enabled"), "true");
    EXPECT_EQ(row("opds", "opds_server_enabled"), "true");
    EXPECT_EQ(row("general", "kobo_settings"), R"({"conversionLimitInMb":150,"convertToKepub":true,"forwardToKoboStore":null})");
    EXPECT_EQ(row("kobo_conversion", "convert_to_kepub"), "true");
    EXPECT_EQ(row("kobo_conversion", "conversion_limit_in_mb"), "150");
    EXPECT_EQ(row("kobo_conversion", "forward_to_kobo_store"), std::nullopt);
    // The answer shows every Kobo setting as the server acts on it: the ones sent, and the
    // defaults for those left out or sent as null.
    EXPECT_EQ(a.body["koboSettings"],
              nlohmann::json::parse(R"({"conversionImageCompressionPercentage":85,"conversionLimitInMb":150,
                  "conversionLimitInMbForCbx":100,"convertCbxToEpub":false,"convertToKepub":true,
                  "forceEnableHyphenation":false,"forwardToKoboStore":true})"));
    EXPECT_EQ(row("general", "THEME"), R"({"a":[2],"b":1})");
    EXPECT_EQ(row("general", "oidc_enabled"), "false");
    const auto description = app.runtime().block_on(app.db().read([](core::db::Connection& c) {
        return c.fetch_one<std::string>("SELECT description FROM audit_log WHERE action = 'SETTINGS_UPDATED'");
    }));
    EXPECT_EQ(description,
              "Updated settings: OPDS_SERVER_ENABLED, KOBO_SETTINGS, MAX_FILE_UPLOAD_SIZE_IN_MB, THEME, OIDC_ENABLED");
}

// The settings view and the OPDS and Komga gates read the same rows; a boolean sent as text
// in another letter case once showed the catalogue off in the view while the feed answered.
TEST_F(SettingsServed, BooleansAreStoredInOneFormSoEveryReaderAgrees) {
    const auto device = app.add_user("device", {"permission_access_opds"});
    app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(device) +
             ", 'reader-app', '" + core::auth::hash_password("komga-pass", 4) + "')");
    const std::string basic = "Authorization: Basic cmVhZGVyLWFwcDprb21nYS1wYXNz";  // reader-app:komga-pass
    struct Case {
        std::string sent;
        bool on;
    };
    for (const auto& [sent, on] : std::vector<Case>{{"true", true}, {R"("TRUE")", true}, {R"("True")", true},
                                                    {"false", false}, {R"("FALSE")", false}, {R"("yes")", false},
                                                    {"null", false}, {"1", false}, {R"("true ")", false}}) {
        SCOPED_TRACE(sent);
        const auto a = put(R"([{"name":"OPDS_SERVER_ENABLED","value":)" + sent + R"(},{"name":"KOMGA_API_ENABLED","value":)" +
                           sent + R"(},{"name":"AUTO_BOOK_SEARCH","value":)" + sent + "}]");
        ASSERT_EQ(a.status, 200) << a.text;
        const std::string stored = on ? "true" : "false";
        for (const auto& [category, name] : std::vector<std::pair<std::string, std::string>>{
                 {"general", "opds_server_enabled"}, {"opds", "opds_server_enabled"}, {"general", "komga_api_enabled"},
                 {"komga", "komga_api_enabled"}, {"general", "auto_book_search"}}) {
            EXPECT_EQ(row(category, name), stored) << category << "." << name;
        }
        EXPECT_EQ(a.body["opdsServerEnabled"], on);
        EXPECT_EQ(a.body["komgaApiEnabled"], on);
        EXPECT_EQ(a.body["autoBookSearch"], on);
        EXPECT_EQ(call(app, "GET", "/api/v1/opds", "", std::nullopt, {basic}).status, on ? 200 : 403);
        EXPECT_EQ(call(app, "GET", "/komga/api/v1/libraries", "", std::nullopt, {basic}).status, on ? 200 : 403);
    }
}

TEST_F(SettingsServed, BadBodiesWriteNothing) {
    EXPECT_EQ(put(R"([{"name":"AUTO_BOOK_SEARCH","value":true},{"name":"X"}])").status, 422);
    EXPECT_EQ(put(R"({"name":"AUTO_BOOK_SEARCH","value":true})").status, 422);
    EXPECT_EQ(row("general", "auto_book_search"), std::nullopt);
}

TEST_F(SettingsServed, SecretsAreMaskedAndAMaskSentBackKeepsThem) {
    const std::string stored = R"([{"name":"OIDC_PROVIDER_DETAILS","value":{"providerName":"Id","clientId":"folioark",
        "clientSecret":"very-secret-value","issuerUri":"https://id.example.org"}},
        {"name":"METADATA_PROVIDER_SETTINGS","value":{"hardcover":{"enabled":true,"apiKey":"hc-api-key-123"},
        "amazon":{"enabled":false,"cookie":"session=abcdef","domain":"com"}}}])";
    ASSERT_EQ(put(stored).status, 200);

    const auto full = call(app, "GET", "/api/v1/settings", admin);
    EXPECT_EQ(full.text.find("very-secret-value"), std::string::npos);
    EXPECT_EQ(full.text.find("hc-api-key-123"), std::string::npos);
    EXPECT_EQ(full.body["oidcProviderDetails"]["clientSecret"], "very****");
    EXPECT_EQ(full.body["metadataProviderSettings"]["hardcover"]["apiKey"], "hc-a****");
    EXPECT_EQ(full.body["metadataProviderSettings"]["amazon"]["cookie"], "sess****");
    EXPECT_EQ(full.body["metadataProviderSettings"]["amazon"]["domain"], "com");

    // The client sends back what it was shown, with one change and one new key.
    nlohmann::json provider = full.body["oidcProviderDetails"];
    provider["providerName"] = "Renamed";
    nlohmann::json providers = full.body["metadataProviderSettings"];
    providers["hardcover"]["enabled"] = false;
    providers["amazon"]["cookie"] = "session=new";
    nlohmann::json body = nlohmann::json::array({{{"name", "OIDC_PROVIDER_DETAILS"}, {"value", provider}},
                                                 {{"name", "METADATA_PROVIDER_SETTINGS"}, {"value", providers}}});
    const auto again = put(body.dump());
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body["oidcProviderDetails"]["providerName"], "Renamed");
    EXPECT_EQ(again.body["oidcProviderDetails"]["clientSecret"], "very****");

    const auto oidc = nlohmann::json::parse(*row("general", "oidc_provider_details"));
    EXPECT_EQ(oidc["clientSecret"], "very-secret-value");
    const auto metadata = nlohmann::json::parse(*row("general", "metadata_provider_settings"));
    EXPECT_EQ(metadata["hardcover"]["apiKey"], "hc-api-key-123");
    EXPECT_EQ(metadata["hardcover"]["enabled"], false);
    EXPECT_EQ(metadata["amazon"]["cookie"], "session=new");
}

// The stored provider comes back in its record's form whatever the client wrote: every key, in
// declaration order, an absent one as null; the token method is not a secret and is shown.
TEST_F(SettingsServed, StoredProviderIsShownInItsRecordsForm) {
    const auto details = [&] {
        const auto full = call(app, "GET", "/api/v1/settings", admin);
        const auto at = full.text.find(R"("oidcProviderDetails":)");
        if (at == std::string::npos) return std::string("absent");
        const auto start = at + std::string_view(R"("oidcProviderDetails":)").size();
        return full.text.substr(start, full.text.find(R"(,"oidcSessionDurationHours")", start) - start);
    };
    struct Case {
        const char* why;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {"missing keys as null, an empty mapping as its four keys",
         R"({"tokenAuthMethod":"client_secret_post","issuerUri":"https://i","clientId":"c","claimMapping":{}})",
         R"({"providerName":null,"clientId":"c","clientSecret":null,"issuerUri":"https://i","claimMapping":{"username":null,"name":null,"email":null,"groups":null},"tokenAuthMethod":"client_secret_post"})"},
        {"a secret masked, a mapping null",
         R"({"clientSecret":"very-secret-value","providerName":"Id","issuerUri":"https://i","clientId":"c","claimMapping":null,"x":1})",
         R"({"providerName":"Id","clientId":"c","clientSecret":"very****","issuerUri":"https://i","claimMapping":null,"tokenAuthMethod":null})"},
        {"a mapping in part", R"({"clientId":"c","issuerUri":"https://i","claimMapping":{"groups":"roles","username":"upn"}})",
         R"({"providerName":null,"clientId":"c","clientSecret":null,"issuerUri":"https://i","claimMapping":{"username":"upn","name":null,"email":null,"groups":"roles"},"tokenAuthMethod":null})"},
        {"a provider that does not read is none, as for login", R"({"clientId":"c"})", "absent"},
    };
    for (const auto& c : cases) {
        const auto body = nlohmann::json::array(
            {{{"name", "OIDC_PROVIDER_DETAILS"}, {"value", nlohmann::json::parse(c.stored)}}});
        ASSERT_EQ(put(body.dump()).status, 200) << c.why;
        EXPECT_EQ(details(), c.shown) << c.why;
    }
}

TEST_F(SettingsServed, SharedViewLeavesOutSignInDetailsAndSecrets) {
    ASSERT_EQ(put(R"([{"name":"OIDC_PROVIDER_DETAILS","value":{"clientId":"c","issuerUri":"https://i","clientSecret":"s1"}},
        {"name":"OIDC_SESSION_DURATION_HOURS","value":12},{"name":"KOBO_SETTINGS","value":{"convertToKepub":true}},
        {"name":"METADATA_PROVIDER_SETTINGS","value":{"p":{"enabled":true,"apiKey":"k","tokens":[1],"list":[{"password":"x","language":"en"}]}}}])")
                  .status,
              200);
    const auto shared = call(app, "GET", "/api/v1/settings/shared", reader);
    EXPECT_EQ(shared.status, 200);
    EXPECT_FALSE(shared.body.contains("oidcProviderDetails"));
    EXPECT_FALSE(shared.body.contains("koboSettings"));
    EXPECT_TRUE(shared.body["oidcSessionDurationHours"].is_null());
    EXPECT_EQ(shared.body["metadataProviderSettings"], nlohmann::json::parse(R"({"p":{"enabled":true,"list":[{"language":"en"}]}})"));
    EXPECT_EQ(call(app, "GET", "/api/v1/settings", admin).body["oidcSessionDurationHours"], 12);
}

TEST_F(SettingsServed, StoredTextsReadWithTheirFallbacks) {
    app.exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'oidc_enabled', 'True'), "
             "('general', 'komga_group_unknown', 'no'), ('general', 'max_file_upload_size_in_mb', ' 20'), "
             "('general', 'pdf_cache_size_in_mb', '+20'), ('general', 'oidc_session_duration_hours', '0'), "
             "('general', 'upload_file_pattern', ''), ('general', 'kobo_settings', '{\"convertToKepub\":true'), "
             "('general', 'cover_cropping_settings', 'null'), ('general', 'oidc_redirect_uris', '[\"a\",1]')");
    const auto a = call(app, "GET", "/api/v1/settings", admin);
    EXPECT_EQ(a.body["oidcEnabled"], false);
    EXPECT_EQ(a.body["komgaGroupUnknown"], false);
    EXPECT_EQ(a.body["maxFileUploadSizeInMb"], 100);
    EXPECT_EQ(a.body["pdfCacheSizeInMb"], 20);
    EXPECT_TRUE(a.body["oidcSessionDurationHours"].is_null());
    EXPECT_EQ(a.body["uploadPattern"], "");
    EXPECT_EQ(a.body["koboSettings"]["convertToKepub"], true) << "a stored text that does not read hides no setting";
    EXPECT_EQ(a.body["koboSettings"].size(), 7u);
    ASSERT_TRUE(a.body.contains("coverCroppingSettings"));
    EXPECT_TRUE(a.body["coverCroppingSettings"].is_null());
    EXPECT_FALSE(a.body.contains("oidcRedirectUris"));
}

TEST(SettingsEnvironment, EnvironmentProviderReplacesTheStoredOneMasked) {
    AppFixture app([](AppState& s) {
        s.config.app.oidc.issuer = "https://id.example.org";
        s.config.app.oidc.client_id = "folioark";
        s.config.app.oidc.client_secret = "env-secret";
    });
    const auto admin = app.token_for(app.add_user("admin", {"permission_admin"}), "admin");
    const auto a = call(app, "GET", "/api/v1/settings", admin);
    EXPECT_EQ(a.body["oidcProviderDetails"],
              nlohmann::json::parse(R"({"claimMapping":null,"clientId":"folioark","clientSecret":"********",
                  "issuerUri":"https://id.example.org","managedByEnv":true,"providerName":"OIDC","tokenAuthMethod":null})"));
    EXPECT_EQ(a.text.find("env-secret"), std::string::npos);
}

TEST(PublicSettingsServed, AnswersWithoutATokenAndNeverTheSecret) {
    AppFixture app;
    EXPECT_EQ(call(app, "GET", "/api/v1/public-settings").text,
              R"({"oidcEnabled":false,"remoteAuthEnabled":false,"oidcProviderDetails":null,"oidcForceOnlyMode":false})");
    app.exec(R"(INSERT INTO app_settings (category, name, val) VALUES ('general', 'oidc_enabled', 'true'),
        ('general', 'oidc_force_only_mode', 'true'), ('general', 'oidc_provider_details',
        '{"providerName":"Id","clientId":"c1","clientSecret":"s3cr3t","issuerUri":"https://id","tokenAuthMethod":"client_secret_post","claimMapping":{"username":"preferred_username","groups":"groups"}}'))");
    const auto a = call(app, "GET", "/api/v1/public-settings");
    EXPECT_EQ(a.text, R"({"oidcEnabled":true,"remoteAuthEnabled":false,"oidcProviderDetails":{"providerName":"Id","clientId":"c1","issuerUri":"https://id","claimMapping":{"username":"preferred_username","name":"","email":""}},"oidcForceOnlyMode":true})");
    app.exec(R"(UPDATE app_settings SET val = '{"clientId":"c1"}' WHERE name = 'oidc_provider_details')");
    EXPECT_EQ(call(app, "GET", "/api/v1/public-settings").text,
              R"({"oidcEnabled":true,"remoteAuthEnabled":false,"oidcProviderDetails":null,"oidcForceOnlyMode":false})");
}

TEST(PublicSettingsServed, EnvironmentProviderAndForceDisable) {
    auto env = [](bool force_disable) {
        return [force_disable](AppState& s) {
            s.config.app.oidc.issuer = "https://id.example.org";
            s.config.app.oidc.client_id = "folioark";
            s.config.app.oidc.client_secret = "env-secret";
            s.config.app.force_disable_oidc = force_disable;
            s.config.app.remote_auth.enabled = true;
        };
    };
    AppFixture on(env(false));
    EXPECT_EQ(call(on, "GET", "/api/v1/public-settings").text,
              R"({"oidcEnabled":true,"remoteAuthEnabled":true,"oidcProviderDetails":{"providerName":"OIDC","clientId":"folioark","issuerUri":"https://id.example.org","claimMapping":{"username":"","name":"","email":""}},"oidcForceOnlyMode":false})");
    AppFixture off(env(true));
    EXPECT_EQ(call(off, "GET", "/api/v1/public-settings").text,
              R"({"oidcEnabled":false,"remoteAuthEnabled":true,"oidcProviderDetails":null,"oidcForceOnlyMode":false})");
}

}  // namespace
}  // namespace folioark::api::testing
