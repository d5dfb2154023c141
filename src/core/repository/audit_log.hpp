#pragma once
// The audit log: one appended row per notable event. Callers treat a failed write as a
// warning ("Audit log write failed") and go on; see `insert_best_effort`.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct AuditLogRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> user_id;
    std::string username;
    std::string action;
    std::optional<std::string> entity_type;
    std::optional<std::int64_t> entity_id;
    std::string description;
    std::optional<std::string> ip_address;
    std::optional<std::string> country_code;
    std::string created_at;

    static constexpr auto columns() {
        using S = AuditLogRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("username", &S::username),
            fields::column("action", &S::action),
            fields::column("entity_type", &S::entity_type),
            fields::column("entity_id", &S::entity_id),
            fields::column("description", &S::description),
            fields::column("ip_address", &S::ip_address),
            fields::column("country_code", &S::country_code),
            fields::column("created_at", &S::created_at));
    }
    static AuditLogRow from_row(const db::Row& r);
};

struct AuditEntry {
    std::optional<std::int64_t> user_id;
    std::string username;
    std::string action;
    std::optional<std::string> entity_type;
    std::optional<std::int64_t> entity_id;
    std::string description;
    std::optional<std::string> ip_address;
    std::optional<std::string> country_code;
};

namespace audit_log {

void insert(db::Connection& c, const AuditEntry& entry);

// For the login and logout paths, whose work must not fail because of the audit log: a
// failure is logged at WARN as "Audit log write failed" with the field `error`.
void insert_best_effort(db::Connection& c, const AuditEntry& entry, std::string_view log_target);

}  // namespace audit_log
}  // namespace folioark::core::repository
