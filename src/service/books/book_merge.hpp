#pragma once
// Rearranging a book's files: merging other books into it, and splitting one file off into a
// new book. Each runs inside the caller's transaction on the writer, so a refusal half-way
// leaves every row as it was. Payloads never move in the object store: the rows keep their
// object keys.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::service::books {

// Moves every file of each source (in the order given; the target itself is skipped) onto the
// target and deletes each source left without files. Returns the deleted ids in that order.
// NotFound "Source book {} not found" when a source is no longer a live book (one given twice
// among them); NotFound "Target book not found" when the target is no longer a live book.
std::vector<std::int64_t> merge_books(db::Connection& writer, std::int64_t target_book_id,
                                      std::span<const std::int64_t> source_book_ids);

// A new book in the source's library and path holding only `file`: titled from the file's
// name, or with a copy of the source's metadata. Returns the new book's id.
std::int64_t detach_into_new_book(db::Connection& writer, const repository::book::BookRow& source,
                                  const repository::book_file::BookFileRow& file, bool copy_metadata);

// The name without its last extension; "Untitled" for an empty name; a name whose only dot
// comes first is kept whole.
std::string title_from_file_name(std::string_view file_name);

}  // namespace folioark::service::books
