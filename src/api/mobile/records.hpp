/*
 * Defines the plain value types the mobile handlers fill for their answers and those they read
 * from query strings and request bodies. Each struct has a static json_record that pairs a JSON
 * key with a member pointer, so the two names can differ, as library_id and libraryId do. A plain
 * member is declared required and a std::optional one optional, and the two choices have to stay
 * in step. Range and value checks are left to the handlers, which also turn page and size into a
 * paging. Several answer records are filled by position in navigation.cpp, so the order of their
 * members matters.
 */
#pragma once
// The records of the mobile API: bare objects and arrays (no envelope), every key always
// written, an absent value as null.

#include "core/models/enums.hpp"
#include "platform/json/paged.hpp"
#include "platform/json/query.hpp"
#include "platform/json/record.hpp"
#include "core/query/search_text_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::mobile {

using core::models::enums::ReadStatus;

template <class T>
using MobilePage = json::PagedResponse<T>;

// books.cpp finds a list's ids first and reads the summaries afterwards, so a page can hold fewer
// than it counted: if one of 20 found books is deleted in between, 19 are written while the total
// stays as it was.
struct MobileBookSummaryDto {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> subtitle;
    // A list, not an optional: a book without authors gives [] where an empty field beside it
    // gives null.
    std::vector<std::string> authors;
    std::optional<std::string> series_name;
    std::optional<std::string> series_number;
    std::optional<std::string> cover_hash;
    std::optional<std::string> file_type;
    std::int64_t library_id = 0;
    std::optional<std::string> added_on;
    std::optional<ReadStatus> read_status;
    std::optional<std::int32_t> personal_rating;

    // Static, so the shape is known without an instance; the member pointers are applied to
    // whichever object is being read or written.
    static constexpr auto json_record() {
        using S = MobileBookSummaryDto;
        using json::optional;
        using json::required;
        return json::record("MobileBookSummaryDto", required("id", &S::id), required("title", &S::title),
                            optional("subtitle", &S::subtitle), required("authors", &S::authors),
                            optional("seriesName", &S::series_name), optional("seriesNumber", &S::series_number),
                            optional("coverHash", &S::cover_hash), optional("fileType", &S::file_type),
                            required("libraryId", &S::library_id), optional("addedOn", &S::added_on),
                            optional("readStatus", &S::read_status), optional("personalRating", &S::personal_rating));
    }
};

// get_book fills this from five lookups inside one db.read. Only the book row is indispensable,
// its absence being a 404; without a metadata or progress row the defaults below stand.
struct MobileBookDetailDto {
    std::int64_t id = 0;
    // Set only from the metadata row, so a book without one is sent with "" here, not null.
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> description;
    // get_book skips authors whose name is null, so this may be shorter than the book's author
    // rows.
    std::vector<std::string> authors;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> isbn13;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> language;
    // The book's own rating from its metadata, the same for every caller; personal_rating below is
    // the caller's and a whole number.
    std::optional<double> rating;
    std::optional<std::string> series_name;
    // Text made by series_number_text from the stored number, and set only when the metadata has
    // one.
    std::optional<std::string> series_number;
    // This, library_id and added_on come from the book row and so do not depend on metadata being
    // present.
    std::optional<std::string> cover_hash;
    std::int64_t library_id = 0;
    std::optional<std::string> added_on;
    // Null, like personal_rating, when the caller has no progress row for the book.
    std::optional<ReadStatus> read_status;
    std::optional<std::int32_t> personal_rating;
    std::vector<std::string> categories;

    static constexpr auto json_record() {
        using S = MobileBookDetailDto;
        using json::optional;
        using json::required;
        return json::record(
            "MobileBookDetailDto", required("id", &S::id), required("title", &S::title),
            optional("subtitle", &S::subtitle), optional("description", &S::description),
            required("authors", &S::authors), optional("publisher", &S::publisher),
            optional("publishedDate", &S::published_date), optional("isbn13", &S::isbn13),
            optional("pageCount", &S::page_count), optional("language", &S::language), optional("rating", &S::rating),
            optional("seriesName", &S::series_name), optional("seriesNumber", &S::series_number),
            optional("coverHash", &S::cover_hash), required("libraryId", &S::library_id),
            optional("addedOn", &S::added_on), optional("readStatus", &S::read_status),
            optional("personalRating", &S::personal_rating), required("categories", &S::categories));
    }
};

// list_authors fills this with four braced values in member order; a member added or moved here
// must be matched there.
struct MobileAuthorDto {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::int64_t book_count = 0;
    bool has_photo = false;

    static constexpr auto json_record() {
        using S = MobileAuthorDto;
        return json::record("MobileAuthorDto", json::required("id", &S::id), json::optional("name", &S::name),
                            json::required("bookCount", &S::book_count), json::required("hasPhoto", &S::has_photo));
    }
};

// get_author fills this by position. name and description have the same type, so swapping them
// here would still compile and send each under the other's key.
struct MobileAuthorDetailDto {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    // Counted under the caller's visibility. Zero reaches only a caller who sees everything, since
    // get_author answers anyone else with 404.
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = MobileAuthorDetailDto;
        return json::record("MobileAuthorDetailDto", json::required("id", &S::id), json::optional("name", &S::name),
                            json::optional("description", &S::description),
                            json::required("bookCount", &S::book_count));
    }
};

// Filled by position in list_libraries, where name and icon are both strings and could be swapped
// unnoticed.
struct MobileLibraryDto {
    std::int64_t id = 0;
    std::string name;
    std::string icon;
    // May be 0: list_libraries drops libraries the caller cannot see, not those without visible
    // books.
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = MobileLibraryDto;
        return json::record("MobileLibraryDto", json::required("id", &S::id), json::required("name", &S::name),
                            json::required("icon", &S::icon), json::required("bookCount", &S::book_count));
    }
};

struct MobileShelfDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;
    bool is_public = false;
    // list_shelves puts 0 here for a shelf that has no entry in the counts it looked up.
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = MobileShelfDto;
        return json::record("MobileShelfDto", json::required("id", &S::id), json::required("name", &S::name),
                            json::optional("icon", &S::icon), json::required("isPublic", &S::is_public),
                            json::required("bookCount", &S::book_count));
    }
};

// Carries no book count: the books come from running the shelf's stored rule, which
// list_magic_shelves does not do.
struct MobileMagicShelfDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;
    bool is_public = false;

    static constexpr auto json_record() {
        using S = MobileMagicShelfDto;
        return json::record("MobileMagicShelfDto", json::required("id", &S::id), json::required("name", &S::name),
                            json::optional("icon", &S::icon), json::required("isPublic", &S::is_public));
    }
};

// A series has no id here; its name is what list_series_books takes from the path.
struct MobileSeriesDto {
    std::string series_name;
    std::int64_t book_count = 0;

    static constexpr auto json_record() {
        using S = MobileSeriesDto;
        return json::record("MobileSeriesDto", json::required("seriesName", &S::series_name),
                            json::required("bookCount", &S::book_count));
    }
};

struct MobileFilterOptionsDto {
    std::vector<std::string> authors;
    std::vector<std::string> languages;
    std::vector<std::string> file_types;
    // The initializer is the data: filter_options builds a default record and writes this list
    // from it, so a value added here appears in the answer.
    std::vector<std::string> statuses{"UNREAD", "READING", "COMPLETED"};

    static constexpr auto json_record() {
        using S = MobileFilterOptionsDto;
        // filter_options writes these four keys as text of its own, because the first three lists
        // are sent in pieces. A key renamed here has to be renamed there too.
        return json::record("MobileFilterOptionsDto", json::required("authors", &S::authors),
                            json::required("languages", &S::languages), json::required("fileTypes", &S::file_types),
                            json::required("statuses", &S::statuses));
    }
};

// --- Query strings -----------------------------------------------------------------------

struct MobileBookListQuery {
    // page and size go to mobile_paging as they came, absent or not, with 50 as the list's own
    // figure; search_books passes 20.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    // list_books puts "addedOn" for an absent sort and "desc" for an absent dir.
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    // For a missing shelf or another user's private one, the search uses id 0 instead, which gives
    // an empty page and not an error.
    std::optional<std::int64_t> shelf_id;
    std::optional<std::string> status;
    std::optional<std::string> search;
    std::optional<std::string> file_type;
    std::optional<std::int32_t> min_rating;
    std::optional<std::int32_t> max_rating;
    std::optional<std::string> authors;
    std::optional<std::string> language;

    static constexpr auto json_record() {
        using S = MobileBookListQuery;
        using json::optional;
        // The search text goes through the search_text codec, as do q and the other search keys
        // below; the remaining texts do not.
        return json::record("MobileBookListQuery", optional("page", &S::page), optional("size", &S::size),
                            optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                            optional("shelfId", &S::shelf_id), optional("status", &S::status),
                            optional("search", &S::search, core::query::search_text),
                            optional("fileType", &S::file_type),
                            optional("minRating", &S::min_rating), optional("maxRating", &S::max_rating),
                            optional("authors", &S::authors), optional("language", &S::language));
    }
};

struct MobileBookSearchQuery {
    // The only required key among the query strings. The order is not the client's to choose:
    // search_books sorts by title, ascending.
    std::string q;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = MobileBookSearchQuery;
        return json::record("MobileBookSearchQuery", json::required("q", &S::q, core::query::search_text),
                            json::optional("page", &S::page),
                            json::optional("size", &S::size));
    }
};

struct MobileRandomBooksQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> library_id;

    static constexpr auto json_record() {
        using S = MobileRandomBooksQuery;
        return json::record("MobileRandomBooksQuery", json::optional("page", &S::page), json::optional("size", &S::size),
                            json::optional("libraryId", &S::library_id));
    }
};

// Shared by recently_added and both continue lists, which pass the value through effective_limit
// and answer with an unpaged list.
struct MobileLimitQuery {
    std::optional<std::int64_t> limit;

    static constexpr auto json_record() {
        return json::record("MobileLimitQuery", json::optional("limit", &MobileLimitQuery::limit));
    }
};

// The shelf's id is not here because it is taken from the path.
struct MobileMagicShelfBooksQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = MobileMagicShelfBooksQuery;
        return json::record("MobileMagicShelfBooksQuery", json::optional("page", &S::page),
                            json::optional("size", &S::size));
    }
};

struct MobileAuthorListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    // Only the exact text "bookCount" orders by count; another value or none leaves that off,
    // without an error.
    std::optional<std::string> sort;
    // Absent means ascending, and so does "asc" in any letter case. Other text means descending:
    // "ASC" ascends, while "ascending" fails the three-character test and descends.
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    std::optional<std::string> search;
    std::optional<bool> has_photo;

    static constexpr auto json_record() {
        using S = MobileAuthorListQuery;
        using json::optional;
        return json::record("MobileAuthorListQuery", optional("page", &S::page), optional("size", &S::size),
                            optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                            optional("search", &S::search, core::query::search_text),
                            optional("hasPhoto", &S::has_photo));
    }
};

struct MobileSeriesListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    std::optional<std::string> search;
    std::optional<std::string> status;

    static constexpr auto json_record() {
        using S = MobileSeriesListQuery;
        using json::optional;
        return json::record("MobileSeriesListQuery", optional("page", &S::page), optional("size", &S::size),
                            optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                            optional("search", &S::search, core::query::search_text),
                            optional("status", &S::status));
    }
};

// The series name comes from the path and is percent-decoded once more by the handler: a parameter
// reading "Red%20Sea" becomes "Red Sea".
struct MobileSeriesBooksQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;

    static constexpr auto json_record() {
        using S = MobileSeriesBooksQuery;
        using json::optional;
        return json::record("MobileSeriesBooksQuery", optional("page", &S::page), optional("size", &S::size),
                            optional("sort", &S::sort), optional("dir", &S::dir),
                            optional("libraryId", &S::library_id));
    }
};

struct MobileFilterOptionsQuery {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::int64_t> magic_shelf_id;

    static constexpr auto json_record() {
        using S = MobileFilterOptionsQuery;
        return json::record("MobileFilterOptionsQuery", json::optional("libraryId", &S::library_id),
                            json::optional("shelfId", &S::shelf_id), json::optional("magicShelfId", &S::magic_shelf_id));
    }
};

// --- Bodies ------------------------------------------------------------------------------

// Any text is read; the handler refuses what is not a read status before writing.
struct UpdateStatusRequest {
    // Kept as text so that an unknown status reaches the handler, which quotes it in its 400
    // answer before any database work.
    std::string status;

    static constexpr auto json_record() {
        return json::record("UpdateStatusRequest", json::required("status", &UpdateStatusRequest::status));
    }
};

struct UpdateRatingRequest {
    // update_book_rating passes this to check_personal_rating before the access check and the
    // write. A plain integer has no empty state, so the body cannot stand for "no rating".
    std::int32_t rating = 0;

    static constexpr auto json_record() {
        return json::record("UpdateRatingRequest", json::required("rating", &UpdateRatingRequest::rating));
    }
};

}  // namespace folioark::api::mobile
