/*
 * Plain structs that mirror the nesting of a GraphQL answer, with GraphQLResponse at the root.
 * Below its data the tree splits: search leads through results and hits to short Document records,
 * while books leads to full BookWithEditions records with their editions. Each struct carries a
 * static json_record() that ties JSON keys to its members, and the decoder fills the tree from
 * that. Since a level may be absent at any depth, code that walks down has to test each optional
 * before going further. Child types are declared before the types that hold them, because
 * std::optional needs a complete type.
 */
#pragma once
// Hardcover's GraphQL answers, read in one pass: every key optional, unknown keys (the
// GraphQL "errors" among them) skipped, a known key given twice refused.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::metadata::providers::hardcover {

// A search hit's short form of a book. Its id is text, whereas BookWithEditions::id and the ids
// taken by books_by_isbn_or_id are 64-bit integers, so it has to be converted before a document
// can be loaded as a book.
struct Document {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> author_names;
    std::optional<std::vector<std::string>> alternative_titles;
    std::optional<std::int64_t> users_count;
    // The description is made of member pointers and needs no instance. A new field takes two
    // edits, the member and its entry here; with the member alone, the key counts as unknown and
    // the field stays empty without an error.
    static constexpr auto json_record() {
        using S = Document;
        // The quoted names are the JSON keys and have to match the answer exactly, while the
        // members can be renamed freely. A misspelt key raises no error, it just leaves its member
        // empty.
        return json::record("Document", json::optional("id", &S::id), json::optional("title", &S::title),
                            json::optional("author_names", &S::author_names),
                            json::optional("alternative_titles", &S::alternative_titles),
                            json::optional("users_count", &S::users_count));
    }
};

// Wraps one element of the hits array. An element without a document still decodes, so the list
// can hold entries with nothing in them to rank.
struct Hit {
    std::optional<Document> document;
    static constexpr auto json_record() { return json::record("Hit", json::optional("document", &Hit::document)); }
};

// Reached as data.search.results.hits, so
// {"data":{"search":{"results":{"hits":[{"document":{"title":"Dune"}}]}}}} gives one Hit whose
// document has only a title.
struct SearchResults {
    std::optional<std::vector<Hit>> hits;
    static constexpr auto json_record() {
        return json::record("SearchResults", json::optional("hits", &SearchResults::hits));
    }
};

struct Search {
    std::optional<SearchResults> results;
    static constexpr auto json_record() { return json::record("Search", json::optional("results", &Search::results)); }
};

struct Author {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("Author", json::optional("name", &Author::name)); }
};

// The name sits two levels down, as cached_contributors[i].author.name, and either level may be
// absent.
struct Contributor {
    std::optional<Author> author;
    static constexpr auto json_record() {
        return json::record("Contributor", json::optional("author", &Contributor::author));
    }
};

struct SeriesInfo {
    std::optional<std::string> name;
    std::optional<std::int32_t> primary_books_count;
    static constexpr auto json_record() {
        return json::record("SeriesInfo", json::optional("name", &SeriesInfo::name),
                            json::optional("primary_books_count", &SeriesInfo::primary_books_count));
    }
};

struct FeaturedBookSeries {
    // A double rather than an integer, so a position between two volumes such as 2.5 is kept.
    std::optional<double> position;
    std::optional<SeriesInfo> series;
    static constexpr auto json_record() {
        return json::record("FeaturedBookSeries", json::optional("position", &FeaturedBookSeries::position),
                            json::optional("series", &FeaturedBookSeries::series));
    }
};

struct Image {
    std::optional<std::string> url;
    static constexpr auto json_record() { return json::record("Image", json::optional("url", &Image::url)); }
};

// One label with its count. The key "tag" here is the label's text, not the list that CachedTags
// reads under "Tag".
struct CachedTag {
    std::optional<std::string> tag;
    std::optional<std::int32_t> count;
    static constexpr auto json_record() {
        return json::record("CachedTag", json::optional("tag", &CachedTag::tag), json::optional("count", &CachedTag::count));
    }
};

struct CachedTags {
    std::optional<std::vector<CachedTag>> genre;
    std::optional<std::vector<CachedTag>> mood;
    std::optional<std::vector<CachedTag>> tag;
    static constexpr auto json_record() {
        // These keys start with a capital letter, unlike the members they fill and the keys of the
        // other records; written in lower case they would match nothing in the answer.
        return json::record("CachedTags", json::optional("Genre", &CachedTags::genre),
                            json::optional("Mood", &CachedTags::mood), json::optional("Tag", &CachedTags::tag));
    }
};

struct Publisher {
    std::optional<std::string> name;
    static constexpr auto json_record() { return json::record("Publisher", json::optional("name", &Publisher::name)); }
};

struct LanguageInfo {
    std::optional<std::string> code2;
    static constexpr auto json_record() {
        return json::record("LanguageInfo", json::optional("code2", &LanguageInfo::code2));
    }
};

// One published form of a book, with its own subtitle, publisher, language and release date. The
// release date is separate from the one on BookWithEditions, and either can be present without the
// other.
struct Edition {
    std::optional<std::string> subtitle;
    std::optional<std::string> release_date;
    std::optional<Publisher> publisher;
    // ISBNs stay text because a number would drop leading zeros, as in 0306406152, and could not
    // hold the check character X that an ISBN-10 may end with.
    std::optional<std::string> isbn_10;
    std::optional<std::string> isbn_13;
    std::optional<LanguageInfo> language;
    std::optional<std::int32_t> reading_format_id;
    static constexpr auto json_record() {
        using S = Edition;
        return json::record("Edition", json::optional("subtitle", &S::subtitle),
                            json::optional("release_date", &S::release_date), json::optional("publisher", &S::publisher),
                            json::optional("isbn_10", &S::isbn_10), json::optional("isbn_13", &S::isbn_13),
                            json::optional("language", &S::language),
                            json::optional("reading_format_id", &S::reading_format_id));
    }
};

// The full record of a book. Dates are kept as the text that arrived, and nothing at this level
// checks ranges, so the code that maps a book has to judge rating, pages and the counts itself.
struct BookWithEditions {
    std::optional<std::int64_t> id;
    std::optional<std::string> slug;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::vector<Contributor>> cached_contributors;
    std::optional<FeaturedBookSeries> featured_book_series;
    std::optional<double> rating;
    std::optional<std::int32_t> reviews_count;
    std::optional<std::int32_t> pages;
    std::optional<std::string> release_date;
    std::optional<Image> image;
    std::optional<CachedTags> cached_tags;
    std::optional<std::vector<Edition>> editions;
    static constexpr auto json_record() {
        using S = BookWithEditions;
        return json::record(
            "BookWithEditions", json::optional("id", &S::id), json::optional("slug", &S::slug),
            json::optional("title", &S::title), json::optional("description", &S::description),
            json::optional("cached_contributors", &S::cached_contributors),
            json::optional("featured_book_series", &S::featured_book_series), json::optional("rating", &S::rating),
            json::optional("reviews_count", &S::reviews_count), json::optional("pages", &S::pages),
            json::optional("release_date", &S::release_date), json::optional("image", &S::image),
            json::optional("cached_tags", &S::cached_tags), json::optional("editions", &S::editions));
    }
};

// Holds the results of both kinds of query, a title search under search and a book lookup under
// books. A missing books list and an empty one are different states of the optional, so test for
// presence before looping.
struct GraphQLData {
    std::optional<Search> search;
    std::optional<std::vector<BookWithEditions>> books;
    static constexpr auto json_record() {
        return json::record("GraphQLData", json::optional("search", &GraphQLData::search),
                            json::optional("books", &GraphQLData::books));
    }
};

// An answer that carries only "errors" still decodes, because that key is skipped; it shows up as
// a response with empty data rather than as a decoding failure.
struct GraphQLResponse {
    std::optional<GraphQLData> data;
    static constexpr auto json_record() {
        return json::record("GraphQLResponse", json::optional("data", &GraphQLResponse::data));
    }
};

}  // namespace folioark::metadata::providers::hardcover
