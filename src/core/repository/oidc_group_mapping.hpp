#pragma once
// Mappings from a provider group name to rights here. `permissions` and `library_ids` are
// JSON texts that the group sync parses; the store keeps them as text, unread.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::core::repository {

struct OidcGroupMappingRow {
    std::int64_t id = 0;
    std::string oidc_group_claim;
    bool is_admin = false;
    std::optional<std::string> permissions;
    std::optional<std::string> library_ids;
    std::optional<std::string> description;
    std::string created_at;
    std::string updated_at;

    static OidcGroupMappingRow from_row(const db::Row& r);
};

namespace oidc_group_mapping {
std::optional<OidcGroupMappingRow> find_by_id(db::Connection& c, std::int64_t id);
}

}  // namespace folioark::core::repository
