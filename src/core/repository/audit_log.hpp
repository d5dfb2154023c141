#pragma once
// The audit log: one appended row per notable event. Callers treat a failed write as a
// warning ("Audit log write failed") and go on; see `insert_best_effort` and `record`.
//
// What the log keeps is bounded whoever writes it, as its declaration gives
// (core/users/user_bounds.hpp, `history::audit_log`): every text of a row is cut to its bound,
// one owner (a user, or every caller who is none, or the network a row is counted to) has at
// most `audit_rows_per_owner_hour` rows written in any hour, later entries of that hour going
// unrecorded, and the retention sweep removes rows past the operator's age and count.

#include "core/db/connection.hpp"
#include "core/db/database.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/runtime/runtime.hpp"
#include "core/repository/row_columns.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // The audit-log listing answers each row as it is stored.
    static constexpr auto json_record() {
        using S = AuditLogRow;
        using namespace json;
        return record("AuditLogEntry", required("id", &S::id), optional("userId", &S::user_id),
                      required("username", &S::username), required("action", &S::action),
                      optional("entityType", &S::entity_type), optional("entityId", &S::entity_id),
                      required("description", &S::description), optional("ipAddress", &S::ip_address),
                      optional("countryCode", &S::country_code), required("createdAt", &S::created_at));
    }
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
    // The caller's network (its caller key's text) when the entry is the caller's doing under
    // another's name (a failed sign-in names the account it guessed at): the row still names the
    // user, but counts toward the network's hourly bound, so that strangers cannot use up the
    // user's hour. Kept in its own column; never answered.
    std::optional<std::string> counted_to;
};

// The rows one owner may have written within any hour (the declaration's).
inline constexpr std::int64_t audit_rows_per_owner_hour = users::history_bound::audit_rows_an_hour.max;

namespace audit_log {

// Writes the entry, its texts cut to their bounds, unless its owner (its `counted_to` network
// where it names one, else its user) already has audit_rows_per_owner_hour rows of the last
// hour: then nothing is written and false returned.
bool insert(db::Connection& c, const AuditEntry& entry);

// For the login and logout paths, whose work must not fail because of the audit log: a
// failure is logged at WARN as "Audit log write failed" with the field `error`.
void insert_best_effort(db::Connection& c, const AuditEntry& entry, std::string_view log_target);

// The entry as a write of its own, after the request's work: it waits for the writer however
// busy it is (Database::record) and never fails its caller; a failure that remains is logged
// at WARN as "Audit log write failed" with the field `error`.
runtime::Task<void> record(const db::Database& db, AuditEntry entry, std::string_view log_target);

// The conditions of a filtered read; each present member adds one condition, joined with
// AND in this order: action, user id, user name, created_at at or after `from`, at or before
// `to` (text comparison with the stored "YYYY-MM-DD HH:MM:SS").
struct AuditLogFilter {
    std::optional<std::string> action;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> username;
    std::optional<std::string> from;
    std::optional<std::string> to;
};

std::int64_t count_filtered(db::Connection& c, const AuditLogFilter& filter);
// Newest first; rows with equal times in the database's order.
std::vector<AuditLogRow> find_filtered(db::Connection& c, const AuditLogFilter& filter, std::int64_t limit,
                                       std::int64_t offset);
// The distinct user names, in byte order.
std::vector<std::string> list_usernames(db::Connection& c);

// Removes at most `batch` rows created more than `days` days ago, oldest first; the count.
std::uint64_t remove_older_than(db::Connection& writer, std::uint64_t days, std::uint64_t batch);
// Removes at most `batch` rows of those past `max_rows`: the oldest of the rows counted to a
// network (strangers' failed sign-ins) first, then the oldest of the others; the count.
std::uint64_t remove_past_count(db::Connection& writer, std::uint64_t max_rows, std::uint64_t batch);

}  // namespace audit_log
}  // namespace folioark::core::repository
