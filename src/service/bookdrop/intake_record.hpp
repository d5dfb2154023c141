#pragma once
// An intake file is its name and its bytes: the record it is read against, and the check an act
// on it (a finalize, a discard) makes just before it acts, are the bytes its row was registered
// for (their size, and the entity tag and SHA-256 where the row knows them). A file replaced
// under its name since is another file: refused, never taken for the one reviewed.

#include "core/blob/blob_store.hpp"
#include "core/blob/stored_record.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <string>

namespace folioark::service::bookdrop {

// Nothing for a row without a recorded size.
std::optional<core::blob::StoredRecord> intake_record(std::string key, const core::repository::bookdrop_file::BookdropFileRow& row);

// Whether the store holds under `key` the bytes the row names now: nothing there is false; the
// same size, and on a bucket the same entity tag where the row has one; on the local store,
// whose tags change with every copy of a file, the same SHA-256 where the row has one. A store
// that cannot be asked throws.
runtime::Task<bool> holds_intake_bytes(const core::blob::BlobStore& store, std::string key,
                                       const core::repository::bookdrop_file::BookdropFileRow& row);

}  // namespace folioark::service::bookdrop
