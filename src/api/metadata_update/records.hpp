#pragma once
// The request records of the metadata editing routes. The single-book update takes its body
// as any JSON value first (it must see explicit nulls) and reads the update from that value;
// the bulk edit and the lock toggles are read straight from the request text, so a key given
// twice is refused there.

#include "core/models/enums.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "platform/json/lenient.hpp"
#include "platform/json/record.hpp"
#include "platform/json/shape.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::metadata_update {

using core::models::enums::MetadataReplaceMode;
using core::repository::ComicMetadataUpdatePayload;
using core::repository::MetadataClearFlags;
using core::repository::MetadataUpdatePayload;

// The query string of PUT /api/v1/books/{bookId}/metadata.
struct MetadataUpdateQuery {
    bool merge_categories = false;
    bool merge_moods = false;
    bool merge_tags = false;
    std::optional<MetadataReplaceMode> replace_mode;

    static constexpr auto json_record() {
        using S = MetadataUpdateQuery;
        return json::record("MetadataUpdateQuery", json::defaulted("mergeCategories", &S::merge_categories),
                            json::defaulted("mergeMoods", &S::merge_moods), json::defaulted("mergeTags", &S::merge_tags),
                            json::optional("replaceMode", &S::replace_mode));
    }
};

// The body of the single-book update. The readers below throw json::ReadError with the bare
// message of the first mismatch (no path: the value is already parsed).
struct MetadataUpdateWrapper {
    MetadataUpdatePayload metadata;
    MetadataClearFlags clear_flags;

    static MetadataUpdateWrapper from_value(const nlohmann::json& value);
    // The keys from_value reads, for the reference.
    static constexpr std::array<json::ShapeMember, 2> json_shape() {
        return {{{"metadata", json::Presence::required, "{title?: text, authors?: [text], …}"},
                 {"clearFlags", json::Presence::defaulted, "{title?: true/false, …}"}}};
    }
};
MetadataUpdatePayload payload_from_value(const nlohmann::json& value);
ComicMetadataUpdatePayload comic_payload_from_value(const nlohmann::json& value);
MetadataClearFlags clear_flags_from_value(const nlohmann::json& value);

// The integer and decimal readers of the update: a number, a numeric text or null.
std::optional<std::int32_t> string_or_num(const nlohmann::json& value);
std::optional<double> string_or_num_decimal(const nlohmann::json& value);

// The clear flags with their JSON form, for the bodies read from text.
struct ClearFlagsRecord : MetadataClearFlags {
    static constexpr auto json_record() {
        using S = ClearFlagsRecord;
        using B = MetadataClearFlags;
        const auto flag = [](std::string_view key, bool B::*member) {
            return json::defaulted(key, static_cast<bool S::*>(member));
        };
        return json::record(
            "MetadataClearFlags", flag("title", &B::title), flag("subtitle", &B::subtitle),
            flag("publisher", &B::publisher), flag("publishedDate", &B::published_date),
            flag("description", &B::description), flag("seriesName", &B::series_name),
            flag("seriesNumber", &B::series_number), flag("seriesTotal", &B::series_total), flag("isbn13", &B::isbn_13),
            flag("isbn10", &B::isbn_10), flag("asin", &B::asin), flag("goodreadsId", &B::goodreads_id),
            flag("comicvineId", &B::comicvine_id), flag("hardcoverId", &B::hardcover_id),
            flag("hardcoverBookId", &B::hardcover_book_id), flag("googleId", &B::google_id),
            flag("pageCount", &B::page_count), flag("language", &B::language), flag("amazonRating", &B::amazon_rating),
            flag("amazonReviewCount", &B::amazon_review_count), flag("goodreadsRating", &B::goodreads_rating),
            flag("goodreadsReviewCount", &B::goodreads_review_count), flag("hardcoverRating", &B::hardcover_rating),
            flag("hardcoverReviewCount", &B::hardcover_review_count), flag("lubimyczytacId", &B::lubimyczytac_id),
            flag("lubimyczytacRating", &B::lubimyczytac_rating), flag("ranobedbId", &B::ranobedb_id),
            flag("ranobedbRating", &B::ranobedb_rating), flag("audibleId", &B::audible_id),
            flag("audibleRating", &B::audible_rating), flag("audibleReviewCount", &B::audible_review_count),
            flag("doubanId", &B::douban_id), flag("doubanRating", &B::douban_rating),
            flag("doubanReviewCount", &B::douban_review_count), flag("authors", &B::authors),
            flag("categories", &B::categories), flag("moods", &B::moods), flag("tags", &B::tags),
            flag("cover", &B::cover), flag("audiobookCover", &B::audiobook_cover), flag("reviews", &B::reviews),
            flag("narrator", &B::narrator), flag("abridged", &B::abridged), flag("ageRating", &B::age_rating),
            flag("contentRating", &B::content_rating));
    }
};

// PUT /api/v1/books/bulk-edit-metadata.
struct BulkMetadataUpdateRequest {
    std::vector<std::int64_t> book_ids;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> publisher;
    std::optional<std::string> language;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::optional<std::string> published_date;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::vector<std::string>> moods;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::int32_t> age_rating;
    std::optional<std::string> content_rating;
    bool merge_authors = false;
    bool merge_categories = false;
    bool merge_moods = false;
    bool merge_tags = false;
    ClearFlagsRecord clear_flags;
    bool clear_authors = false;
    bool clear_publisher = false;
    bool clear_language = false;
    bool clear_series_name = false;
    bool clear_series_number = false;
    bool clear_series_total = false;
    bool clear_published_date = false;
    bool clear_categories = false;
    bool clear_moods = false;
    bool clear_tags = false;
    bool clear_age_rating = false;
    bool clear_content_rating = false;

    static constexpr auto json_record() {
        using S = BulkMetadataUpdateRequest;
        using namespace json;
        return record("BulkMetadataUpdateRequest", required("bookIds", &S::book_ids), optional("authors", &S::authors),
                      optional("publisher", &S::publisher), optional("language", &S::language),
                      optional("seriesName", &S::series_name),
                      optional("seriesNumber", &S::series_number, json::number_or_text),
                      optional("seriesTotal", &S::series_total, json::lenient_i32),
                      optional("publishedDate", &S::published_date), optional("categories", &S::categories).alias("genres"),
                      optional("moods", &S::moods), optional("tags", &S::tags),
                      optional("ageRating", &S::age_rating, json::lenient_i32),
                      optional("contentRating", &S::content_rating), defaulted("mergeAuthors", &S::merge_authors),
                      defaulted("mergeCategories", &S::merge_categories), defaulted("mergeMoods", &S::merge_moods),
                      defaulted("mergeTags", &S::merge_tags), defaulted("clearFlags", &S::clear_flags),
                      defaulted("clearAuthors", &S::clear_authors), defaulted("clearPublisher", &S::clear_publisher),
                      defaulted("clearLanguage", &S::clear_language), defaulted("clearSeriesName", &S::clear_series_name),
                      defaulted("clearSeriesNumber", &S::clear_series_number),
                      defaulted("clearSeriesTotal", &S::clear_series_total),
                      defaulted("clearPublishedDate", &S::clear_published_date),
                      defaulted("clearCategories", &S::clear_categories).alias("clearGenres"),
                      defaulted("clearMoods", &S::clear_moods), defaulted("clearTags", &S::clear_tags),
                      defaulted("clearAgeRating", &S::clear_age_rating),
                      defaulted("clearContentRating", &S::clear_content_rating));
    }
};

// The one update a bulk edit applies to every listed book: the request's values, no lock
// flag, and the clear flags of both places joined.
struct BulkUpdate {
    MetadataUpdatePayload payload;
    MetadataClearFlags clear_flags;
    bool merge_authors = false;
    bool merge_categories = false;
    bool merge_moods = false;
    bool merge_tags = false;
};
BulkUpdate bulk_update_from_request(const BulkMetadataUpdateRequest& request);

// PUT /api/v1/books/metadata/toggle-all-lock.
struct ToggleAllLockRequest {
    std::vector<std::int64_t> book_ids;
    bool lock = false;

    static constexpr auto json_record() {
        using S = ToggleAllLockRequest;
        return json::record("ToggleAllLockRequest", json::required("bookIds", &S::book_ids),
                            json::required("lock", &S::lock));
    }
};

// PUT /api/v1/books/metadata/toggle-field-locks.
struct ToggleFieldLocksRequest {
    std::vector<std::int64_t> book_ids;
    std::map<std::string, std::string> field_actions;

    static constexpr auto json_record() {
        using S = ToggleFieldLocksRequest;
        return json::record("ToggleFieldLocksRequest", json::required("bookIds", &S::book_ids),
                            json::required("fieldActions", &S::field_actions));
    }
};

// The lock column a field name of the web client stands for ("seriesName", "seriesNameLocked"
// and "series_name_locked" all give "series_name_locked"); the caller still checks the result
// against the fixed column list before it goes near a statement.
std::string lock_column_for_field(std::string_view field);
// Whether an action text locks ("lock" in any ASCII case); any other text unlocks.
bool action_locks(std::string_view action);

}  // namespace folioark::api::metadata_update
