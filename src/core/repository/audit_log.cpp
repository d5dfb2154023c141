#include "core/repository/audit_log.hpp"

#include "core/repository/row_fields.hpp"
#include "platform/log/log.hpp"

namespace folioark::core::repository {

AuditLogRow AuditLogRow::from_row(const db::Row& r) { return fields::decode_strict<AuditLogRow>(r); }

namespace audit_log {

void insert(db::Connection& c, const AuditEntry& e) {
    c.execute(
        "INSERT INTO audit_log (user_id, username, action, entity_type, entity_id, description, ip_address, "
        "country_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        e.user_id, e.username, e.action, e.entity_type, e.entity_id, e.description, e.ip_address, e.country_code);
}

void insert_best_effort(db::Connection& c, const AuditEntry& entry, std::string_view log_target) {
    try {
        insert(c, entry);
    } catch (const std::exception& e) {
        log::warn(log_target, "Audit log write failed", {{"error", e.what()}});
    }
}

}  // namespace audit_log
}  // namespace folioark::core::repository
