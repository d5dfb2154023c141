/*
 * Maps the Komga protocol's JSON bodies and query strings to plain structs, each with a static
 * json_record() that pairs a wire key with a member. Answers are built from the inside out: a book
 * carries its media, metadata and perhaps read progress, and a series carries its own metadata
 * beside what is gathered from its books. Nested records are held by value, so each is declared
 * before the record that holds it. The query records go the other way: http::query fills them from
 * the request, and the handlers choose what an absent key means. The structs check and derive
 * nothing, so members that must agree, such as a count and its flag, have to be set together by
 * the code that fills them.
 */
#pragma once
// The wire forms of the Komga-compatible API. Every record but KomgaPageDto and KomgaUserDto
// is sent through a generic JSON value (json_answer), so its keys reach the client in byte
// order whatever the order declared here; those two are written as declared.

#include "platform/json/query.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::komga {

// A library as clients see it. A member the builder leaves alone still goes out with its default,
// so changing an initializer here changes what clients are told.
struct KomgaLibraryDto {
    // Text on the wire, but the libraryId path segment is checked as a signed 64-bit decimal, so
    // it must hold such a number for a client to open the library by it.
    std::string id;
    std::string name;
    std::string root;
    bool unavailable = false;
    // The settings from here to analyze_dimensions have defaults of their own, so a library given
    // just its id, name and root is already a complete record.
    bool scan_cbx = true;
    bool scan_epub = true;
    bool scan_pdf = true;
    bool scan_on_startup = false;
    std::string scan_interval = "EVERY_6H";
    bool scan_force_modified_time = false;
    bool import_comic_info_book = true;
    bool import_comic_info_series = true;
    bool import_comic_info_collection = true;
    bool import_comic_info_read_list = true;
    bool import_comic_info_series_append_volume = false;
    bool import_epub_book = true;
    bool import_epub_series = true;
    bool import_local_artwork = true;
    bool import_barcode_isbn = true;
    bool import_mylar_series = true;
    bool repair_extensions = false;
    bool convert_to_cbz = false;
    bool empty_trash_after_scan = false;
    std::string series_cover = "FIRST";
    bool hash_files = true;
    bool hash_pages = false;
    bool hash_koreader = false;
    bool analyze_dimensions = true;

    // The key is the string given here, not the member's name: renaming a member leaves the
    // protocol as it was, while editing the string changes it for every client. A new member stays
    // off the wire until it is paired with a key here.
    static constexpr auto json_record() {
        using S = KomgaLibraryDto;
        using json::required;
        return json::record(
            "KomgaLibraryDto", required("id", &S::id), required("name", &S::name), required("root", &S::root),
            required("unavailable", &S::unavailable), required("scanCbx", &S::scan_cbx),
            required("scanEpub", &S::scan_epub), required("scanPdf", &S::scan_pdf),
            required("scanOnStartup", &S::scan_on_startup), required("scanInterval", &S::scan_interval),
            required("scanForceModifiedTime", &S::scan_force_modified_time),
            required("importComicInfoBook", &S::import_comic_info_book),
            required("importComicInfoSeries", &S::import_comic_info_series),
            required("importComicInfoCollection", &S::import_comic_info_collection),
            required("importComicInfoReadList", &S::import_comic_info_read_list),
            required("importComicInfoSeriesAppendVolume", &S::import_comic_info_series_append_volume),
            required("importEpubBook", &S::import_epub_book), required("importEpubSeries", &S::import_epub_series),
            required("importLocalArtwork", &S::import_local_artwork),
            required("importBarcodeIsbn", &S::import_barcode_isbn),
            required("importMylarSeries", &S::import_mylar_series),
            required("repairExtensions", &S::repair_extensions), required("convertToCbz", &S::convert_to_cbz),
            required("emptyTrashAfterScan", &S::empty_trash_after_scan), required("seriesCover", &S::series_cover),
            required("hashFiles", &S::hash_files), required("hashPages", &S::hash_pages),
            required("hashKoreader", &S::hash_koreader), required("analyzeDimensions", &S::analyze_dimensions));
    }
};

// Shared by book metadata and the series' gathered metadata, so a change of keys shows in both. An
// author given just the name "Ann" goes out with the role "writer".
struct KomgaAuthorDto {
    std::string name;
    std::string role = "writer";

    static constexpr auto json_record() {
        using S = KomgaAuthorDto;
        return json::record("KomgaAuthorDto", json::required("name", &S::name), json::required("role", &S::role));
    }
};

// Used in the links of both series and book metadata.
struct KomgaWebLinkDto {
    std::string label;
    std::string url;

    static constexpr auto json_record() {
        using S = KomgaWebLinkDto;
        return json::record("KomgaWebLinkDto", json::required("label", &S::label), json::required("url", &S::url));
    }
};

// Close to a web link in shape, but its second key is "title", not "url", so the two types can't
// stand in for each other.
struct KomgaAlternateTitleDto {
    std::string label;
    std::string title;

    static constexpr auto json_record() {
        using S = KomgaAlternateTitleDto;
        return json::record("KomgaAlternateTitleDto", json::required("label", &S::label),
                            json::required("title", &S::title));
    }
};

// Each descriptive value is followed by its own lock flag, sent as a separate key and false unless
// set. The two timestamps at the end have no lock. A new value of this kind needs both members and
// both keys.
struct KomgaSeriesMetadataDto {
    std::string status = "ONGOING";
    bool status_lock = false;
    std::string title;
    bool title_lock = false;
    std::string title_sort;
    bool title_sort_lock = false;
    std::string summary;
    bool summary_lock = false;
    std::string reading_direction = "LEFT_TO_RIGHT";
    bool reading_direction_lock = false;
    std::string publisher;
    bool publisher_lock = false;
    // Empty means unknown and drops the "ageRating" key from the answer, while "ageRatingLock" is
    // still sent. A rating of 0 is a value and is sent as 0, so don't use 0 to say there is none.
    std::optional<std::int32_t> age_rating;
    bool age_rating_lock = false;
    std::string language;
    bool language_lock = false;
    std::vector<std::string> genres;
    bool genres_lock = false;
    std::vector<std::string> tags;
    bool tags_lock = false;
    // As with the age rating, an unknown total leaves the key out. This is a separate value from
    // books_count in KomgaSeriesDto, which is always sent.
    std::optional<std::int32_t> total_book_count;
    bool total_book_count_lock = false;
    std::vector<KomgaAlternateTitleDto> alternate_titles;
    bool alternate_titles_lock = false;
    std::vector<KomgaWebLinkDto> links;
    bool links_lock = false;
    std::vector<std::string> sharing_labels;
    bool sharing_labels_lock = false;
    // Plain text, as are the other times in these records: no conversion happens here, so the
    // builder must supply the finished form. Left unset, it goes out as an empty string, not as a
    // missing key.
    std::string created;
    std::string last_modified;

    static constexpr auto json_record() {
        using S = KomgaSeriesMetadataDto;
        using json::required;
        return json::record(
            "KomgaSeriesMetadataDto", required("status", &S::status), required("statusLock", &S::status_lock),
            required("title", &S::title), required("titleLock", &S::title_lock), required("titleSort", &S::title_sort),
            required("titleSortLock", &S::title_sort_lock), required("summary", &S::summary),
            required("summaryLock", &S::summary_lock), required("readingDirection", &S::reading_direction),
            required("readingDirectionLock", &S::reading_direction_lock), required("publisher", &S::publisher),
            required("publisherLock", &S::publisher_lock),
            json::optional("ageRating", &S::age_rating).omit_when_empty(),
            required("ageRatingLock", &S::age_rating_lock), required("language", &S::language),
            required("languageLock", &S::language_lock), required("genres", &S::genres),
            required("genresLock", &S::genres_lock), required("tags", &S::tags), required("tagsLock", &S::tags_lock),
            json::optional("totalBookCount", &S::total_book_count).omit_when_empty(),
            required("totalBookCountLock", &S::total_book_count_lock),
            required("alternateTitles", &S::alternate_titles),
            required("alternateTitlesLock", &S::alternate_titles_lock), required("links", &S::links),
            required("linksLock", &S::links_lock), required("sharingLabels", &S::sharing_labels),
            required("sharingLabelsLock", &S::sharing_labels_lock), required("created", &S::created),
            required("lastModified", &S::last_modified));
    }
};

// Travels inside KomgaSeriesDto as "booksMetadata", next to the series' own "metadata". It has no
// lock flags, unlike the metadata of a single book or series.
struct KomgaBooksMetadataAggregationDto {
    std::vector<KomgaAuthorDto> authors;
    std::vector<std::string> tags;
    // When empty, the "releaseDate" key is left out; an empty string in it would be sent.
    std::optional<std::string> release_date;
    std::string summary;
    std::string summary_number;
    std::string created;
    std::string last_modified;

    static constexpr auto json_record() {
        using S = KomgaBooksMetadataAggregationDto;
        using json::required;
        return json::record("KomgaBooksMetadataAggregationDto", required("authors", &S::authors),
                            required("tags", &S::tags), json::optional("releaseDate", &S::release_date).omit_when_empty(),
                            required("summary", &S::summary), required("summaryNumber", &S::summary_number),
                            required("created", &S::created), required("lastModified", &S::last_modified));
    }
};

// A series is not a stored row but the books of one library that share a name key. It is built
// from the ids of the books the caller's restrictions let through. With no such book, the listing
// leaves the record out and the single-series route answers 404.
struct KomgaSeriesDto {
    // Made from the library id and the name key together, and parse_series_id takes it apart into
    // those two again. It is therefore not a bare number, and require_path_numbers leaves seriesId
    // alone: a malformed one gets 404 "Invalid series ID" from the handler, not the 400 given for
    // a bad book id.
    std::string id;
    std::string library_id;
    std::string name;
    std::string url;
    std::string created;
    std::string last_modified;
    std::string file_last_modified;
    // The four counts are independent members, and nothing here makes read, unread and in-progress
    // books add up to the total. The builder has to keep them consistent.
    std::int32_t books_count = 0;
    std::int32_t books_read_count = 0;
    std::int32_t books_unread_count = 0;
    std::int32_t books_in_progress_count = 0;
    KomgaSeriesMetadataDto metadata;
    KomgaBooksMetadataAggregationDto books_metadata;
    bool deleted = false;
    bool oneshot = false;

    static constexpr auto json_record() {
        using S = KomgaSeriesDto;
        using json::required;
        return json::record(
            "KomgaSeriesDto", required("id", &S::id), required("libraryId", &S::library_id), required("name", &S::name),
            required("url", &S::url), required("created", &S::created), required("lastModified", &S::last_modified),
            required("fileLastModified", &S::file_last_modified), required("booksCount", &S::books_count),
            required("booksReadCount", &S::books_read_count), required("booksUnreadCount", &S::books_unread_count),
            required("booksInProgressCount", &S::books_in_progress_count), required("metadata", &S::metadata),
            required("booksMetadata", &S::books_metadata), required("deleted", &S::deleted),
            required("oneshot", &S::oneshot));
    }
};

// The defaults describe a readable medium of one page, not an unknown one. A builder that has no
// page count or a failed file must say so itself, or clients see "READY" with "pagesCount" 1.
struct KomgaMediaDto {
    std::string status = "READY";
    std::string media_type;
    std::string media_profile;
    std::int32_t pages_count = 1;
    std::string comment;
    bool epub_divina_compatible = false;
    bool epub_is_kepub = false;

    static constexpr auto json_record() {
        using S = KomgaMediaDto;
        using json::required;
        return json::record("KomgaMediaDto", required("status", &S::status), required("mediaType", &S::media_type),
                            required("mediaProfile", &S::media_profile), required("pagesCount", &S::pages_count),
                            required("comment", &S::comment),
                            required("epubDivinaCompatible", &S::epub_divina_compatible),
                            required("epubIsKepub", &S::epub_is_kepub));
    }
};

// Follows the same pattern as the series metadata: a value, then its lock, with the timestamps
// unlocked.
struct KomgaBookMetadataDto {
    std::string title;
    bool title_lock = false;
    std::string summary;
    bool summary_lock = false;
    // The number as text, so it can hold forms that are not plain integers. Ordering belongs to
    // number_sort: as text "10" comes before "9", as a double 10 comes after 9.
    std::string number;
    bool number_lock = false;
    double number_sort = 0;
    bool number_sort_lock = false;
    // Dropped from the answer when empty, though "releaseDateLock" is still sent.
    std::optional<std::string> release_date;
    bool release_date_lock = false;
    std::vector<KomgaAuthorDto> authors;
    bool authors_lock = false;
    std::vector<std::string> tags;
    bool tags_lock = false;
    std::string isbn;
    bool isbn_lock = false;
    std::vector<KomgaWebLinkDto> links;
    bool links_lock = false;
    std::string created;
    std::string last_modified;

    static constexpr auto json_record() {
        using S = KomgaBookMetadataDto;
        using json::required;
        return json::record(
            "KomgaBookMetadataDto", required("title", &S::title), required("titleLock", &S::title_lock),
            required("summary", &S::summary), required("summaryLock", &S::summary_lock), required("number", &S::number),
            required("numberLock", &S::number_lock), required("numberSort", &S::number_sort),
            required("numberSortLock", &S::number_sort_lock),
            json::optional("releaseDate", &S::release_date).omit_when_empty(),
            required("releaseDateLock", &S::release_date_lock), required("authors", &S::authors),
            required("authorsLock", &S::authors_lock), required("tags", &S::tags), required("tagsLock", &S::tags_lock),
            required("isbn", &S::isbn), required("isbnLock", &S::isbn_lock), required("links", &S::links),
            required("linksLock", &S::links_lock), required("created", &S::created),
            required("lastModified", &S::last_modified));
    }
};

// Present in a book only when there is progress to tell. A record with page 0 and completed false
// is still progress, and differs from having no record at all.
struct KomgaReadProgressDto {
    std::int32_t page = 0;
    bool completed = false;
    std::string read_date;
    std::string created;
    std::string last_modified;

    static constexpr auto json_record() {
        using S = KomgaReadProgressDto;
        using json::required;
        return json::record("KomgaReadProgressDto", required("page", &S::page), required("completed", &S::completed),
                            required("readDate", &S::read_date), required("created", &S::created),
                            required("lastModified", &S::last_modified));
    }
};

// One book with everything a client shows of it. In a series' book list, the builder is handed the
// id and key of the series that was asked for, so books stored under names differing in case
// (Batman and batman) still point to the same series.
struct KomgaBookDto {
    // The bookId path segment must be a signed 64-bit decimal, so this text has to be one for the
    // page, file and thumbnail routes to accept it.
    std::string id;
    std::string series_id;
    std::string series_title;
    std::string library_id;
    std::string name;
    std::string url;
    // A whole number, unlike the text and the double in the metadata: a position such as 1.5 fits
    // only there. BookTexts hands the builder a place in the list for books without a series
    // number.
    std::int32_t number = 0;
    std::string created;
    std::string last_modified;
    std::string file_last_modified;
    // 64 bits wide because a file above 2147483647 bytes would not fit the 32-bit type used for
    // the counts. The text in size is a separate member and must be set from the same value.
    std::int64_t size_bytes = 0;
    std::string size;
    KomgaMediaDto media;
    KomgaBookMetadataDto metadata;
    // Empty for a book without progress, which removes the "readProgress" key; no null is sent in
    // its place.
    std::optional<KomgaReadProgressDto> read_progress;
    bool deleted = false;
    std::string file_hash;
    bool oneshot = false;

    static constexpr auto json_record() {
        using S = KomgaBookDto;
        using json::required;
        return json::record(
            "KomgaBookDto", required("id", &S::id), required("seriesId", &S::series_id),
            required("seriesTitle", &S::series_title), required("libraryId", &S::library_id),
            required("name", &S::name), required("url", &S::url), required("number", &S::number),
            required("created", &S::created), required("lastModified", &S::last_modified),
            required("fileLastModified", &S::file_last_modified), required("sizeBytes", &S::size_bytes),
            required("size", &S::size), required("media", &S::media), required("metadata", &S::metadata),
            json::optional("readProgress", &S::read_progress).omit_when_empty(), required("deleted", &S::deleted),
            required("fileHash", &S::file_hash), required("oneshot", &S::oneshot));
    }
};

// One page image of a book; written as declared.
struct KomgaPageDto {
    // Counts from 1 by default. The path check on pageNumber asks just for an unsigned decimal, so
    // it accepts 0 and numbers past the last page; the range is a matter for the page handler.
    std::int32_t number = 1;
    std::string file_name;
    std::string media_type;
    // Width and height stay 0 unless set and are sent even so, since neither key is optional.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Nothing copies this into size_bytes or the text after it, so whoever fills the record sets
    // each of the three.
    std::int64_t file_size = 0;
    // What Komga apps read of a page's size: the bytes, and the same as a text ("1.2 MiB").
    std::int64_t size_bytes = 0;
    std::string size;

    static constexpr auto json_record() {
        using S = KomgaPageDto;
        using json::required;
        return json::record("KomgaPageDto", required("number", &S::number), required("fileName", &S::file_name),
                            required("mediaType", &S::media_type), required("width", &S::width),
                            required("height", &S::height), required("fileSize", &S::file_size),
                            required("sizeBytes", &S::size_bytes), required("size", &S::size));
    }
};

// The signed-in account; written as declared.
struct KomgaUserDto {
    // Text on the wire, although the caller's user id is an integer in the handlers.
    std::string id;
    std::string email;
    std::vector<std::string> roles;
    // Tells an account with every library from one with none, which an empty list alone could not.
    // The handlers' library scope draws the same line: no list means no limit, while an empty list
    // gives list_series no rows at all.
    bool shared_all_libraries = false;
    std::vector<std::string> shared_libraries_ids;
    std::vector<std::string> labels_allow;
    std::vector<std::string> labels_exclude;

    static constexpr auto json_record() {
        using S = KomgaUserDto;
        using json::required;
        return json::record("KomgaUserDto", required("id", &S::id), required("email", &S::email),
                            required("roles", &S::roles), required("sharedAllLibraries", &S::shared_all_libraries),
                            required("sharedLibrariesIds", &S::shared_libraries_ids),
                            required("labelsAllow", &S::labels_allow), required("labelsExclude", &S::labels_exclude));
    }
};

// The time keys here are "createdDate" and "lastModifiedDate", not the "created" and
// "lastModified" of books and series. Don't bring them into line, since clients read them by these
// names.
struct KomgaCollectionDto {
    std::string id;
    std::string name;
    bool ordered = false;
    std::int32_t series_count = 0;
    std::string created_date;
    std::string last_modified_date;

    static constexpr auto json_record() {
        using S = KomgaCollectionDto;
        using json::required;
        return json::record("KomgaCollectionDto", required("id", &S::id), required("name", &S::name),
                            required("ordered", &S::ordered), required("seriesCount", &S::series_count),
                            required("createdDate", &S::created_date),
                            required("lastModifiedDate", &S::last_modified_date));
    }
};

// The sort of a page. Listings are answered in their one fixed order and name no sort.
struct KomgaSort {
    // The three flags state one fact and must change together: with a sort they would be false,
    // true, false.
    bool empty = true;
    bool sorted = false;
    bool unsorted = true;

    static constexpr auto json_record() {
        using S = KomgaSort;
        using json::required;
        return json::record("KomgaSort", required("empty", &S::empty), required("sorted", &S::sorted),
                            required("unsorted", &S::unsorted));
    }
};

// Where a page starts and how large it was asked for; an unpaged answer is one page from 0.
struct KomgaPageable {
    // The same sort is sent again at the top level of KomgaPage, so the two copies have to agree.
    KomgaSort sort;
    // Counted in rows, not pages. With 45 series, a size of 20 and an offset of 40, list_series
    // skips 40 rows and sends min(20, 45 - 40) = 5 records.
    std::int64_t offset = 0;
    std::int64_t page_number = 0;
    std::int64_t page_size = 0;
    // The opposite of unpaged, yet both are sent. The defaults suit a paged answer, so an unpaged
    // one must flip both.
    bool paged = true;
    bool unpaged = false;

    static constexpr auto json_record() {
        using S = KomgaPageable;
        using json::required;
        return json::record("KomgaPageable", required("sort", &S::sort), required("offset", &S::offset),
                            required("pageNumber", &S::page_number), required("pageSize", &S::page_size),
                            required("paged", &S::paged), required("unpaged", &S::unpaged));
    }
};

// Every listing's answer, unpaged ones too: client apps decode each listing as this record
// with every member required, and a bare array fails their decode.
template <class T>
struct KomgaPage {
    // The series handlers don't gather their records in such a vector: they give streamed_page a
    // function that makes the texts of a few records at a time, so a long unpaged listing is never
    // held whole.
    std::vector<T> content;
    KomgaPageable pageable;
    KomgaSort sort;
    std::int64_t number = 0;
    std::int64_t size = 0;
    std::int64_t number_of_elements = 0;
    // The rows that match, not those on this page. The series handlers settle it before the first
    // record is built, so a book or series that vanishes while the answer is being sent can leave
    // the content shorter than the counts suggest.
    std::int64_t total_elements = 0;
    std::int64_t total_pages = 0;
    // None of the three flags is worked out from the counts. Left at their defaults, they would
    // describe a page in the middle of a listing, even when the content is empty.
    bool first = false;
    bool last = false;
    bool empty = false;

    // Inside the template, KomgaPage means KomgaPage<T>, so the member pointers fit each record
    // type, while the record's name is the same for all of them.
    static constexpr auto json_record() {
        using S = KomgaPage;
        using json::required;
        return json::record("KomgaPage", required("content", &S::content), required("number", &S::number),
                            required("size", &S::size), required("numberOfElements", &S::number_of_elements),
                            required("totalElements", &S::total_elements), required("totalPages", &S::total_pages),
                            required("first", &S::first), required("last", &S::last), required("empty", &S::empty),
                            required("pageable", &S::pageable), required("sort", &S::sort));
    }
};

// The query of the four listings. Its keys are snake case, unlike the rest of the protocol.
struct KomgaPageQuery {
    // Narrows the listing within the caller's own libraries: list_series passes it along with the
    // scope, never in place of it. get_series_books ignores it, because the series id already
    // names the library.
    std::optional<std::int64_t> library_id;
    // Page and size are turned into a Paging by paging_of. Its offset may have no value;
    // list_series then sends no records but still reports the number of rows.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    // Absent counts as false. When true, the series handlers send every row or book, and page and
    // size no longer choose the records.
    std::optional<bool> unpaged;
    // Absent counts as false. The listings pass it on both for the text of each record and for the
    // page around them, so that one answer is written in one style.
    std::optional<bool> clean;

    static constexpr auto json_record() {
        using S = KomgaPageQuery;
        using json::optional;
        // Every key is optional and has no default here: an absent one leaves its member empty,
        // and the handler picks the meaning, as with value_or(false) for the two flags.
        return json::record("KomgaPageQuery", optional("library_id", &S::library_id), optional("page", &S::page),
                            optional("size", &S::size), optional("unpaged", &S::unpaged),
                            optional("clean", &S::clean));
    }
};

// The query of the single-record routes.
struct KomgaCleanQuery {
    // Read by get_series, which passes it to json_answer with false for an absent key. Paging keys
    // have no member here, so they have no effect on a single record.
    std::optional<bool> clean;

    static constexpr auto json_record() {
        return json::record("KomgaCleanQuery", json::optional("clean", &KomgaCleanQuery::clean));
    }
};

}  // namespace folioark::api::komga
