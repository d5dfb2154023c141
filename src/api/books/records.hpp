/*
 * Pairs plain value structs with a static json_record() that lists each member's key and how an
 * empty value is written. A required key is written with its value, an optional one as null when
 * empty, and one marked omit_when_empty is then left out. Long field sets live in list macros that
 * expand into members and record entries here and into row copies in records.cpp. Rows become full
 * records first; BookSummaryDto::from_book_dto then consumes a full record and shortens its
 * metadata on the way. Row types are only declared here, so code that converts rows needs their
 * repository headers.
 */
#pragma once
// The JSON forms of a book and its parts, as every book-returning route and live event
// writes them: the full record (BookDto), the list form (BookSummaryDto, whose metadata is the
// compact summary), the one card record of the lighter lists and the recommendations, the
// metadata records, the file record, the reading-progress records, and the small answers of
// the books API. Which rows fill a record is the assembly's business (books/assembly.hpp);
// this header only fixes keys, order and presence, and the row-free conversions.
//
// Kept light on purpose: it includes only the JSON record layer and the stored enums, so the
// libraries, content, browse and event code can include it cheaply.

#include "api/books/shelf_records.hpp"
#include "api/books/viewer_setting_records.hpp"
#include "core/models/enums.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folioark::core::repository {
namespace book_file {
// Declared only, which is enough for the reference parameters below. A source file that reads the
// row's members has to include the repository header, and the namespace here must match the one
// there, or a second, unrelated type is declared.
struct BookFileRow;
}
namespace book_metadata {
// The rvalue overload of to_dto also works with this bare declaration, since a reference parameter
// does not need the complete type.
struct BookMetadataRow;
}
namespace shelf {
struct ShelfRow;
}
namespace comic_metadata {
struct ComicMetadataRow;
}
namespace library {
struct LibraryRow;
}
}  // namespace folioark::core::repository

namespace folioark::media::processor {
// from_extracted takes this type by value. That is allowed in a declaration while the type is
// incomplete, but its definition and each call need the full type.
struct ExtractedMetadata;
}

namespace folioark::api::books {

using core::models::enums::BookFileType;
using core::models::enums::ReadStatus;
using api::SortSpec;

// ---------------------------------------------------------------------------------------------
// Metadata records

// One chapter of an audiobook file as a book record carries it. Every key may be missing or
// null when `chapters_json` is read; all are written, null when empty.
struct AudiobookChapterInfo {
    // Taken from the stored text as it is; nothing here checks that it agrees with the chapter's
    // position in the list.
    std::optional<std::int32_t> index;
    std::optional<std::string> title;
    // Chapter times are in milliseconds, while the duration of the whole audiobook below is in
    // whole seconds. Code that compares the two must convert: 90 seconds is 90000 here.
    std::optional<std::int64_t> start_time_ms;
    std::optional<std::int64_t> end_time_ms;
    // A value of its own, not computed from start and end, so it can be present when either of
    // them is missing.
    std::optional<std::int64_t> duration_ms;

    // The return type is deduced and the body uses pointers to the struct's members, so this can
    // be called only once the struct is complete. The same holds for each json_record() below.
    static constexpr auto json_record() {
        using S = AudiobookChapterInfo;
        using namespace json;
        // Used in both directions: read_chapters reads stored text through these keys and the
        // answers write the same keys. Renaming one would leave chapters already stored under the
        // old key without that value.
        return record("AudiobookChapterInfo", optional("index", &S::index), optional("title", &S::title),
                      optional("startTimeMs", &S::start_time_ms), optional("endTimeMs", &S::end_time_ms),
                      optional("durationMs", &S::duration_ms));
    }
};

// The chapter list of `chapters_json`, or none when the text is absent or does not read as a
// whole (one bad chapter drops the list; the error is not reported).
std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::optional<std::string>& chapters_json);

// The audio facts of a book's audiobook file (also the file-metadata answer's audiobook part).
struct AudiobookMetadataDto {
    // Whole seconds, in 64 bits; the other numbers of this record are 32-bit.
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string> codec;
    // Held apart from the list below so that it survives when the list is removed:
    // BookMetadataSummaryDto::from_full resets chapters and leaves this number alone.
    std::optional<std::int32_t> chapter_count;
    // None means that no list is given. Being optional, it can be dropped with reset(), and its
    // key then disappears from the answer, where the other empty values are written as null.
    std::optional<std::vector<AudiobookChapterInfo>> chapters;

    static constexpr auto json_record() {
        using S = AudiobookMetadataDto;
        using namespace json;
        // chapters is the only entry here that omits its key when empty; a client can count on
        // finding the other six.
        return record("AudiobookMetadataDto", optional("durationSeconds", &S::duration_seconds),
                      optional("bitrate", &S::bitrate), optional("sampleRate", &S::sample_rate),
                      optional("channels", &S::channels), optional("codec", &S::codec),
                      optional("chapterCount", &S::chapter_count), optional("chapters", &S::chapters).omit_when_empty());
    }
};
using AudiobookInfoDto = AudiobookMetadataDto;

// Comic values in their written order: F(member, key, type).
#define FOLIOARK_COMIC_DTO_VALUES(F)                   \
    F(issue_number, "issueNumber", std::string)        \
    F(volume_name, "volumeName", std::string)          \
    F(volume_number, "volumeNumber", std::int32_t)     \
    F(story_arc, "storyArc", std::string)              \
    F(story_arc_number, "storyArcNumber", std::int32_t) \
    F(alternate_series, "alternateSeries", std::string) \
    F(alternate_issue, "alternateIssue", std::string)  \
    F(imprint, "imprint", std::string)                 \
    F(format, "format", std::string)                   \
    F(black_and_white, "blackAndWhite", bool)          \
    F(manga, "manga", bool)                            \
    F(reading_direction, "readingDirection", std::string) \
    F(web_link, "webLink", std::string)                \
    F(notes, "notes", std::string)

// The 24 comic lock flags in their written order: L(member, key).
#define FOLIOARK_COMIC_DTO_LOCKS(L)                         \
    L(issue_number_locked, "issueNumberLocked")             \
    L(volume_name_locked, "volumeNameLocked")               \
    L(volume_number_locked, "volumeNumberLocked")           \
    L(story_arc_locked, "storyArcLocked")                   \
    L(story_arc_number_locked, "storyArcNumberLocked")      \
    L(alternate_series_locked, "alternateSeriesLocked")     \
    L(alternate_issue_locked, "alternateIssueLocked")       \
    L(imprint_locked, "imprintLocked")                      \
    L(format_locked, "formatLocked")                        \
    L(black_and_white_locked, "blackAndWhiteLocked")        \
    L(manga_locked, "mangaLocked")                          \
    L(reading_direction_locked, "readingDirectionLocked")   \
    L(web_link_locked, "webLinkLocked")                     \
    L(notes_locked, "notesLocked")                          \
    L(creators_locked, "creatorsLocked")                    \
    L(pencillers_locked, "pencillersLocked")                \
    L(inkers_locked, "inkersLocked")                        \
    L(colorists_locked, "coloristsLocked")                  \
    L(letterers_locked, "letterersLocked")                  \
    L(cover_artists_locked, "coverArtistsLocked")           \
    L(editors_locked, "editorsLocked")                      \
    L(characters_locked, "charactersLocked")                \
    L(teams_locked, "teamsLocked")                          \
    L(locations_locked, "locationsLocked")

// The text lists of a comic in their written order. The macro takes no type because each one is a
// list of strings. The first three come straight from ComicRelations; the other six are filled by
// sorting its creators by role. The creatorsLocked flag therefore has no list of the same name.
#define FOLIOARK_COMIC_DTO_LISTS(N)     \
    N(characters, "characters")         \
    N(teams, "teams")                   \
    N(locations, "locations")           \
    N(pencillers, "pencillers")         \
    N(inkers, "inkers")                 \
    N(colorists, "colorists")           \
    N(letterers, "letterers")           \
    N(cover_artists, "coverArtists")    \
    N(editors, "editors")

// A book's stored comic metadata with its locks; the creators split by role.
struct ComicMetadataDto {
// Each value becomes an optional, so a comic whose manga flag is unknown (null) stays distinct
// from one where it is false. The helper macro is undefined right after use because its name is
// defined again below with another meaning.
#define FOLIOARK_CD_VALUE(member, key, type) std::optional<type> member;
    FOLIOARK_COMIC_DTO_VALUES(FOLIOARK_CD_VALUE)
#undef FOLIOARK_CD_VALUE
#define FOLIOARK_CD_LOCK(member, key) bool member = false;
    FOLIOARK_COMIC_DTO_LOCKS(FOLIOARK_CD_LOCK)
#undef FOLIOARK_CD_LOCK
#define FOLIOARK_CD_LIST(member, key) std::vector<std::string> member;
    FOLIOARK_COMIC_DTO_LISTS(FOLIOARK_CD_LIST)
#undef FOLIOARK_CD_LIST

    static constexpr auto json_record() {
        using S = ComicMetadataDto;
        using namespace json;
// Each expansion starts with its own comma, which is why the record name below is followed by the
// list macro without one. Writing a comma there as well would leave an empty argument and break
// the build.
#define FOLIOARK_CD_VALUE(member, key, type) , optional(key, &S::member)
// Lock flags and lists are never absent as C++ values, so they are bound as required: an unlocked
// field is written as false and a comic without teams as an empty array.
#define FOLIOARK_CD_REQ(member, key) , required(key, &S::member)
        // The order of the three macros is the order of the keys in the answer: values, then
        // locks, then lists. Moving a line inside a list macro moves the key in the JSON too.
        return record("ComicMetadataDto" FOLIOARK_COMIC_DTO_VALUES(FOLIOARK_CD_VALUE)
                          FOLIOARK_COMIC_DTO_LOCKS(FOLIOARK_CD_REQ) FOLIOARK_COMIC_DTO_LISTS(FOLIOARK_CD_REQ));
#undef FOLIOARK_CD_VALUE
#undef FOLIOARK_CD_REQ
    }
};

// The relation lists of one book's comic metadata.
struct ComicRelations {
    // Plain names without ids. The caller fills these before calling comic_metadata_dto, which
    // moves them into the record.
    std::vector<std::string> characters;
    std::vector<std::string> teams;
    std::vector<std::string> locations;
    std::vector<std::pair<std::string, std::string>> creators;  // (name, role), by role then mapping id
};

// The comic row with its relations; creators go to the role lists by their upper-cased role
// (COVER_ARTIST and COVERARTIST both to coverArtists); any other role is left out.
ComicMetadataDto comic_metadata_dto(const core::repository::comic_metadata::ComicMetadataRow& row,
                                    ComicRelations relations);

// Values of the full metadata record between `bookId` and the locks, in written order:
// F(member, key, type). `title` is written apart (never absent).
#define FOLIOARK_METADATA_DTO_VALUES(F)                             \
    F(subtitle, "subtitle", std::string)                            \
    F(publisher, "publisher", std::string)                          \
    F(published_date, "publishedDate", std::string)                 \
    F(description, "description", std::string)                      \
    F(isbn_13, "isbn13", std::string)                               \
    F(isbn_10, "isbn10", std::string)                               \
    F(page_count, "pageCount", std::int32_t)                        \
    F(language, "language", std::string)                            \
    F(rating, "rating", double)                                     \
    F(review_count, "reviewCount", std::int32_t)                    \
    F(series_name, "seriesName", std::string)                       \
    F(series_number, "seriesNumber", double)                        \
    F(series_total, "seriesTotal", std::int32_t)                    \
    F(asin, "asin", std::string)                                    \
    F(goodreads_id, "goodreadsId", std::string)                     \
    F(hardcover_id, "hardcoverId", std::string)                     \
    F(hardcover_book_id, "hardcoverBookId", std::string)            \
    F(google_id, "googleId", std::string)                           \
    F(comicvine_id, "comicvineId", std::string)                     \
    F(lubimyczytac_id, "lubimyczytacId", std::string)               \
    F(ranobedb_id, "ranobedbId", std::string)                       \
    F(audible_id, "audibleId", std::string)                         \
    F(narrator, "narrator", std::string)                            \
    F(abridged, "abridged", bool)                                   \
    F(age_rating, "ageRating", std::int32_t)                        \
    F(content_rating, "contentRating", std::string)                 \
    F(amazon_rating, "amazonRating", double)                        \
    F(amazon_review_count, "amazonReviewCount", std::int32_t)       \
    F(goodreads_rating, "goodreadsRating", double)                  \
    F(goodreads_review_count, "goodreadsReviewCount", std::int32_t) \
    F(hardcover_rating, "hardcoverRating", double)                  \
    F(hardcover_review_count, "hardcoverReviewCount", std::int32_t) \
    F(lubimyczytac_rating, "lubimyczytacRating", double)            \
    F(ranobedb_rating, "ranobedbRating", double)                    \
    F(audible_rating, "audibleRating", double)                      \
    F(audible_review_count, "audibleReviewCount", std::int32_t)     \
    F(douban_id, "doubanId", std::string)                           \
    F(douban_rating, "doubanRating", double)                        \
    F(douban_review_count, "doubanReviewCount", std::int32_t)       \
    F(cover_updated_on, "coverUpdatedOn", std::string)              \
    F(audiobook_cover_updated_on, "audiobookCoverUpdatedOn", std::string)

// The lock flags come in three runs, which the full record and the update's answer write in
// different orders around reviewsLocked: L(member, key).
#define FOLIOARK_METADATA_LOCKS_HEAD(L)                  \
    L(title_locked, "titleLocked")                       \
    L(subtitle_locked, "subtitleLocked")                 \
    L(publisher_locked, "publisherLocked")               \
    L(published_date_locked, "publishedDateLocked")      \
    L(description_locked, "descriptionLocked")           \
    L(isbn_13_locked, "isbn13Locked")                    \
    L(isbn_10_locked, "isbn10Locked")                    \
    L(page_count_locked, "pageCountLocked")              \
    L(language_locked, "languageLocked")                 \
    L(rating_locked, "ratingLocked")                     \
    L(cover_locked, "coverLocked")                       \
    L(series_name_locked, "seriesNameLocked")            \
    L(series_number_locked, "seriesNumberLocked")        \
    L(series_total_locked, "seriesTotalLocked")          \
    L(authors_locked, "authorsLocked")                   \
    L(categories_locked, "categoriesLocked")             \
    L(tags_locked, "tagsLocked")                         \
    L(moods_locked, "moodsLocked")                       \
    L(asin_locked, "asinLocked")                         \
    L(narrator_locked, "narratorLocked")                 \
    L(abridged_locked, "abridgedLocked")                 \
    L(age_rating_locked, "ageRatingLocked")              \
    L(content_rating_locked, "contentRatingLocked")      \
    L(audiobook_cover_locked, "audiobookCoverLocked")
// Kept as a run of its own because its place relative to reviewsLocked varies. reviews_locked is
// in none of the three runs, so a list that joins them has to name it itself, as
// FOLIOARK_METADATA_DTO_LOCKS does.
#define FOLIOARK_METADATA_LOCKS_DOUBAN(L)                       \
    L(douban_id_locked, "doubanIdLocked")                       \
    L(douban_rating_locked, "doubanRatingLocked")               \
    L(douban_review_count_locked, "doubanReviewCountLocked")
// Not each flag has a value in FOLIOARK_METADATA_DTO_VALUES: external_url_locked belongs to
// external_url, which BookMetadataDto declares by hand. The joined list counts 24 in the head, 1
// for reviews, 3 here above and 19 in this run, 47 in all; a flag added to a run changes that sum.
#define FOLIOARK_METADATA_LOCKS_TAIL(L)                               \
    L(goodreads_id_locked, "goodreadsIdLocked")                       \
    L(comicvine_id_locked, "comicvineIdLocked")                       \
    L(hardcover_id_locked, "hardcoverIdLocked")                       \
    L(hardcover_book_id_locked, "hardcoverBookIdLocked")              \
    L(google_id_locked, "googleIdLocked")                             \
    L(amazon_rating_locked, "amazonRatingLocked")                     \
    L(amazon_review_count_locked, "amazonReviewCountLocked")          \
    L(goodreads_rating_locked, "goodreadsRatingLocked")               \
    L(goodreads_review_count_locked, "goodreadsReviewCountLocked")    \
    L(hardcover_rating_locked, "hardcoverRatingLocked")               \
    L(hardcover_review_count_locked, "hardcoverReviewCountLocked")    \
    L(lubimyczytac_id_locked, "lubimyczytacIdLocked")                 \
    L(lubimyczytac_rating_locked, "lubimyczytacRatingLocked")         \
    L(ranobedb_id_locked, "ranobedbIdLocked")                         \
    L(ranobedb_rating_locked, "ranobedbRatingLocked")                 \
    L(audible_id_locked, "audibleIdLocked")                           \
    L(audible_rating_locked, "audibleRatingLocked")                   \
    L(audible_review_count_locked, "audibleReviewCountLocked")        \
    L(external_url_locked, "externalUrlLocked")

// The 47 lock flags in their written order (reviewsLocked before the Douban flags, unlike the
// stored column order).
#define FOLIOARK_METADATA_DTO_LOCKS(L) FOLIOARK_METADATA_LOCKS_HEAD(L) L(reviews_locked, "reviewsLocked") \
    FOLIOARK_METADATA_LOCKS_DOUBAN(L) FOLIOARK_METADATA_LOCKS_TAIL(L)

// A book's stored metadata with its per-field locks (the full record).
struct BookMetadataDto {
    // Copied from the row by to_dto; it ties the metadata to its book when the record travels
    // alone.
    std::int64_t book_id = 0;
    // Kept out of the value list because that list makes optionals, while the title is a plain
    // text and its key is required.
    std::string title;
// Declares one optional member for each entry of the value list. The same list is expanded again
// in json_record() and in metadata_dto, so a new value needs one new line in the list and a row
// member of the same name.
#define FOLIOARK_MD_VALUE(member, key, type) std::optional<type> member;
    FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_MD_VALUE)
#undef FOLIOARK_MD_VALUE
    std::optional<std::vector<std::string>> cover_palette;
// Flags start unlocked, so a record built by hand and not from a row reports no lock.
#define FOLIOARK_MD_LOCK(member, key) bool member = false;
    FOLIOARK_METADATA_DTO_LOCKS(FOLIOARK_MD_LOCK)
#undef FOLIOARK_MD_LOCK
    std::optional<ComicMetadataDto> comic_metadata;
    // to_dto leaves this empty, as it does the comic record: neither is in the metadata row's
    // value list. It has to be set before from_full is called if the summary is to carry it.
    std::optional<AudiobookMetadataDto> audiobook_metadata;
    // Set by to_dto from the row's own check over its flags, not from the flags of this struct.
    // Changing a flag here afterwards does not update it. It is optional so that a record not
    // built from a row can leave the key out.
    std::optional<bool> all_metadata_locked;
    // This text, the provider and the thumbnail address are not set by to_dto. Their keys are left
    // out when empty, unlike those of the value list, which are written as null.
    std::optional<std::string> external_url;
    std::optional<std::string> provider;
    std::optional<std::string> thumbnail_url;
    // Names only. The record of the book itself carries authors, categories, tags and moods a
    // second time, there as references with ids.
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;

    static constexpr auto json_record() {
        using S = BookMetadataDto;
        using namespace json;
// As in the comic record, the comma belongs to the expansion, so the first value follows the title
// entry directly.
#define FOLIOARK_MD_VALUE(member, key, type) , optional(key, &S::member)
// The flags are bound as required, so all of them appear in the answer whether set or not.
#define FOLIOARK_MD_LOCK(member, key) , required(key, &S::member)
        // Keys come out in this order: ids and values, the palette, the locks, the parts, then the
        // name lists. Commas are written by hand only where the next entry is not a macro; the
        // lock macro follows the palette without one because it brings its own.
        return record("BookMetadataDto", required("bookId", &S::book_id), required("title", &S::title)
                                             FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_MD_VALUE),
                      optional("coverPalette", &S::cover_palette).omit_when_empty()
                          FOLIOARK_METADATA_DTO_LOCKS(FOLIOARK_MD_LOCK),
                      optional("comicMetadata", &S::comic_metadata).omit_when_empty(),
                      optional("audiobookMetadata", &S::audiobook_metadata).omit_when_empty(),
                      optional("allMetadataLocked", &S::all_metadata_locked).omit_when_empty(),
                      optional("externalUrl", &S::external_url).omit_when_empty(),
                      optional("provider", &S::provider).omit_when_empty(),
                      optional("thumbnailUrl", &S::thumbnail_url).omit_when_empty(), required("authors", &S::authors),
                      required("categories", &S::categories), required("tags", &S::tags), required("moods", &S::moods));
#undef FOLIOARK_MD_VALUE
#undef FOLIOARK_MD_LOCK
    }
};

// The compact metadata of the list form: no description, identifiers, palette, comic record
// or locks other than coverLocked.
struct BookMetadataSummaryDto {
    // The members from here down are declared by hand, not from the value list, since only some of
    // the values belong in the list form. Adding one takes three edits: the member, its line in
    // from_full and its entry in json_record().
    std::int64_t book_id = 0;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> isbn_13;
    std::optional<std::string> isbn_10;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> language;
    // Ratings are doubles and review counts are 32-bit numbers, the same types as in the full
    // record, so from_full copies them without conversion.
    std::optional<double> rating;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::optional<std::string> narrator;
    std::optional<bool> abridged;
    std::optional<std::int32_t> age_rating;
    std::optional<std::string> content_rating;
    std::optional<double> amazon_rating;
    std::optional<std::int32_t> amazon_review_count;
    std::optional<double> goodreads_rating;
    std::optional<std::int32_t> goodreads_review_count;
    std::optional<double> hardcover_rating;
    std::optional<std::int32_t> hardcover_review_count;
    std::optional<double> lubimyczytac_rating;
    std::optional<double> ranobedb_rating;
    std::optional<double> audible_rating;
    std::optional<std::string> cover_updated_on;
    std::optional<std::string> audiobook_cover_updated_on;
    // The one field lock kept here, bound as required so that the list form shows it even when it
    // is false.
    bool cover_locked = false;
    // Copied from the full record, not worked out again: the other flags it summarises are not
    // part of this struct.
    std::optional<bool> all_metadata_locked;
    // Same type as in the full record, so nothing in the type says that the chapters are missing;
    // only from_full guarantees it.
    std::optional<AudiobookMetadataDto> audiobook_metadata;
    // Bound as required, as in the full record: a book without authors has an empty array, not
    // null.
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;

    // Keeps the summary's values; the audiobook part loses its chapter list.
    static BookMetadataSummaryDto from_full(BookMetadataDto full);

    static constexpr auto json_record() {
        using S = BookMetadataSummaryDto;
        using namespace json;
        // Mostly null when empty; only allMetadataLocked and audiobookMetadata drop their keys. An
        // entry forgotten here compiles, and the value is then silently missing from the answer.
        return record("BookMetadataSummaryDto", required("bookId", &S::book_id), required("title", &S::title),
                      optional("subtitle", &S::subtitle), optional("publisher", &S::publisher),
                      optional("publishedDate", &S::published_date), optional("isbn13", &S::isbn_13),
                      optional("isbn10", &S::isbn_10), optional("pageCount", &S::page_count),
                      optional("language", &S::language), optional("rating", &S::rating),
                      optional("seriesName", &S::series_name), optional("seriesNumber", &S::series_number),
                      optional("seriesTotal", &S::series_total), optional("narrator", &S::narrator),
                      optional("abridged", &S::abridged), optional("ageRating", &S::age_rating),
                      optional("contentRating", &S::content_rating), optional("amazonRating", &S::amazon_rating),
                      optional("amazonReviewCount", &S::amazon_review_count),
                      optional("goodreadsRating", &S::goodreads_rating),
                      optional("goodreadsReviewCount", &S::goodreads_review_count),
                      optional("hardcoverRating", &S::hardcover_rating),
                      optional("hardcoverReviewCount", &S::hardcover_review_count),
                      optional("lubimyczytacRating", &S::lubimyczytac_rating),
                      optional("ranobedbRating", &S::ranobedb_rating), optional("audibleRating", &S::audible_rating),
                      optional("coverUpdatedOn", &S::cover_updated_on),
                      optional("audiobookCoverUpdatedOn", &S::audiobook_cover_updated_on),
                      required("coverLocked", &S::cover_locked),
                      optional("allMetadataLocked", &S::all_metadata_locked).omit_when_empty(),
                      optional("audiobookMetadata", &S::audiobook_metadata).omit_when_empty(),
                      required("authors", &S::authors), required("categories", &S::categories),
                      required("tags", &S::tags), required("moods", &S::moods));
    }
};

namespace book_metadata {
// True when all 47 lock flags of the row are set.
bool all_fields_locked(const core::repository::book_metadata::BookMetadataRow& row);
// The row's values and locks; the palette parsed (left out when it does not read); empty
// lists and no comic, audiobook or provider values, which the assembly adds.
BookMetadataDto to_dto(const core::repository::book_metadata::BookMetadataRow& row);
// The same, taking the row's texts instead of copying them.
BookMetadataDto to_dto(core::repository::book_metadata::BookMetadataRow&& row);
}  // namespace book_metadata

// ---------------------------------------------------------------------------------------------
// Parts of a book record

struct BookFileDto {
    // The id of the file row, not of the book; book_id below is the owner. Routes that ask for a
    // bookFileId mean a file's id.
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string file_name;
    // Empty for a file lying directly in the library path; from_row then adds no second separator.
    std::string file_sub_path;
    // Derived by from_row from the library path and the two texts above. Code that changes either
    // of those on a finished record must rebuild this one as well.
    std::string file_path;
    bool is_book = false;
    bool folder_based = false;
    // The braces give the enum its zero value, so the member is never indeterminate; from_row
    // overwrites it with the row's type.
    BookFileType book_type{};
    // In KB, as the row has it; from_row does no conversion.
    std::optional<std::int64_t> file_size_kb;
    std::optional<std::int64_t> duration_seconds;
    // Worked out from file_name by file_extension and not stored in the row, so it is upper case
    // ("EPUB") whatever the case of the name on disk.
    std::optional<std::string> extension;
    std::optional<std::string> description;
    std::optional<std::string> added_on;
    std::optional<std::string> archive_type;

    // The file of a book in the library path `library_path` (joined with "/" unchanged).
    static BookFileDto from_row(const core::repository::book_file::BookFileRow& row, std::string_view library_path);

    static constexpr auto json_record() {
        using S = BookFileDto;
        using namespace json;
        // Two kinds of empty value meet here: a missing size or duration is written as null, while
        // a missing extension, description, date or archive type removes its key.
        return record("BookFileDto", required("id", &S::id), required("bookId", &S::book_id),
                      required("fileName", &S::file_name), required("fileSubPath", &S::file_sub_path),
                      required("filePath", &S::file_path), required("isBook", &S::is_book),
                      required("folderBased", &S::folder_based), required("bookType", &S::book_type),
                      optional("fileSizeKb", &S::file_size_kb), optional("durationSeconds", &S::duration_seconds),
                      optional("extension", &S::extension).omit_when_empty(),
                      optional("description", &S::description).omit_when_empty(),
                      optional("addedOn", &S::added_on).omit_when_empty(),
                      optional("archiveType", &S::archive_type).omit_when_empty());
    }
};

// The upper-cased text after the last dot of the name's last component; none for a name
// without a dot, a leading-dot-only name (.hidden) or "..".
std::optional<std::string> file_extension(std::string_view file_name);

// Progress in an ebook: two optional position texts and a percentage. The percentage is a plain
// number, so progress without a known position can still be shown.
struct EpubProgressDto {
    std::optional<std::string> cfi;
    std::optional<std::string> href;
    // A second percentage beside the main one, optional so that its absence is not mistaken for 0.
    // The record does not derive either from the other.
    std::optional<double> content_source_progress_percent;
    double percentage = 0;

    static constexpr auto json_record() {
        using S = EpubProgressDto;
        using namespace json;
        // An empty cfi is written as null, but an empty href or source percentage removes its key.
        return record("EpubProgressDto", optional("cfi", &S::cfi), optional("href", &S::href).omit_when_empty(),
                      optional("contentSourceProgressPercent", &S::content_source_progress_percent).omit_when_empty(),
                      required("percentage", &S::percentage));
    }
};

// Shared by PDF and comic progress, which BookRecord keeps in two separate members; the record
// itself does not say which of them it belongs to. A missing page is written as null, not as 0.
struct PageProgressDto {
    std::optional<std::int64_t> page;
    double percentage = 0;

    static constexpr auto json_record() {
        using S = PageProgressDto;
        return json::record("PageProgressDto", json::optional("page", &S::page),
                            json::required("percentage", &S::percentage));
    }
};

// For KOReader and Kobo progress, where only a percentage is reported and no position a reader
// here could jump to. It is a record and not a bare number, so the client reads percentage in the
// same place for each kind of progress.
struct PercentProgressDto {
    double percentage = 0;

    static constexpr auto json_record() {
        return json::record("PercentProgressDto", json::required("percentage", &PercentProgressDto::percentage));
    }
};

// Holds an overall position and, separately, a track with a position inside it, for audiobooks
// made of several files. The three are optional and independent: nothing here computes the overall
// position from the track, so whoever fills the record must keep them consistent.
struct AudiobookProgressDto {
    std::optional<std::int64_t> position_ms;
    std::optional<std::int32_t> track_index;
    std::optional<std::int64_t> track_position_ms;
    double percentage = 0;

    static constexpr auto json_record() {
        using S = AudiobookProgressDto;
        using namespace json;
        // Missing positions are written as null, so a client can tell an unknown position from the
        // start of the book, which is 0.
        return record("AudiobookProgressDto", optional("positionMs", &S::position_ms),
                      optional("trackIndex", &S::track_index), optional("trackPositionMs", &S::track_position_ms),
                      required("percentage", &S::percentage));
    }
};

// An author as a reference. Unlike NamedRefDto, the name may be missing and is then written as
// null, so clients cannot rely on a text here.
struct AuthorRefDto {
    std::int64_t id = 0;
    std::optional<std::string> name;

    static constexpr auto json_record() {
        return json::record("AuthorRefDto", json::required("id", &AuthorRefDto::id),
                            json::optional("name", &AuthorRefDto::name));
    }
};

// A category, tag or mood.
struct NamedRefDto {
    // One type serves three lists, and the record does not say which; the id is to be read
    // together with the key it was found under.
    std::int64_t id = 0;
    std::string name;

    static constexpr auto json_record() {
        return json::record("NamedRefDto", json::required("id", &NamedRefDto::id),
                            json::required("name", &NamedRefDto::name));
    }
};

// Exposes the id alone, not the directory. It is a record and not a plain number, so the answer
// has the form {"id": 7}.
struct LibraryPathRefDto {
    std::int64_t id = 0;

    static constexpr auto json_record() {
        return json::record("LibraryPathRefDto", json::required("id", &LibraryPathRefDto::id));
    }
};

// The trimmed "field,direction" text split at the first comma, both trimmed; ASC without a
// comma; none for no text or an empty field.
std::optional<SortSpec> parse_sort_param(const std::optional<std::string>& sort);
// Leaves book_count at 0 and gives no sort when the stored text is empty or missing; a caller that
// shows the number of books sets it on the result.
ShelfDto shelf_dto_from_row(const core::repository::shelf::ShelfRow& row);

// ---------------------------------------------------------------------------------------------
// The book records

// The members of the full and list forms; the forms differ only in their metadata record.
template <class Metadata>
struct BookRecord {
    // The id of the book. The author, category and file records nested below carry ids of their
    // own kinds.
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    std::string library_name;
    // Held at the top level beside the metadata's own title, so a book whose metadata is absent
    // still has a title to show.
    std::string title;
    bool is_physical = false;
    std::optional<std::string> added_on;
    std::optional<std::string> book_cover_hash;
    std::optional<std::string> audiobook_cover_hash;
    std::optional<LibraryPathRefDto> library_path;
    // The only member whose type depends on the template argument. It is also the one that
    // from_book_dto must convert and cannot simply move.
    std::optional<Metadata> metadata;
    // Left out of the answer when there is none, whereas the two file lists below are then written
    // as empty arrays. The split of files among the three is made by whoever fills the record.
    std::optional<BookFileDto> primary_file;
    std::vector<BookFileDto> alternative_formats;
    std::vector<BookFileDto> supplementary_files;
    std::vector<ShelfDto> shelves;
    // From here to the progress parts the values belong to the viewing user, not to the book. A
    // record built for one user must not be reused for another.
    std::optional<ReadStatus> read_status;
    std::optional<std::int32_t> personal_rating;
    std::optional<std::string> last_read_time;
    std::optional<std::string> date_finished;
    // Each kind of progress has its own member, so a book with both an ebook and an audiobook file
    // can report both. A kind without progress loses its key and is not shown as 0 percent.
    std::optional<EpubProgressDto> epub_progress;
    std::optional<PageProgressDto> pdf_progress;
    std::optional<PageProgressDto> cbx_progress;
    std::optional<AudiobookProgressDto> audiobook_progress;
    std::optional<PercentProgressDto> koreader_progress;
    std::optional<PercentProgressDto> kobo_progress;
    std::optional<double> metadata_match_score;
    // References with ids, unlike the plain names inside the metadata record. The two are filled
    // separately, and nothing here keeps them equal.
    std::vector<AuthorRefDto> authors;
    std::vector<NamedRefDto> categories;
    std::vector<NamedRefDto> tags;
    std::vector<NamedRefDto> moods;

    static constexpr auto json_record() {
        using S = BookRecord;
        using namespace json;
        // Both forms are registered under the name "BookDto". Facts about the book, such as
        // addedOn and the cover hashes, are null when empty, while reading state, progress and the
        // match score drop their keys. An entry added or renamed here changes both forms at once.
        return record("BookDto", required("id", &S::id), required("libraryId", &S::library_id),
                      required("libraryName", &S::library_name), required("title", &S::title),
                      required("isPhysical", &S::is_physical), optional("addedOn", &S::added_on),
                      optional("bookCoverHash", &S::book_cover_hash),
                      optional("audiobookCoverHash", &S::audiobook_cover_hash),
                      optional("libraryPath", &S::library_path).omit_when_empty(),
                      optional("metadata", &S::metadata),
                      optional("primaryFile", &S::primary_file).omit_when_empty(),
                      required("alternativeFormats", &S::alternative_formats),
                      required("supplementaryFiles", &S::supplementary_files), required("shelves", &S::shelves),
                      optional("readStatus", &S::read_status).omit_when_empty(),
                      optional("personalRating", &S::personal_rating).omit_when_empty(),
                      optional("lastReadTime", &S::last_read_time).omit_when_empty(),
                      optional("dateFinished", &S::date_finished).omit_when_empty(),
                      optional("epubProgress", &S::epub_progress).omit_when_empty(),
                      optional("pdfProgress", &S::pdf_progress).omit_when_empty(),
                      optional("cbxProgress", &S::cbx_progress).omit_when_empty(),
                      optional("audiobookProgress", &S::audiobook_progress).omit_when_empty(),
                      optional("koreaderProgress", &S::koreader_progress).omit_when_empty(),
                      optional("koboProgress", &S::kobo_progress).omit_when_empty(),
                      optional("metadataMatchScore", &S::metadata_match_score).omit_when_empty(),
                      required("authors", &S::authors), required("categories", &S::categories),
                      required("tags", &S::tags), required("moods", &S::moods));
    }
};

// The full record of a book for one viewing user.
using BookDto = BookRecord<BookMetadataDto>;

// The list form: the same keys, the compact metadata summary.
struct BookSummaryDto : BookRecord<BookMetadataSummaryDto> {
    // Moves every value of the full record; the metadata becomes its summary.
    static BookSummaryDto from_book_dto(BookDto full);
    // The same conversion under a second name. The std::move matters: full is a named parameter,
    // and passing it on plainly would copy the whole record with its lists.
    static BookSummaryDto from_full(BookDto full) { return from_book_dto(std::move(full)); }
    // Returns the base's list, which is enough because this struct adds no data member. A member
    // added here would not be written until this list included it.
    static constexpr auto json_record() { return BookRecord<BookMetadataSummaryDto>::json_record(); }
};

// Sets the metadata description of every record to none (records without metadata stay).
void clear_descriptions(std::vector<BookDto>& books);

// Just the two cover dates, under the key where the larger records have their metadata, so a
// client finds them in the same place in cards and full books. Either is null when empty; the card
// decides whether the whole part appears.
struct BookCardMetadataDto {
    std::optional<std::string> cover_updated_on;
    std::optional<std::string> audiobook_cover_updated_on;

    static constexpr auto json_record() {
        using S = BookCardMetadataDto;
        return json::record("BookCardMetadataDto", json::optional("coverUpdatedOn", &S::cover_updated_on),
                            json::optional("audiobookCoverUpdatedOn", &S::audiobook_cover_updated_on));
    }
};

// The one card record: the flat book of the library and shelf book lists and of the
// recommendations. `metadata` is left out when absent (the recommendations always fill it).
struct BookCardDto {
    // The card is flat: title, series and publisher stand beside the id and not inside metadata.
    // It has no library name, shelves, file records or progress, which keeps long lists light.
    std::int64_t id = 0;
    std::int64_t library_id = 0;
    bool is_physical = false;
    std::optional<std::string> added_on;
    std::optional<std::string> book_cover_hash;
    std::optional<std::string> audiobook_cover_hash;
    // Holds cover dates only, despite the key it shares with the full record; the texts of the
    // book are the flat members below.
    std::optional<BookCardMetadataDto> metadata;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> series_name;
    // A double, so a story between two volumes can have a number such as 2.5.
    std::optional<double> series_number;
    std::optional<std::string> language;
    std::optional<double> rating;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> isbn_13;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::vector<AuthorRefDto> authors;
    // The viewer's own values, as in BookRecord; build_book_cards is given a user id, so cards too
    // belong to one user.
    std::optional<ReadStatus> read_status;
    std::optional<std::int32_t> personal_rating;
    std::optional<std::string> last_read_time;
    std::optional<std::string> date_finished;
    // The types only, without file ids or paths. The key is required, so a book without files has
    // an empty array.
    std::vector<BookFileType> file_types;

    static constexpr auto json_record() {
        using S = BookCardDto;
        using namespace json;
        // Facts about the book are null when empty, while the four values of the reader (status,
        // rating, last read, finished) drop their keys. The recommendations write this same record
        // inside BookRecommendationDto, so a change here reaches them as well.
        return record("BookCardDto", required("id", &S::id), required("libraryId", &S::library_id),
                      required("isPhysical", &S::is_physical), optional("addedOn", &S::added_on),
                      optional("bookCoverHash", &S::book_cover_hash),
                      optional("audiobookCoverHash", &S::audiobook_cover_hash),
                      optional("metadata", &S::metadata).omit_when_empty(), required("title", &S::title),
                      optional("subtitle", &S::subtitle), optional("seriesName", &S::series_name),
                      optional("seriesNumber", &S::series_number), optional("language", &S::language),
                      optional("rating", &S::rating), optional("pageCount", &S::page_count),
                      optional("isbn13", &S::isbn_13), optional("publisher", &S::publisher),
                      optional("publishedDate", &S::published_date), required("authors", &S::authors),
                      optional("readStatus", &S::read_status).omit_when_empty(),
                      optional("personalRating", &S::personal_rating).omit_when_empty(),
                      optional("lastReadTime", &S::last_read_time).omit_when_empty(),
                      optional("dateFinished", &S::date_finished).omit_when_empty(),
                      required("fileTypes", &S::file_types));
    }
};
using CompactBookDto = BookCardDto;
using BookListItemDto = BookCardDto;

// The short library entry of a user record.
struct AssignedLibraryDto {
    // from_library_row fills this struct by position. Putting a member before or between these
    // three would shift the values, so new ones belong at the end.
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> icon;

    // Copies from the row, which stays usable. Only the icon may be missing, and it is then
    // written as null.
    static AssignedLibraryDto from_library_row(const core::repository::library::LibraryRow& row);

    static constexpr auto json_record() {
        using S = AssignedLibraryDto;
        return json::record("AssignedLibraryDto", json::required("id", &S::id), json::required("name", &S::name),
                            json::optional("icon", &S::icon));
    }
};

// ---------------------------------------------------------------------------------------------
// Smaller answers of the books API

struct BookRecommendationDto {
    // Nested under its own key and not merged with the score, so the card keeps exactly the form
    // it has in the other lists.
    BookCardDto book;
    // The candidate's points divided by those of the best candidate. That best one may be hidden
    // from the caller: with totals 4 and 2 and the first hidden, the only card shown has 0.5, so a
    // list need not start at 1.0.
    double similarity_score = 0;

    static constexpr auto json_record() {
        using S = BookRecommendationDto;
        return json::record("BookRecommendationDto", json::required("book", &S::book),
                            json::required("similarityScore", &S::similarity_score));
    }
};

namespace recommendations {
// Each score divided by `divisor` (both as doubles), a later pair replacing an earlier one.
std::unordered_map<std::int64_t, double> normalise_scores(const std::vector<std::pair<std::int64_t, std::int64_t>>& scores,
                                                          std::int64_t divisor);
}  // namespace recommendations

// The answer for one book after its read status was set or its progress reset. A reset answers for
// each id in the request: a book without a progress row gets an entry with the other three values
// null.
struct BookReadStatusDto {
    std::int64_t book_id = 0;
    std::optional<ReadStatus> read_status;
    // Handlers fill this struct by position, and this member and the next have the same type.
    // Swapping them would still compile and would exchange the two dates in the answers.
    std::optional<std::string> read_status_modified_time;
    std::optional<std::string> date_finished;

    static constexpr auto json_record() {
        using S = BookReadStatusDto;
        using namespace json;
        // None of the keys is omitted, so a cleared status arrives as an explicit null that a
        // client can apply over its old value.
        return record("BookReadStatusDto", required("bookId", &S::book_id), optional("readStatus", &S::read_status),
                      optional("readStatusModifiedTime", &S::read_status_modified_time),
                      optional("dateFinished", &S::date_finished));
    }
};

// Answers both the setting and the clearing of a rating; after a clear the rating is null. It is
// filled by position as {id, rating}, so the order of the two members must stay.
struct PersonalRatingDto {
    std::int64_t book_id = 0;
    std::optional<std::int32_t> personal_rating;

    static constexpr auto json_record() {
        using S = PersonalRatingDto;
        return json::record("PersonalRatingDto", json::required("bookId", &S::book_id),
                            json::optional("personalRating", &S::personal_rating));
    }
};
using BookPersonalRatingDto = PersonalRatingDto;

// Two id lists that are written even when empty, so a delete without failures shows an empty array
// under failedFileDeletions and a client needs no test for a missing key.
struct DeleteBooksResponse {
    std::vector<std::int64_t> deleted;
    std::vector<std::int64_t> failed_file_deletions;

    static constexpr auto json_record() {
        using S = DeleteBooksResponse;
        return json::record("DeleteBooksResponse", json::required("deleted", &S::deleted),
                            json::required("failedFileDeletions", &S::failed_file_deletions));
    }
};

// One group of books that look like the same book. It carries full records, metadata included, so
// a client can compare the copies without another request, at the price of large answers for large
// groups.
struct DuplicateGroupDto {
    // An id, not an index into books. The struct does not enforce that it names one of the group's
    // books; that is up to the code that builds the group.
    std::int64_t suggested_target_book_id = 0;
    std::string match_reason;
    std::vector<BookDto> books;

    static constexpr auto json_record() {
        using S = DuplicateGroupDto;
        return json::record("DuplicateGroupDto", json::required("suggestedTargetBookId", &S::suggested_target_book_id),
                            json::required("matchReason", &S::match_reason), json::required("books", &S::books));
    }
};

// Pairs a number with the book that has it. Repeating the number in each entry lets a client that
// asked about several connect each match to its question without relying on order.
struct IsbnMatchDto {
    std::string isbn;
    std::int64_t book_id = 0;

    static constexpr auto json_record() {
        return json::record("IsbnMatchDto", json::required("isbn", &IsbnMatchDto::isbn),
                            json::required("bookId", &IsbnMatchDto::book_id));
    }
};

// Lists matches only: a number that was asked about and has no entry was not found. It is an
// object around the list, so further keys can be added without breaking clients.
struct IsbnCheckResponse {
    std::vector<IsbnMatchDto> existing;

    static constexpr auto json_record() {
        return json::record("IsbnCheckResponse", json::required("existing", &IsbnCheckResponse::existing));
    }
};

// ---------------------------------------------------------------------------------------------
// Per-book viewer settings: written with every key (null when empty); read with every key
// optional, unknown keys skipped, a repeated key refused.

// The PDF, new PDF and comic groups are in viewer_setting_records.hpp.

struct EbookSettingsDto {
    // These members are optionals without initialisers, so a key missing from the input stays
    // empty and is written back as null. No default font or size is chosen here.
    std::optional<std::string> font_family;
    std::optional<std::int32_t> font_size;
    // This and the line height are doubles, so fractions such as 1.5 are kept; sizes and column
    // counts are whole numbers.
    std::optional<double> gap;
    std::optional<bool> hyphenate;
    std::optional<bool> is_dark;
    std::optional<bool> justify;
    std::optional<double> line_height;
    std::optional<std::int32_t> max_block_size;
    std::optional<std::int32_t> max_column_count;
    std::optional<std::int32_t> max_inline_size;
    // Theme and flow are plain texts without a list of accepted values in this record.
    std::optional<std::string> theme;
    std::optional<std::string> flow;

    static constexpr auto json_record() {
        using S = EbookSettingsDto;
        using namespace json;
        // Bound with defaulted, not with optional as in the answer records above, because this
        // record is also read from requests. A new setting should use the same binding, so that
        // clients which do not send it yet are still accepted.
        return record("EbookSettingsDto", defaulted("fontFamily", &S::font_family),
                      defaulted("fontSize", &S::font_size), defaulted("gap", &S::gap),
                      defaulted("hyphenate", &S::hyphenate),
                      defaulted("isDark", &S::is_dark), defaulted("justify", &S::justify),
                      defaulted("lineHeight", &S::line_height),
                      defaulted("maxBlockSize", &S::max_block_size),
                      defaulted("maxColumnCount", &S::max_column_count),
                      defaulted("maxInlineSize", &S::max_inline_size),
                      defaulted("theme", &S::theme), defaulted("flow", &S::flow));
    }
};

// Each part is left out of the answer when the user has no row for it.
struct BookViewerSettings {
    // Which parts are present depends on the user's stored rows, not on the type of the file: a
    // user with only ebook settings gets an answer with the single key ebookSettings.
    std::optional<PdfSettingsDto> pdf_settings;
    std::optional<NewPdfSettingsDto> new_pdf_settings;
    std::optional<EbookSettingsDto> ebook_settings;
    std::optional<CbxSettingsDto> cbx_settings;

    static constexpr auto json_record() {
        using S = BookViewerSettings;
        using namespace json;
        // Omission applies to whole parts only. Inside a part that is present, an empty setting is
        // still written as null, so a client can tell "nothing saved" from "saved without this
        // value".
        return record("BookViewerSettings", defaulted("pdfSettings", &S::pdf_settings).omit_when_empty(),
                      defaulted("newPdfSettings", &S::new_pdf_settings).omit_when_empty(),
                      defaulted("ebookSettings", &S::ebook_settings).omit_when_empty(),
                      defaulted("cbxSettings", &S::cbx_settings).omit_when_empty());
    }
};

// ---------------------------------------------------------------------------------------------
// The metadata read from a book's file (not the stored metadata).

struct FileComicInfoDto {
    // Only the few comic values taken from a file, as plain texts. It has no locks or creators,
    // which belong to the stored ComicMetadataDto, so the two types cannot stand in for each
    // other.
    std::optional<std::string> issue_number;
    std::optional<std::string> volume_name;
    std::optional<std::string> story_arc;
    std::optional<std::string> reading_direction;

    static constexpr auto json_record() {
        using S = FileComicInfoDto;
        using namespace json;
        return record("FileComicInfoDto", optional("issueNumber", &S::issue_number),
                      optional("volumeName", &S::volume_name), optional("storyArc", &S::story_arc),
                      optional("readingDirection", &S::reading_direction));
    }
};

struct FileMetadataDto {
    // Comes from the second argument of from_extracted, because it is passed apart from the
    // extracted values. The caller must pair the file's metadata with the right book.
    std::int64_t book_id = 0;
    // Optional here, while the stored metadata requires a title: a file need not name one, and the
    // answer then shows null.
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> description;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::optional<std::string> isbn_13;
    std::optional<std::string> isbn_10;
    std::optional<std::string> asin;
    std::optional<std::string> google_id;
    std::optional<std::string> goodreads_id;
    std::optional<std::string> hardcover_id;
    std::optional<std::string> hardcover_book_id;
    std::optional<std::string> comicvine_id;
    std::optional<std::string> lubimyczytac_id;
    std::optional<std::string> ranobedb_id;
    std::optional<std::int32_t> page_count;
    std::optional<std::string> language;
    std::optional<std::string> narrator;
    std::optional<double> rating;
    std::optional<double> amazon_rating;
    std::optional<std::int32_t> amazon_review_count;
    std::optional<double> goodreads_rating;
    std::optional<std::int32_t> goodreads_review_count;
    std::optional<double> hardcover_rating;
    std::optional<std::int32_t> hardcover_review_count;
    std::optional<double> lubimyczytac_rating;
    std::optional<double> ranobedb_rating;
    std::optional<std::int32_t> age_rating;
    std::optional<std::string> content_rating;
    // Plain names as the file gives them, without ids, since they need not match authors or
    // categories that are stored. The four lists are written as empty arrays when the file has
    // none.
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;
    // The same type as in the stored metadata, under its other name, so a change to
    // AudiobookMetadataDto also changes this answer. Left out unless from_extracted found enough
    // to fill it.
    std::optional<AudiobookInfoDto> audiobook_metadata;
    std::optional<FileComicInfoDto> comic_metadata;

    // The extracted values moved over; the audiobook part only with a duration or a chapter
    // count, the comic part only with one of its four values.
    static FileMetadataDto from_extracted(::folioark::media::processor::ExtractedMetadata extracted, std::int64_t book_id);

    static constexpr auto json_record() {
        using S = FileMetadataDto;
        using namespace json;
        // Uses the same key texts as the stored metadata for the values both have, so a client can
        // set the two side by side field by field. A missing value is null; only the audiobook and
        // comic parts drop their keys.
        return record("FileMetadataDto", required("bookId", &S::book_id), optional("title", &S::title),
                      optional("subtitle", &S::subtitle), optional("publisher", &S::publisher),
                      optional("publishedDate", &S::published_date), optional("description", &S::description),
                      optional("seriesName", &S::series_name), optional("seriesNumber", &S::series_number),
                      optional("seriesTotal", &S::series_total), optional("isbn13", &S::isbn_13),
                      optional("isbn10", &S::isbn_10), optional("asin", &S::asin), optional("googleId", &S::google_id),
                      optional("goodreadsId", &S::goodreads_id), optional("hardcoverId", &S::hardcover_id),
                      optional("hardcoverBookId", &S::hardcover_book_id), optional("comicvineId", &S::comicvine_id),
                      optional("lubimyczytacId", &S::lubimyczytac_id), optional("ranobedbId", &S::ranobedb_id),
                      optional("pageCount", &S::page_count), optional("language", &S::language),
                      optional("narrator", &S::narrator), optional("rating", &S::rating),
                      optional("amazonRating", &S::amazon_rating),
                      optional("amazonReviewCount", &S::amazon_review_count),
                      optional("goodreadsRating", &S::goodreads_rating),
                      optional("goodreadsReviewCount", &S::goodreads_review_count),
                      optional("hardcoverRating", &S::hardcover_rating),
                      optional("hardcoverReviewCount", &S::hardcover_review_count),
                      optional("lubimyczytacRating", &S::lubimyczytac_rating),
                      optional("ranobedbRating", &S::ranobedb_rating), optional("ageRating", &S::age_rating),
                      optional("contentRating", &S::content_rating), required("authors", &S::authors),
                      required("categories", &S::categories), required("tags", &S::tags), required("moods", &S::moods),
                      optional("audiobookMetadata", &S::audiobook_metadata).omit_when_empty(),
                      optional("comicMetadata", &S::comic_metadata).omit_when_empty());
    }
};

}  // namespace folioark::api::books
