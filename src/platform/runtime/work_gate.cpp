#include "platform/runtime/work_gate.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shares.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace folioark::runtime {

namespace {

// Heavy work of all gates running now, and the bytes it handled since the last trim.
std::atomic<std::size_t> heavy_running{0};
std::atomic<std::uint64_t> untrimmed_bytes{0};
std::atomic<bool> trim_enabled{true};
// Below this a trim costs more than it gives back.
constexpr std::uint64_t kTrimAfterBytes = 8ull << 20;

// How many places of which gate this thread holds, for nested entries. A thread holds places
// of at most a couple of gates, so a small table does.
struct Held {
    const WorkGate* gate = nullptr;
    std::size_t depth = 0;
};
thread_local Held held_here[4];

Held* held_entry(const WorkGate* gate, bool create) {
    for (auto& h : held_here)
        if (h.gate == gate && h.depth > 0) return &h;
    if (!create) return nullptr;
    for (auto& h : held_here) {
        if (h.depth == 0) {
            h.gate = gate;
            return &h;
        }
    }
    return nullptr;
}

std::size_t cores() { return std::max<std::size_t>(1, available_cpus()); }

void heavy_work_started() { ++heavy_running; }

void heavy_work_ended(std::uint64_t bytes) {
    untrimmed_bytes += bytes;
    // The last heavy work to end trims what the burst freed; work still running would only
    // take the memory again.
    if (--heavy_running == 0 && trim_enabled.load(std::memory_order_relaxed) && untrimmed_bytes.load() >= kTrimAfterBytes) {
        trim_freed_memory();
    }
}

}  // namespace

WorkGate::WorkGate(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

WorkGate::Slot::Slot(WorkGate& gate) : gate_(gate), nested_(held_entry(&gate, false) != nullptr) {
    if (nested_) {
        ++held_entry(&gate, false)->depth;
        return;
    }
    gate_.enter();
    if (auto* h = held_entry(&gate, true)) h->depth = 1;
}

WorkGate::Slot::~Slot() {
    if (auto* h = held_entry(&gate_, false)) --h->depth;
    if (nested_) {
        untrimmed_bytes += bytes_;
        return;
    }
    gate_.leave(bytes_);
}

void WorkGate::enter() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return used_ < slots_; });
    ++used_;
    peak_ = std::max(peak_, used_);
    heavy_work_started();
}

void WorkGate::leave(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        --used_;
    }
    freed_.notify_one();
    heavy_work_ended(bytes);
}

std::size_t WorkGate::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t WorkGate::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

WorkGate& decompression_gate() {
    static WorkGate gate(cores());
    return gate;
}

struct PlaceGate::Share {
    explicit Share(std::size_t places) : places(places) {}
    Semaphore places;
    std::size_t takers = 0;  // waiting or holding a place
};

PlaceGate::PlaceGate(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

PlaceGate::Place& PlaceGate::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        permit_ = std::move(other.permit_);
        bytes_ = std::exchange(other.bytes_, 0);
        user_ = std::exchange(other.user_, 0);
        share_ = std::move(other.share_);
        share_permit_ = std::move(other.share_permit_);
        lent_ = std::exchange(other.lent_, 0);
    }
    return *this;
}

namespace {
// The lend open on this thread, and the ids that tell one lend from another.
thread_local PlaceGate::Lend* lend_here = nullptr;
std::atomic<std::uint64_t> next_lend{1};
}  // namespace

PlaceGate::Lend::Lend(Place& held, std::int64_t user)
    : held_(held), user_(user), id_(next_lend.fetch_add(1)), outer_(lend_here), began_with_place_(static_cast<bool>(held)) {
    lend_here = this;
}

PlaceGate::Lend::~Lend() { lend_here = outer_; }

bool PlaceGate::lending_here() { return lend_here != nullptr; }

void PlaceGate::Place::release() {
    if (!gate_) return;
    // Freed while the work it was lent to still runs here: back to that work, still held.
    if (Lend* lend = lend_here; lent_ != 0 && lend && lend->id_ == lent_ && !lend->held_) {
        Place& back = lend->held_;
        back.gate_ = std::exchange(gate_, nullptr);
        back.permit_ = std::move(permit_);
        back.bytes_ = std::exchange(bytes_, 0);
        back.user_ = std::exchange(user_, 0);
        back.share_ = std::move(share_);
        back.share_permit_ = std::move(share_permit_);
        back.lent_ = std::exchange(lent_, 0);
        return;
    }
    lent_ = 0;
    PlaceGate* gate = std::exchange(gate_, nullptr);
    // The count goes down before the place is handed on, so the next holder never sees one
    // place more than the gate has.
    gate->leaving();
    permit_.release();
    gate->freed();
    share_permit_.release();
    if (share_) gate->leave_share(std::exchange(user_, 0), std::move(share_));
    heavy_work_ended(std::exchange(bytes_, 0));
}

std::shared_ptr<PlaceGate::Share> PlaceGate::join_share(std::int64_t user) {
    std::lock_guard lock(mutex_);
    auto& share = shares_[user];
    if (!share) share = std::make_shared<Share>(user_places());
    ++share->takers;
    return share;
}

void PlaceGate::leave_share(std::int64_t user, std::shared_ptr<Share> share) {
    std::lock_guard lock(mutex_);
    if (--share->takers == 0) shares_.erase(user);
}

PlaceGate::Place PlaceGate::granted(Semaphore::Permit permit) {
    {
        std::lock_guard lock(mutex_);
        ++used_;
        peak_ = std::max(peak_, used_);
    }
    heavy_work_started();
    return Place(this, std::move(permit));
}

void PlaceGate::leaving() {
    std::lock_guard lock(mutex_);
    --used_;
}

void PlaceGate::freed() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    freed_.notify_all();
}

Task<PlaceGate::Place> PlaceGate::take(CancellationToken gone, std::int64_t user) {
    std::shared_ptr<Share> share;
    Semaphore::Permit share_permit;
    Semaphore::Permit permit;
    std::exception_ptr refused;
    if (user != 0) share = join_share(user);
    try {
        // The user's share first: their takers past it wait there, out of the gate's queue.
        if (share) share_permit = co_await take_place(share->places, gone);
        permit = co_await take_place(places_, std::move(gone));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        share_permit.release();
        if (share) leave_share(user, std::move(share));
        std::rethrow_exception(refused);
    }
    Place place = granted(std::move(permit));
    place.user_ = user;
    place.share_ = std::move(share);
    place.share_permit_ = std::move(share_permit);
    co_return place;
}

std::optional<PlaceGate::Place> PlaceGate::try_take(std::int64_t user) {
    std::shared_ptr<Share> share;
    Semaphore::Permit share_permit;
    if (user != 0) {
        share = join_share(user);
        auto mine = share->places.try_acquire();
        if (!mine) {
            leave_share(user, std::move(share));
            return std::nullopt;
        }
        share_permit = std::move(*mine);
    }
    auto permit = places_.try_acquire();
    if (!permit) {
        share_permit.release();
        if (share) leave_share(user, std::move(share));
        return std::nullopt;
    }
    Place place = granted(std::move(*permit));
    place.user_ = user;
    place.share_ = std::move(share);
    place.share_permit_ = std::move(share_permit);
    return place;
}

PlaceGate::Place PlaceGate::take_lent(bool* began_with_place) {
    Lend* lend = lend_here;
    if (began_with_place) *began_with_place = lend && lend->began_with_place_;
    if (!lend) return {};
    if (lend->held_) {
        if (lend->held_.gate_ != this) return {};
        Place out = std::move(lend->held_);
        out.lent_ = lend->id_;
        return out;
    }
    auto free = try_take(lend->user_);
    if (!free) return {};
    free->lent_ = lend->id_;
    return std::move(*free);
}

PlaceGate::Place PlaceGate::take_blocking() {
    // A holder of a place may wait for a pool thread: one waiting here could be what it waits for.
    if (on_server_thread()) throw std::logic_error("a place of a gate waited for on a thread of the server's pools");
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            seen = releases_;
        }
        // Tasks queued for a place are served first; a release wakes this thread to try again.
        if (auto permit = places_.try_acquire()) return granted(std::move(*permit));
        std::unique_lock lock(mutex_);
        ++blocked_;
        freed_.wait(lock, [&] { return releases_ != seen; });
        --blocked_;
    }
}

std::size_t PlaceGate::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t PlaceGate::waiting_tasks() const { return places_.waiting(); }

std::size_t PlaceGate::waiting_in_share(std::int64_t user) const {
    std::lock_guard lock(mutex_);
    const auto share = shares_.find(user);
    return share == shares_.end() ? 0 : share->second->places.waiting();
}

std::size_t PlaceGate::waiting_threads() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

std::size_t PlaceGate::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

PlaceGate& image_decode_gate() {
    static PlaceGate gate(place_row(Place::ImageDecode).whole);
    return gate;
}

void tune_allocator() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(cores(), 2, 16)));
#endif
}

void set_trim_after_heavy_work(bool enabled) { trim_enabled.store(enabled, std::memory_order_relaxed); }

void trim_freed_memory() {
    untrimmed_bytes = 0;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace folioark::runtime
