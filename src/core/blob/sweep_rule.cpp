/*
 * Lets a sweep find out whether a key may have been written since the sweep began. Writers hold a
 * WriteInFlight and a sweep holds a SweepStart; when either is destroyed it reports to one
 * Registry, which puts write ends and sweep starts in order by a sequence number under its mutex.
 * The registry knows this process's writes only, so the time comparisons for rows and objects
 * stand beside it.
 */
#include "core/blob/sweep_rule.hpp"

#include <charconv>
#include <mutex>
#include <set>
#include <unordered_map>

namespace folioark::core::blob {
namespace {

// The process's writes in flight and its live sweeps. A write's end is remembered only while a
// sweep that began before it still runs, so what is kept is bounded by the writes of the
// longest sweep's time.
struct Registry {
    std::mutex mutex;
    // Open writes per key. An entry is erased when its count reaches zero, so presence alone means
    // a write is in flight.
    std::unordered_map<std::string, std::size_t> in_flight;
    // Moves on at each sweep's start and each write's end.
    std::uint64_t sequence = 0;
    std::multiset<std::uint64_t> sweeps;
    std::unordered_map<std::string, std::uint64_t> ended;

    void end_write(const std::string& key) {
        std::lock_guard guard(mutex);
        const auto found = in_flight.find(key);
        if (found != in_flight.end() && --found->second == 0) in_flight.erase(found);
        // The new number is above every live sweep's start, so the end counts as later for all of
        // them. A sweep begun at 5 sees an end at 6 as since its start; one begun at 7 does not.
        if (!sweeps.empty()) ended[key] = ++sequence;
    }
    void end_sweep(std::uint64_t began) {
        std::lock_guard guard(mutex);
        if (const auto found = sweeps.find(began); found != sweeps.end()) sweeps.erase(found);
        if (sweeps.empty()) {
            ended.clear();
            return;
        }
        const auto oldest = *sweeps.begin();
        // An end at or below the oldest live start can no longer make written_since true. With
        // sweeps 4 and 9 live, the end of 4 drops a write ended at 6 and keeps one ended at 12.
        std::erase_if(ended, [oldest](const auto& entry) { return entry.second <= oldest; });
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// The source is left with an empty key, which end() takes as nothing to report, so a write is
// counted down once however often its handle moves.
WriteInFlight::WriteInFlight(WriteInFlight&& other) noexcept : key_(std::exchange(other.key_, {})) {}

WriteInFlight& WriteInFlight::operator=(WriteInFlight&& other) noexcept {
    if (this != &other) {
        // The write held so far is ended before the other's key is taken over, or its count would
        // never come down.
        end();
        key_ = std::exchange(other.key_, {});
    }
    return *this;
}

WriteInFlight::~WriteInFlight() { end(); }

void WriteInFlight::end() {
    if (key_.empty()) return;
    registry().end_write(key_);
    key_.clear();
}

WriteInFlight note_write(std::string key) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    ++r.in_flight[key];
    return WriteInFlight(std::move(key));
}

std::optional<WriteInFlight> claim_write(std::string key) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    // Fails when any write of the key is open, one from note_write included. The reverse does not
    // hold: note_write still joins a claimed key and raises its count.
    if (!r.in_flight.try_emplace(key, 1).second) return std::nullopt;
    // The temporary moved into the optional is destroyed while the mutex is still held. Its key is
    // empty by then, so end() returns before it would lock the same mutex again.
    return WriteInFlight(std::move(key));
}

bool write_in_flight(std::string_view key) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    return r.in_flight.contains(std::string(key));
}

SweepStart begin_sweep() {
    SweepStart start;
    auto& r = registry();
    {
        std::lock_guard guard(r.mutex);
        start.sequence_ = ++r.sequence;
        r.sweeps.insert(start.sequence_);
    }
    // Set only after the insert, so a throw there leaves a handle whose destructor has nothing to
    // take back. The clock is read after that, so a write ending in between is already caught by
    // the registry.
    start.live_ = true;
    start.began_ = std::chrono::system_clock::now();
    return start;
}

SweepStart::SweepStart(SweepStart&& other) noexcept
    : sequence_(other.sequence_), live_(std::exchange(other.live_, false)), began_(other.began_) {}

SweepStart& SweepStart::operator=(SweepStart&& other) noexcept {
    if (this != &other) {
        if (live_) registry().end_sweep(sequence_);
        sequence_ = other.sequence_;
        live_ = std::exchange(other.live_, false);
        began_ = other.began_;
    }
    return *this;
}

SweepStart::~SweepStart() {
    if (live_) registry().end_sweep(sequence_);
}

bool SweepStart::written_since(std::string_view key) const {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    const std::string name(key);
    // A write still open counts whenever it began, even before the sweep.
    if (r.in_flight.contains(name)) return true;
    const auto ended = r.ended.find(name);
    return ended != r.ended.end() && ended->second > sequence_;
}

bool SweepStart::row_is_newer(std::optional<std::chrono::system_clock::time_point> recorded) const {
    if (!recorded) return false;
    // Row times from catalogue_time are whole seconds, so the start is cut to its second too. A
    // row written at 12:00:05.9 reads as 12:00:05; against a start of 12:00:05.7 it would
    // otherwise look older.
    return *recorded >= std::chrono::floor<std::chrono::seconds>(began_);
}

bool SweepStart::object_is_newer(std::chrono::system_clock::time_point last_modified,
                                 std::chrono::seconds allowance) const {
    // The allowance leans towards newer. With one second and a start at 12:00:10, an object dated
    // 12:00:09 counts as newer and one dated 12:00:08 does not.
    return last_modified + allowance >= began_;
}

std::chrono::seconds SweepStart::clock_allowance(bool local_store) {
    return local_store ? std::chrono::seconds(1) : store_clock_allowance;
}

std::optional<std::chrono::system_clock::time_point> catalogue_time(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS", then an optional fraction.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const auto number = [&text](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        const char* first = text.data() + at;
        const auto [end, ec] = std::from_chars(first, first + length, value);
        // The field must be used up whole, so "7 " in a two-character field is refused rather than
        // read as 7.
        if (ec != std::errc() || end != first + length) return std::nullopt;
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A date such as 30 February is refused. Second 60 is let through and carries over, so
    // 23:59:60 becomes midnight of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    auto rest = text.substr(19);
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
    }
    // UTC as the catalogue writes it; a text with an offset is another writer's.
    if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

}  // namespace folioark::core::blob
