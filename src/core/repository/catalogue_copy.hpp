#pragma once
// The copies of the catalogue its own command makes (`db backup`, table catalogue_copy): a row is
// written before the copy is taken and given its end once the copy is whole, so that a change
// that replaces a version knows whether a copy may name the ones it replaced before
// (stored_object.hpp, put_replacing). Both are ticks of the version clock, which every such
// change advances by one: a copy taken between its begin and its end names exactly the versions
// served at one of the ticks between them. A copy made by other means (a file copy, a snapshot of
// the disk) is not known here: restored, it finds the newest version of what was replaced since.

#include "core/db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace folioark::core::repository::catalogue_copy {

struct Copy {
    std::int64_t id = 0;
    // Unix seconds, as the catalogue's clock gives them.
    std::int64_t started_at = 0;
    // The process taking it (the catalogue is on this machine's disk, so is the command).
    std::int64_t pid = 0;
    // Ticks of the version clock.
    std::int64_t began = 0;
    std::optional<std::int64_t> ended;
};

// A copy that has not ended, whose process still runs, may still be under way for this long from
// its start: it may name anything served from its begin on. A copy whose end was never written
// and whose process is gone (one killed, or the row as the copy itself holds it), or one older
// than this, names what was served when it began.
inline constexpr std::chrono::seconds copy_under_way{3600};

// The version clock: the tick of the last change that replaced a version.
std::int64_t now(db::Connection& conn);
// Advances the clock by one for a change; the change's tick.
std::int64_t tick(db::Connection& writer);

// Notes a copy beginning now, taken by this process; its id.
std::int64_t begin(db::Connection& writer);
// The copy is whole.
void end(db::Connection& writer, std::int64_t id);
// The copy failed: it names nothing.
void forget(db::Connection& writer, std::int64_t id);
std::vector<Copy> list(db::Connection& conn);
// Whether the copy may still be being taken, `seconds_now` being the catalogue's time.
bool under_way(const Copy& copy, std::int64_t seconds_now);
// Whether a copy may name a version served from the tick `served_from` until the change of tick
// `replaced_at` replaced it; `under_way` as the function above says of the copy.
bool may_name(const Copy& copy, bool under_way, std::int64_t served_from, std::int64_t replaced_at);
// Forgets the copies begun before `before` (Unix seconds): older than the retention window, they
// are owed nothing the window does not keep anyway.
void forget_begun_before(db::Connection& writer, std::int64_t before);

}  // namespace folioark::core::repository::catalogue_copy
