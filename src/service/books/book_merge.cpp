/*
 * Rearranges books by changing catalogue rows alone. Both operations pin a file's object key on
 * its row before that row changes book. merge_books checks the target and the total file count
 * before its first write, then empties the sources one by one, so a throw there leaves earlier
 * moves for the caller's rollback to undo. detach_into_new_book creates the new book first because
 * the move needs its id.
 */
#include "service/books/book_merge.hpp"

#include "core/error/api_error.hpp"
#include "service/content/content_resolver.hpp"
#include "core/repository/book_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::service::books {

namespace book_repo = repository::book;
namespace file_repo = repository::book_file;

std::vector<std::int64_t> merge_books(db::Connection& writer, std::int64_t target_book_id,
                                      std::span<const std::int64_t> source_book_ids) {
    std::vector<std::int64_t> deleted;
    // A target deleted since the caller's checks takes no files; the sources stay as they are.
    if (!book_repo::find_by_id(writer, target_book_id)) throw ApiError::not_found("Target book not found");
    // The files the target would hold, each source once: past the bound nothing moves.
    std::int64_t files = file_repo::count_of_book(writer, target_book_id);
    // Target with 3 files, sources {8, 8, 9} where 8 holds 2 and 9 holds 4: the total is 3 + 2 + 4
    // = 9, as the second 8 is skipped.
    std::vector<std::int64_t> counted;
    for (const auto source : source_book_ids) {
        if (source == target_book_id || std::find(counted.begin(), counted.end(), source) != counted.end()) continue;
        counted.push_back(source);
        const auto moving = file_repo::count_of_book(writer, source);
        files += moving;
        // A source without files adds nothing, so it can still be merged away when the target
        // already stands above the bound.
        if (moving > 0 && files > file_repo::max_files_per_book) throw ApiError::conflict(file_repo::files_per_book_text());
    }
    for (const auto source : source_book_ids) {
        if (source == target_book_id) continue;
        // Checked inside the loop, after earlier sources were handled: a repeated id whose first
        // pass deleted the book ends here.
        if (!book_repo::find_by_id(writer, source)) throw ApiError::not_found(fmt::format("Source book {} not found", source));
        std::vector<std::int64_t> file_ids;
        for (const auto& f : file_repo::find_by_book(writer, source)) {
            // The payload stays where it is: a key derived from the old book must not change.
            file_repo::pin_object_key(writer, f.id, core::blob::payload_key_of(f));
            file_ids.push_back(f.id);
        }
        file_repo::move_to_book(writer, target_book_id, file_ids);
        // Read again after the move, so the book row is deleted only once no file row is found
        // under it.
        if (file_repo::find_by_book(writer, source).empty()) {
            book_repo::hard_delete(writer, source);
            deleted.push_back(source);
        }
    }
    return deleted;
}

std::int64_t detach_into_new_book(db::Connection& writer, const book_repo::BookRow& source,
                                  const file_repo::BookFileRow& file, bool copy_metadata) {
    const auto created = book_repo::create(writer, source.library_id, source.library_path_id);
    if (copy_metadata) {
        repository::book_metadata::copy_descriptive_fields(writer, created.id, source.id);
    } else {
        repository::book_metadata::set_title(writer, created.id, title_from_file_name(file.file_name));
    }
    // The key comes from the row as the caller read it, still under the source book, so this has
    // to precede the move.
    file_repo::pin_object_key(writer, file.id, core::blob::payload_key_of(file));
    const std::int64_t ids[] = {file.id};
    file_repo::move_to_book(writer, created.id, ids);
    return created.id;
}

std::string title_from_file_name(std::string_view file_name) {
    if (file_name.empty()) return "Untitled";
    // Only the last dot counts: "a.tar.gz" gives "a.tar", while ".epub" stays ".epub".
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

}  // namespace folioark::service::books
