/*
 * Binds the listing's query string to optional fields, so a key left out stays distinct from one
 * given as zero or empty.
 */
#pragma once
// The audit-log listing's query and its entries.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::audit_logs {

struct AuditLogQuery {
    // Counted from zero; a missing or negative page is read as 0.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> action;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> username;
    // Both bounds are normalised by the handler before they reach the filter.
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

}  // namespace folioark::api::audit_logs
