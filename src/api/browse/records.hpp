/*
 * Holds plain data structs that each describe their own JSON form: a static json_record pairs
 * every JSON name with a pointer to the member it stands for. The structs nest, so writing a
 * BrowsePage or BrowseFacets also writes the links, page facts and groups inside it. Handlers fill
 * the members and pass the whole to the JSON writer; the one hand-written piece is the codec for
 * maps keyed by id.
 */
#pragma once
// The answers of the browse routes: a page of books with its paging facts and cursor links,
// the sidebar counts, and the facet groups with their ready-made links to the page route.

#include "platform/json/codecs.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::browse {

// The default type of page links and facet links alike.
inline constexpr std::string_view json_link_type = "application/json";

struct BrowseLink {
    // A list, so that one link can carry several relations; it is written as a JSON array.
    std::vector<std::string> rel;
    std::string href;
    std::string type = std::string(json_link_type);

    // The quoted names are what clients read. A member can be renamed freely, but changing a
    // quoted name changes the answer.
    static constexpr auto json_record() {
        using S = BrowseLink;
        using namespace json;
        return record("BrowseLink", required("rel", &S::rel), required("href", &S::href), required("type", &S::type));
    }
};

// browse_page fills this from the limit it really used: a request for size=500 reports size 100,
// and offset 200 then gives number 2.
struct BrowsePageInfo {
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::int64_t total_elements = 0;
    std::int64_t total_pages = 0;
    // Encodes the offset, limit, sort and filter fingerprint of the page it is sent with.
    std::string cursor;

    static constexpr auto json_record() {
        using S = BrowsePageInfo;
        using namespace json;
        // The record is named "PageInfo", without the prefix of the C++ type.
        return record("PageInfo", required("number", &S::number), required("size", &S::size),
                      required("totalElements", &S::total_elements), required("totalPages", &S::total_pages),
                      required("cursor", &S::cursor));
    }
};

// T is the full book record or its grid form.
template <class T>
struct BrowsePage {
    // page_response leaves this empty on purpose: it writes the page once as a frame and lets the
    // book records fill "content" piece by piece.
    std::vector<T> content;
    BrowsePageInfo page;
    std::vector<BrowseLink> links;

    static constexpr auto json_record() {
        using S = BrowsePage;
        using namespace json;
        return record("BrowsePage", required("content", &S::content), required("page", &S::page),
                      required("links", &S::links));
    }
};

// An id -> count object whose keys are the ids in decimal, in ascending id order (a map of
// texts would put "10" before "9"). Written only.
struct IdCountMapCodec {
    using value_type = std::map<std::int64_t, std::int64_t>;
    // Reading is refused whatever the input holds; the function is here so the codec has both
    // directions.
    void read(json::TextReader& r, value_type&) const { r.fail_invalid_type("an id map"); }
    void write(json::Writer& w, const value_type& value) const {
        w.begin_object();
        for (const auto& [id, count] : value) {
            // JSON keys must be texts, so the id is converted here, after the map has ordered it
            // as a number. The map {9: 4, 10: 1} is written as {"9":4,"10":1}, and an empty one as
            // {}.
            w.key(std::to_string(id));
            w.integer(count);
        }
        w.end_object();
    }
};

// The three maps go from an id to its number of books, beside plain totals. Each map names
// IdCountMapCodec in the record below, and a new id map has to do the same to get this form.
struct BrowseCounts {
    std::int64_t all = 0;
    std::int64_t unshelved = 0;
    std::map<std::int64_t, std::int64_t> libraries;
    std::map<std::int64_t, std::int64_t> shelves;
    std::map<std::int64_t, std::int64_t> magic_shelves;
    std::int64_t authors = 0;
    std::int64_t series = 0;

    static constexpr auto json_record() {
        using S = BrowseCounts;
        using namespace json;
        return record("BrowseCounts", required("all", &S::all), required("unshelved", &S::unshelved),
                      required("libraries", &S::libraries, IdCountMapCodec{}),
                      required("shelves", &S::shelves, IdCountMapCodec{}),
                      required("magicShelves", &S::magic_shelves, IdCountMapCodec{}), required("authors", &S::authors),
                      required("series", &S::series));
    }
};

// A struct of its own so that the count sits one level down, as "properties":{"numberOfItems":12}.
struct FacetProperties {
    std::int64_t number_of_items = 0;

    static constexpr auto json_record() {
        return json::record("FacetProperties", json::required("numberOfItems", &FacetProperties::number_of_items));
    }
};

// Has the rel, href and type of a BrowseLink, and adds the title, the value and a count that may
// be missing.
struct FacetLink {
    std::vector<std::string> rel;
    std::string href;
    std::string type = std::string(json_link_type);
    std::string title;
    std::string value;
    // When unset, the "properties" key is left out of the JSON altogether.
    std::optional<FacetProperties> properties;

    static constexpr auto json_record() {
        using S = FacetLink;
        using namespace json;
        return record("FacetLink", required("rel", &S::rel), required("href", &S::href), required("type", &S::type),
                      required("title", &S::title), required("value", &S::value),
                      optional("properties", &S::properties).omit_when_empty());
    }
};

struct FacetGroupMetadata {
    std::string rel;
    std::string key;
    std::string title;

    static constexpr auto json_record() {
        using S = FacetGroupMetadata;
        using namespace json;
        return record("FacetGroupMetadata", required("rel", &S::rel), required("key", &S::key), required("title", &S::title));
    }
};

// The sort choices and the counted facets share this form, so a client can handle both alike;
// metadata.key tells them apart, "sort" being the sort group.
struct FacetGroup {
    FacetGroupMetadata metadata;
    std::vector<FacetLink> links;

    static constexpr auto json_record() {
        using S = FacetGroup;
        using namespace json;
        return record("FacetGroup", required("metadata", &S::metadata), required("links", &S::links));
    }
};

// The links here belong to the answer as a whole; those that select a value or an order sit inside
// each group.
struct BrowseFacets {
    std::vector<BrowseLink> links;
    std::vector<FacetGroup> facets;

    static constexpr auto json_record() {
        using S = BrowseFacets;
        using namespace json;
        return record("BrowseFacets", required("links", &S::links), required("facets", &S::facets));
    }
};

}  // namespace folioark::api::browse
