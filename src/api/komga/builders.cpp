/*
 * Turns catalogue rows into Komga book and series records. For books, build_book_dtos reads
 * metadata, authors and files for the whole batch, groups them by book id and passes one
 * BookDtoInputs at a time to build_book_dto, which does no reading itself. For a series,
 * build_series_dto starts from a list of book ids, such as series_book_ids_by_key returns, and
 * reads names book by book until its lists are full. Both form series ids with series_id, so
 * without an override a book points at its series when library and name agree.
 */
#include "api/komga/builders.hpp"

#include "api/komga/protocol.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/models/enums.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace folioark::api::komga {

namespace repo = core::repository;
namespace catalog = core::query::komga_catalog;

// The result points into the caller's rows and is valid only as long as they are.
const BookFileRow* primary_file(std::span<const BookFileRow> files) {
    for (const auto& file : files)
        if (file.is_book) return &file;
    return files.empty() ? nullptr : &files.front();
}

// Serves rows grouped by pointer, as build_book_dtos holds them. The pointers are dereferenced
// unchecked, so none may be null.
const BookFileRow* primary_file(std::span<const BookFileRow* const> files) {
    for (const auto* file : files)
        if (file->is_book) return file;
    return files.empty() ? nullptr : files.front();
}

std::string size_text(std::int64_t size_bytes) {
    // Works in whole tenths: 1280 bytes are 1.25 KiB, 12.5 tenths, which round to 12 and give
    // "1.2"; 1792 bytes are 17.5 tenths, which round to 18 and give "1.8".
    const auto tenths = [](double value) {
        // nearbyint rounds an exact tie to the even neighbour.
        const auto t = static_cast<std::int64_t>(std::nearbyint(value * 10));
        return fmt::format("{}.{}", t / 10, t % 10);
    };
    // Negative sizes also end here, so tenths never has to split a negative number.
    if (size_bytes < 1024) return fmt::format("{} B", size_bytes);
    // The unit is chosen before rounding, so 1048575 bytes read "1024.0 KiB" and one byte more
    // reads "1.0 MiB".
    if (size_bytes >= 1048576) return tenths(static_cast<double>(size_bytes) / 1048576.0) + " MiB";
    return tenths(static_cast<double>(size_bytes) / 1024.0) + " KiB";
}

namespace {

std::int32_t number_of(double source) {
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0
    // and the limits are clamped before the cast. Fractions are cut toward zero: 2.9 gives 2.
    if (std::isnan(source)) return 0;
    const double t = std::trunc(source);
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

// A book without a file gets "UNKNOWN", which matches no entry of the media table and so ends as
// "application/zip" with profile "UNKNOWN".
std::string book_type_text(const BookFileRow* file) {
    return file ? std::string(core::models::enums::text(file->book_type)) : std::string("UNKNOWN");
}

}  // namespace

// `book` and `metadata` must be set, as they are dereferenced at once; `file` may be null.
KomgaBookDto build_book_dto(const BookDtoInputs& in) {
    const BookRow& book = *in.book;
    const BookMetadataRow& m = *in.metadata;
    KomgaBookDto dto;
    dto.id = std::to_string(book.id);
    dto.series_id = in.series_id;
    dto.series_title = in.series_title;
    dto.library_id = std::to_string(book.library_id);
    dto.name = m.title;
    dto.number = number_of(in.number_source);
    dto.created = dto.last_modified = dto.file_last_modified = in.timestamp;
    if (in.file) dto.size_bytes = in.file->size_in_bytes();
    dto.size = size_text(dto.size_bytes);
    const std::string type = book_type_text(in.file);
    dto.media.media_type = media_type_for(type);
    dto.media.media_profile = media_profile_for(type);
    dto.deleted = book.deleted.value_or(false);
    if (in.file && in.file->current_hash) dto.file_hash = *in.file->current_hash;

    auto& meta = dto.metadata;
    meta.title = m.title;
    meta.title_lock = m.title_locked;
    meta.summary = m.description.value_or("");
    meta.summary_lock = m.description_locked;
    // The shown number is the truncated one while the sort number keeps its fraction: volume 1.5
    // shows "1" but sorts between 1 and 2.
    meta.number = std::to_string(dto.number);
    meta.number_sort = in.number_source;
    meta.release_date = m.published_date;
    for (const auto& name : in.authors) meta.authors.push_back({name, "writer"});
    if (m.isbn_13) meta.isbn = *m.isbn_13;
    else if (m.isbn_10) meta.isbn = *m.isbn_10;
    meta.created = meta.last_modified = in.timestamp;
    return dto;
}

std::vector<KomgaBookDto> build_book_dtos(core::db::Connection& conn, std::span<const BookRow> books,
                                          const std::optional<SeriesOverride>& series, std::int64_t first_position) {
    std::vector<KomgaBookDto> out;
    if (books.empty()) return out;
    std::vector<std::int64_t> ids;
    ids.reserve(books.size());
    for (const auto& book : books) ids.push_back(book.id);
    const auto metadata = repo::book_metadata::find_by_book_ids(conn, ids);
    const auto authors = repo::book_metadata::find_authors_for_books(conn, ids);
    const auto files = repo::book_file::find_by_books(conn, ids);
    // Taken once, so all books of the batch that lack a usable date share the same time.
    const std::string fallback = utc_now_text();

    // The maps of metadata and files hold pointers into the vectors read above, which must stay
    // unchanged until the loop below is done.
    std::unordered_map<std::int64_t, const BookMetadataRow*> metadata_of;
    for (const auto& row : metadata) metadata_of.emplace(row.book_id, &row);
    std::unordered_map<std::int64_t, std::vector<std::string>> authors_of;
    for (const auto& [book_id, author] : authors)
        if (author.name) authors_of[book_id].push_back(*author.name);
    std::unordered_map<std::int64_t, std::vector<const BookFileRow*>> files_of;
    for (const auto& file : files) files_of[file.book_id].push_back(&file);

    out.reserve(books.size());
    std::int64_t position = first_position - 1;
    for (const auto& book : books) {
        // Counted before the metadata check, so a skipped book uses up its number: from
        // first_position 21, three books with the middle one lacking metadata yield positions 21
        // and 23.
        ++position;
        const auto m = metadata_of.find(book.id);
        if (m == metadata_of.end()) continue;
        const BookMetadataRow& meta = *m->second;
        BookDtoInputs in;
        in.book = &book;
        in.metadata = &meta;
        if (const auto f = files_of.find(book.id); f != files_of.end()) in.file = primary_file(f->second);
        // The names are moved out of the map, which relies on a book appearing once in `books`.
        if (auto a = authors_of.find(book.id); a != authors_of.end()) in.authors = std::move(a->second);
        // A stored series number wins over the position, which still advances for the books after
        // it.
        in.number_source = meta.series_number.value_or(static_cast<double>(position));
        if (series) {
            in.series_id = series->id;
            in.series_title = series->title;
        } else {
            // A book with no series name becomes a series under its own title. The id is derived
            // from this title, so the title has to be set first.
            in.series_title = meta.series_name.value_or(meta.title);
            in.series_id = series_id(book.library_id, in.series_title);
        }
        in.timestamp = komga_time(book.added_on, fallback);
        out.push_back(build_book_dto(in));
    }
    return out;
}

KomgaSeriesDto build_series_dto(core::db::Connection& conn, std::string_view series_name,
                                std::span<const std::int64_t> book_ids, std::int64_t library_id) {
    const std::string fallback = utc_now_text();
    // Two different books can speak for the series: the first in the given order supplies the
    // time, the one with the lowest id the title and descriptive fields. For ids 7, 3 the time
    // comes from 7 and the title from 3.
    const auto first_book = book_ids.empty() ? std::nullopt : repo::book::find_by_id(conn, book_ids.front());
    std::vector<std::int64_t> by_id(book_ids.begin(), book_ids.end());
    std::ranges::sort(by_id);
    // The metadata of the book with the lowest id stands for the series.
    const auto first = by_id.empty() ? std::nullopt : repo::book_metadata::find_by_book_id(conn, by_id.front());

    // Each list takes distinct names in the books' id order until it holds the bound; the books
    // are read no further than the lists need.
    std::vector<std::string> authors;
    // Authors keep the order in which they are met, so a separate set spots repeats; genres and
    // tags live in ordered sets and come out sorted.
    std::unordered_set<std::string> author_seen;
    std::set<std::string> genre_set;
    std::set<std::string> tag_set;
    const auto full = [](std::size_t n) { return n >= series_names_bound; };
    for (const std::int64_t id : by_id) {
        // Tested before a book's names are read, so a long series stops costing queries once the
        // three lists are full. Until then, a list that is already full skips its own read.
        if (full(authors.size()) && full(genre_set.size()) && full(tag_set.size())) break;
        if (!full(authors.size()))
            for (auto& name : catalog::book_names(conn, catalog::BookNames::Authors, id)) {
                if (full(authors.size())) break;
                // The set takes a copy first; moving the name before the insert would leave
                // nothing to compare.
                if (author_seen.insert(name).second) authors.push_back(std::move(name));
            }
        if (!full(genre_set.size()))
            for (auto& name : catalog::book_names(conn, catalog::BookNames::Categories, id)) {
                if (full(genre_set.size())) break;
                // A repeated name leaves the set's size unchanged and does not count toward the
                // bound.
                genre_set.insert(std::move(name));
            }
        if (!full(tag_set.size()))
            for (auto& name : catalog::book_names(conn, catalog::BookNames::Tags, id)) {
                if (full(tag_set.size())) break;
                tag_set.insert(std::move(name));
            }
    }

    const std::string time = first_book ? komga_time(first_book->added_on, fallback) : fallback;
    const std::string name = first ? first->title : std::string(series_name);
    // Clamped while still a size_t, because narrowing first could wrap a huge count.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(book_ids.size(), std::numeric_limits<std::int32_t>::max()));
    const std::vector<std::string> genre_list(genre_set.begin(), genre_set.end());
    const std::vector<std::string> tag_list(tag_set.begin(), tag_set.end());

    KomgaSeriesDto dto;
    // Built from series_name and not from the displayed name, which may be a book's title, so that
    // the id still leads back to the series.
    dto.id = series_id(library_id, series_name);
    dto.library_id = std::to_string(library_id);
    dto.name = name;
    dto.created = dto.last_modified = dto.file_last_modified = time;
    dto.books_count = n;
    dto.books_unread_count = n;
    dto.oneshot = n == 1;

    auto& meta = dto.metadata;
    meta.title = meta.title_sort = name;
    meta.summary = first && first->description ? *first->description : std::string();
    meta.publisher = first && first->publisher ? *first->publisher : std::string();
    meta.language = first && first->language ? *first->language : std::string("en");
    meta.genres = genre_list;
    meta.tags = tag_list;
    meta.total_book_count = n;
    meta.created = meta.last_modified = time;

    auto& aggregation = dto.books_metadata;
    for (auto& author : authors) aggregation.authors.push_back({std::move(author), "writer"});
    aggregation.tags = tag_list;
    if (first) aggregation.release_date = first->published_date;
    aggregation.summary = meta.summary;
    aggregation.created = aggregation.last_modified = time;
    return dto;
}

std::vector<std::int64_t> series_book_ids_by_key(core::db::Connection& conn, std::int64_t library_id,
                                                 std::string_view key,
                                                 const core::query::ContentRestrictionFilter& restrictions) {
    // A key has lost the name's case and punctuation and cannot be turned back into it, so the
    // stored names are looked up first and their books second, under the same restrictions.
    const auto names = catalog::names_of_key(conn, library_id, key, restrictions);
    return catalog::series_book_ids(conn, library_id, names, restrictions);
}

}  // namespace folioark::api::komga
