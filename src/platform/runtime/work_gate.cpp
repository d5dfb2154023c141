#include "platform/runtime/work_gate.hpp"

#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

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

WorkGate::WorkGate(std::shared_ptr<SharedPlaces> places) : places_(std::move(places)) {}

WorkGate::Slot::Slot(WorkGate& gate) : gate_(gate), nested_(held_entry(&gate, false) != nullptr) {
    if (nested_) {
        ++held_entry(&gate, false)->depth;
        return;
    }
    place_ = gate_.enter();
    if (auto* h = held_entry(&gate, true)) h->depth = 1;
}

WorkGate::Slot::~Slot() {
    if (auto* h = held_entry(&gate_, false)) --h->depth;
    if (nested_) {
        untrimmed_bytes += bytes_;
        return;
    }
    gate_.leave(std::move(place_), bytes_);
}

SharedPlace WorkGate::enter() {
    // The reader's user: the one whose file work runs on this thread.
    const auto user = file_work_user();
    SharedPlace place = places_->take_blocking(user && *user != 0 ? CallerKey::user(*user) : CallerKey::server());
    {
        std::lock_guard lock(mutex_);
        ++used_;
        peak_ = std::max(peak_, used_);
    }
    heavy_work_started();
    return place;
}

void WorkGate::leave(SharedPlace place, std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        --used_;
    }
    place.release();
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
    static WorkGate gate(make_places(Place::Decompression));
    return gate;
}

PlaceGate::PlaceGate(std::shared_ptr<SharedPlaces> places) : places_(std::move(places)) {}

PlaceGate::Place& PlaceGate::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        place_ = std::move(other.place_);
        bytes_ = std::exchange(other.bytes_, 0);
        lent_ = std::exchange(other.lent_, 0);
    }
    return *this;
}

namespace {
// The lend open on this thread, and the ids that tell one lend from another.
thread_local PlaceGate::Lend* lend_here = nullptr;
std::atomic<std::uint64_t> next_lend{1};

CallerKey key_of(std::int64_t user) { return user != 0 ? CallerKey::user(user) : CallerKey::server(); }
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
        back.place_ = std::move(place_);
        back.bytes_ = std::exchange(bytes_, 0);
        back.lent_ = std::exchange(lent_, 0);
        return;
    }
    lent_ = 0;
    PlaceGate* gate = std::exchange(gate_, nullptr);
    // The count goes down before the place is handed on, so the next holder never sees one
    // place more than the gate has.
    gate->leaving();
    place_.release();
    heavy_work_ended(std::exchange(bytes_, 0));
}

PlaceGate::Place PlaceGate::granted(SharedPlace place) {
    {
        std::lock_guard lock(mutex_);
        ++used_;
        peak_ = std::max(peak_, used_);
    }
    heavy_work_started();
    return Place(this, std::move(place));
}

void PlaceGate::leaving() {
    std::lock_guard lock(mutex_);
    --used_;
}

Task<PlaceGate::Place> PlaceGate::take(CancellationToken gone, std::int64_t user) {
    // A picture's place is asked for by work its own places bound: it waits in turn, and is
    // never refused for a full queue.
    auto taking = places_->take(key_of(user), std::move(gone), WhenFull::Wait);
    SharedPlace place = co_await std::move(taking);
    co_return granted(std::move(place));
}

std::optional<PlaceGate::Place> PlaceGate::try_take(std::int64_t user) {
    auto place = places_->try_take(key_of(user));
    if (!place) return std::nullopt;
    return granted(std::move(*place));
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
    return granted(places_->take_blocking(CallerKey::server()));
}

std::size_t PlaceGate::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t PlaceGate::waiting_tasks() const {
    const auto counts = places_->counts();
    return counts.waiting - counts.threads;
}

std::size_t PlaceGate::waiting_in_share(std::int64_t user) const { return places_->waiting_of(key_of(user)); }

std::size_t PlaceGate::waiting_threads() const { return places_->waiting_threads(); }

std::size_t PlaceGate::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

PlaceGate& image_decode_gate() {
    static PlaceGate gate(make_places(Place::ImageDecode));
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
