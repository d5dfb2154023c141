#pragma once
// The audit-log listing's query and its entries.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::audit_logs {

struct AuditLogQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> action;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> username;
    std::optional<std::string> from;
    std::optional<std::string> to;

    static constexpr auto json_record() {
        using S = AuditLogQuery;
        using namespace json;
        return record("AuditLogQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("action", &S::action), optional("userId", &S::user_id),
                      optional("username", &S::username), optional("from", &S::from), optional("to", &S::to));
    }
};

struct AuditLogEntry {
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

    static constexpr auto json_record() {
        using S = AuditLogEntry;
        using namespace json;
        return record("AuditLogEntry", required("id", &S::id), optional("userId", &S::user_id),
                      required("username", &S::username), required("action", &S::action),
                      optional("entityType", &S::entity_type), optional("entityId", &S::entity_id),
                      required("description", &S::description), optional("ipAddress", &S::ip_address),
                      optional("countryCode", &S::country_code), required("createdAt", &S::created_at));
    }
};

}  // namespace folioark::api::audit_logs
