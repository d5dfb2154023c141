#pragma once
// A store (a bucket and prefix, or a local root) belongs to one catalogue. The store holds the
// name of its catalogue under `store_claim_key`; a start on a store that names another
// catalogue is refused, since two catalogues on one store give out the same keys and overwrite
// each other's books. The claim covers the whole key space under the store's prefix (or local
// root): a store whose space lies inside another catalogue's, or holds one, is refused too. The
// name lives in the catalogue (and so in its backups), so a restored catalogue still owns its
// store.
//
// Until a process has confirmed the claim its store handle holds writes back
// (BlobStore::hold_writes): nothing is written into a store, and nothing collected from it,
// that may be another catalogue's.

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
// Where catalogues that find a store unclaimed say, each under its name, that they are claiming
// it: of several at once only one that finds itself alone there writes the claim.
inline constexpr std::string_view claim_candidates_prefix = "folioark-catalogue.claiming/";

// A start refused because the store belongs to another catalogue, or overlaps the key space
// of one; what() is the whole text for the operator: both catalogues, the store and what to do.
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

// Writes the claim for `catalogue_id` over whatever is there (a restore's, on a store it found
// unclaimed, goes through claim_unclaimed_store instead).
runtime::Task<void> write_store_claim(const core::blob::BlobStore& store, const std::string& catalogue_id);

// Claims a store that holds no claim for `catalogue_id`, so that of catalogues claiming it at
// once one wins: a conditional write where the store offers one, after the candidates' round
// that works on any store. Returns the claim that stands (this catalogue's or another's);
// throws ApiError when the store fails or the round found no winner in its attempts.
runtime::Task<std::string> claim_unclaimed_store(const core::blob::BlobStore& store, const std::string& catalogue_id);

// The key space of a nested catalogue that `key` (a key of this store) belongs to, when it is
// the claim (or a candidate) of a catalogue whose store prefix lies inside this one: "books"
// for "books/folioark-catalogue". Nothing for every other key.
std::optional<std::string> nested_claim_space(std::string_view key);

// The check of every start that writes to the store: an unclaimed store is claimed for this
// catalogue; a store claimed by another catalogue, inside another catalogue's key space, or
// holding one, throws StoreClaimRefused naming `store_name`, both catalogues and
// `catalogue_path`; a store that cannot be read or written throws its ApiError. Returns the
// catalogue's name.
runtime::Task<std::string> claim_store(const core::db::Database& db, const core::blob::BlobStore& store,
                                       std::string store_name, std::string catalogue_path);

// The check just before a collection deletes: the store's claim is this catalogue's and no
// catalogue claims a key space around it. Throws StoreClaimRefused or the store's ApiError.
runtime::Task<void> confirm_store_claim(const core::db::Database& db, const core::blob::BlobStore& store);

}  // namespace folioark::service::libraries
