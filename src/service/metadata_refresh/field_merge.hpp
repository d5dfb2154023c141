#pragma once
// Turning the candidates of several metadata providers into one metadata update, field by
// field: whether the field is refreshed at all, in which provider order the candidates are
// asked for it, and whether a name list gathers entries from several candidates. Pure: no
// I/O, no state, no failure.

#include "core/models/enums.hpp"
#include "core/models/metadata_refresh_options.hpp"
#include "core/repository/metadata_update_payload.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::metadata_refresh {

using core::models::MetadataRefreshOptions;
using core::models::enums::MetadataProvider;

// One provider's candidate, as far as the merge reads it. An empty text or a zero is a
// value; a list counts only when it holds an entry.
struct FetchedMetadata {
    std::optional<std::string> title, subtitle, publisher, published_date, description, language, isbn13, isbn10,
        narrator, series_name, asin, content_rating, thumbnail_url, goodreads_id, hardcover_id, hardcover_book_id,
        google_id, comicvine_id, lubimyczytac_id, ranobedb_id, audible_id, douban_id;
    std::optional<std::int32_t> page_count, series_total, age_rating, amazon_review_count, goodreads_review_count,
        hardcover_review_count, audible_review_count, douban_review_count;
    std::optional<double> series_number, amazon_rating, goodreads_rating, hardcover_rating, lubimyczytac_rating,
        ranobedb_rating, audible_rating, douban_rating;
    std::optional<bool> abridged;
    std::vector<std::string> authors, categories, moods, tags;
};

struct MergeContext {
    // The refresh's provider list: the order of every field without one of its own.
    std::vector<MetadataProvider> providers;
    const MetadataRefreshOptions* options = nullptr;
    // True when no field has a provider order of its own; then the name lists gather.
    bool default_order_only = true;
};

// The field's own provider order from `fieldOptions`, when it names at least one provider.
std::optional<std::vector<MetadataProvider>> pick_field_value(const MetadataRefreshOptions& options,
                                                              const std::string& key);

// Whether no entry of the options' `fieldOptions` names a provider.
bool default_order_only(const MetadataRefreshOptions* options);

core::repository::MetadataUpdatePayload merge_fetched_metadata(const std::map<MetadataProvider, FetchedMetadata>& candidates,
                                                              const MergeContext& context);

}  // namespace folioark::service::metadata_refresh
