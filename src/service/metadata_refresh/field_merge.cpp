/*
 * Builds a metadata update by settling each field on its own, so one result can mix values from
 * several providers. merge_fetched_metadata starts from an empty payload and hands every field it
 * fills to single or list, which first ask enabled whether the field takes part and then walk the
 * providers given by order_for. A field that is switched off, or for which no candidate has a
 * value, stays absent in the payload. The context's default_order_only flag is taken as given
 * here, so the caller has to compute it with the function of that name from the same options.
 */
#include "service/metadata_refresh/field_merge.hpp"

#include <algorithm>

namespace folioark::service::metadata_refresh {

namespace {

using Candidates = std::map<MetadataProvider, FetchedMetadata>;
using core::repository::MetadataUpdatePayload;

// Only an explicit false switches a field off: missing options, a missing or empty map and an
// unlisted key all count as enabled. With {"title": false}, title is skipped while subtitle is
// still refreshed.
bool enabled(const MergeContext& context, const std::string& key) {
    const auto* options = context.options;
    if (!options || !options->enabled_fields || options->enabled_fields->empty()) return true;
    const auto found = options->enabled_fields->find(key);
    return found == options->enabled_fields->end() || found->second;
}

// A field's own order replaces the refresh's list and does not extend it. If the list is Google,
// Amazon and the field names only Amazon, Google's value is not used for that field even when
// Amazon has none.
std::vector<MetadataProvider> order_for(const MergeContext& context, const std::string& key) {
    if (context.options) {
        if (auto own = pick_field_value(*context.options, key)) return *own;
    }
    return context.providers;
}

// The first value in the field's order; a candidate without one is passed over.
template <class T>
void single(const Candidates& candidates, const MergeContext& context, const std::string& key,
            std::optional<T> FetchedMetadata::*from, std::optional<T>& to) {
    if (!enabled(context, key)) return;
    for (const auto provider : order_for(context, key)) {
        const auto found = candidates.find(provider);
        // The test is for presence, not content. With the order Google, Amazon, a page count of 0
        // from Google is taken and Amazon's 320 is not looked at.
        if (found == candidates.end() || !(found->second.*from)) continue;
        to = *(found->second.*from);
        return;
    }
}

// The entries of the first non-empty list in the field's order, or of all of them when the
// field gathers; exact repeats dropped; an empty result leaves the field absent.
void list(const Candidates& candidates, const MergeContext& context, const std::string& key,
          std::vector<std::string> FetchedMetadata::*from, std::optional<std::vector<std::string>>& to, bool gathers) {
    if (!enabled(context, key)) return;
    std::vector<std::string> out;
    for (const auto provider : order_for(context, key)) {
        const auto found = candidates.find(provider);
        if (found == candidates.end() || (found->second.*from).empty()) continue;
        for (const auto& entry : found->second.*from) {
            // Comparison is exact and first-seen order is kept. Gathering [Ann, Bob] and then
            // [bob, Ann] gives Ann, Bob, bob.
            if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
        }
        // Reached only after a provider with a non-empty list, so empty lists do not use up the
        // turn.
        if (!gathers) break;
    }
    if (!out.empty()) to = std::move(out);
}

}  // namespace

std::optional<std::vector<MetadataProvider>> pick_field_value(const MetadataRefreshOptions& options, const std::string& key) {
    return options.field_providers(key);
}

// Missing options and an empty map both give true. Whether a field is enabled plays no part, so an
// order set on a switched-off field also turns the result to false.
bool default_order_only(const MetadataRefreshOptions* options) {
    if (!options || !options->field_options) return true;
    return std::none_of(options->field_options->begin(), options->field_options->end(),
                        [](const auto& entry) { return !entry.second.providers().empty(); });
}

MetadataUpdatePayload merge_fetched_metadata(const Candidates& c, const MergeContext& x) {
    MetadataUpdatePayload p;
    using F = FetchedMetadata;
    // The key strings must match those used in the options' maps exactly: a misspelt key is found
    // in neither map, so the field would count as enabled and follow the general order without any
    // error.
    single(c, x, "title", &F::title, p.title);
    single(c, x, "subtitle", &F::subtitle, p.subtitle);
    single(c, x, "publisher", &F::publisher, p.publisher);
    single(c, x, "publishedDate", &F::published_date, p.published_date);
    single(c, x, "description", &F::description, p.description);
    single(c, x, "language", &F::language, p.language);
    single(c, x, "pageCount", &F::page_count, p.page_count);
    single(c, x, "isbn13", &F::isbn13, p.isbn_13);
    single(c, x, "isbn10", &F::isbn10, p.isbn_10);
    single(c, x, "narrator", &F::narrator, p.narrator);
    single(c, x, "seriesName", &F::series_name, p.series_name);
    single(c, x, "seriesNumber", &F::series_number, p.series_number);
    single(c, x, "seriesTotal", &F::series_total, p.series_total);
    single(c, x, "asin", &F::asin, p.asin);
    single(c, x, "ageRating", &F::age_rating, p.age_rating);
    single(c, x, "contentRating", &F::content_rating, p.content_rating);
    // The key is "cover" although the member on both sides is the thumbnail URL.
    single(c, x, "cover", &F::thumbnail_url, p.thumbnail_url);
    single(c, x, "goodreadsId", &F::goodreads_id, p.goodreads_id);
    single(c, x, "hardcoverId", &F::hardcover_id, p.hardcover_id);
    single(c, x, "hardcoverBookId", &F::hardcover_book_id, p.hardcover_book_id);
    single(c, x, "googleId", &F::google_id, p.google_id);
    single(c, x, "comicvineId", &F::comicvine_id, p.comicvine_id);
    single(c, x, "lubimyczytacId", &F::lubimyczytac_id, p.lubimyczytac_id);
    single(c, x, "ranobedbId", &F::ranobedb_id, p.ranobedb_id);
    single(c, x, "audibleId", &F::audible_id, p.audible_id);
    single(c, x, "amazonRating", &F::amazon_rating, p.amazon_rating);
    single(c, x, "amazonReviewCount", &F::amazon_review_count, p.amazon_review_count);
    single(c, x, "goodreadsRating", &F::goodreads_rating, p.goodreads_rating);
    single(c, x, "goodreadsReviewCount", &F::goodreads_review_count, p.goodreads_review_count);
    single(c, x, "hardcoverRating", &F::hardcover_rating, p.hardcover_rating);
    single(c, x, "hardcoverReviewCount", &F::hardcover_review_count, p.hardcover_review_count);
    single(c, x, "lubimyczytacRating", &F::lubimyczytac_rating, p.lubimyczytac_rating);
    single(c, x, "ranobedbRating", &F::ranobedb_rating, p.ranobedb_rating);
    single(c, x, "audibleRating", &F::audible_rating, p.audible_rating);
    single(c, x, "audibleReviewCount", &F::audible_review_count, p.audible_review_count);
    const bool gathers = x.default_order_only;
    list(c, x, "authors", &F::authors, p.authors, gathers);
    // Categories can gather through merge_categories even when some field has its own order; the
    // other three lists depend on the flag alone.
    list(c, x, "categories", &F::categories, p.categories, gathers || (x.options && x.options->merge_categories));
    list(c, x, "moods", &F::moods, p.moods, gathers);
    list(c, x, "tags", &F::tags, p.tags, gathers);
    return p;
}

}  // namespace folioark::service::metadata_refresh
