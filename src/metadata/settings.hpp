#pragma once
// The administrator's per-provider choices, kept as one JSON text in the application settings.

#include "platform/json/record.hpp"

#include <optional>
#include <string>

namespace folioark::metadata {

struct ProviderSetting {
    std::optional<bool> enabled;
    std::optional<std::string> api_key;
    std::optional<std::string> cookie;
    std::optional<std::string> domain;
    std::optional<std::string> language;

    // Off only when switched off explicitly.
    bool is_enabled() const { return enabled.value_or(true); }

    static constexpr auto json_record() {
        using S = ProviderSetting;
        return json::record("ProviderSetting", json::defaulted("enabled", &S::enabled),
                            json::defaulted("apiKey", &S::api_key), json::defaulted("cookie", &S::cookie),
                            json::defaulted("domain", &S::domain), json::defaulted("language", &S::language));
    }
};

struct MetadataProviderSettings {
    ProviderSetting amazon;
    ProviderSetting comicvine;
    ProviderSetting good_reads;
    ProviderSetting google;
    ProviderSetting hardcover;
    ProviderSetting douban;
    ProviderSetting lubimyczytac;
    ProviderSetting ranobedb;
    ProviderSetting audible;

    static constexpr auto json_record() {
        using S = MetadataProviderSettings;
        return json::record("MetadataProviderSettings", json::defaulted("amazon", &S::amazon),
                            json::defaulted("comicvine", &S::comicvine), json::defaulted("goodReads", &S::good_reads),
                            json::defaulted("google", &S::google), json::defaulted("hardcover", &S::hardcover),
                            json::defaulted("douban", &S::douban), json::defaulted("lubimyczytac", &S::lubimyczytac),
                            json::defaulted("ranobedb", &S::ranobedb), json::defaulted("audible", &S::audible));
    }

    // The stored text read leniently: nothing gives the defaults; a text that does not read
    // as a whole is logged and gives the defaults too. Never fails.
    static MetadataProviderSettings parse(const std::optional<std::string>& text);
};

// The name of the stored setting (category "general").
inline constexpr const char* metadata_provider_settings_name = "metadata_provider_settings";

}  // namespace folioark::metadata
