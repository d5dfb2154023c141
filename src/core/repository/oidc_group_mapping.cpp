#include "core/repository/oidc_group_mapping.hpp"

namespace folioark::core::repository {

OidcGroupMappingRow OidcGroupMappingRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),
            r.get<std::string>("oidc_group_claim"),
            r.get<bool>("is_admin"),
            r.get<std::optional<std::string>>("permissions"),
            r.get<std::optional<std::string>>("library_ids"),
            r.get<std::optional<std::string>>("description"),
            r.get<std::string>("created_at"),
            r.get<std::string>("updated_at")};
}

std::optional<OidcGroupMappingRow> oidc_group_mapping::find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OidcGroupMappingRow>("SELECT * FROM oidc_group_mapping WHERE id = ?", id);
}

}  // namespace folioark::core::repository
