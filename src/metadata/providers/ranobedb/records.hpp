/*
 * Holds plain records that JSON answers are decoded into, each pairing its fields with a
 * compile-time description of key strings and member pointers. Three of them are roots: the book
 * search and the staff search carry only ids, while the detail root leads down through one book to
 * its editions, releases, series, publishers and rating. Nested records come before the ones that
 * hold them, because std::optional needs a complete type. Nothing here checks or converts a value,
 * so readers must test each optional level themselves.
 */
#pragma once
// The RanobeDB API answers the provider reads: books search, staff search and book detail.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::metadata::providers::ranobedb {

struct SearchResult {
    std::int64_t id = 0;
    // The key string is the name in the JSON and the pointer names the member that receives it.
    // They are independent, so renaming the member leaves the expected key unchanged.
    static constexpr auto json_record() { return json::record("SearchResult", json::required("id", &SearchResult::id)); }
};

struct SearchResponse {
    // An absent list and an empty one stay distinct: no value against a vector of size 0. An
    // answer such as {"books":[{"id":7},{"id":9}]} gives two entries, with ids 7 and 9.
    std::optional<std::vector<SearchResult>> books;
    static constexpr auto json_record() {
        return json::record("SearchResponse", json::optional("books", &SearchResponse::books));
    }
};

struct StaffId {
    std::int64_t id = 0;
    static constexpr auto json_record() { return json::record("StaffId", json::required("id", &StaffId::id)); }
};

struct StaffResponse {
    // Same shape as the book search, but these ids belong to staff and must not be mixed with book
    // ids; both are plain 64-bit integers, so the compiler cannot tell them apart.
    std::optional<std::vector<StaffId>> staff;
    static constexpr auto json_record() {
        return json::record("StaffResponse", json::optional("staff", &StaffResponse::staff));
    }
};

struct ImageEntry {
    std::optional<std::string> filename;
    static constexpr auto json_record() { return json::record("ImageEntry", json::optional("filename", &ImageEntry::filename)); }
};

struct StaffEntry {
    std::optional<std::string> name;
    std::optional<std::string> romaji;
    // Kept as free text rather than an enum, so a role unknown to this code still has a place to
    // go.
    std::optional<std::string> role_type;
    static constexpr auto json_record() {
        using S = StaffEntry;
        return json::record("StaffEntry", json::optional("name", &S::name), json::optional("romaji", &S::romaji),
                            json::optional("role_type", &S::role_type));
    }
};

struct Edition {
    // Staff hang under an edition, not under the book, so collecting them means walking two lists,
    // either of which may be absent.
    std::optional<std::vector<StaffEntry>> staff;
    static constexpr auto json_record() { return json::record("Edition", json::optional("staff", &Edition::staff)); }
};

struct Release {
    std::optional<std::string> lang;
    std::optional<std::string> romaji;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // Kept as the integer that arrives; turning it into a calendar date is left to the reader of
    // the record.
    std::optional<std::int64_t> release_date;
    std::optional<std::string> isbn13;
    static constexpr auto json_record() {
        using S = Release;
        return json::record("Release", json::optional("lang", &S::lang), json::optional("romaji", &S::romaji),
                            json::optional("title", &S::title), json::optional("description", &S::description),
                            json::optional("release_date", &S::release_date), json::optional("isbn13", &S::isbn13));
    }
};

struct TagEntry {
    std::optional<std::string> name;
    std::optional<std::string> ttype;
    static constexpr auto json_record() {
        return json::record("TagEntry", json::optional("name", &TagEntry::name), json::optional("ttype", &TagEntry::ttype));
    }
};

struct SeriesBookRef {
    // Optional here, unlike the required id of a search hit or a book, so test it before comparing
    // it with BookDetail::id.
    std::optional<std::int64_t> id;
    static constexpr auto json_record() { return json::record("SeriesBookRef", json::optional("id", &SeriesBookRef::id)); }
};

struct SeriesInfo {
    std::optional<std::string> title;
    std::optional<std::vector<TagEntry>> tags;
    std::optional<std::vector<SeriesBookRef>> books;
    static constexpr auto json_record() {
        using S = SeriesInfo;
        return json::record("SeriesInfo", json::optional("title", &S::title), json::optional("tags", &S::tags),
                            json::optional("books", &S::books));
    }
};

struct PublisherEntry {
    std::optional<std::string> name;
    std::optional<std::string> romaji;
    std::optional<std::string> lang;
    std::optional<std::string> publisher_type;
    static constexpr auto json_record() {
        using S = PublisherEntry;
        return json::record("PublisherEntry", json::optional("name", &S::name), json::optional("romaji", &S::romaji),
                            json::optional("lang", &S::lang), json::optional("publisher_type", &S::publisher_type));
    }
};

struct Rating {
    // A rating object may be present without a score, so a present BookDetail::rating does not
    // prove there is a number.
    std::optional<double> score;
    static constexpr auto json_record() { return json::record("Rating", json::optional("score", &Rating::score)); }
};

// Only the id is declared required. Title, language and description also occur in each Release, as
// separate fields that nothing here merges or ranks.
struct BookDetail {
    std::int64_t id = 0;
    std::optional<std::string> title;
    std::optional<std::string> romaji;
    std::optional<std::string> lang;
    std::optional<std::string> description;
    std::optional<std::string> description_ja;
    std::optional<ImageEntry> image;
    std::optional<std::vector<Edition>> editions;
    std::optional<std::vector<Release>> releases;
    std::optional<SeriesInfo> series;
    std::optional<std::vector<PublisherEntry>> publishers;
    std::optional<Rating> rating;
    std::optional<std::int64_t> c_release_date;
    static constexpr auto json_record() {
        using S = BookDetail;
        return json::record(
            "BookDetail", json::required("id", &S::id), json::optional("title", &S::title),
            json::optional("romaji", &S::romaji), json::optional("lang", &S::lang),
            json::optional("description", &S::description), json::optional("description_ja", &S::description_ja),
            json::optional("image", &S::image), json::optional("editions", &S::editions),
            json::optional("releases", &S::releases), json::optional("series", &S::series),
            json::optional("publishers", &S::publishers), json::optional("rating", &S::rating),
            json::optional("c_release_date", &S::c_release_date));
    }
};

struct BookDetailResponse {
    // The book sits one level down under "book", and its absence is a representable result, so
    // check this before reading any detail.
    std::optional<BookDetail> book;
    static constexpr auto json_record() {
        return json::record("BookDetailResponse", json::optional("book", &BookDetailResponse::book));
    }
};

}  // namespace folioark::metadata::providers::ranobedb
