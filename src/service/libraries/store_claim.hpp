#pragma once
// A store (a bucket and prefix, or a local root) belongs to one catalogue. The store holds the
// name of its catalogue under `store_claim_key`; a start on a store that names another
// catalogue is refused, since two catalogues on one store give out the same keys and overwrite
// each other's books. The name lives in the catalogue (and so in its backups), so a restored
// catalogue still owns its store.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::service::libraries {

// The key of the claim at the store's root; its content is the catalogue's name and a line end.
inline constexpr std::string_view store_claim_key = "folioark-catalogue";

// A start refused because the store belongs to another catalogue; what() is the whole text
// for the operator: both catalogues, the store and what to do.
class StoreClaimRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the operator names the store: "the local store directory {root}", or "the bucket {b}
// at {endpoint}" with " under the prefix {p}" when there is one.
std::string describe_store(const core::blob::StoreSettings& settings);

// The catalogue named by the store's claim; nothing when the store holds none. Throws
// ApiError when the store cannot be read, or StoreClaimRefused for a claim that is no name.
runtime::Task<std::optional<std::string>> read_store_claim(const core::blob::BlobStore& store);

// Writes the claim for `catalogue_id` (over whatever is there).
runtime::Task<void> write_store_claim(const core::blob::BlobStore& store, const std::string& catalogue_id);

// The check of every start that writes to the store: an unclaimed store is claimed for this
// catalogue (and read back, so that of two catalogues starting at once one is refused); a store
// claimed by another catalogue throws StoreClaimRefused naming `store_name`, both catalogues
// and `catalogue_path`; a store that cannot be read or written throws its ApiError. Returns the
// catalogue's name.
runtime::Task<std::string> claim_store(const core::db::Database& db, const core::blob::BlobStore& store,
                                       std::string store_name, std::string catalogue_path);

}  // namespace folioark::service::libraries
