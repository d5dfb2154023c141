/*
 * Keeps the version clock and the record of catalogue copies, and works out which replaced
 * versions a copy may name. A copy is noted with begin, then either closed with end or dropped
 * with forget. For each row from list, under_way judges whether the copy may still be running, and
 * its answer is handed to may_name together with the ticks of a version.
 */
#include "core/repository/catalogue_copy.hpp"

#include <cerrno>
#include <limits>
#include <tuple>

#include <signal.h>
#include <unistd.h>

namespace folioark::core::repository::catalogue_copy {

std::int64_t now(db::Connection& conn) { return conn.fetch_one<std::int64_t>("SELECT tick FROM version_clock WHERE id = 1"); }

std::int64_t tick(db::Connection& writer) {
    // The update comes first because it takes the write lock: inside a transaction, the value then
    // read is this change's own tick.
    writer.execute("UPDATE version_clock SET tick = tick + 1 WHERE id = 1");
    return now(writer);
}

std::int64_t begin(db::Connection& writer) {
    writer.execute("INSERT INTO catalogue_copy (started_at, pid, began) "
                   "SELECT CAST(strftime('%s', 'now') AS INTEGER), ?, tick FROM version_clock WHERE id = 1",
                   static_cast<std::int64_t>(::getpid()));
    return writer.last_insert_rowid();
}

void end(db::Connection& writer, std::int64_t id) {
    writer.execute("UPDATE catalogue_copy SET ended = (SELECT tick FROM version_clock WHERE id = 1) WHERE id = ?", id);
}

void forget(db::Connection& writer, std::int64_t id) { writer.execute("DELETE FROM catalogue_copy WHERE id = ?", id); }

std::vector<Copy> list(db::Connection& conn) {
    using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::optional<std::int64_t>>;
    std::vector<Copy> out;
    for (auto& [id, started, pid, began, ended] :
         conn.fetch_all<Row>("SELECT id, started_at, pid, began, ended FROM catalogue_copy ORDER BY id")) {
        out.push_back({id, started, pid, began, ended});
    }
    return out;
}

bool under_way(const Copy& copy, std::int64_t seconds_now) {
    // The age is tested before the process, since process ids are reused and an old row's id may
    // by now belong to something else.
    if (copy.ended || seconds_now - copy.started_at >= copy_under_way.count()) return false;
    // A process that is gone takes no copy any more; one this process cannot signal (another
    // user's) may still.
    if (copy.pid <= 0) return true;
    // Signal 0 delivers nothing and only tests whether the process exists.
    return ::kill(static_cast<pid_t>(copy.pid), 0) == 0 || errno == EPERM;
}

bool may_name(const Copy& copy, bool under_way, std::int64_t served_from, std::int64_t replaced_at) {
    // For a copy that began at 5 and ended at 8, a version served from 8 and replaced at 9 may be
    // named. One served from 9, or replaced at 5, may not.
    std::int64_t ended = copy.began;
    if (copy.ended) {
        ended = *copy.ended;
    } else if (under_way) {
        ended = std::numeric_limits<std::int64_t>::max();
    }
    // Served at the ticks from `served_from` up to the one before `replaced_at`.
    return served_from <= ended && replaced_at > copy.began;
}

void forget_begun_before(db::Connection& writer, std::int64_t before) {
    writer.execute("DELETE FROM catalogue_copy WHERE started_at < ?", before);
}

}  // namespace folioark::core::repository::catalogue_copy
