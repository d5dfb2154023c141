/*
 * Carries settings between the stored rows and the web client. `build_settings_dto` fills
 * `AppSettingsDto` from the rows, the handlers then add the disk type and either mask or strip the
 * secrets, and `json_record` fixes the key names and which empty members leave the output. Writes
 * do not use that record: they arrive as a list of `SettingRequest`, one name and value each, so a
 * client can change one setting without sending the rest.
 */
#pragma once
// The global settings record (full and shared views) and the body of a settings write.

#include "core/auth/oidc_records.hpp"
#include "platform/json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace folioark::api::settings {

// `oidcProviderDetails` of the full view: a stored provider that reads is written in its
// record's form (its six keys in declaration order, an absent one as null, `claimMapping`
// as its four keys or null), so the web client always finds every field; the environment's
// provider is a JSON object of its own.
struct OidcProviderDetailsView {
    // The alternative held decides the written form: the typed record goes out with its fixed
    // keys, the JSON one exactly as it was built, such as the object `env_provider_json` makes
    // with its extra `managedByEnv`.
    std::variant<core::auth::oidc::OidcProviderConfig, nlohmann::json> value;
};

// `json_record` names this codec explicitly for `oidcProviderDetails`, because the member holds
// either of two types and the choice is made at each write.
struct OidcProviderDetailsCodec {
    using value_type = OidcProviderDetailsView;
    void read(json::TextReader& r, OidcProviderDetailsView& out) const {
        // Reading accepts any JSON and lands in the JSON alternative, so a record that was written
        // from the typed provider and read back no longer holds the typed one.
        nlohmann::json any;
        json::AnyCodec{}.read(r, any);
        out.value = std::move(any);
    }
    void write(json::Writer& w, const OidcProviderDetailsView& v) const {
        if (const auto* stored = std::get_if<core::auth::oidc::OidcProviderConfig>(&v.value)) {
            json::RecordCodec<core::auth::oidc::OidcProviderConfig>{}.write(w, *stored);
        } else {
            // With two alternatives, a null `get_if` above means the JSON one is held, so this
            // `get` finds its type.
            json::AnyCodec{}.write(w, std::get<nlohmann::json>(v.value));
        }
    }
};

// Plain members always have a value to write, while an empty optional means there is nothing to
// show for that setting. The initial values below hold until something assigns the member.
struct AppSettingsDto {
    bool auto_book_search = false;
    bool similar_book_recommendation = false;
    // The JSON settings are kept as free JSON rather than typed records, so members unknown to
    // this code still reach the client. Masking therefore has to find secrets by member name at
    // every depth.
    std::optional<nlohmann::json> default_metadata_refresh_options;
    std::optional<nlohmann::json> library_metadata_refresh_options;
    std::string upload_pattern;
    std::optional<std::string> move_file_pattern;
    bool opds_server_enabled = false;
    bool komga_api_enabled = false;
    bool komga_group_unknown = true;
    // Not a setting a client can switch here: the handlers pass it in from the loaded
    // configuration.
    bool remote_auth_enabled = false;
    bool metadata_download_on_bookdrop = true;
    bool oidc_enabled = false;
    std::optional<OidcProviderDetailsView> oidc_provider_details;
    std::optional<nlohmann::json> oidc_auto_provision_details;
    std::optional<std::int32_t> oidc_session_duration_hours;
    std::optional<std::string> oidc_group_sync_mode;
    bool oidc_force_only_mode = false;
    std::optional<std::vector<std::string>> oidc_redirect_uris;
    std::optional<nlohmann::json> metadata_provider_settings;
    std::optional<nlohmann::json> metadata_match_weights;
    std::optional<nlohmann::json> metadata_persistence_settings;
    std::optional<nlohmann::json> metadata_public_reviews_settings;
    std::optional<nlohmann::json> kobo_settings;
    std::optional<nlohmann::json> cover_cropping_settings;
    std::optional<nlohmann::json> metadata_provider_specific_fields;
    std::int32_t pdf_cache_size_in_mb = 5120;
    std::int32_t max_file_upload_size_in_mb = 100;
    // Left empty by `build_settings_dto`; both read paths set it before writing the record.
    std::optional<std::string> disk_type;

    static constexpr auto json_record() {
        using S = AppSettingsDto;
        using namespace json;
        // `omit_when_empty` drops the key when the optional has no value.
        // `oidcSessionDurationHours` and `oidcGroupSyncMode` are not marked so, and appear as null
        // instead: with neither set, the client still finds both keys, but no `koboSettings` key
        // if that one is empty.
        return record(
            "AppSettingsDto", required("autoBookSearch", &S::auto_book_search),
            required("similarBookRecommendation", &S::similar_book_recommendation),
            optional("defaultMetadataRefreshOptions", &S::default_metadata_refresh_options).omit_when_empty(),
            optional("libraryMetadataRefreshOptions", &S::library_metadata_refresh_options).omit_when_empty(),
            required("uploadPattern", &S::upload_pattern),
            optional("moveFilePattern", &S::move_file_pattern).omit_when_empty(),
            required("opdsServerEnabled", &S::opds_server_enabled), required("komgaApiEnabled", &S::komga_api_enabled),
            required("komgaGroupUnknown", &S::komga_group_unknown),
            required("remoteAuthEnabled", &S::remote_auth_enabled),
            required("metadataDownloadOnBookdrop", &S::metadata_download_on_bookdrop),
            required("oidcEnabled", &S::oidc_enabled),
            optional("oidcProviderDetails", &S::oidc_provider_details, OidcProviderDetailsCodec{}).omit_when_empty(),
            optional("oidcAutoProvisionDetails", &S::oidc_auto_provision_details).omit_when_empty(),
            optional("oidcSessionDurationHours", &S::oidc_session_duration_hours),
            optional("oidcGroupSyncMode", &S::oidc_group_sync_mode),
            required("oidcForceOnlyMode", &S::oidc_force_only_mode),
            optional("oidcRedirectUris", &S::oidc_redirect_uris).omit_when_empty(),
            optional("metadataProviderSettings", &S::metadata_provider_settings).omit_when_empty(),
            optional("metadataMatchWeights", &S::metadata_match_weights).omit_when_empty(),
            optional("metadataPersistenceSettings", &S::metadata_persistence_settings).omit_when_empty(),
            optional("metadataPublicReviewsSettings", &S::metadata_public_reviews_settings).omit_when_empty(),
            optional("koboSettings", &S::kobo_settings).omit_when_empty(),
            optional("coverCroppingSettings", &S::cover_cropping_settings).omit_when_empty(),
            optional("metadataProviderSpecificFields", &S::metadata_provider_specific_fields).omit_when_empty(),
            required("pdfCacheSizeInMb", &S::pdf_cache_size_in_mb),
            required("maxFileUploadSizeInMb", &S::max_file_upload_size_in_mb),
            optional("diskType", &S::disk_type).omit_when_empty());
    }
};

// One element of the body of PUT /api/v1/settings; `value` may be any JSON value, null too.
struct SettingRequest {
    // The client's key, such as "KOBO_SETTINGS", looked up in `setting_key_map`; a name not found
    // there becomes the stored name itself.
    std::string name;
    nlohmann::json value;

    static constexpr auto json_record() {
        using S = SettingRequest;
        // The key `value` has to be present, but null is a value: {"name": "X", "value": null} is
        // accepted and stored as empty text.
        return json::record("SettingRequest", json::required("name", &S::name), json::required("value", &S::value));
    }
};

}  // namespace folioark::api::settings
