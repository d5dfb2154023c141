/*
 * Turns stored rows into the records of the books API, and full records into their shorter list
 * forms. The functions work on rows and values already read, so relations such as authors or
 * shelves have to be added by the caller. The field lists from records.hpp expand into assignments
 * here, which means a field added to a list is copied without an edit, while the summary
 * conversions name each member by hand. Stored text that does not parse gives an absent value, not
 * an error.
 */
#include "api/books/records.hpp"

#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/library.hpp"
#include "core/repository/shelf.hpp"
#include "platform/json/read.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::api::books {

// Absent text and unreadable text both give none, so a caller cannot tell them apart. The text []
// does read, and gives a present but empty list.
std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::optional<std::string>& chapters_json) {
    if (!chapters_json) return std::nullopt;
    return json::try_read_json<std::vector<AudiobookChapterInfo>>(*chapters_json);
}

// The relations come by value so that their names can be moved out; the row is const and its texts
// are copied.
ComicMetadataDto comic_metadata_dto(const core::repository::comic_metadata::ComicMetadataRow& row,
                                    ComicRelations relations) {
    ComicMetadataDto dto;
// The expansion uses one name on both sides, so each member in the list must exist under the same
// name in the row and in the record, or the build fails.
#define FOLIOARK_CD_VALUE(member, key, type) dto.member = row.member;
    FOLIOARK_COMIC_DTO_VALUES(FOLIOARK_CD_VALUE)
#undef FOLIOARK_CD_VALUE
#define FOLIOARK_CD_LOCK(member, key) dto.member = row.member;
    FOLIOARK_COMIC_DTO_LOCKS(FOLIOARK_CD_LOCK)
#undef FOLIOARK_CD_LOCK
    dto.characters = std::move(relations.characters);
    // Teams, locations and characters are taken over whole, in the order the caller put them.
    dto.teams = std::move(relations.teams);
    dto.locations = std::move(relations.locations);
    // Bound without const because each name is moved out of its pair. The input order is kept
    // within each role list, and a person listed under two roles arrives as two pairs and so lands
    // in two lists.
    for (auto& [name, role] : relations.creators) {
        // Compared in upper case, so the stored roles "Inker" and "inker" both reach inkers.
        const std::string upper = text::to_upper(role);
        if (upper == "PENCILLER") dto.pencillers.push_back(std::move(name));
        else if (upper == "INKER") dto.inkers.push_back(std::move(name));
        else if (upper == "COLORIST") dto.colorists.push_back(std::move(name));
        else if (upper == "LETTERER") dto.letterers.push_back(std::move(name));
        else if (upper == "COVER_ARTIST" || upper == "COVERARTIST") dto.cover_artists.push_back(std::move(name));
        else if (upper == "EDITOR") dto.editors.push_back(std::move(name));
    }
    return dto;
}

namespace book_metadata {

// Passes straight on to the repository, so API code can ask the question with only the row type
// declared, and the list of flags is kept in one place.
bool all_fields_locked(const core::repository::book_metadata::BookMetadataRow& row) {
    return core::repository::book_metadata::all_fields_locked(row);
}

namespace {

// The row's values and locks into `dto`, copied or moved as the row comes.
template <class Row>
BookMetadataDto metadata_dto(Row&& row) {
    BookMetadataDto dto;
    // A palette that does not read as an array of strings is left out, silently.
    if (row.cover_palette) dto.cover_palette = json::try_read_json<std::vector<std::string>>(*row.cover_palette);
    // The argument is a named variable and so is passed as an lvalue; nothing is moved out of the
    // row here, even in the rvalue case.
    dto.all_metadata_locked = core::repository::book_metadata::all_fields_locked(row);
    dto.book_id = row.book_id;
    dto.title = std::forward<Row>(row).title;
// std::forward is applied to the row again for each member, which is sound because each expansion
// moves only the member it names. The lock flags need no forward, since copying a bool costs
// nothing.
#define FOLIOARK_MD_VALUE(member, key, type) dto.member = std::forward<Row>(row).member;
    FOLIOARK_METADATA_DTO_VALUES(FOLIOARK_MD_VALUE)
#undef FOLIOARK_MD_VALUE
#define FOLIOARK_MD_LOCK(member, key) dto.member = row.member;
    FOLIOARK_METADATA_DTO_LOCKS(FOLIOARK_MD_LOCK)
#undef FOLIOARK_MD_LOCK
    return dto;
}

}  // namespace

// Row is deduced as a const reference, so the forwards in metadata_dto become copies and the
// caller's row stays intact.
BookMetadataDto to_dto(const core::repository::book_metadata::BookMetadataRow& row) { return metadata_dto(row); }

// The std::move is needed: a named rvalue reference is an lvalue, and without it the texts would
// be copied. The row's moved texts must not be relied on afterwards.
BookMetadataDto to_dto(core::repository::book_metadata::BookMetadataRow&& row) { return metadata_dto(std::move(row)); }

}  // namespace book_metadata

// Takes the full record by value and moves its texts out; what the summary does not name, such as
// the description, is dropped with the parameter. A new summary field needs its own line here, and
// forgetting it still compiles.
BookMetadataSummaryDto BookMetadataSummaryDto::from_full(BookMetadataDto full) {
    BookMetadataSummaryDto s;
    s.book_id = full.book_id;
    s.title = std::move(full.title);
    s.subtitle = std::move(full.subtitle);
    s.publisher = std::move(full.publisher);
    s.published_date = std::move(full.published_date);
    s.isbn_13 = std::move(full.isbn_13);
    s.isbn_10 = std::move(full.isbn_10);
    s.page_count = full.page_count;
    s.language = std::move(full.language);
    s.rating = full.rating;
    s.series_name = std::move(full.series_name);
    s.series_number = full.series_number;
    s.series_total = full.series_total;
    s.narrator = std::move(full.narrator);
    s.abridged = full.abridged;
    s.age_rating = full.age_rating;
    s.content_rating = std::move(full.content_rating);
    s.amazon_rating = full.amazon_rating;
    s.amazon_review_count = full.amazon_review_count;
    s.goodreads_rating = full.goodreads_rating;
    s.goodreads_review_count = full.goodreads_review_count;
    s.hardcover_rating = full.hardcover_rating;
    s.hardcover_review_count = full.hardcover_review_count;
    s.lubimyczytac_rating = full.lubimyczytac_rating;
    s.ranobedb_rating = full.ranobedb_rating;
    s.audible_rating = full.audible_rating;
    s.cover_updated_on = std::move(full.cover_updated_on);
    s.audiobook_cover_updated_on = std::move(full.audiobook_cover_updated_on);
    s.cover_locked = full.cover_locked;
    s.all_metadata_locked = full.all_metadata_locked;
    s.audiobook_metadata = std::move(full.audiobook_metadata);
    // Only the list goes; chapter_count stays, so a client still sees how many chapters there are.
    if (s.audiobook_metadata) s.audiobook_metadata->chapters.reset();
    s.authors = std::move(full.authors);
    s.categories = std::move(full.categories);
    s.tags = std::move(full.tags);
    s.moods = std::move(full.moods);
    return s;
}

std::optional<std::string> file_extension(std::string_view file_name) {
    // The last path component, as a path reader sees it: trailing separators ignored.
    while (!file_name.empty() && file_name.back() == '/') file_name.remove_suffix(1);
    // For "Saga/Vol.1.cbz/" the loop above leaves "Saga/Vol.1.cbz", the last component is
    // "Vol.1.cbz" and the result is "CBZ".
    const auto slash = file_name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const auto dot = last.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension, yet ".hidden.epub" still gives
    // "EPUB" because the last dot counts. A name ending in a dot gives an empty text, not none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::to_upper(last.substr(dot + 1));
}

// Library path "/books", sub path "Saga" and name "one.cbz" give the file path
// "/books/Saga/one.cbz".
BookFileDto BookFileDto::from_row(const core::repository::book_file::BookFileRow& row, std::string_view library_path) {
    BookFileDto dto;
    dto.id = row.id;
    dto.book_id = row.book_id;
    dto.file_name = row.file_name;
    dto.file_sub_path = row.file_sub_path;
    // The 2 is for the separators; with an empty sub path only one of them is used.
    dto.file_path.reserve(library_path.size() + row.file_sub_path.size() + row.file_name.size() + 2);
    dto.file_path.append(library_path);
    dto.file_path += '/';
    // Without this test an empty sub path would give a doubled separator, as in "/books//one.cbz".
    if (!row.file_sub_path.empty()) {
        dto.file_path += row.file_sub_path;
        dto.file_path += '/';
    }
    dto.file_path += row.file_name;
    dto.is_book = row.is_book;
    dto.folder_based = row.is_folder_based;
    dto.book_type = row.book_type;
    dto.file_size_kb = row.file_size_kb;
    dto.duration_seconds = row.duration_seconds;
    dto.extension = file_extension(row.file_name);
    dto.description = row.description;
    dto.added_on = row.added_on;
    dto.archive_type = row.archive_type;
    return dto;
}

std::optional<SortSpec> parse_sort_param(const std::optional<std::string>& sort) {
    if (!sort) return std::nullopt;
    const std::string_view trimmed = text::trim(*sort);
    const auto comma = trimmed.find(',');
    // Without a comma, find returns npos and substr takes the whole text, so "title" alone is the
    // field.
    const std::string_view field = text::trim(trimmed.substr(0, comma));
    if (field.empty()) return std::nullopt;
    // The npos case is decided first because npos + 1 wraps to 0 and would return the field as the
    // direction. The direction is not checked: " title , DESC " gives "DESC", and "title," gives
    // an empty text, not ASC.
    const std::string_view direction = comma == std::string_view::npos ? "ASC" : text::trim(trimmed.substr(comma + 1));
    return SortSpec{std::string(field), std::string(direction)};
}

ShelfDto shelf_dto_from_row(const core::repository::shelf::ShelfRow& row) {
    ShelfDto dto;
    dto.id = row.id;
    dto.name = row.name;
    dto.icon = row.icon;
    dto.icon_type = row.icon_type;
    dto.sort = parse_sort_param(row.sort);
    dto.user_id = row.user_id;
    dto.public_shelf = row.is_public;
    // Nothing is counted here; the number has to be set by a caller that knows it.
    dto.book_count = 0;
    return dto;
}

// The two forms are different instantiations of BookRecord, so one cannot be assigned to the other
// and each member is carried over by name. A member added to BookRecord needs a line here, or the
// list form shows it empty.
BookSummaryDto BookSummaryDto::from_book_dto(BookDto full) {
    BookSummaryDto s;
    s.id = full.id;
    s.library_id = full.library_id;
    s.library_name = std::move(full.library_name);
    s.title = std::move(full.title);
    s.is_physical = full.is_physical;
    s.added_on = std::move(full.added_on);
    s.book_cover_hash = std::move(full.book_cover_hash);
    s.audiobook_cover_hash = std::move(full.audiobook_cover_hash);
    s.library_path = full.library_path;
    // Absent metadata stays absent and is not replaced by an empty summary.
    if (full.metadata) s.metadata = BookMetadataSummaryDto::from_full(std::move(*full.metadata));
    s.primary_file = std::move(full.primary_file);
    s.alternative_formats = std::move(full.alternative_formats);
    s.supplementary_files = std::move(full.supplementary_files);
    s.shelves = std::move(full.shelves);
    s.read_status = full.read_status;
    s.personal_rating = full.personal_rating;
    s.last_read_time = std::move(full.last_read_time);
    s.date_finished = std::move(full.date_finished);
    s.epub_progress = std::move(full.epub_progress);
    s.pdf_progress = full.pdf_progress;
    s.cbx_progress = full.cbx_progress;
    s.audiobook_progress = full.audiobook_progress;
    s.koreader_progress = full.koreader_progress;
    s.kobo_progress = full.kobo_progress;
    s.metadata_match_score = full.metadata_match_score;
    s.authors = std::move(full.authors);
    s.categories = std::move(full.categories);
    s.tags = std::move(full.tags);
    s.moods = std::move(full.moods);
    return s;
}

// Works in place. The description key is still written afterwards, as null, because its entry does
// not omit empty values.
void clear_descriptions(std::vector<BookDto>& books) {
    for (auto& book : books) {
        if (book.metadata) book.metadata->description.reset();
    }
}

// Filled by position, so the order id, name, icon must match the struct.
AssignedLibraryDto AssignedLibraryDto::from_library_row(const core::repository::library::LibraryRow& row) {
    return AssignedLibraryDto{row.id, row.name, row.icon};
}

namespace recommendations {

// With the divisor 4, the scores 4 and 1 become 1.0 and 0.25. The divisor is not checked;
// get_recommendations passes at least 1.
std::unordered_map<std::int64_t, double> normalise_scores(const std::vector<std::pair<std::int64_t, std::int64_t>>& scores,
                                                          std::int64_t divisor) {
    std::unordered_map<std::int64_t, double> out;
    out.reserve(scores.size());
    for (const auto& [book_id, score] : scores) {
        // Both sides are cast before dividing, since 1 / 4 in integers would be 0.
        out[book_id] = static_cast<double>(score) / static_cast<double>(divisor);
    }
    return out;
}

}  // namespace recommendations

}  // namespace folioark::api::books
