#include "core/repository/oidc_group_mapping.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

OidcGroupMappingRow OidcGroupMappingRow::from_row(const db::Row& r) {
    return fields::decode_strict<OidcGroupMappingRow>(r);
}

std::optional<OidcGroupMappingRow> oidc_group_mapping::find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OidcGroupMappingRow>("SELECT * FROM oidc_group_mapping WHERE id = ?", id);
}

}  // namespace folioark::core::repository
