#include "core/repository/audit_log.hpp"

#include "core/error/error_text.hpp"
#include "core/repository/row_fields.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <string>

namespace folioark::core::repository {

AuditLogRow AuditLogRow::from_row(const db::Row& r) { return fields::decode_strict<AuditLogRow>(r); }

namespace audit_log {

namespace size = users::size;

bool insert(db::Connection& c, const AuditEntry& e) {
    // The count and the row it admits run on the one writer this unit holds, so entries written
    // at once cannot all take the last place.
    // A caller key's text: an address or a /64, never longer than an IPv6 address and its prefix.
    const auto& network = e.counted_to;
    const auto recent =
        network ? c.fetch_one<std::int64_t>(
                          "SELECT COUNT(*) FROM (SELECT 1 FROM audit_log WHERE counted_to = ? AND created_at >= "
                          "datetime('now', '-1 hour') LIMIT ?)",
                          *network, audit_rows_per_owner_hour)
                    : c.fetch_one<std::int64_t>(
                          "SELECT COUNT(*) FROM (SELECT 1 FROM audit_log WHERE user_id IS ? AND counted_to IS NULL AND "
                          "created_at >= datetime('now', '-1 hour') LIMIT ?)",
                          e.user_id, audit_rows_per_owner_hour);
    if (recent >= audit_rows_per_owner_hour) return false;
    c.execute(
        "INSERT INTO audit_log (user_id, username, action, entity_type, entity_id, description, ip_address, "
        "country_code, counted_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        e.user_id, users::cut_to(size::audit_username, e.username), users::cut_to(size::audit_action, e.action),
        users::cut_to(size::audit_entity_type, e.entity_type), e.entity_id,
        users::cut_to(size::audit_description, e.description), users::cut_to(size::audit_ip_address, e.ip_address),
        users::cut_to(size::audit_country_code, e.country_code), network);
    return true;
}

void insert_best_effort(db::Connection& c, const AuditEntry& entry, std::string_view log_target) {
    try {
        insert(c, entry);
    } catch (const std::exception& e) {
        log::warn(log_target, "Audit log write failed", {{"error", e.what()}});
    }
}

runtime::Task<void> record(const db::Database& db, AuditEntry entry, std::string_view log_target) {
    auto writing = db.record([&entry](db::Connection& c) { insert(c, entry); });
    const auto failure = co_await runtime::failure_of(std::move(writing));
    if (failure) log::warn(log_target, "Audit log write failed", {{"error", error_text(failure)}});
}

namespace {

// The WHERE clause of a filter: fixed condition texts only; the values are bound by the caller
// in the same order.
std::string where_clause(const AuditLogFilter& f) {
    std::string out;
    auto add = [&out](bool present, std::string_view condition) {
        if (!present) return;
        out += out.empty() ? "WHERE " : " AND ";
        out += condition;
    };
    add(f.action.has_value(), "action = ?");
    add(f.user_id.has_value(), "user_id = ?");
    add(f.username.has_value(), "username = ?");
    add(f.from.has_value(), "created_at >= ?");
    add(f.to.has_value(), "created_at <= ?");
    return out;
}

// Binds the present filter values in condition order; returns the next parameter index.
int bind_filter(db::Statement& st, const AuditLogFilter& f) {
    int i = 0;
    if (f.action) db::bind_value(st, ++i, *f.action);
    if (f.user_id) db::bind_value(st, ++i, *f.user_id);
    if (f.username) db::bind_value(st, ++i, *f.username);
    if (f.from) db::bind_value(st, ++i, *f.from);
    if (f.to) db::bind_value(st, ++i, *f.to);
    return i + 1;
}

}  // namespace

std::int64_t count_filtered(db::Connection& c, const AuditLogFilter& filter) {
    auto st = c.prepare("SELECT COUNT(*) FROM audit_log " + where_clause(filter));
    bind_filter(*st, filter);
    if (!st->step()) throw DatabaseError::row_not_found();
    return st->row().get<std::int64_t>(0);
}

std::vector<AuditLogRow> find_filtered(db::Connection& c, const AuditLogFilter& filter, std::int64_t limit,
                                       std::int64_t offset) {
    auto st = c.prepare("SELECT * FROM audit_log " + where_clause(filter) + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
    const int next = bind_filter(*st, filter);
    db::bind_value(*st, next, limit);
    db::bind_value(*st, next + 1, offset);
    std::vector<AuditLogRow> out;
    while (st->step()) out.push_back(AuditLogRow::from_row(st->row()));
    return out;
}

std::vector<std::string> list_usernames(db::Connection& c) {
    return c.fetch_all<std::string>("SELECT DISTINCT username FROM audit_log ORDER BY username");
}

std::uint64_t remove_older_than(db::Connection& writer, std::uint64_t days, std::uint64_t batch) {
    return writer.execute(
        "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE created_at < datetime('now', ?) "
        "ORDER BY created_at LIMIT ?)",
        "-" + std::to_string(days) + " days", static_cast<std::int64_t>(batch));
}

std::uint64_t remove_past_count(db::Connection& writer, std::uint64_t max_rows, std::uint64_t batch) {
    const auto rows = static_cast<std::uint64_t>(writer.fetch_one<std::int64_t>("SELECT COUNT(*) FROM audit_log"));
    if (rows <= max_rows) return 0;
    const auto excess = static_cast<std::int64_t>(std::min(rows - max_rows, batch));
    // Strangers' failed sign-ins first, oldest first (ids grow with time): guesses from many
    // networks must not push out the accounts' own history, the guessed account's above all.
    const auto strangers = writer.execute(
        "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE counted_to IS NOT NULL ORDER BY id LIMIT ?)",
        excess);
    const auto left = excess - static_cast<std::int64_t>(strangers);
    if (left <= 0) return strangers;
    return strangers +
           writer.execute("DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log ORDER BY id LIMIT ?)", left);
}

}  // namespace audit_log
}  // namespace folioark::core::repository
