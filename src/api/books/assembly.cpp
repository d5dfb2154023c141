/*
 * Turns book rows into the records the API answers: full book records, and lighter cards. The
 * batch builders gather related rows chunk by chunk into maps keyed by book id, then walk the
 * books in the order given; the single-book loaders query for one id. Both full paths fill a
 * BookDtoParts and end in assemble_book_dto, which does no database work. Parts are moved through
 * these steps, so a value needed twice must be copied before its source is moved. The overloads
 * taking AppState run the connection-based ones inside a database read.
 */
#include "api/books/assembly.hpp"

#include "api/app/app_state.hpp"
#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/shelf.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace folioark::api::books {

namespace repo = core::repository;
using core::models::enums::BookFileType;

namespace {

// The results of `fetch` over every chunk of `ids`, concatenated.
template <class Fetch>
auto fetch_chunked(std::span<const std::int64_t> ids, Fetch&& fetch) {
    // decltype does not evaluate its operand, so no query runs here; the empty subspan merely
    // serves to name the result type of fetch.
    decltype(fetch(ids.subspan(0, 0))) out;
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        auto part = fetch(chunk);
        // The first part with rows is taken over whole, which spares the element moves when the
        // ids fit one chunk. Later parts are appended, so rows keep the chunk order.
        if (out.empty()) out = std::move(part);
        else out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    });
    return out;
}

// Sorting comes first because std::unique drops adjacent repeats only: {3, 1, 3} becomes {1, 3, 3}
// and then {1, 3}. build_book_dtos also compares the resulting size with its input to detect
// repeats.
std::vector<std::int64_t> unique_ids(std::vector<std::int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A signed 64-bit decimal with an optional leading sign and nothing else.
template <class Int>
std::optional<Int> parse_integer(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is cut off here. A digit must
    // follow it, or "+-5" would pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    Int value{};
    // Both tests are needed: ec catches empty text and values beyond Int, such as 3000000000 for a
    // 32-bit Int, while end catches leftovers, as in "12a", where 12 is parsed and the a remains.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

AuthorRefDto author_ref(const repo::book_metadata::AuthorRow& row) { return AuthorRefDto{row.id, row.name}; }

NamedRefDto named_ref(const repo::book_metadata::TermRow& row) { return NamedRefDto{row.id, row.name}; }

std::vector<std::string> names_of(const std::vector<NamedRefDto>& refs) {
    std::vector<std::string> out;
    out.reserve(refs.size());
    for (const auto& r : refs) out.push_back(r.name);
    return out;
}

// Spreads a user's per-file progress over the record's slots by book type. The stored progress
// text has two readings: a whole number for Pdf, Cbx and Audiobook, and free text in the default
// case, which passes it on unparsed.
void fill_file_progress(BookDto& dto, const std::vector<repo::FileProgressWithBook>& entries) {
    // The last entry of each kind wins.
    for (const auto& entry : entries) {
        const auto& p = entry.progress;
        // A missing percentage becomes 0.0, but a progress text that is no integer leaves page
        // unset: "17" gives page 17, "p17" gives none, and the percentage is kept in both cases.
        const double percentage = p.progress_percent.value_or(0.0);
        const auto page = p.progress ? parse_integer<std::int64_t>(*p.progress) : std::nullopt;
        switch (entry.book_type) {
            case BookFileType::Pdf:
                dto.pdf_progress = PageProgressDto{page, percentage};
                break;
            case BookFileType::Cbx:
                dto.cbx_progress = PageProgressDto{page, percentage};
                break;
            case BookFileType::Audiobook: {
                std::optional<std::int32_t> track;
                // For an audiobook the href is read as the track number. It is trimmed first
                // because parse_integer refuses blanks, so " 3 " gives track 3, and an href that
                // is no number gives no track.
                if (p.position_href) track = parse_integer<std::int32_t>(text::trim(*p.position_href));
                dto.audiobook_progress = AudiobookProgressDto{page, track, std::nullopt, percentage};
                break;
            }
            default:
                // Types without a case above share this one slot, so entries of two such types
                // also overwrite each other.
                dto.epub_progress =
                    EpubProgressDto{p.progress, p.position_href, p.content_source_progress_percent, percentage};
                break;
        }
    }
}

}  // namespace

// Takes parts by value and empties it into the record. The order inside matters: the title and the
// name lists are copied out before their sources are moved.
BookDto assemble_book_dto(BookDtoParts parts) {
    BookDto dto;
    // Copied, not moved, because the whole metadata row is handed to to_dto further down. Without
    // a metadata row the title is an empty string.
    dto.title = parts.metadata ? parts.metadata->title : std::string();

    std::optional<AudiobookMetadataDto> audiobook;
    for (const auto& f : parts.files) {
        // The first audiobook among the book files supplies the audio details and later ones are
        // passed over. The details hang under metadata, so a book without a metadata row answers
        // without them.
        if (f.is_book && f.book_type == BookFileType::Audiobook) {
            audiobook = AudiobookMetadataDto{f.duration_seconds, f.bitrate,       f.sample_rate,
                                             f.channels,         f.codec,         f.chapter_count,
                                             read_chapters(f.chapters_json)};
            break;
        }
    }

    // The lowest-id book file is the primary one; the library's format priority plays no part.
    for (const auto& f : parts.files) {
        // Files are taken in the order given, so the lowest id comes out as primary when the rows
        // arrive by ascending id. With book files 4 and 9 and a supplement 7, 4 becomes primary, 9
        // an alternative format and 7 supplementary.
        auto file = BookFileDto::from_row(f, parts.library_path);
        if (!f.is_book) dto.supplementary_files.push_back(std::move(file));
        else if (!dto.primary_file) dto.primary_file = std::move(file);
        else dto.alternative_formats.push_back(std::move(file));
    }

    if (parts.progress) {
        dto.last_read_time = parts.progress->last_read_time;
        dto.date_finished = parts.progress->date_finished;
        // An unset percentage leaves the whole member unset, so no reported progress stays
        // distinct from 0 percent.
        if (parts.progress->koreader_progress_percent) {
            dto.koreader_progress = PercentProgressDto{*parts.progress->koreader_progress_percent};
        }
        if (parts.progress->kobo_progress_percent) {
            dto.kobo_progress = PercentProgressDto{*parts.progress->kobo_progress_percent};
        }
    }
    fill_file_progress(dto, parts.file_progress);

    if (parts.metadata) {
        // to_dto consumes the row; parts.metadata still tests as set after this, but its contents
        // are moved from, so nothing below may read them.
        BookMetadataDto metadata = book_metadata::to_dto(std::move(*parts.metadata));
        for (const auto& a : parts.authors) {
            // An author without a name is left out of this list of names but stays in dto.authors,
            // so the two lists can differ in length.
            if (a.name) metadata.authors.push_back(*a.name);
        }
        metadata.categories = names_of(parts.categories);
        metadata.tags = names_of(parts.tags);
        metadata.moods = names_of(parts.moods);
        metadata.comic_metadata = std::move(parts.comic);
        metadata.audiobook_metadata = std::move(audiobook);
        dto.metadata = std::move(metadata);
    }

    const auto& b = parts.book;
    dto.id = b.id;
    dto.library_id = b.library_id;
    dto.library_name = std::move(parts.library_name);
    dto.is_physical = b.is_physical.value_or(false);
    dto.added_on = b.added_on;
    dto.book_cover_hash = b.book_cover_hash;
    dto.audiobook_cover_hash = b.audiobook_cover_hash;
    dto.library_path = LibraryPathRefDto{b.library_path_id};
    dto.metadata_match_score = b.metadata_match_score;
    dto.shelves = std::move(parts.shelves);
    dto.read_status = parts.read_status;
    dto.personal_rating = parts.personal_rating;
    dto.authors = std::move(parts.authors);
    dto.categories = std::move(parts.categories);
    dto.tags = std::move(parts.tags);
    dto.moods = std::move(parts.moods);
    return dto;
}

std::vector<BookRow> keep_books_in_libraries(std::vector<BookRow> books, const std::vector<std::int64_t>& library_ids) {
    // The kept books stay in their relative order, and an empty library_ids removes them all. The
    // library list is searched linearly for each book, which suits a short list.
    std::erase_if(books, [&](const BookRow& b) {
        return std::find(library_ids.begin(), library_ids.end(), b.library_id) == library_ids.end();
    });
    return books;
}

std::vector<BookRow> find_books_by_ids(core::db::Connection& conn, std::span<const std::int64_t> book_ids) {
    // The answer follows ascending id, not the order asked for: {9, 2, 9} gives book 2 and then 9,
    // once each. Ids without a row are absent, so callers cannot match results to ids by position.
    const auto ids = unique_ids({book_ids.begin(), book_ids.end()});
    auto rows = fetch_chunked(ids, [&](auto chunk) { return repo::book::find_by_ids(conn, chunk); });
    std::sort(rows.begin(), rows.end(), [](const BookRow& a, const BookRow& b) { return a.id < b.id; });
    return rows;
}

// Queries each kind of related row per chunk rather than per book, then joins the rows in memory.
// The result has one record per given row, in the same order, repeats included.
std::vector<BookDto> build_book_dtos(core::db::Connection& conn, std::span<const BookRow> books, std::int64_t user_id) {
    if (books.empty()) return {};
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> path_ids;
    std::vector<std::int64_t> library_ids;
    ids.reserve(books.size());
    for (const auto& b : books) {
        ids.push_back(b.id);
        path_ids.push_back(b.library_path_id);
        library_ids.push_back(b.library_id);
    }
    ids = unique_ids(std::move(ids));

    // Each kind of related row, grouped by book id in statement order.
    std::unordered_map<std::int64_t, repo::book_metadata::BookMetadataRow> metadata;
    std::unordered_map<std::int64_t, std::vector<AuthorRefDto>> authors;
    std::unordered_map<std::int64_t, std::vector<NamedRefDto>> categories, tags, moods;
    std::unordered_map<std::int64_t, std::vector<repo::book_file::BookFileRow>> files;
    std::unordered_map<std::int64_t, std::vector<ShelfDto>> shelves;
    std::unordered_map<std::int64_t, repo::UserBookProgressRow> progress;
    std::unordered_map<std::int64_t, std::vector<repo::FileProgressWithBook>> file_progress;
    std::unordered_map<std::int64_t, ComicMetadataDto> comics;

    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        for (auto& row : repo::book_metadata::find_by_book_ids(conn, chunk)) metadata.try_emplace(row.book_id, std::move(row));
        for (auto& [book_id, row] : repo::book_metadata::find_authors_for_books(conn, chunk)) {
            authors[book_id].push_back(author_ref(row));
        }
        for (auto& [book_id, row] : repo::book_metadata::find_categories_for_books(conn, chunk)) {
            categories[book_id].push_back(named_ref(row));
        }
        for (auto& [book_id, row] : repo::book_metadata::find_tags_for_books(conn, chunk)) {
            tags[book_id].push_back(named_ref(row));
        }
        for (auto& [book_id, row] : repo::book_metadata::find_moods_for_books(conn, chunk)) {
            moods[book_id].push_back(named_ref(row));
        }
        for (auto& row : repo::book_file::find_by_books(conn, chunk)) files[row.book_id].push_back(std::move(row));
        for (const auto& row : repo::shelf::find_by_books(conn, chunk, user_id)) {
            // The joined row is rebuilt as a plain ShelfRow without the book id, so that
            // shelf_dto_from_row serves both this path and the single-book one. The values go by
            // position.
            repo::shelf::ShelfRow shelf{row.id, row.user_id, row.name, row.sort, row.icon, row.icon_type, row.is_public};
            shelves[row.book_id].push_back(shelf_dto_from_row(shelf));
        }
        for (auto& row : repo::user_book_progress::find_for_books(conn, user_id, chunk)) {
            progress.try_emplace(row.book_id, std::move(row));
        }
        for (auto& row : repo::user_book_file_progress::find_for_books(conn, user_id, chunk)) {
            file_progress[row.book_id].push_back(std::move(row));
        }
        // The comic relations are asked for only for the books that have a comic row.
        auto comic_rows = repo::comic_metadata::find_by_book_ids(conn, chunk);
        // A chunk without comics skips the four relation queries. comic_ids is drawn from rows
        // found for this chunk, so it needs no splitting of its own.
        if (!comic_rows.empty()) {
            std::vector<std::int64_t> comic_ids;
            for (const auto& row : comic_rows) comic_ids.push_back(row.book_id);
            std::unordered_map<std::int64_t, ComicRelations> relations;
            for (auto& [book_id, name] : repo::comic_metadata::find_characters_for_books(conn, comic_ids)) {
                relations[book_id].characters.push_back(std::move(name));
            }
            for (auto& [book_id, name] : repo::comic_metadata::find_teams_for_books(conn, comic_ids)) {
                relations[book_id].teams.push_back(std::move(name));
            }
            for (auto& [book_id, name] : repo::comic_metadata::find_locations_for_books(conn, comic_ids)) {
                relations[book_id].locations.push_back(std::move(name));
            }
            for (auto& [book_id, name, role] : repo::comic_metadata::find_creators_for_books(conn, comic_ids)) {
                relations[book_id].creators.emplace_back(std::move(name), std::move(role));
            }
            for (const auto& row : comic_rows) {
                auto found = relations.find(row.book_id);
                ComicRelations lists;
                if (found != relations.end()) {
                    lists = std::move(found->second);
                    relations.erase(found);
                }
                comics.insert_or_assign(row.book_id, comic_metadata_dto(row, std::move(lists)));
            }
        }
    });

    std::unordered_map<std::int64_t, std::string> path_texts;
    for (auto& row : fetch_chunked(unique_ids(std::move(path_ids)),
                                   [&](auto chunk) { return repo::library_path::find_by_ids(conn, chunk); })) {
        path_texts.insert_or_assign(row.id, std::move(row.path));
    }
    std::unordered_map<std::int64_t, std::string> library_names;
    for (auto& row : fetch_chunked(unique_ids(std::move(library_ids)),
                                   [&](auto chunk) { return repo::library::find_by_ids(conn, chunk); })) {
        library_names.insert_or_assign(row.id, std::move(row.name));
    }

    // Each book's own rows are moved into its record when no book comes twice (the usual case:
    // pages and id lists hold each book once), and copied otherwise.
    const bool each_once = ids.size() == books.size();
    // Moves the value out of the map when each_once holds. Three books with three distinct ids
    // allow that; for books {5, 5} the sizes are 1 and 2, so the value is copied and the second
    // record still finds its rows. A book without rows of this kind gets an empty value.
    const auto copy_of = [each_once](auto& map, std::int64_t key) {
        const auto it = map.find(key);
        using Value = typename std::remove_cvref_t<decltype(map)>::mapped_type;
        if (it == map.end()) return Value{};
        return each_once ? Value(std::move(it->second)) : Value(it->second);
    };

    std::vector<BookDto> out;
    out.reserve(books.size());
    for (const auto& b : books) {
        BookDtoParts parts;
        parts.book = b;
        if (auto it = metadata.find(b.id); it != metadata.end()) {
            parts.metadata = each_once ? std::move(it->second) : it->second;
        }
        // Read status and rating are lifted out of the progress row as well, since
        // assemble_book_dto takes them from parts and not from parts.progress.
        if (auto it = progress.find(b.id); it != progress.end()) {
            parts.progress = it->second;
            parts.read_status = it->second.read_status;
            parts.personal_rating = it->second.personal_rating;
        }
        parts.files = copy_of(files, b.id);
        // Many books share one library and path: their texts are always copied.
        if (auto it = path_texts.find(b.library_path_id); it != path_texts.end()) parts.library_path = it->second;
        if (auto it = library_names.find(b.library_id); it != library_names.end()) parts.library_name = it->second;
        parts.shelves = copy_of(shelves, b.id);
        parts.authors = copy_of(authors, b.id);
        parts.categories = copy_of(categories, b.id);
        parts.tags = copy_of(tags, b.id);
        parts.moods = copy_of(moods, b.id);
        parts.file_progress = copy_of(file_progress, b.id);
        if (auto it = comics.find(b.id); it != comics.end()) {
            parts.comic = std::move(it->second);
            comics.erase(it);
        }
        out.push_back(assemble_book_dto(std::move(parts)));
    }
    return out;
}

// Works like build_book_dtos but with four queries per chunk: metadata, authors, files and
// progress. The maps are not emptied while the cards are filled, so a book given twice gets two
// equal cards.
std::vector<BookCardDto> build_book_cards(core::db::Connection& conn, std::span<const BookRow> books,
                                          std::int64_t user_id, bool always_metadata) {
    if (books.empty()) return {};
    std::vector<std::int64_t> ids;
    ids.reserve(books.size());
    for (const auto& b : books) ids.push_back(b.id);
    ids = unique_ids(std::move(ids));

    std::unordered_map<std::int64_t, repo::book_metadata::BookMetadataRow> metadata;
    std::unordered_map<std::int64_t, std::vector<AuthorRefDto>> authors;
    std::unordered_map<std::int64_t, std::vector<BookFileType>> file_types;
    std::unordered_map<std::int64_t, repo::UserBookProgressRow> progress;
    core::db::for_each_id_chunk(ids, [&](std::span<const std::int64_t> chunk) {
        for (auto& row : repo::book_metadata::find_by_book_ids(conn, chunk)) metadata.try_emplace(row.book_id, std::move(row));
        for (auto& [book_id, row] : repo::book_metadata::find_authors_for_books(conn, chunk)) {
            authors[book_id].push_back(author_ref(row));
        }
        for (const auto& row : repo::book_file::find_by_books(conn, chunk)) {
            // Supplementary files are skipped. A type is listed once per file, so two files of the
            // same type give it twice.
            if (row.is_book) file_types[row.book_id].push_back(row.book_type);
        }
        for (auto& row : repo::user_book_progress::find_for_books(conn, user_id, chunk)) {
            progress.try_emplace(row.book_id, std::move(row));
        }
    });

    std::vector<BookCardDto> out;
    out.reserve(books.size());
    for (const auto& b : books) {
        BookCardDto card;
        card.id = b.id;
        card.library_id = b.library_id;
        card.is_physical = b.is_physical.value_or(false);
        card.added_on = b.added_on;
        card.book_cover_hash = b.book_cover_hash;
        card.audiobook_cover_hash = b.audiobook_cover_hash;
        if (auto it = metadata.find(b.id); it != metadata.end()) {
            const auto& m = it->second;
            card.metadata = BookCardMetadataDto{m.cover_updated_on, m.audiobook_cover_updated_on};
            card.title = m.title;
            card.subtitle = m.subtitle;
            card.series_name = m.series_name;
            card.series_number = m.series_number;
            card.language = m.language;
            card.rating = m.rating;
            card.page_count = m.page_count;
            card.isbn_13 = m.isbn_13;
            card.publisher = m.publisher;
            card.published_date = m.published_date;
        } else if (always_metadata) {
            // For a book with no metadata row, always_metadata makes the metadata object present
            // with its members at their initial state; title, series and the like stay unfilled
            // either way.
            card.metadata = BookCardMetadataDto{};
        }
        if (auto it = authors.find(b.id); it != authors.end()) card.authors = it->second;
        if (auto it = progress.find(b.id); it != progress.end()) {
            card.read_status = it->second.read_status;
            card.personal_rating = it->second.personal_rating;
            card.last_read_time = it->second.last_read_time;
            card.date_finished = it->second.date_finished;
        }
        if (auto it = file_types.find(b.id); it != file_types.end()) card.file_types = it->second;
        out.push_back(std::move(card));
    }
    return out;
}

// books is a by-value parameter, so it lives in the coroutine frame and the lambda's reference to
// it stays valid across the suspension. The empty case answers without a database read.
runtime::Task<std::vector<BookDto>> build_book_dtos(const AppState& state, std::vector<BookRow> books,
                                                    std::int64_t user_id) {
    if (books.empty()) co_return std::vector<BookDto>{};
    co_return co_await state.db.read(
        [&books, user_id](core::db::Connection& conn) { return build_book_dtos(conn, books, user_id); });
}

namespace {

// The parts every single-book record has: rows of the book itself, no reading state.
BookDtoParts single_book_parts(core::db::Connection& conn, std::int64_t book_id, std::int64_t user_id) {
    // The book is looked up first, so an unknown id throws before the other queries run.
    auto book = repo::book::find_by_id(conn, book_id);
    if (!book) throw core::ApiError::not_found("Book not found");
    BookDtoParts parts;
    parts.metadata = repo::book_metadata::find_by_book_id(conn, book_id);
    parts.files = repo::book_file::find_by_book(conn, book_id);
    for (const auto& s : repo::shelf::find_by_book(conn, book_id, user_id)) parts.shelves.push_back(shelf_dto_from_row(s));
    for (const auto& a : repo::book_metadata::find_authors(conn, book_id)) parts.authors.push_back(author_ref(a));
    for (const auto& t : repo::book_metadata::find_categories(conn, book_id)) parts.categories.push_back(named_ref(t));
    for (const auto& t : repo::book_metadata::find_tags(conn, book_id)) parts.tags.push_back(named_ref(t));
    for (const auto& t : repo::book_metadata::find_moods(conn, book_id)) parts.moods.push_back(named_ref(t));
    if (auto path = repo::library_path::find_by_id(conn, book->library_path_id)) parts.library_path = std::move(path->path);
    if (auto library = repo::library::find_by_id(conn, book->library_id)) parts.library_name = std::move(library->name);
    // Moved last, because the path and library lookups above still read their ids from book.
    parts.book = std::move(*book);
    return parts;
}

}  // namespace

// Progress and comic details are not loaded here; load_book_details adds them.
BookDto load_book_dto(core::db::Connection& conn, std::int64_t book_id, std::int64_t user_id) {
    return assemble_book_dto(single_book_parts(conn, book_id, user_id));
}

runtime::Task<BookDto> load_book_dto(const AppState& state, std::int64_t book_id, std::int64_t user_id) {
    co_return co_await state.db.read(
        [book_id, user_id](core::db::Connection& conn) { return load_book_dto(conn, book_id, user_id); });
}

// Starts from the same parts as load_book_dto and adds the user's reading state, the per-file
// progress and the comic data before assembling.
BookDto load_book_details(core::db::Connection& conn, std::int64_t book_id, std::int64_t user_id) {
    BookDtoParts parts = single_book_parts(conn, book_id, user_id);
    parts.progress = repo::user_book_progress::find(conn, user_id, book_id);
    if (parts.progress) {
        parts.read_status = parts.progress->read_status;
        parts.personal_rating = parts.progress->personal_rating;
    }
    // The query takes a list of ids, so the one id is wrapped in an array that outlives the call.
    const std::int64_t one[] = {book_id};
    parts.file_progress = repo::user_book_file_progress::find_for_books(conn, user_id, one);
    if (auto comic = repo::comic_metadata::find_by_book_id(conn, book_id)) {
        parts.comic = comic_metadata_dto(*comic, comic_relations_queries(conn, book_id));
    }
    return assemble_book_dto(std::move(parts));
}

// Fills the same four lists that build_book_dtos groups by book, with one query per list for a
// single book. Creators are taken over as they come, since they hold a role besides the name.
ComicRelations comic_relations_queries(core::db::Connection& conn, std::int64_t book_id) {
    ComicRelations out;
    for (auto& c : repo::comic_metadata::find_characters(conn, book_id)) out.characters.push_back(std::move(c.name));
    for (auto& t : repo::comic_metadata::find_teams(conn, book_id)) out.teams.push_back(std::move(t.name));
    for (auto& l : repo::comic_metadata::find_locations(conn, book_id)) out.locations.push_back(std::move(l.name));
    out.creators = repo::comic_metadata::find_creators(conn, book_id);
    return out;
}

}  // namespace folioark::api::books
