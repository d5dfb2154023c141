/*
 * Turns query strings into typed structs: json_record() names the keys a route takes, the member
 * each one fills and whether it is required, optional or defaulted. json::read_query works from
 * that table, so a handler starts with a filled record and does not parse the pairs itself. An
 * absent optional key leaves an empty std::optional, which the handler has to tell apart from a
 * given 0 or false. Where one_of is named, the text is held to one of the two tables below. Number
 * ranges and relations between members are not declared here, so handlers cannot take them as
 * given.
 */
#pragma once
// The query-string records of the API routes. Each is read before its handler runs
// (json::read_query); what a route does with the values belongs to the route.

#include "platform/json/lenient.hpp"
#include "platform/json/query.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api {

// The size is spelled out, so it has to change with the list: a fourth text does not compile while
// it says 3, and removing one without lowering it leaves an empty view in the last slot.
inline constexpr std::array<std::string_view, 3> metadata_replace_mode_texts{"REPLACE_ALL", "REPLACE_MISSING",
                                                                             "REPLACE_WHEN_PROVIDED"};
// Statuses stay text rather than an enum, so the compiler does not point out the handlers that
// need a new branch when a text is added here.
inline constexpr std::array<std::string_view, 3> proposal_status_texts{"FETCHED", "ACCEPTED", "REJECTED"};

// Paging of the books list and of GET /api/v1/libraries/{id}/book; an empty page or size
// counts as absent.
struct PageQuery {
    // No default page or size is set here; an empty value leaves the choice to the handler.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::string> search;

    static constexpr auto json_record() {
        using S = PageQuery;
        using namespace json;
        // lenient_i64 is what lets `page=&size=20` through, with page empty and size 20. The other
        // paging records in this header read their numbers without it, so exchanging one for this
        // record changes which requests are accepted.
        return record("PageQuery", optional("page", &S::page, lenient_i64), optional("size", &S::size, lenient_i64),
                      optional("sort", &S::sort), optional("dir", &S::dir), optional("search", &S::search));
    }
};

// GET /api/v1/books: the pairs this record does not declare are read as its PageQuery.
struct BookFilterQuery {
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::string> status;
    std::optional<std::string> file_type;
    std::optional<std::string> author;
    std::optional<std::string> language;
    // Nested only in C++: the keys stay at the top level of the query string, so
    // `libraryId=3&page=2` gives library_id 3 and paging.page 2.
    PageQuery paging;

    static constexpr auto json_record() {
        using S = BookFilterQuery;
        using namespace json;
        // flatten gets what the keys named before it leave over. A new filter must therefore not
        // be called page, size, sort, dir or search, or the value would stop at this record and
        // paging would not see it.
        return record("BookFilterQuery", optional("libraryId", &S::library_id, lenient_i64),
                      optional("shelfId", &S::shelf_id, lenient_i64), optional("status", &S::status),
                      optional("fileType", &S::file_type), optional("author", &S::author),
                      optional("language", &S::language), flatten(&S::paging));
    }
};

// PUT /api/v1/books/{bookId}/metadata, beside its body.
struct MetadataUpdateQuery {
    // Three states for each merge flag: absent, false and true. Collapsing absent into false with
    // value_or(false) is a decision for the route, since the record keeps them apart.
    std::optional<bool> merge_categories;
    std::optional<bool> merge_moods;
    std::optional<bool> merge_tags;
    std::optional<std::string> replace_mode;  // one of metadata_replace_mode_texts

    static constexpr auto json_record() {
        using S = MetadataUpdateQuery;
        using namespace json;
        // The mode is checked while the query is read, so a handler that finds a value finds one
        // of the three texts. An absent mode is a fourth case it has to cover itself.
        return record("MetadataUpdateQuery", optional("mergeCategories", &S::merge_categories),
                      optional("mergeMoods", &S::merge_moods), optional("mergeTags", &S::merge_tags),
                      optional("replaceMode", &S::replace_mode, one_of(metadata_replace_mode_texts)));
    }
};

// GET /api/v1/books/{bookId}/files.
struct BookFilesQuery {
    // Empty means that the request did not ask, so a filter on this flag has to be skipped then
    // and not run as false.
    std::optional<bool> is_book;

    static constexpr auto json_record() {
        return json::record("BookFilesQuery", json::optional("isBook", &BookFilesQuery::is_book));
    }
};

// PATCH /api/v1/books/{id}/physical.
struct PhysicalFlagQuery {
    // The false only initialises the member. The key is required, so it does not stand in for a
    // request that left the flag out.
    bool physical = false;

    static constexpr auto json_record() {
        return json::record("PhysicalFlagQuery", json::required("physical", &PhysicalFlagQuery::physical));
    }
};

// POST /api/v1/books/regenerate-covers.
struct RegenerateCoversQuery {
    // Left empty rather than defaulted, so the handler decides what a request without the flag
    // covers.
    std::optional<bool> missing_only;

    static constexpr auto json_record() {
        return json::record("RegenerateCoversQuery",
                            json::optional("missingOnly", &RegenerateCoversQuery::missing_only));
    }
};

// GET /api/v1/books/{id}/recommendations.
struct RecommendationsQuery {
    // This initialiser is the default: json_record() passes no number of its own, so a request
    // without limit gets 20. Neither a lower nor an upper bound is declared, so `limit=0` or a
    // very large number is still a value of this type.
    std::int64_t limit = 20;

    static constexpr auto json_record() {
        return json::record("RecommendationsQuery", json::defaulted("limit", &RecommendationsQuery::limit));
    }
};

// GET /api/v1/books/{bookId}/viewer-setting.
struct ViewerSettingQuery {
    // Required, so 0 is just the state before reading and not a marker for a missing file id.
    std::int64_t book_file_id = 0;

    static constexpr auto json_record() {
        return json::record("ViewerSettingQuery", json::required("bookFileId", &ViewerSettingQuery::book_file_id));
    }
};

// GET /api/v1/books/batch.
struct BookBatchQuery {
    // One text for the whole list: the record neither splits it nor checks that its parts are
    // numbers, so that work and its failures come after the query has been read.
    std::string ids;
    std::optional<bool> with_description;
    // Also a single unsplit text; empty means that the request named no fields, which differs from
    // naming some.
    std::optional<std::string> fields;

    static constexpr auto json_record() {
        using S = BookBatchQuery;
        using namespace json;
        return record("BookBatchQuery", required("ids", &S::ids), optional("withDescription", &S::with_description),
                      optional("fields", &S::fields));
    }
};

// DELETE /api/v1/books.
struct DeleteBooksQuery {
    // The same unsplit text as in BookBatchQuery. Being required, it keeps a DELETE without ids
    // from reaching the handler as a request about no particular books.
    std::string ids;

    static constexpr auto json_record() {
        return json::record("DeleteBooksQuery", json::required("ids", &DeleteBooksQuery::ids));
    }
};

// POST /api/v1/books/reset-progress.
struct ResetProgressQuery {
    // A plain required string with no one_of, so the handler still has to deal with a text it does
    // not know.
    std::string type;

    static constexpr auto json_record() {
        return json::record("ResetProgressQuery", json::required("type", &ResetProgressQuery::type));
    }
};

// GET /api/v1/books/{bookId}/content.
struct BookContentQuery {
    // Absent and unknown types are separate cases for the handler: the first is an empty optional,
    // the second arrives as ordinary text.
    std::optional<std::string> book_type;

    static constexpr auto json_record() {
        return json::record("BookContentQuery", json::optional("bookType", &BookContentQuery::book_type));
    }
};

// DELETE /api/v1/libraries/{id}.
struct DeleteLibraryQuery {
    // Defaulted, so a request that does not mention deleteBooks arrives as false. Turning this
    // initialiser to true would change the meaning of every bare DELETE on the route.
    bool delete_books = false;

    static constexpr auto json_record() {
        return json::record("DeleteLibraryQuery", json::defaulted("deleteBooks", &DeleteLibraryQuery::delete_books));
    }
};

// GET /api/v1/notebook/books.
struct NotebookBooksQuery {
    // No search and a search text are kept apart by the optional; nothing is trimmed or folded
    // here.
    std::optional<std::string> search;

    static constexpr auto json_record() {
        return json::record("NotebookBooksQuery", json::optional("search", &NotebookBooksQuery::search));
    }
};

// GET /api/v1/reading-sessions/book/{bookId}; GET /api/v1/icons uses the same keys.
struct ReadingSessionPageQuery {
    // IconPageQuery is an alias and not a second type: a key added or made required here changes
    // the icons route too, and overloads cannot tell the two apart.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = ReadingSessionPageQuery;
        return json::record("ReadingSessionPageQuery", json::optional("page", &S::page),
                            json::optional("size", &S::size));
    }
};
using IconPageQuery = ReadingSessionPageQuery;

// GET /api/v1/bookdrop/files.
struct BookdropFilesQuery {
    // A request without status is read as "pending". The member is not optional, so a handler
    // cannot see whether the text was sent or defaulted, and other texts are not ruled out here.
    std::string status = "pending";
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = BookdropFilesQuery;
        using namespace json;
        return record("BookdropFilesQuery", defaulted("status", &S::status), optional("page", &S::page),
                      optional("size", &S::size));
    }
};

// POST /api/metadata/tasks/{taskId}/proposals/{proposalId}/status.
struct ProposalStatusQuery {
    // Unlike the replace mode this key is required, so the handler has exactly the three listed
    // texts to cover and no absent case.
    std::string status;  // one of proposal_status_texts

    static constexpr auto json_record() {
        using namespace json;
        return record("ProposalStatusQuery",
                      required("status", &ProposalStatusQuery::status, one_of(proposal_status_texts)));
    }
};

// PATCH /api/v1/koreader-users/me/sync and .../sync-progress-with-folioark.
struct SyncEnabledQuery {
    // Required because the request sets a state: a missing flag must not be taken for a wish to
    // switch off.
    bool enabled = false;

    static constexpr auto json_record() {
        return json::record("SyncEnabledQuery", json::required("enabled", &SyncEnabledQuery::enabled));
    }
};

// GET /api/v1/user-stats/heatmap, speed, completion-timeline, completion-race, session-scatter.
struct YearQuery {
    // Required, so year 0 is no default; but a sent 0 or a negative year fits the type as well.
    std::int32_t year = 0;

    static constexpr auto json_record() { return json::record("YearQuery", json::required("year", &YearQuery::year)); }
};

// GET /api/v1/user-stats/heatmap/monthly.
struct YearMonthQuery {
    // Both keys must come together. Their ranges are not declared: `year=2024&month=13` fits both
    // members, so code that indexes by month has to check for 1 to 12 first.
    std::int32_t year = 0;
    std::int32_t month = 0;

    static constexpr auto json_record() {
        using S = YearMonthQuery;
        return json::record("YearMonthQuery", json::required("year", &S::year), json::required("month", &S::month));
    }
};

// GET /api/v1/user-stats/favorite-days and peak-hours.
struct OptionalYearMonthQuery {
    // The two are independent, which gives four cases, among them a month without a year.
    std::optional<std::int32_t> year;
    std::optional<std::int32_t> month;

    static constexpr auto json_record() {
        using S = OptionalYearMonthQuery;
        return json::record("OptionalYearMonthQuery", json::optional("year", &S::year),
                            json::optional("month", &S::month));
    }
};

// GET /api/v1/user-stats/timeline.
struct YearWeekQuery {
    // Which day a week starts on and how many weeks a year has are not settled here; week is a
    // bare number, and 53 or 60 fit it equally.
    std::int32_t year = 0;
    std::int32_t week = 0;

    static constexpr auto json_record() {
        using S = YearWeekQuery;
        return json::record("YearWeekQuery", json::required("year", &S::year), json::required("week", &S::week));
    }
};

// GET /komga/api/v1/series, collections, books and series/{seriesId}/books.
struct KomgaPageQuery {
    // The key for this member is library_id, with an underscore, where the other records use
    // libraryId. Aligning the spelling would break clients of these routes.
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    // unpaged may arrive together with page and size; the record does not rule that out, so the
    // handler has to settle which one wins.
    std::optional<bool> unpaged;
    std::optional<bool> clean;

    static constexpr auto json_record() {
        using S = KomgaPageQuery;
        using namespace json;
        return record("KomgaPageQuery", optional("library_id", &S::library_id), optional("page", &S::page),
                      optional("size", &S::size), optional("unpaged", &S::unpaged), optional("clean", &S::clean));
    }
};

// GET /komga/api/v1/libraries, libraries/{libraryId}, series/{seriesId} and books/{bookId}.
struct KomgaCleanQuery {
    // Shares its key with KomgaPageQuery but not the paging, so a page sent to these routes has no
    // member to land in.
    std::optional<bool> clean;

    static constexpr auto json_record() {
        return json::record("KomgaCleanQuery", json::optional("clean", &KomgaCleanQuery::clean));
    }
};

// GET /api/mobile/v1/books.
struct MobileBookListQuery {
    // Declared flat and without PageQuery, so its page and size do not get the lenient reading,
    // and a key added to the shared paging does not appear here.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::string> status;
    std::optional<std::string> search;
    std::optional<std::string> file_type;
    // Either bound may come alone, and a minimum above the maximum is not refused at this point.
    std::optional<std::int32_t> min_rating;
    std::optional<std::int32_t> max_rating;
    // The key is authors, while BookFilterQuery uses author; the two filters cannot share a query
    // string unchanged.
    std::optional<std::string> authors;
    std::optional<std::string> language;

    static constexpr auto json_record() {
        using S = MobileBookListQuery;
        using namespace json;
        return record("MobileBookListQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                      optional("shelfId", &S::shelf_id), optional("status", &S::status),
                      optional("search", &S::search), optional("fileType", &S::file_type),
                      optional("minRating", &S::min_rating), optional("maxRating", &S::max_rating),
                      optional("authors", &S::authors), optional("language", &S::language));
    }
};

// GET /api/mobile/v1/books/search.
struct MobileBookSearchQuery {
    // The one required key, so the handler does not run without it; page and size may still be
    // empty.
    std::string q;
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = MobileBookSearchQuery;
        using namespace json;
        return record("MobileBookSearchQuery", required("q", &S::q), optional("page", &S::page),
                      optional("size", &S::size));
    }
};

// GET /api/mobile/v1/books/recently-added, continue-reading and continue-listening.
struct MobileLimitQuery {
    // No default number, in contrast to RecommendationsQuery: the handler picks one when this is
    // empty, and the three routes may differ.
    std::optional<std::int64_t> limit;

    static constexpr auto json_record() {
        return json::record("MobileLimitQuery", json::optional("limit", &MobileLimitQuery::limit));
    }
};

// GET /api/mobile/v1/books/random.
struct MobileRandomBooksQuery {
    // Both paging numbers are optional, so an offset computed as page times size needs fallbacks
    // first, and 64-bit inputs can overflow in that product.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> library_id;

    static constexpr auto json_record() {
        using S = MobileRandomBooksQuery;
        using namespace json;
        return record("MobileRandomBooksQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("libraryId", &S::library_id));
    }
};

// GET /api/mobile/v1/books/magic-shelf/{magicShelfId}.
struct MobileMagicShelfBooksQuery {
    // The shelf comes from the path and not from this record, which carries paging alone.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = MobileMagicShelfBooksQuery;
        return json::record("MobileMagicShelfBooksQuery", json::optional("page", &S::page),
                            json::optional("size", &S::size));
    }
};

// GET /api/mobile/v1/authors.
struct MobileAuthorListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    std::optional<std::string> search;
    // Three states: only an empty value means no filter, while false is a real condition of its
    // own.
    std::optional<bool> has_photo;

    static constexpr auto json_record() {
        using S = MobileAuthorListQuery;
        using namespace json;
        return record("MobileAuthorListQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                      optional("search", &S::search), optional("hasPhoto", &S::has_photo));
    }
};

// GET /api/mobile/v1/series.
struct MobileSeriesListQuery {
    // The first six keys match the authors list; status takes the place of hasPhoto and is free
    // text here.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;
    std::optional<std::string> search;
    std::optional<std::string> status;

    static constexpr auto json_record() {
        using S = MobileSeriesListQuery;
        using namespace json;
        return record("MobileSeriesListQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id),
                      optional("search", &S::search), optional("status", &S::status));
    }
};

// GET /api/mobile/v1/series/{seriesName}/books.
struct MobileSeriesBooksQuery {
    // The series is named in the path, so this record has neither search nor status, and such keys
    // have no member here.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> sort;
    std::optional<std::string> dir;
    std::optional<std::int64_t> library_id;

    static constexpr auto json_record() {
        using S = MobileSeriesBooksQuery;
        using namespace json;
        return record("MobileSeriesBooksQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("sort", &S::sort), optional("dir", &S::dir), optional("libraryId", &S::library_id));
    }
};

// GET /api/mobile/v1/filter-options.
struct MobileFilterOptionsQuery {
    // All three scopes are optional and may be sent together or not at all; no precedence among
    // them is declared.
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> shelf_id;
    std::optional<std::int64_t> magic_shelf_id;

    static constexpr auto json_record() {
        using S = MobileFilterOptionsQuery;
        using namespace json;
        return record("MobileFilterOptionsQuery", optional("libraryId", &S::library_id),
                      optional("shelfId", &S::shelf_id), optional("magicShelfId", &S::magic_shelf_id));
    }
};

// GET /api/v1/auth/oidc/redirect takes every pair into a map (json::read_form_map), the
// later of two equal keys winning, so its query string is never refused.

}  // namespace folioark::api
