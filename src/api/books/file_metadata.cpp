// FileMetadataDto from what a format processor read out of a book file.

#include "api/books/records.hpp"
#include "media/processor/extracted_metadata.hpp"

namespace folioark::api::books {

// Takes the extracted record by value, so its strings and lists are moved into the DTO rather than
// copied again; a caller that passes an lvalue pays for one copy and keeps its own record intact.
// The fields tested for the two optional blocks below must not be moved from before those tests
// run.
FileMetadataDto FileMetadataDto::from_extracted(folioark::media::processor::ExtractedMetadata e, std::int64_t book_id) {
    FileMetadataDto dto;
    dto.book_id = book_id;
    dto.title = std::move(e.title);
    dto.subtitle = std::move(e.subtitle);
    dto.publisher = std::move(e.publisher);
    dto.published_date = std::move(e.published_date);
    dto.description = std::move(e.description);
    dto.series_name = std::move(e.series_name);
    dto.series_number = e.series_number;
    dto.series_total = e.series_total;
    dto.isbn_13 = std::move(e.isbn_13);
    dto.isbn_10 = std::move(e.isbn_10);
    dto.asin = std::move(e.asin);
    dto.google_id = std::move(e.google_id);
    dto.goodreads_id = std::move(e.goodreads_id);
    dto.hardcover_id = std::move(e.hardcover_id);
    dto.hardcover_book_id = std::move(e.hardcover_book_id);
    dto.comicvine_id = std::move(e.comicvine_id);
    dto.lubimyczytac_id = std::move(e.lubimyczytac_id);
    dto.ranobedb_id = std::move(e.ranobedb_id);
    dto.page_count = e.page_count;
    dto.language = std::move(e.language);
    dto.narrator = std::move(e.narrator);
    dto.rating = e.rating;
    dto.amazon_rating = e.amazon_rating;
    dto.amazon_review_count = e.amazon_review_count;
    dto.goodreads_rating = e.goodreads_rating;
    dto.goodreads_review_count = e.goodreads_review_count;
    dto.hardcover_rating = e.hardcover_rating;
    dto.hardcover_review_count = e.hardcover_review_count;
    dto.lubimyczytac_rating = e.lubimyczytac_rating;
    dto.ranobedb_rating = e.ranobedb_rating;
    dto.age_rating = e.age_rating;
    dto.content_rating = std::move(e.content_rating);
    dto.authors = std::move(e.authors);
    dto.categories = std::move(e.categories);
    dto.tags = std::move(e.tags);
    dto.moods = std::move(e.moods);
    // A duration or a chapter count makes the block. Bitrate, sample rate, channels or codec alone
    // do not, so a file that yields only a codec leaves audiobook_metadata unset.
    if (e.duration_seconds || e.chapter_count) {
        // The values are matched to AudiobookInfoDto by position, so a field added or reordered
        // there must be changed here too.
        dto.audiobook_metadata = AudiobookInfoDto{e.duration_seconds, e.bitrate,       e.sample_rate,
                                                  e.channels,         std::move(e.codec), e.chapter_count,
                                                  read_chapters(e.chapters_json)};
    }
    // One of the four is enough: a file with just a volume gets a block whose other three values
    // are passed on unset.
    if (e.issue_number || e.volume || e.story_arc || e.reading_direction) {
        dto.comic_metadata = FileComicInfoDto{std::move(e.issue_number), std::move(e.volume), std::move(e.story_arc),
                                              std::move(e.reading_direction)};
    }
    return dto;
}

}  // namespace folioark::api::books
