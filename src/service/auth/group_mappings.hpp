#pragma once
// The administrators' group-mapping records: listing, create, replace and delete. The
// permission names and library ids are stored as compact JSON arrays, unchecked; the login's
// group sync gives them their meaning.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "core/repository/oidc_group_mapping.hpp"
#include "service/auth/login_records.hpp"

#include <cstdint>
#include <vector>

namespace folioark::service::auth {

// Stored JSON texts that do not parse answer null.
OidcGroupMappingResponse group_mapping_from_row(repository::OidcGroupMappingRow row);

runtime::Task<std::vector<OidcGroupMappingResponse>> list_group_mappings(const db::Database& db);
// Throws ApiError::Internal "Group mapping not found after insert", or Database (a claim in use).
runtime::Task<OidcGroupMappingResponse> create_group_mapping(const db::Database& db, OidcGroupMappingRequest request);
// Throws ApiError::NotFound "Group mapping not found".
runtime::Task<OidcGroupMappingResponse> update_group_mapping(const db::Database& db, std::int64_t id,
                                                             OidcGroupMappingRequest request);
runtime::Task<void> delete_group_mapping(const db::Database& db, std::int64_t id);

}  // namespace folioark::service::auth
