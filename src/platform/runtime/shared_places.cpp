#include "platform/runtime/shared_places.hpp"

#include "platform/runtime/busy.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace folioark::runtime {

namespace {

std::size_t group_default(std::size_t whole, std::size_t caller_share) {
    return whole / 2 > caller_share ? whole / 2 : caller_share;
}

}  // namespace

struct SharedPlaces::State {
    // One queued take. Its fate is set under the mutex before it is woken: granted (the place
    // counted for it already) or refused.
    struct Waiter {
        std::uint64_t tag = 0;
        // Suspended in the wait queue under its tag (until then its fate is read when it comes
        // to wait, and it is not woken).
        bool parked = false;
        bool granted = false;
        int refused = 0;
        // Taken with WhenFull::Wait: never given up to make room.
        bool pinned = false;
        // A thread waiting on `threads` (take_blocking), never parked in the wait queue.
        bool thread = false;
    };
    struct Caller {
        CallerKey group;
        std::size_t running = 0;
        std::deque<std::shared_ptr<Waiter>> waiters;  // in their order of arrival
        std::uint64_t served = 0;  // the turn it was last served in (0: never)
    };
    struct Group {
        std::size_t running = 0;
        std::size_t waiting = 0;
        std::uint64_t served = 0;  // the turn one of its callers was last served in (0: never)
    };

    explicit State(SharedPlacesRules r) : rules(std::move(r)) {
        rules.places = std::max<std::size_t>(1, rules.places);
        rules.caller_places = std::clamp<std::size_t>(rules.caller_places, 1, rules.places);
        if (rules.group_places == 0) rules.group_places = group_default(rules.places, rules.caller_places);
        rules.group_places = std::clamp<std::size_t>(rules.group_places, rules.caller_places, rules.places);
        if (rules.group_queue_limit == 0) rules.group_queue_limit = group_default(rules.queue_limit, rules.caller_queue_limit);
        rules.group_queue_limit = std::max(rules.group_queue_limit, rules.caller_queue_limit);
    }

    SharedPlacesRules rules;
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t given_up = 0;
    std::size_t threads_waiting = 0;
    std::uint64_t turn = 0;
    std::uint64_t next_tag = 0;
    // Only callers and groups with a place or a wait: at most places + queue_limit entries.
    std::unordered_map<CallerKey, Caller> callers;
    std::unordered_map<CallerKey, Group> groups;
    WaitQueue queue{mutex};
    // Where the threads of take_blocking wait; told whenever a thread's waiter is granted.
    std::condition_variable threads;
    bool thread_granted = false;

    Caller& caller_entry(const CallerKey& key) {
        auto [it, added] = callers.try_emplace(key);
        if (added) it->second.group = key.group();
        return it->second;
    }

    bool may_run(const CallerKey& key, const Caller& mine, const Group& ours) const {
        if (running >= rules.places) return false;
        if (key.is_server()) return true;
        return mine.running < rules.caller_places && ours.running < rules.group_places;
    }

    void count_in(Caller& mine, Group& ours) {
        ++running;
        ++mine.running;
        ++ours.running;
        mine.served = ++turn;
        ours.served = turn;
    }

    void forget_if_idle(const CallerKey& key) {
        const auto found = callers.find(key);
        if (found == callers.end() || found->second.running != 0 || !found->second.waiters.empty()) return;
        const auto group = groups.find(found->second.group);
        if (group != groups.end() && group->second.running == 0 && group->second.waiting == 0) groups.erase(group);
        callers.erase(found);
    }

    // Takes `waiter` out of its caller's queue, when it is still there.
    void unqueue(const CallerKey& key, const std::shared_ptr<Waiter>& waiter) {
        const auto found = callers.find(key);
        if (found == callers.end()) return;
        auto& list = found->second.waiters;
        const auto at = std::find(list.begin(), list.end(), waiter);
        if (at == list.end()) return;
        list.erase(at);
        --waiting;
        --groups[found->second.group].waiting;
    }

    // Gives the free places to the waiters whose turn it is, each woken alone.
    void serve(Wakeups& wake) {
        while (running < rules.places && waiting > 0) {
            // The groups take turns as their callers do: a group of many networks, each new to
            // the queue, is still one group served a moment ago. Ties go to the caller whose
            // first waiter came first.
            using Rank = std::tuple<std::size_t, std::uint64_t, std::size_t, std::uint64_t, std::uint64_t>;
            Caller* best = nullptr;
            const CallerKey* best_key = nullptr;
            Rank best_rank{};
            for (auto& [key, caller] : callers) {
                if (caller.waiters.empty()) continue;
                const Group& ours = groups[caller.group];
                if (!may_run(key, caller, ours)) continue;
                const Rank rank{ours.running, ours.served, caller.running, caller.served, caller.waiters.front()->tag};
                if (!best || rank < best_rank) {
                    best = &caller;
                    best_key = &key;
                    best_rank = rank;
                }
            }
            if (!best) return;
            const CallerKey key = *best_key;
            auto waiter = best->waiters.front();
            best->waiters.pop_front();
            --waiting;
            Group& ours = groups[best->group];
            --ours.waiting;
            if (waiter->parked && queue.notify_tagged(waiter->tag, wake) == 0) {
                // Its wait was cancelled meanwhile: it is gone, and the next in turn is served.
                forget_if_idle(key);
                continue;
            }
            waiter->granted = true;
            if (waiter->thread) thread_granted = true;
            count_in(*best, ours);
        }
    }

    // Makes room in a full queue for a newcomer of `newcomer`'s group: the group holding and
    // waiting most (and in it, the caller holding and waiting most) gives up its last waiter.
    // False when the newcomer's own group is that one, or no waiter may be given up.
    bool make_room(const CallerKey& newcomer_group, Wakeups& wake) {
        const auto load = [](const Group& g) { return g.running + g.waiting; };
        const auto& mine = groups[newcomer_group];
        const std::size_t own = load(mine) + 1;
        // The heaviest group with a waiter to give up, other than the newcomer's.
        std::unordered_map<CallerKey, Caller>::iterator chosen = callers.end();
        std::tuple<std::size_t, std::size_t> chosen_load{};
        const auto refusable = [](const Caller& caller) {
            return std::any_of(caller.waiters.begin(), caller.waiters.end(), [](const auto& w) { return !w->pinned; });
        };
        for (auto it = callers.begin(); it != callers.end(); ++it) {
            const auto& [key, caller] = *it;
            if (key.is_server() || caller.group == newcomer_group || !refusable(caller)) continue;
            const std::tuple<std::size_t, std::size_t> l{load(groups[caller.group]), caller.running + caller.waiters.size()};
            if (chosen == callers.end() || l > chosen_load) {
                chosen = it;
                chosen_load = l;
            }
        }
        if (chosen == callers.end() || std::get<0>(chosen_load) <= own) return false;
        auto& caller = chosen->second;
        // Its last waiter that may be refused.
        auto at = std::find_if(caller.waiters.rbegin(), caller.waiters.rend(), [](const auto& w) { return !w->pinned; });
        auto waiter = *at;
        caller.waiters.erase(std::next(at).base());
        --waiting;
        --groups[caller.group].waiting;
        ++given_up;
        // One whose wait was cancelled meanwhile is gone already, and its place in the queue
        // with it.
        if (!waiter->parked || queue.notify_tagged(waiter->tag, wake) != 0) waiter->refused = 503;
        const CallerKey key = chosen->first;
        forget_if_idle(key);
        return true;
    }

    void release(const CallerKey& key) {
        Wakeups wake;
        std::lock_guard lock(mutex);
        --running;
        if (auto found = callers.find(key); found != callers.end()) {
            --found->second.running;
            if (auto group = groups.find(found->second.group); group != groups.end()) --group->second.running;
        }
        serve(wake);
        forget_if_idle(key);
        tell_threads();
    }

    // Wakes the threads waiting in take_blocking when one of them was granted. Mutex held.
    void tell_threads() {
        if (!std::exchange(thread_granted, false)) return;
        threads.notify_all();
    }
};

struct SharedPlace::Held {
    std::shared_ptr<SharedPlaces::State> state;
    CallerKey caller;
};

SharedPlace::SharedPlace() noexcept = default;
SharedPlace::SharedPlace(SharedPlace&&) noexcept = default;

SharedPlace& SharedPlace::operator=(SharedPlace&& other) noexcept {
    if (this != &other) {
        SharedPlace dropped(std::move(*this));
        held_ = std::move(other.held_);
    }
    return *this;
}

SharedPlace::~SharedPlace() { release(); }

void SharedPlace::release() {
    if (auto held = std::move(held_)) held->state->release(held->caller);
}

SharedPlaces::SharedPlaces(const PlacesKey&, SharedPlacesRules rules) : state_(std::make_shared<State>(std::move(rules))) {}

SharedPlaces::~SharedPlaces() = default;

namespace {

// What a wait came to; the refusal is thrown by take() once the race with the client's leaving
// is over.
struct Outcome {
    SharedPlace place;
    int refused = 0;  // the status, when refused
    bool cancelled = false;
};

}  // namespace

// Friend access to SharedPlace's holder for the wait below.
struct PlaceMaker {
    static SharedPlace make(std::shared_ptr<SharedPlaces::State> state, CallerKey caller) {
        SharedPlace place;
        place.held_ = std::make_unique<SharedPlace::Held>(SharedPlace::Held{std::move(state), std::move(caller)});
        return place;
    }
};

namespace {

Task<Outcome> wait_for_place(std::shared_ptr<SharedPlaces::State> state, CallerKey caller, WhenFull when_full) {
    using State = SharedPlaces::State;
    Outcome out;
    std::shared_ptr<State::Waiter> waiter;
    {
        Wakeups wake;  // the waiter a full queue gives up, completed once the lock is gone
        std::lock_guard lock(state->mutex);
        auto& mine = state->caller_entry(caller);
        auto& ours = state->groups[mine.group];
        if (state->may_run(caller, mine, ours)) {
            state->count_in(mine, ours);
            out.place = PlaceMaker::make(state, std::move(caller));
            co_return out;
        }
        // Past the queue the answer comes at once: a flood holds no memory and no thread.
        if (when_full == WhenFull::Wait) {
            // Bounded by another place the taker holds: it waits whatever the queue holds.
        } else if (!caller.is_server() && (mine.waiters.size() >= state->rules.caller_queue_limit ||
                                           ours.waiting >= state->rules.group_queue_limit)) {
            // The caller's own share (and its group's) is named first: a caller past its share
            // is refused for itself, whatever the others hold.
            out.refused = state->rules.caller_status;
        } else if (state->waiting >= state->rules.queue_limit && !state->make_room(mine.group, wake)) {
            out.refused = 503;
        }
        if (out.refused) {
            state->forget_if_idle(caller);
            co_return out;
        }
        waiter = std::make_shared<State::Waiter>();
        waiter->tag = ++state->next_tag;
        waiter->pinned = when_full == WhenFull::Wait;
        mine.waiters.push_back(waiter);
        ++state->waiting;
        ++ours.waiting;
    }
    // However the wait ends (woken, cancelled, or its frame destroyed while the runtime stops),
    // the waiter leaves the queue, and a place granted to it and never taken is given back.
    struct Leave {
        std::shared_ptr<State> state;
        const CallerKey& caller;
        std::shared_ptr<State::Waiter> waiter;
        bool taken = false;
        ~Leave() {
            if (taken) return;
            bool granted = false;
            {
                std::lock_guard lock(state->mutex);
                granted = waiter->granted;
                if (!granted) {
                    state->unqueue(caller, waiter);
                    state->forget_if_idle(caller);
                }
            }
            if (granted) state->release(caller);
        }
    } leave{state, caller, waiter};
    std::unique_lock lock(state->mutex);
    bool woken = true;
    // Its fate may have been settled while the lock was let go: then it does not wait.
    if (!waiter->granted && !waiter->refused) {
        waiter->parked = true;
        woken = co_await state->queue.wait(lock, state, waiter->tag);
        lock.lock();
    }
    if (waiter->granted) {
        leave.taken = true;
        lock.unlock();
        out.place = PlaceMaker::make(state, caller);
        co_return out;
    }
    out.refused = waiter->refused;
    out.cancelled = !woken && !out.refused;
    lock.unlock();
    co_return out;
}

}  // namespace

Task<SharedPlace> SharedPlaces::take(CallerKey caller, CancellationToken gone, WhenFull when_full) {
    if (gone.is_cancelled()) throw Cancelled();
    auto waiting = wait_for_place(state_, std::move(caller), when_full);
    auto outcome = co_await gone.run_until_cancelled(std::move(waiting));
    if (!outcome || outcome->cancelled) throw Cancelled();
    if (outcome->refused == 503) throw ServerBusy(503, state_->rules.busy_text);
    if (outcome->refused) throw ServerBusy(outcome->refused, state_->rules.caller_busy_text);
    co_return std::move(outcome->place);
}

namespace {

// A take's end, its refusal or cancellation among them: the race below must end with it, and
// an exception would not end it (`||` waits for the first to succeed).
struct Taken {
    SharedPlace place;
    std::exception_ptr failure;
};

Task<Taken> taken(Task<SharedPlace> take) {
    Taken out;
    try {
        out.place = co_await std::move(take);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

}  // namespace

Task<std::optional<SharedPlace>> SharedPlaces::take_within(CallerKey caller, CancellationToken gone,
                                                           std::chrono::steady_clock::duration patience,
                                                           WhenFull when_full) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (auto now = try_take(caller)) co_return std::move(*now);
    // Whichever loses is cancelled: a wait that loses to the patience leaves the queue.
    auto outcome = co_await (taken(take(std::move(caller), std::move(gone), when_full)) || sleep_for(patience));
    if (outcome.index() != 0) co_return std::nullopt;
    auto& got = std::get<0>(outcome);
    if (got.failure) std::rethrow_exception(got.failure);
    co_return std::move(got.place);
}

std::optional<SharedPlace> SharedPlaces::try_take(const CallerKey& caller) {
    std::lock_guard lock(state_->mutex);
    auto& mine = state_->caller_entry(caller);
    auto& ours = state_->groups[mine.group];
    if (!state_->may_run(caller, mine, ours)) {
        state_->forget_if_idle(caller);
        return std::nullopt;
    }
    state_->count_in(mine, ours);
    return PlaceMaker::make(state_, caller);
}

SharedPlace SharedPlaces::take_blocking(const CallerKey& caller) {
    using Waiter = State::Waiter;
    std::unique_lock lock(state_->mutex);
    auto& mine = state_->caller_entry(caller);
    auto& ours = state_->groups[mine.group];
    if (state_->may_run(caller, mine, ours)) {
        state_->count_in(mine, ours);
        return PlaceMaker::make(state_, caller);
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->tag = ++state_->next_tag;
    waiter->pinned = true;
    waiter->thread = true;
    mine.waiters.push_back(waiter);
    ++state_->waiting;
    ++ours.waiting;
    ++state_->threads_waiting;
    // Granted by whoever gives a place back (serve), counted for it already.
    state_->threads.wait(lock, [&waiter] { return waiter->granted; });
    --state_->threads_waiting;
    return PlaceMaker::make(state_, caller);
}

SharedPlaces::Counts SharedPlaces::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->running, state_->waiting, state_->callers.size(), state_->given_up, state_->threads_waiting};
}

std::size_t SharedPlaces::held_by(const CallerKey& caller) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->callers.find(caller);
    return found == state_->callers.end() ? 0 : found->second.running;
}

std::size_t SharedPlaces::held_by_group(const CallerKey& group) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->groups.find(group);
    return found == state_->groups.end() ? 0 : found->second.running;
}

std::size_t SharedPlaces::waiting_of(const CallerKey& caller) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->callers.find(caller);
    return found == state_->callers.end() ? 0 : found->second.waiters.size();
}

std::size_t SharedPlaces::waiting_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads_waiting;
}

const SharedPlacesRules& SharedPlaces::rules() const { return state_->rules; }

}  // namespace folioark::runtime
