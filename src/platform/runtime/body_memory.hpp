#pragma once
// The bytes of request bodies the server holds in memory at once, the "request-bodies" row of
// the places table (places.hpp): a whole for the server, a share of it for one caller (the
// caller key: a signed-in user, else a network) and for the networks of one group together.
// Bytes are taken before they are read (a body's declared length at once, else in steps as
// it comes) and given back when the memory holding them is freed. None wait: a take past the
// caller's share, its group's or the whole is refused at once, so no body ever waits half read,
// holding bytes while it waits for more (two callers each holding half would wait on each
// other). The server's own work is bounded by the whole alone. A part of the whole is kept for
// holders of small bodies (a sign-in, a form of a few fields): large bodies sent slowly from a
// few networks fill the rest at most, so that they never refuse everyone else's small ones.

#include "platform/runtime/caller.hpp"
#include "platform/runtime/caller_bytes.hpp"
#include "platform/runtime/shared_places.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace folioark::runtime {

struct BodyMemoryRules {
    std::size_t whole = 0;
    std::size_t caller_share = 0;
    std::size_t group_share = 0;
    // Of the whole, `small_reserve` bytes are taken only by a holder that holds at most
    // `small_body` bytes with them.
    std::size_t small_reserve = 0;
    std::size_t small_body = 0;
    int caller_status = 429;
    std::string caller_text;
    int busy_status = 503;
    std::string busy_text;
};

class BodyMemory {
public:
    // Built by the places table from its row (body_memory), or by a test's own places.
    BodyMemory(const PlacesKey&, BodyMemoryRules rules);
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    // Takes `bytes` in `caller`'s share, or throws ServerBusy (the caller's status past its own
    // share or its group's, the busy status past the whole) and takes nothing. `holding` is what
    // the holder taking them holds already: past the small body, the reserve is not its own.
    void take(const CallerKey& caller, std::size_t bytes, std::size_t holding = 0);
    void give(const CallerKey& caller, std::size_t bytes);

    std::size_t held() const;
    std::size_t held_by(const CallerKey& caller) const;
    std::size_t held_by_group(const CallerKey& group) const;
    // The most held at once since the server started (or since reset_peak).
    std::size_t peak() const;
    void reset_peak();
    const BodyMemoryRules& rules() const { return rules_; }

private:
    BodyMemoryRules rules_;
    mutable std::mutex mutex_;
    CallerBytes held_;
};

// The server's one place, built from its row.
BodyMemory& body_memory();

// Bytes one holder (a request's body, a stream's received bytes) keeps in a BodyMemory, given
// back when it is destroyed. Not shared between threads.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(BodyMemory& place, CallerKey caller) : place_(&place), caller_(caller) {}
    HeldBytes(HeldBytes&& other) noexcept;
    HeldBytes& operator=(HeldBytes&& other) noexcept;
    ~HeldBytes() { release(); }

    // Holds `bytes` more (throws ServerBusy as BodyMemory::take); nothing without a place.
    void take(std::size_t bytes);
    // Holds at least `bytes` in all.
    void hold_at_least(std::size_t bytes) {
        if (bytes > held_) take(bytes - held_);
    }
    // Gives `bytes` of them back (all of them at most).
    void give(std::size_t bytes);
    void release() { give(held_); }
    std::size_t bytes() const { return held_; }
    explicit operator bool() const { return place_ != nullptr; }
    const CallerKey& caller() const { return caller_; }

private:
    BodyMemory* place_ = nullptr;
    CallerKey caller_;
    std::size_t held_ = 0;
};

}  // namespace folioark::runtime
