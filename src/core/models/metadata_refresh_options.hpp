#pragma once
// How an online metadata refresh runs: which fields, from which providers in which order,
// and how fetched values replace stored ones. Stored as the client sent it (the settings
// "quick_book_match" and "library_metadata_refresh_options", and the `refreshOptions` of a
// manual refresh task) and read strictly:
//
//   auto one  = json::read_json<MetadataRefreshOptions>(text);
//   auto list = json::read_json<std::vector<MetadataRefreshOptions>>(text);   // must be an array
//   auto node = json::read_value<MetadataRefreshOptions>(task_options.at("refreshOptions"));

#include "core/models/enums.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value_read.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::core::models {

// The providers of one field in priority order; the texts are provider names as sent.
struct FieldProvider {
    std::optional<std::string> p1;
    std::optional<std::string> p2;
    std::optional<std::string> p3;
    std::optional<std::string> p4;

    // p1 to p4 in order, passing over empty slots and texts that name no provider.
    std::vector<enums::MetadataProvider> providers() const;

    static constexpr auto json_record() {
        using S = FieldProvider;
        return json::record("FieldProvider", json::defaulted("p1", &S::p1), json::defaulted("p2", &S::p2),
                            json::defaulted("p3", &S::p3), json::defaulted("p4", &S::p4));
    }
};

struct MetadataRefreshOptions {
    std::optional<std::int64_t> library_id;
    bool refresh_covers = false;
    bool merge_categories = false;
    bool review_before_apply = false;
    enums::MetadataReplaceMode replace_mode = enums::MetadataReplaceMode::ReplaceMissing;
    std::vector<enums::MetadataProvider> providers;
    std::optional<std::map<std::string, FieldProvider>> field_options;
    std::optional<std::map<std::string, bool>> enabled_fields;

    // A field is refreshed unless `enabledFields` maps its key to false.
    bool field_enabled(const std::string& key) const;
    // The providers for a field, when `fieldOptions` yields at least one for it.
    std::optional<std::vector<enums::MetadataProvider>> field_providers(const std::string& key) const;

    static constexpr auto json_record() {
        using S = MetadataRefreshOptions;
        return json::record("MetadataRefreshOptions", json::defaulted("libraryId", &S::library_id),
                            json::defaulted("refreshCovers", &S::refresh_covers),
                            json::defaulted("mergeCategories", &S::merge_categories),
                            json::defaulted("reviewBeforeApply", &S::review_before_apply),
                            json::defaulted("replaceMode", &S::replace_mode), json::defaulted("providers", &S::providers),
                            json::defaulted("fieldOptions", &S::field_options),
                            json::defaulted("enabledFields", &S::enabled_fields));
    }
};

// The field keys the metadata merge looks up, in its order.
inline constexpr std::string_view metadata_field_keys[] = {
    "title", "subtitle", "publisher", "publishedDate", "description", "language", "pageCount", "isbn13", "isbn10",
    "narrator", "seriesName", "seriesNumber", "seriesTotal", "asin", "ageRating", "contentRating", "cover", "goodreadsId",
    "hardcoverId", "hardcoverBookId", "googleId", "comicvineId", "lubimyczytacId", "ranobedbId", "audibleId",
    "amazonRating", "amazonReviewCount", "goodreadsRating", "goodreadsReviewCount", "hardcoverRating",
    "hardcoverReviewCount", "lubimyczytacRating", "ranobedbRating", "audibleRating", "audibleReviewCount", "authors",
    "categories", "moods", "tags",
};

inline std::vector<enums::MetadataProvider> FieldProvider::providers() const {
    std::vector<enums::MetadataProvider> out;
    for (const auto* slot : {&p1, &p2, &p3, &p4}) {
        if (!*slot) continue;
        if (auto p = enums::try_from_str<enums::MetadataProvider>(**slot)) out.push_back(*p);
    }
    return out;
}

inline bool MetadataRefreshOptions::field_enabled(const std::string& key) const {
    if (!enabled_fields) return true;
    const auto it = enabled_fields->find(key);
    return it == enabled_fields->end() || it->second;
}

inline std::optional<std::vector<enums::MetadataProvider>> MetadataRefreshOptions::field_providers(const std::string& key) const {
    if (!field_options) return std::nullopt;
    const auto it = field_options->find(key);
    if (it == field_options->end()) return std::nullopt;
    auto list = it->second.providers();
    if (list.empty()) return std::nullopt;
    return list;
}

}  // namespace folioark::core::models
