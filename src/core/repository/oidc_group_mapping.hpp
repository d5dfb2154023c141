#pragma once
// Mappings from a provider group name to rights here. `permissions` and `library_ids` are
// JSON texts that the group sync parses; the store keeps them as text, unread.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

    static constexpr auto columns() {
        using S = OidcGroupMappingRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("oidc_group_claim", &S::oidc_group_claim),
            fields::column("is_admin", &S::is_admin),
            fields::column("permissions", &S::permissions),
            fields::column("library_ids", &S::library_ids),
            fields::column("description", &S::description),
            fields::column("created_at", &S::created_at),
            fields::column("updated_at", &S::updated_at));
    }
    static OidcGroupMappingRow from_row(const db::Row& r);
};

namespace oidc_group_mapping {
std::optional<OidcGroupMappingRow> find_by_id(db::Connection& c, std::int64_t id);
// Ascending id.
std::vector<OidcGroupMappingRow> find_all(db::Connection& c);
// The rows whose claim is one of `claims` (byte for byte), in the order SQLite returns them.
// An empty list runs no statement.
std::vector<OidcGroupMappingRow> find_by_claims(db::Connection& c, std::span<const std::string> claims);
// The new row's id. A claim in use fails on its unique column.
std::int64_t insert(db::Connection& c, std::string_view claim, bool is_admin,
                    const std::optional<std::string>& permissions, const std::optional<std::string>& library_ids,
                    const std::optional<std::string>& description);
// Replaces every column and stamps updated_at; an unknown id changes nothing.
void update(db::Connection& c, std::int64_t id, std::string_view claim, bool is_admin,
            const std::optional<std::string>& permissions, const std::optional<std::string>& library_ids,
            const std::optional<std::string>& description);
void remove(db::Connection& c, std::int64_t id);
}

}  // namespace folioark::core::repository
