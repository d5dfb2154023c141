#pragma once
// Work that holds much memory for a short while (inflating archive entries, decoding pictures)
// runs only a few at a time, whatever the number of requests asking for it: sixty readers of a
// large chapter must not inflate sixty copies at once. Memory such work freed is given back to
// the system once no such work is running, so a burst does not leave the process large.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/shared_places.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace folioark::runtime {

// The decompression gate: a thread that inflates takes a place of the "decompression" row for
// the user whose file work runs on it (the server's own work elsewhere) and waits for it in
// turn, on the thread itself: inflating waits on nothing else, so a place comes back within one
// entry's budget. A thread that already holds a place of this gate enters again without
// waiting, so nested work cannot wait on itself.
class WorkGate {
public:
    // The gate of a row of the places table (make_places), held for the process's life.
    explicit WorkGate(std::shared_ptr<SharedPlaces> places);
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    // A place in the gate, held until destroyed. Blocking: taken on the thread that inflates.
    class Slot {
    public:
        explicit Slot(WorkGate& gate);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Bytes the work allocated; past a threshold the freed memory is trimmed once the last
        // heavy work of the process ends.
        void note_bytes(std::uint64_t bytes) { bytes_ += bytes; }

    private:
        WorkGate& gate_;
        bool nested_;
        SharedPlace place_;
        std::uint64_t bytes_ = 0;
    };

    std::size_t slots() const { return places_->rules().places; }
    // The places one user's readers may hold at once.
    std::size_t user_slots() const { return places_->rules().caller_places; }
    // Places taken now (for tests and metrics).
    std::size_t in_use() const;
    // The most places ever taken at once.
    std::size_t peak() const;
    // Threads waiting for a place now.
    std::size_t waiting() const { return places_->waiting_threads(); }

private:
    SharedPlace enter();
    void leave(SharedPlace place, std::uint64_t bytes);

    const std::shared_ptr<SharedPlaces> places_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
};

// A gate whose place is an object of its own, held by what the work made rather than by the
// call that made it: a decoded picture keeps its place through resizing, encoding and storing,
// on whichever thread or task it travels to, and gives it back when it is freed. Whoever holds a
// place must not wait for a second one of the same gate.
//
// A place is taken before the thread that works in it, never by a thread of the server's pools
// waiting: a holder of a place may wait for such a thread (a picture's encode, its store
// write), so a pool thread that waited for a place could be waiting for its own pool. A task
// takes one without holding a thread (take) and lends it to the blocking work it then runs
// (Lend); work on a pool thread that finds no place lent to it takes one only when one is free
// (try_take), and otherwise gives its thread back (file_work_place in file_work.hpp). Only a
// thread of no pool (a command's or a test's own) waits for one (take_blocking).
//
// A place taken for a user counts in that user's share of the row: one user's places are at most
// half the gate's (one at least), and the takers waiting are served in turn by user, one holding
// fewest first, so that a user who uploads picture after picture leaves places for another
// user's.
class PlaceGate {
public:
    // The gate of a row of the places table (make_places), held for the process's life.
    explicit PlaceGate(std::shared_ptr<SharedPlaces> places);
    PlaceGate(const PlaceGate&) = delete;
    PlaceGate& operator=(const PlaceGate&) = delete;

    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), place_(std::move(other.place_)),
              bytes_(std::exchange(other.bytes_, 0)), lent_(std::exchange(other.lent_, 0)) {}
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }

        explicit operator bool() const { return gate_ != nullptr; }
        // Bytes the holder allocated; past a threshold the freed memory is trimmed once the last
        // heavy work of the process ends.
        void note_bytes(std::uint64_t bytes) { bytes_ += bytes; }
        void release();

    private:
        friend class PlaceGate;
        Place(PlaceGate* gate, SharedPlace place) : gate_(gate), place_(std::move(place)) {}
        PlaceGate* gate_ = nullptr;
        SharedPlace place_;
        std::uint64_t bytes_ = 0;
        // The lend the place was taken from, while the place is out of it (Lend).
        std::uint64_t lent_ = 0;
    };

    // While it lives, `held` (a place of the gate, or none yet) is lent to the work of this
    // thread, done for `user`. The work takes it (take); a place so taken that is freed on this
    // thread while the lend lives comes back to it, so that work decoding picture after picture
    // needs its one place, and a decode that fails gives it back. A place that outlives the lend
    // (a picture the work returned) is freed as any other. One lend a thread at a time.
    class Lend {
    public:
        Lend(Place& held, std::int64_t user);
        ~Lend();
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;

    private:
        friend class PlaceGate;
        Place& held_;
        std::int64_t user_;
        std::uint64_t id_;
        Lend* outer_;
        // Whether `held_` had a place when the lend began.
        bool began_with_place_;
    };

    // Within `user`'s share (0: none). Throws Cancelled when `gone` is cancelled first.
    Task<Place> take(CancellationToken gone = {}, std::int64_t user = 0);
    // A place free now, within `user`'s share, unless takers wait for one: they come first.
    std::optional<Place> try_take(std::int64_t user = 0);
    // The place lent to this thread's work when it is there; else one free now (try_take in the
    // lend's user's share), which becomes the lend's; else nothing. Never waits. Also nothing
    // without a lend on this thread. `began_with_place` says whether the lend had one at first.
    Place take_lent(bool* began_with_place = nullptr);
    // Waits on the calling thread. Only for a thread of no server pool: on one (on_server_thread)
    // it throws std::logic_error at once, whatever the places.
    Place take_blocking();
    // Whether a lend is open on this thread.
    static bool lending_here();

    std::size_t places() const { return places_->rules().places; }
    // The places one user's takers may hold at once: the row's share.
    std::size_t user_places() const { return places_->rules().caller_places; }
    // Places held now, and the most ever held at once.
    std::size_t in_use() const;
    std::size_t peak() const;
    // Takers waiting for a place now: tasks, and threads.
    std::size_t waiting_tasks() const;
    std::size_t waiting_threads() const;
    // A user's takers waiting for a place.
    std::size_t waiting_in_share(std::int64_t user) const;

private:
    Place granted(SharedPlace place);
    void leaving();

    const std::shared_ptr<SharedPlaces> places_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
};

// The "decompression" row of the places table.
WorkGate& decompression_gate();
// The places of full-size decoded pictures (media::image::DecodedImage holds one): the
// "image-decode" row of the places table.
PlaceGate& image_decode_gate();

// Allocator settings for a long-running server: a fixed threshold past which blocks are mapped
// on their own (so a large buffer goes back to the system when freed, instead of the
// threshold growing with every large free), and a bounded number of arenas. Call once at start.
void tune_allocator();

// Gives memory freed by heavy work back to the system now (what the gates do on their own).
void trim_freed_memory();

// Whether the gates trim on their own when heavy work ends (on unless turned off). A batch
// command that decodes one picture after another turns it off: every trim hands back pages
// the next picture takes again, each with a fault, a clearing and a TLB shootdown.
void set_trim_after_heavy_work(bool enabled);

}  // namespace folioark::runtime
