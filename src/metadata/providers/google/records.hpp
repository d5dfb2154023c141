/*
 * Gives the JSON reader typed records for one volumes answer, nested from the response through its
 * items down to identifiers and image links. Each json_record ties Google's camelCase keys to
 * members, and json::read_json walks these tables starting at GoogleBooksResponse.
 * volume_to_metadata then moves the values out of each item. Nested records are held by value, so
 * each one must be defined before the record that holds it.
 */
#pragma once
// The part of a Google Books volumes answer that the provider reads.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::metadata::providers::google {

// Both members are declared required, unlike those of the other records. The type is compared with
// "ISBN_13" and "ISBN_10"; other types are read but not used.
struct IndustryIdentifier {
    std::string type;
    std::string identifier;
    static constexpr auto json_record() {
        using S = IndustryIdentifier;
        return json::record("IndustryIdentifier", json::required("type", &S::type),
                            json::required("identifier", &S::identifier));
    }
};

// The links are alternatives of one cover: rewrite_cover tries them from extra_large down to
// small_thumbnail.
struct ImageLinks {
    std::optional<std::string> small_thumbnail;
    std::optional<std::string> thumbnail;
    std::optional<std::string> small;
    std::optional<std::string> medium;
    std::optional<std::string> large;
    std::optional<std::string> extra_large;
    static constexpr auto json_record() {
        using S = ImageLinks;
        return json::record("ImageLinks", json::optional("smallThumbnail", &S::small_thumbnail),
                            json::optional("thumbnail", &S::thumbnail), json::optional("small", &S::small),
                            json::optional("medium", &S::medium), json::optional("large", &S::large),
                            json::optional("extraLarge", &S::extra_large));
    }
};

// Optional members let a sparse volume be read. The title is optional here too, but
// volume_to_metadata drops a volume that has none.
struct VolumeInfo {
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> description;
    std::optional<std::vector<IndustryIdentifier>> industry_identifiers;
    std::optional<std::int32_t> page_count;
    std::optional<std::vector<std::string>> categories;
    std::optional<ImageLinks> image_links;
    std::optional<std::string> language;
    std::optional<std::string> info_link;
    static constexpr auto json_record() {
        using S = VolumeInfo;
        return json::record(
            "VolumeInfo", json::optional("title", &S::title), json::optional("subtitle", &S::subtitle),
            json::optional("authors", &S::authors), json::optional("publisher", &S::publisher),
            json::optional("publishedDate", &S::published_date), json::optional("description", &S::description),
            json::optional("industryIdentifiers", &S::industry_identifiers), json::optional("pageCount", &S::page_count),
            json::optional("categories", &S::categories), json::optional("imageLinks", &S::image_links),
            json::optional("language", &S::language), json::optional("infoLink", &S::info_link));
    }
};

// A missing volume_info drops this item alone, not the answer.
struct GoogleBooksItem {
    std::optional<std::string> id;
    std::optional<VolumeInfo> volume_info;
    static constexpr auto json_record() {
        using S = GoogleBooksItem;
        return json::record("GoogleBooksItem", json::optional("id", &S::id), json::optional("volumeInfo", &S::volume_info));
    }
};

// Without items the answer is valid and gives no candidates, which makes the provider's search go
// on to its next query text.
struct GoogleBooksResponse {
    std::optional<std::vector<GoogleBooksItem>> items;
    static constexpr auto json_record() {
        using S = GoogleBooksResponse;
        return json::record("GoogleBooksResponse", json::optional("items", &S::items));
    }
};

}  // namespace folioark::metadata::providers::google
