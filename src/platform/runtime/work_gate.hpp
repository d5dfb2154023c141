#pragma once
// Work that holds much memory for a short while (inflating archive entries, decoding pictures)
// runs only a few at a time, whatever the number of requests asking for it: sixty readers of a
// large chapter must not inflate sixty copies at once. Memory such work freed is given back to
// the system once no such work is running, so a burst does not leave the process large.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/semaphore.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace folioark::runtime {

class WorkGate {
public:
    explicit WorkGate(std::size_t slots);
    WorkGate(const WorkGate&) = delete;
    WorkGate& operator=(const WorkGate&) = delete;

    // A place in the gate, held until destroyed. Blocking: taken on the blocking pool. A thread
    // that already holds a place of this gate enters again without waiting, so nested work
    // cannot wait on itself.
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
        std::uint64_t bytes_ = 0;
    };

    std::size_t slots() const { return slots_; }
    // Places taken now (for tests and metrics).
    std::size_t in_use() const;
    // The most places ever taken at once.
    std::size_t peak() const;

private:
    void enter();
    void leave(std::uint64_t bytes);

    const std::size_t slots_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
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
// A place taken for a user takes that user's share first: one user's places are at most half
// the gate's (one at least), and their takers past it wait for their own, out of the gate's
// queue, so that a user who uploads picture after picture leaves places for another user's.
class PlaceGate {
    struct Share;

public:
    explicit PlaceGate(std::size_t places);
    PlaceGate(const PlaceGate&) = delete;
    PlaceGate& operator=(const PlaceGate&) = delete;

    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), permit_(std::move(other.permit_)),
              bytes_(std::exchange(other.bytes_, 0)), user_(std::exchange(other.user_, 0)),
              share_(std::move(other.share_)), share_permit_(std::move(other.share_permit_)),
              lent_(std::exchange(other.lent_, 0)) {}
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
        Place(PlaceGate* gate, Semaphore::Permit permit) : gate_(gate), permit_(std::move(permit)) {}
        PlaceGate* gate_ = nullptr;
        Semaphore::Permit permit_;
        std::uint64_t bytes_ = 0;
        // The user's share the place was taken in, if any.
        std::int64_t user_ = 0;
        std::shared_ptr<Share> share_;
        Semaphore::Permit share_permit_;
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

    std::size_t places() const { return places_.capacity(); }
    // The places one user's takers may hold at once: the one share rule (places.hpp).
    std::size_t user_places() const { return share_of(places()); }
    // Places held now, and the most ever held at once.
    std::size_t in_use() const;
    std::size_t peak() const;
    // Takers waiting for a place now: tasks in the gate's queue (a user's takers past their share
    // wait in it, out of this count), and threads.
    std::size_t waiting_tasks() const;
    std::size_t waiting_threads() const;
    // A user's takers waiting past the user's share, for a place the user's own takers hold.
    std::size_t waiting_in_share(std::int64_t user) const;

private:
    Place granted(Semaphore::Permit permit);
    void leaving();
    void freed();
    // A taker's hold on its user's share, from its arrival to its place's end; the share is
    // dropped with the last one.
    std::shared_ptr<Share> join_share(std::int64_t user);
    void leave_share(std::int64_t user, std::shared_ptr<Share> share);

    Semaphore places_;
    std::map<std::int64_t, std::shared_ptr<Share>> shares_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t releases_ = 0;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    std::size_t blocked_ = 0;
};

// Sized to the machine's cores.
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
