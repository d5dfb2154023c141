/*
 * Defines plain structs that the author handlers either fill from a request or return as a
 * response. Each one carries a constexpr json_record() that ties its members to their wire keys
 * and says how each key is treated. Queries and bodies are parsed through http::query and
 * http::json_body, and results go out through json::write_json. The structs check nothing across
 * members, so rules that span fields, locks or edit rights are left to the handlers.
 */
#pragma once
// The records of the authors API: one author with its edit locks, the entries of the plain
// and the paged lists, the update body and the query strings of the author routes.

#include "platform/json/paged.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::authors {

// apply_match builds this by position, so the member order is part of the contract: swapping two
// of the adjacent bools would still compile and send one lock under another's key.
struct AuthorDto {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> asin;
    bool name_locked = false;
    bool description_locked = false;
    bool asin_locked = false;
    bool photo_locked = false;
    // Taken from has_author_photo after the update and any download, so it tells whether a photo
    // and its thumbnail are on record, not whether the last download worked.
    bool has_photo = false;

    // The key strings are what clients see, so a member can be renamed freely but a key cannot.
    // The using lines stay inside the function to keep the json names out of every file that
    // includes this header.
    static constexpr auto json_record() {
        using S = AuthorDto;
        using namespace json;
        return record("AuthorDto", required("id", &S::id), optional("name", &S::name),
                      optional("description", &S::description), optional("asin", &S::asin),
                      required("nameLocked", &S::name_locked), required("descriptionLocked", &S::description_locked),
                      required("asinLocked", &S::asin_locked), required("photoLocked", &S::photo_locked),
                      required("hasPhoto", &S::has_photo));
    }
};

// GET /api/v1/authors.
struct AuthorListItem {
    // Also the event of the auto-match stream, where auto_match_one fills it by position; keep the
    // member order in step with it.
    std::int64_t id = 0;
    std::optional<std::string> name;
    // In an auto-match event this is the matched candidate's ASIN, not one read back from the row.
    std::optional<std::string> asin;
    // Auto-match events send 0 here without counting, so a client must not overwrite a known count
    // with it.
    std::int64_t book_count = 0;
    bool has_photo = false;

    static constexpr auto json_record() {
        using S = AuthorListItem;
        using namespace json;
        return record("AuthorListItem", required("id", &S::id), optional("name", &S::name), optional("asin", &S::asin),
                      required("bookCount", &S::book_count), required("hasPhoto", &S::has_photo));
    }
};

// GET /api/v1/authors/page.
struct AuthorSummaryDto {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> sort_name;
    std::optional<std::string> asin;
    bool has_photo = false;
    std::int64_t book_count = 0;
    std::int64_t read_count = 0;
    std::int64_t reading_count = 0;
    std::int64_t series_count = 0;
    std::vector<std::int64_t> library_ids;
    std::vector<std::string> categories;
    std::string read_status;
    std::int64_t reading_progress = 0;
    std::optional<std::string> latest_added_on;
    std::optional<std::string> last_read_time;
    // Empty is distinct from an average of 0.0.
    std::optional<double> avg_personal_rating;

    static constexpr auto json_record() {
        using S = AuthorSummaryDto;
        using namespace json;
        return record("AuthorSummaryDto", required("id", &S::id), optional("name", &S::name),
                      optional("sortName", &S::sort_name), optional("asin", &S::asin),
                      required("hasPhoto", &S::has_photo), required("bookCount", &S::book_count),
                      required("readCount", &S::read_count), required("readingCount", &S::reading_count),
                      required("seriesCount", &S::series_count), required("libraryIds", &S::library_ids),
                      required("categories", &S::categories), required("readStatus", &S::read_status),
                      required("readingProgress", &S::reading_progress),
                      optional("latestAddedOn", &S::latest_added_on), optional("lastReadTime", &S::last_read_time),
                      optional("avgPersonalRating", &S::avg_personal_rating));
    }
};

using AuthorPage = json::PagedResponse<AuthorSummaryDto>;

// PUT /api/v1/authors/{id}: an absent key and null both leave the value as it is.
struct AuthorUpdateRequest {
    // Since null reads the same as an absent key, null cannot be used to clear a value.
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> asin;
    // The lock flags have three states: empty keeps the lock, false releases it, true sets it.
    // Testing the optional itself tells only that the key was sent, so read the value as well.
    std::optional<bool> name_locked;
    std::optional<bool> description_locked;
    std::optional<bool> asin_locked;
    std::optional<bool> photo_locked;

    static constexpr auto json_record() {
        using S = AuthorUpdateRequest;
        using namespace json;
        // The name and the ASIN are limited in length here; the description is not.
        return record("AuthorUpdateRequest", defaulted("name", &S::name).max_text(max_name_text_bytes),
                      defaulted("description", &S::description), defaulted("asin", &S::asin).max_text(max_name_text_bytes), defaulted("nameLocked", &S::name_locked),
                      defaulted("descriptionLocked", &S::description_locked), defaulted("asinLocked", &S::asin_locked),
                      defaulted("photoLocked", &S::photo_locked));
    }
};

// GET /api/v1/authors/by-name.
struct AuthorNameQuery {
    std::string name;

    static constexpr auto json_record() {
        return json::record("AuthorNameQuery", json::required("name", &AuthorNameQuery::name));
    }
};

// GET /api/v1/authors/{id}/search-photos.
struct AuthorPhotoSearchQuery {
    // search_photos appends fixed words to this, so "Homer" is searched as "Homer author photo
    // portrait". The stored name of the author is not used.
    std::string q;

    static constexpr auto json_record() {
        return json::record("AuthorPhotoSearchQuery", json::required("q", &AuthorPhotoSearchQuery::q));
    }
};

// GET /api/v1/authors/{id}/search-metadata.
struct AuthorMetadataSearchQuery {
    // Either this or the ASIN must be present. The record cannot express that, so search_metadata
    // answers a bad request when both are missing. With both given the ASIN wins and this text is
    // ignored.
    std::optional<std::string> q;
    std::optional<std::string> asin;
    // Used only for a search by text; the lookup by ASIN passes no region.
    std::string region = "us";

    static constexpr auto json_record() {
        using S = AuthorMetadataSearchQuery;
        using namespace json;
        return record("AuthorMetadataSearchQuery", optional("q", &S::q), optional("asin", &S::asin),
                      defaulted("region", &S::region));
    }
};

// POST /api/v1/authors/{id}/quick-match.
struct AuthorRegionQuery {
    // Stays "us" when the key is absent. auto_match_one names "us" itself, so changing this
    // default does not change the list job.
    std::string region = "us";

    static constexpr auto json_record() {
        return json::record("AuthorRegionQuery", json::defaulted("region", &AuthorRegionQuery::region));
    }
};

// POST /api/v1/authors/{id}/match: an entry of the author catalogue named by its ASIN. The
// source is read but not consulted: the catalogue is the only one there is.
struct AuthorMatchRequest {
    std::string source;
    std::string asin;
    // Accepted in the body, but match_author does not pass it on.
    std::string region = "us";

    static constexpr auto json_record() {
        using S = AuthorMatchRequest;
        using namespace json;
        // The source stays required although nothing reads it: a body without it does not parse.
        return record("AuthorMatchRequest", required("source", &S::source), required("asin", &S::asin),
                      defaulted("region", &S::region));
    }
};

// One candidate of GET /api/v1/authors/{id}/search-metadata.
struct AuthorMetadataResult {
    // to_metadata_result fills this struct by position and sets the source to "AUDNEXUS" for each
    // candidate.
    std::string source;
    std::string asin;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> image_url;

    static constexpr auto json_record() {
        using S = AuthorMetadataResult;
        using namespace json;
        // A candidate without a description or an image goes out without that key, unlike the
        // optional members of the other records here.
        return record("AuthorMetadataResult", required("source", &S::source), required("asin", &S::asin),
                      required("name", &S::name), optional("description", &S::description).omit_when_empty(),
                      optional("imageUrl", &S::image_url).omit_when_empty());
    }
};

// POST /api/v1/authors/{id}/photo/url.
struct AuthorPhotoUrlQuery {
    // Arrives unchecked: photo_from_url applies the address policy and the size limit when it
    // fetches.
    std::string url;

    static constexpr auto json_record() {
        return json::record("AuthorPhotoUrlQuery", json::required("url", &AuthorPhotoUrlQuery::url));
    }
};

}  // namespace folioark::api::authors
