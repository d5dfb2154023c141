/*
 * Binds catalogue JSON to plain structs, where a struct's json_record() table ties its JSON keys
 * to its fields. The records nest: the container and the list at the end hold AudibleProduct,
 * which holds contributors, series, a rating and category ladders. The two parse functions turn a
 * response body into one of those outer records. Nearly all values are optional, so code that
 * walks a record has to test each level before it reads the next.
 */
#pragma once
// The Audible catalogue answers the provider reads: a product lookup and a keyword search.

#include "platform/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::audible {

struct AudibleContributor {
    std::optional<std::string> name;
    static constexpr auto json_record() {
        return json::record("AudibleContributor", json::optional("name", &AudibleContributor::name));
    }
};

struct AudibleSeries {
    std::optional<std::string> title;
    // Kept as text, so a position that is not a whole number, such as "1.5" or "1-3", fits without
    // loss.
    std::optional<std::string> sequence;
    static constexpr auto json_record() {
        return json::record("AudibleSeries", json::optional("title", &AudibleSeries::title),
                            json::optional("sequence", &AudibleSeries::sequence));
    }
};

struct AudibleRatingDistribution {
    std::optional<double> average_rating;
    static constexpr auto json_record() {
        return json::record("AudibleRatingDistribution", json::optional("average_rating", &AudibleRatingDistribution::average_rating));
    }
};

struct AudibleRating {
    std::optional<std::int32_t> num_reviews;
    // Optional inside an optional record: reaching the average takes three tests, for the rating,
    // this distribution and the number in it.
    std::optional<AudibleRatingDistribution> overall_distribution;
    static constexpr auto json_record() {
        return json::record("AudibleRating", json::optional("num_reviews", &AudibleRating::num_reviews),
                            json::optional("overall_distribution", &AudibleRating::overall_distribution));
    }
};

struct AudibleCategory {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("AudibleCategory", json::optional("name", &AudibleCategory::name)); }
};

struct AudibleCategoryLadder {
    // A plain vector, unlike the optional lists of AudibleProduct, so a reader cannot tell a
    // missing ladder from an empty one.
    std::vector<AudibleCategory> ladder;
    static constexpr auto json_record() {
        return json::record("AudibleCategoryLadder", json::defaulted("ladder", &AudibleCategoryLadder::ladder));
    }
};

struct AudibleProduct {
    std::optional<std::string> asin;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> content_type;
    std::optional<std::string> format_type;
    std::optional<std::string> language;
    std::optional<std::vector<AudibleContributor>> authors;
    std::optional<std::vector<AudibleContributor>> narrators;
    std::optional<std::vector<AudibleCategoryLadder>> category_ladders;
    std::optional<AudibleRating> rating;
    // The keys are strings and std::map orders them as text, so "1000" comes before "500"; the
    // last entry need not have the largest number as its key.
    std::optional<std::map<std::string, std::string>> product_images;
    std::optional<std::string> publisher_summary;
    std::optional<std::string> merchandising_summary;
    std::optional<std::string> release_date;
    std::optional<std::string> publisher_name;
    std::optional<std::int64_t> runtime_length_min;
    std::optional<std::vector<AudibleSeries>> series;
    // A field is filled from JSON through its entry here, so a new member needs both a declaration
    // and an entry, and the quoted key has to match the service's spelling. The runtime is the one
    // entry made with json::defaulted although its field is optional too.
    static constexpr auto json_record() {
        using S = AudibleProduct;
        using json::optional;
        return json::record("AudibleProduct", optional("asin", &S::asin), optional("title", &S::title),
                            optional("subtitle", &S::subtitle), optional("content_type", &S::content_type),
                            optional("format_type", &S::format_type), optional("language", &S::language),
                            optional("authors", &S::authors), optional("narrators", &S::narrators),
                            optional("category_ladders", &S::category_ladders), optional("rating", &S::rating),
                            optional("product_images", &S::product_images),
                            optional("publisher_summary", &S::publisher_summary),
                            optional("merchandising_summary", &S::merchandising_summary),
                            optional("release_date", &S::release_date), optional("publisher_name", &S::publisher_name),
                            json::defaulted("runtime_length_min", &S::runtime_length_min), optional("series", &S::series));
    }
};

struct AudibleProductContainer {
    // A body can parse and still bring no product, so success of the parse alone does not mean
    // that something was found.
    std::optional<AudibleProduct> product;
    static constexpr auto json_record() {
        return json::record("AudibleProductContainer", json::optional("product", &AudibleProductContainer::product));
    }
};

struct AudibleProductList {
    // A missing list (nullopt) and an empty one stay distinct here; a caller that wants "no hits"
    // has to handle both.
    std::optional<std::vector<AudibleProduct>> products;
    static constexpr auto json_record() {
        return json::record("AudibleProductList", json::optional("products", &AudibleProductList::products));
    }
};

// Both throw json::ReadError.
AudibleProductContainer parse_product_container(std::string_view body);
AudibleProductList parse_product_list(std::string_view body);

}  // namespace folioark::metadata::providers::audible
