#pragma once
// Deleting books for good, with the stored objects of their own files and their covers.
//
// The rows go first, in one transaction, and the objects after: a crash between the two
// leaves objects that no row names (which the orphan collection removes later), never a row
// that names a missing payload. The objects removed are exactly the keys of the deleted
// books' file rows, read in that same transaction, with the sidecars of those files and the
// books' cover pictures. Nothing is removed by key prefix: a file attached to another book
// keeps the key it was stored under, so "books/{id}/" may hold another book's payload.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <vector>

namespace folioark::service::books {

// The books' rows, then their objects when a store is given, all in one deletion round
// (core/blob/deletion_round.hpp): an object that cannot be removed is logged and left for the
// orphan collection, and once the store shows it cannot take removals now the remaining
// objects are left too, unsent. Returns the ids of the deleted books some of whose objects
// stayed in the store (tried or not), in the order asked.
runtime::Task<std::vector<std::int64_t>> delete_books(const core::db::Database& db, core::blob::BlobStoreHandle store,
                                 std::vector<std::int64_t> ids);

}  // namespace folioark::service::books
