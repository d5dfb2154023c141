/*
 * Keeps the user_kept table in step with the tables it sums, by means of SQL triggers generated
 * from the declared kinds and the live schema. install_kept_totals builds the trigger texts
 * wanted, compares them with those in the database and, on a difference, replaces them and
 * recounts in the same transaction. The triggers and the recount share their owner and size
 * expressions, which is what makes running_totals and recounted_totals comparable. user_kept then
 * answers for one user from the totals alone.
 */
#include "core/users/kept_totals.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>
#include <utility>

namespace folioark::core::users {

namespace {

constexpr std::string_view log_target = "folioark_core::db";

// Replaces from left to right and does not search the inserted text again. The text searched for
// must not be empty: it would be found at the same place without end.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (auto found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

// The kind's owner expression with its {row} mark filled in: NEW or OLD inside a trigger, the
// alias t in a recount.
std::string owner_sql(const KeptKind& kind, std::string_view row) { return replaced(kind.owner_of, "{row}", row); }

// Looks for parts of the declared type in any letter case, so bigint counts as a number through
// INT. A type with none of these parts, such as TEXT, BLOB or an empty one, is measured by its
// length instead.
bool number_type(std::string type) {
    for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return type.find("INT") != std::string::npos || type.find("REAL") != std::string::npos ||
           type.find("FLOA") != std::string::npos || type.find("DOUB") != std::string::npos ||
           type.find("NUM") != std::string::npos || type.find("BOOL") != std::string::npos;
}

struct Trigger {
    std::string name;
    std::string sql;
};

// Adds one record of `bytes` for the owner, when the row has one.
std::string add_sql(const KeptKind& kind, const std::string& owner, const std::string& bytes) {
    // The owner is worked out once in the inner SELECT, so a row without one adds nothing. The
    // first record of a kind inserts the total and later ones add to it, which needs user_id and
    // kind to be unique together in user_kept.
    return fmt::format(
        "INSERT INTO user_kept (user_id, kind, records, bytes) SELECT owner, '{0}', 1, {2} FROM (SELECT {1} AS owner) "
        "WHERE owner IS NOT NULL ON CONFLICT (user_id, kind) DO UPDATE SET records = records + 1, "
        "bytes = bytes + excluded.bytes;",
        kind.name, owner, bytes);
}

// The reverse of add_sql. A null owner equals no user_id, so a row that was not added is not
// subtracted either. The total stays in the table even when it reaches zero.
std::string remove_sql(const KeptKind& kind, const std::string& owner, const std::string& bytes) {
    return fmt::format(
        "UPDATE user_kept SET records = records - 1, bytes = bytes - {2} WHERE user_id = {1} AND kind = '{0}';",
        kind.name, owner, bytes);
}

std::vector<Trigger> triggers_of(db::Connection& conn, const KeptKind& kind) {
    std::vector<Trigger> out;
    const std::string new_bytes = row_bytes_sql(conn, kind, "NEW");
    const std::string old_bytes = row_bytes_sql(conn, kind, "OLD");
    const std::string new_owner = owner_sql(kind, "NEW");
    const std::string old_owner = owner_sql(kind, "OLD");
    const auto name = [&](std::string_view what) { return fmt::format("kept_{}_{}", kind.name, what); };
    out.push_back({name("insert"), fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} BEGIN {} END", name("insert"),
                                                kind.table, add_sql(kind, new_owner, new_bytes))});
    // Takes the old row off and adds the new one, so a changed owner moves the record from one
    // user to the other. If the owner stays and the row grows from 100 to 125 bytes, records end
    // where they were and bytes rise by 25.
    out.push_back({name("update"),
                   fmt::format("CREATE TRIGGER {} AFTER UPDATE ON {} BEGIN {} {} END", name("update"), kind.table,
                               remove_sql(kind, old_owner, old_bytes), add_sql(kind, new_owner, new_bytes))});
    out.push_back({name("delete"), fmt::format("CREATE TRIGGER {} AFTER DELETE ON {} BEGIN {} END", name("delete"),
                                                kind.table, remove_sql(kind, old_owner, old_bytes))});
    if (!kind.parent_table.empty()) {
        // The rows go with their parent, after it: their owner can no longer be looked up then.
        const std::string rows = fmt::format("FROM {} AS t WHERE t.{} = OLD.id", kind.table, kind.parent_key);
        // Runs before the parent goes, while its rows can still be counted and OLD.user_id names
        // their owner. The rows' own delete triggers find no owner afterwards and subtract
        // nothing, so no row is taken off twice. IFNULL covers a parent without rows, whose SUM is
        // null and would turn the total null.
        out.push_back(
            {name("parent"),
             fmt::format("CREATE TRIGGER {0} BEFORE DELETE ON {1} BEGIN UPDATE user_kept SET records = records - "
                         "(SELECT COUNT(*) {2}), bytes = bytes - (SELECT IFNULL(SUM({3}), 0) {2}) "
                         "WHERE user_id = OLD.user_id AND kind = '{4}'; END",
                         name("parent"), kind.parent_table, rows, row_bytes_sql(conn, kind, "t"), kind.name)});
    }
    return out;
}

std::vector<Trigger> all_triggers(db::Connection& conn) {
    std::vector<Trigger> out;
    for (const auto* kind : kept_kinds) {
        // The recounts below skip the same kinds. The tests must stay alike, or a kind would be
        // counted without triggers to keep its total, or the reverse.
        if (!kind->in_user_total || kind->owner != Owner::user) continue;
        for (auto& t : triggers_of(conn, *kind)) out.push_back(std::move(t));
    }
    return out;
}

// The columns come in the order of the user_kept insert and of KeptTotal::from_row, as both take
// them by position.
std::string recount_select(db::Connection& conn, const KeptKind& kind) {
    return fmt::format(
        "SELECT owner, '{0}', COUNT(*), SUM(size) FROM (SELECT {1} AS owner, {2} AS size FROM {3} AS t) "
        "WHERE owner IS NOT NULL GROUP BY owner",
        kind.name, owner_sql(kind, "t"), row_bytes_sql(conn, kind, "t"), kind.table);
}

std::vector<KeptTotal> sorted(std::vector<KeptTotal> totals) {
    std::sort(totals.begin(), totals.end(), [](const KeptTotal& a, const KeptTotal& b) {
        return std::tie(a.user_id, a.kind) < std::tie(b.user_id, b.kind);
    });
    return totals;
}

}  // namespace

std::string row_bytes_sql(db::Connection& conn, const KeptKind& kind, std::string_view row) {
    // The table's columns, as the schema has them now: a column a migration adds is counted.
    const auto columns = conn.fetch_all<std::tuple<std::string, std::string, std::int64_t>>(
        "SELECT ti.name, ti.type, (SELECT COUNT(*) FROM pragma_index_list(?1) AS il, pragma_index_info(il.name) AS ii "
        "WHERE ii.name = ti.name) FROM pragma_table_info(?1) AS ti ORDER BY ti.cid",
        kind.table);
    // Gathers the part that is the same for each row, the overhead and 8 for each number column,
    // while out gathers the lengths. A number column adds its 8 even where the value is null.
    std::int64_t numbers = row_overhead;
    std::string out;
    for (const auto& [name, type, indexed] : columns) {
        if (number_type(type)) {
            numbers += 8;
            continue;
        }
        // A text an index keeps is stored once more for each.
        const std::string length = fmt::format("IFNULL(length(CAST({}.{} AS BLOB)), 0)", row, name);
        // The cast makes length count bytes, where SQLite would count a text's characters, and
        // IFNULL lets a null add 0. A text column in two indexes is counted 3 times: 40 bytes add
        // 120.
        out += indexed > 0 ? fmt::format("{} * {} + ", 1 + indexed, length) : length + " + ";
    }
    return fmt::format("({}{})", out, numbers);
}

void install_kept_totals(db::Connection& writer) {
    const auto wanted = all_triggers(writer);
    // The underscore is escaped because LIKE takes a bare one for any character.
    const auto present = writer.fetch_all<std::tuple<std::string, std::string>>(
        "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'kept\\_%' ESCAPE '\\'");
    std::map<std::string, std::string> have;
    for (const auto& [name, sql] : present) have.emplace(name, sql);
    // The count catches triggers left from a kind no longer declared; the loop catches missing or
    // changed ones. Whole texts are compared, so even a new space in the SQL above leads to a full
    // recount.
    bool current = have.size() == wanted.size();
    for (const auto& t : wanted) {
        const auto found = have.find(t.name);
        if (found == have.end() || found->second != t.sql) current = false;
    }
    if (current) return;
    const auto users = writer.transaction([&](db::Connection& c) {
        // The old triggers go first, since CREATE TRIGGER fails on a name that exists.
        for (const auto& [name, sql] : present) c.execute_script(fmt::format("DROP TRIGGER IF EXISTS {}", name));
        for (const auto& t : wanted) c.execute_script(t.sql);
        // The totals are emptied before the recount, whose plain INSERT does not merge with rows
        // already there.
        c.execute("DELETE FROM user_kept");
        for (const auto* kind : kept_kinds) {
            if (!kind->in_user_total || kind->owner != Owner::user) continue;
            c.execute("INSERT INTO user_kept (user_id, kind, records, bytes) " + recount_select(c, *kind));
        }
        return c.fetch_one<std::int64_t>("SELECT COUNT(DISTINCT user_id) FROM user_kept");
    });
    // Only a catalogue with records took the count's time.
    if (users > 0) {
        log::info(log_target, "Counted what each user keeps",
                  {{"users", users}, {"kinds", static_cast<std::int64_t>(kept_kinds.size())}});
    }
}

// Totals that fell back to zero are left out, because a recount gives no row for a user who keeps
// nothing of a kind.
std::vector<KeptTotal> running_totals(db::Connection& conn) {
    return sorted(conn.fetch_all<KeptTotal>(
        "SELECT user_id, kind, records, bytes FROM user_kept WHERE records <> 0 OR bytes <> 0"));
}

std::vector<KeptTotal> recounted_totals(db::Connection& conn) {
    std::vector<KeptTotal> out;
    for (const auto* kind : kept_kinds) {
        if (!kind->in_user_total || kind->owner != Owner::user) continue;
        for (auto& t : conn.fetch_all<KeptTotal>(recount_select(conn, *kind))) out.push_back(std::move(t));
    }
    return sorted(std::move(out));
}

// One pass over the user's rows gives all three figures. With 2 records of 300 bytes in this kind
// and 50 bytes in another, the result is 2, 300 and 350. A user without rows gets three zeros
// through IFNULL.
UserKept user_kept(db::Connection& conn, const KeptKind& kind, std::int64_t user_id) {
    const auto [records, bytes, in_all] = conn.fetch_one<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
        "SELECT IFNULL(SUM(CASE WHEN kind = ?1 THEN records END), 0), IFNULL(SUM(CASE WHEN kind = ?1 THEN bytes END), 0), "
        "IFNULL(SUM(bytes), 0) FROM user_kept WHERE user_id = ?2",
        kind.name, user_id);
    return {records, bytes, in_all};
}

}  // namespace folioark::core::users
