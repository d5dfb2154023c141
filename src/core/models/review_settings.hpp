#pragma once
// Public reviews fetched from metadata providers: whether they are downloaded, and per
// source whether it is used and how many reviews a book keeps. Stored as the JSON of the
// setting "metadata_public_reviews_settings"; every field left out of the stored object keeps
// its value from the default record.

#include "platform/json/read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::models {

struct ReviewProviderConfig {
    std::string provider;  // a MetadataProvider name; any text is kept
    bool enabled = false;
    std::uint64_t max_reviews = 5;

    bool operator==(const ReviewProviderConfig&) const = default;
    static constexpr auto json_record() {
        using S = ReviewProviderConfig;
        return json::record("ReviewProviderConfig", json::defaulted("provider", &S::provider),
                            json::defaulted("enabled", &S::enabled), json::defaulted("maxReviews", &S::max_reviews));
    }
};

struct PublicReviewSettings {
    bool download_enabled = true;
    bool auto_download_enabled = false;
    std::vector<ReviewProviderConfig> providers{{"Amazon", true, 5}, {"GoodReads", false, 5}, {"Douban", false, 5}};

    bool operator==(const PublicReviewSettings&) const = default;

    // The stored text read over the default record; an absent row gives the default, and a
    // text that does not read gives it too with the warning
    // "Malformed metadata_public_reviews_settings; using defaults".
    static PublicReviewSettings from_stored(const std::optional<std::string>& stored);

    static constexpr auto json_record() {
        using S = PublicReviewSettings;
        return json::record("PublicReviewSettings", json::defaulted("downloadEnabled", &S::download_enabled),
                            json::defaulted("autoDownloadEnabled", &S::auto_download_enabled),
                            json::defaulted("providers", &S::providers));
    }
};

}  // namespace folioark::core::models
