/*
 * Stores the group mappings in oidc_group_mapping, one SQL statement per function on the caller's
 * connection. Lookups select whole rows and give them back as OidcGroupMappingRow; insert and
 * update write the same five columns, and the JSON texts pass through unparsed. No function opens
 * a transaction, so a caller that needs several of these calls to hold together has to bring its
 * own.
 */
#include "core/repository/oidc_group_mapping.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

OidcGroupMappingRow OidcGroupMappingRow::from_row(const db::Row& r) {
    return fields::decode_strict<OidcGroupMappingRow>(r);
}

std::optional<OidcGroupMappingRow> oidc_group_mapping::find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OidcGroupMappingRow>("SELECT * FROM oidc_group_mapping WHERE id = ?", id);
}

std::vector<OidcGroupMappingRow> oidc_group_mapping::find_all(db::Connection& c) {
    return c.fetch_all<OidcGroupMappingRow>("SELECT * FROM oidc_group_mapping ORDER BY id");
}

std::vector<OidcGroupMappingRow> oidc_group_mapping::find_by_claims(db::Connection& c,
                                                                    std::span<const std::string> claims) {
    if (claims.empty()) return {};
    // Only the number of claims shapes the SQL; their text is bound. A claim listed twice still
    // gives its row once, since IN tests each row a single time.
    auto st = c.prepare("SELECT * FROM oidc_group_mapping WHERE oidc_group_claim IN (" + placeholders(claims.size()) +
                        ")");
    // SQLite numbers parameters from 1, so claims[0] binds at 1 and claims[2] at 3.
    for (std::size_t i = 0; i < claims.size(); ++i) st->bind_text(static_cast<int>(i + 1), claims[i]);
    std::vector<OidcGroupMappingRow> out;
    while (st->step()) out.push_back(db::decode_row<OidcGroupMappingRow>(st->row()));
    return out;
}

std::int64_t oidc_group_mapping::insert(db::Connection& c, std::string_view claim, bool is_admin,
                                        const std::optional<std::string>& permissions,
                                        const std::optional<std::string>& library_ids,
                                        const std::optional<std::string>& description) {
    c.execute(
        "INSERT INTO oidc_group_mapping (oidc_group_claim, is_admin, permissions, library_ids, description) "
        "VALUES (?, ?, ?, ?, ?)",
        claim, is_admin, permissions, library_ids, description);
    // The id belongs to this connection's latest insert, so it is read before anything else can
    // insert on it.
    return c.last_insert_rowid();
}

void oidc_group_mapping::update(db::Connection& c, std::int64_t id, std::string_view claim, bool is_admin,
                                const std::optional<std::string>& permissions,
                                const std::optional<std::string>& library_ids,
                                const std::optional<std::string>& description) {
    // The arguments bind by position: id comes last because its placeholder stands in the WHERE
    // clause, after the five new values.
    c.execute(
        "UPDATE oidc_group_mapping SET oidc_group_claim = ?, is_admin = ?, permissions = ?, library_ids = ?, "
        "description = ?, updated_at = datetime('now') WHERE id = ?",
        claim, is_admin, permissions, library_ids, description, id);
}

void oidc_group_mapping::remove(db::Connection& c, std::int64_t id) {
    c.execute("DELETE FROM oidc_group_mapping WHERE id = ?", id);
}

}  // namespace folioark::core::repository
