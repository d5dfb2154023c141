#pragma once
// Deleting books and book files for good, with the stored objects of their own: the one way
// a user's deletion of books, a purge of the trash and a deletion of one file go.
//
// The rows go first, in one transaction, and the objects after: a crash between the two
// leaves objects that no row names, never a row that names a missing payload. In that same
// transaction every object the rows named is released (retired as of the epoch): what the
// store refuses to remove then goes with the next collection, without the grace a write in
// flight is given, as no write of a deleted row runs. The objects removed are exactly the keys
// of the deleted file rows (and the versions earlier write-backs retired of them), with the
// sidecars of those files and the books' cover pictures. Nothing is removed by key prefix: a
// file attached to another book keeps the key it was stored under, so "books/{id}/" may hold
// another book's payload.

#include "core/blob/blob_store.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::service::books {

// Releases in `c` what the file row `file` named, its row already deleted: its payload (unless
// another row still names it) with the versions earlier write-backs retired, and its sidecars,
// whose records go. Returns the keys, each recorded as released, for the caller to remove once
// its transaction has committed.
std::vector<std::string> release_file_objects(core::db::Connection& c, const core::repository::book_file::BookFileRow& file);

// How a removal of released objects went.
struct ObjectsRemoved {
    std::vector<std::string> removed;
    // The keys the store did not remove (refused, or not sent once it showed it could not take
    // removals now): the next collection takes them.
    std::vector<std::string> left;
    // Those the store was asked to remove and refused, with its error.
    std::vector<std::pair<std::string, std::string>> refused;
};

// Removes `keys` (released by release_file_objects or a book's deletion) in `round`, and forgets
// the releases of those gone. Never throws for the store's refusals, which it returns.
runtime::Task<ObjectsRemoved> remove_released(const core::db::Database& db, core::blob::DeletionRound& round,
                                              std::vector<std::string> keys);

struct BooksDeleted {
    // The books whose rows went.
    std::uint64_t deleted = 0;
    // The ids of the deleted books some of whose objects stayed in the store (tried or not), in
    // the order asked.
    std::vector<std::int64_t> kept;
};

// The books' rows, then their objects when a store is given, all in one deletion round
// (core/blob/deletion_round.hpp). With `only_where` (a condition on `book`, the purge's "in the
// trash for a week"), only the books it still selects where their rows go are deleted.
runtime::Task<BooksDeleted> delete_books_for_good(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                                  std::vector<std::int64_t> ids, std::string only_where = {});

// delete_books_for_good of every book asked; the ids of those some of whose objects stayed.
runtime::Task<std::vector<std::int64_t>> delete_books(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                                      std::vector<std::int64_t> ids);

}  // namespace folioark::service::books
