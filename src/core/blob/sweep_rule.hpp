#pragma once
// The one rule of every sweep that judges rows or objects by a listing of the store (the
// library scan, the bookdrop scan and its poll, the orphan collection, the restore's
// collection): the sweep notes when its view began, before it lists and before it reads the
// rows it judges, and never judges what came after: no row the catalogue dates from that
// second on, no object the store dates from then on, and no key a write of this process held
// at any moment since.
//
// The writes in flight are one registry of the process: each write whose object reaches the
// store before the rows that name it (an upload, an ingest, a bookdrop drop) notes its key
// from before its object is written until those rows are committed. A sweep of another
// process (a `gc` beside a `serve`) cannot see them: it has the catalogue's and the store's
// times, and the grace of each object kind (core/blob/object_key.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::blob {

// A store's clock may be this far off the server's: a bucket refuses a signed request dated
// further from its own time than this, so one that answers ours keeps no clock further off.
inline constexpr std::chrono::seconds store_clock_allowance{900};

// One write in flight, from its note until it is dropped (or end()).
class WriteInFlight {
public:
    WriteInFlight() = default;
    WriteInFlight(WriteInFlight&& other) noexcept;
    WriteInFlight& operator=(WriteInFlight&& other) noexcept;
    WriteInFlight(const WriteInFlight&) = delete;
    WriteInFlight& operator=(const WriteInFlight&) = delete;
    ~WriteInFlight();

    const std::string& key() const { return key_; }
    explicit operator bool() const { return !key_.empty(); }
    // The rows are committed, or the write gave up: the key is no longer written.
    void end();

private:
    friend WriteInFlight note_write(std::string key);
    friend std::optional<WriteInFlight> claim_write(std::string key);
    explicit WriteInFlight(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// Notes a write of `key` (several writes of one key may be in flight).
WriteInFlight note_write(std::string key);
// Notes a write of `key` unless one is in flight already: a name claimed for one write alone.
std::optional<WriteInFlight> claim_write(std::string key);
// Whether a write of `key` is in flight now.
bool write_in_flight(std::string_view key);

// Where a sweep's view began.
class SweepStart {
public:
    SweepStart(SweepStart&& other) noexcept;
    SweepStart& operator=(SweepStart&& other) noexcept;
    SweepStart(const SweepStart&) = delete;
    SweepStart& operator=(const SweepStart&) = delete;
    ~SweepStart();

    std::chrono::system_clock::time_point began() const { return began_; }
    // Whether a write of this process held `key` at any moment since the sweep began (in flight
    // now, or ended since).
    bool written_since(std::string_view key) const;
    // Whether a row the catalogue dates at `recorded` may be newer than the view: recorded in
    // the second the sweep began or later (the catalogue's times are whole seconds). A row
    // without a readable time is not.
    bool row_is_newer(std::optional<std::chrono::system_clock::time_point> recorded) const;
    // Whether the store's date of an object may be after the view began, with the store's clock
    // `allowance` off this machine's (clock_allowance).
    bool object_is_newer(std::chrono::system_clock::time_point last_modified, std::chrono::seconds allowance) const;
    // How far a store's dates may be off: the local store's are this machine's own (a file's
    // time is set a tick after the clock reads it), a bucket's store_clock_allowance.
    static std::chrono::seconds clock_allowance(bool local_store);

private:
    friend SweepStart begin_sweep();
    SweepStart() = default;
    std::uint64_t sequence_ = 0;
    bool live_ = false;
    std::chrono::system_clock::time_point began_{};
};

// Taken before the sweep's listing and before it reads the rows it judges.
SweepStart begin_sweep();

// The time of a catalogue text as SQLite's datetime('now') writes it ("2024-01-02 03:04:05",
// UTC; a "T" between the date and the time, and fractions of a second, are read too); nothing
// for any other text.
std::optional<std::chrono::system_clock::time_point> catalogue_time(std::string_view text);

}  // namespace folioark::core::blob
