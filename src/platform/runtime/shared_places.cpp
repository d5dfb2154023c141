#include "platform/runtime/shared_places.hpp"

#include "platform/http/caller_network.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/wait_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace folioark::runtime {

struct SharedPlaces::State {
    struct Caller {
        std::size_t running = 0;
        std::size_t waiting = 0;
    };

    explicit State(SharedPlacesRules r) : rules(std::move(r)) {
        rules.places = std::max<std::size_t>(1, rules.places);
        rules.caller_places = std::clamp<std::size_t>(rules.caller_places, 1, rules.places);
        if (rules.group_places == 0) rules.group_places = group_share(rules.places, rules.caller_places);
        rules.group_places = std::clamp<std::size_t>(rules.group_places, rules.caller_places, rules.places);
        if (rules.group_queue_limit == 0) rules.group_queue_limit = group_share(rules.queue_limit, rules.caller_queue_limit);
        rules.group_queue_limit = std::max(rules.group_queue_limit, rules.caller_queue_limit);
    }

    SharedPlacesRules rules;
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::size_t waiting = 0;
    // Only callers with a place or a wait: at most places + queue_limit entries.
    std::unordered_map<std::string, Caller> callers;
    // The same per group of callers (http::caller_group), only groups with a place or a wait.
    std::unordered_map<std::string, Caller> groups;
    WaitQueue queue{mutex};

    bool free_for(const Caller& mine, const Caller& ours) const {
        return running < rules.places && mine.running < rules.caller_places && ours.running < rules.group_places;
    }

    static void forget_if_idle(std::unordered_map<std::string, Caller>& map, const std::string& name) {
        const auto found = map.find(name);
        if (found != map.end() && found->second.running == 0 && found->second.waiting == 0) map.erase(found);
    }
    void forget_if_idle(const std::string& name, const std::string& group) {
        forget_if_idle(callers, name);
        forget_if_idle(groups, group);
    }

    void release(const std::string& name, const std::string& group) {
        Wakeups wake;
        std::lock_guard lock(mutex);
        --running;
        if (auto found = callers.find(name); found != callers.end()) --found->second.running;
        if (auto found = groups.find(group); found != groups.end()) --found->second.running;
        forget_if_idle(name, group);
        // Every waiter looks again: the one whose caller may now run takes the place, the others
        // queue again. The queue is short, so this costs a bounded amount.
        queue.notify_all(wake);
    }
};

struct SharedPlace::Held {
    std::shared_ptr<SharedPlaces::State> state;
    std::string caller;
    std::string group;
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
    if (auto held = std::move(held_)) held->state->release(held->caller, held->group);
}

SharedPlaces::SharedPlaces(SharedPlacesRules rules) : state_(std::make_shared<State>(std::move(rules))) {}

SharedPlaces::SharedPlaces(std::size_t places, std::size_t caller_places, std::size_t queue_limit,
                           std::size_t caller_queue_limit)
    : SharedPlaces(SharedPlacesRules{places, caller_places, queue_limit, caller_queue_limit}) {}

SharedPlaces::~SharedPlaces() = default;

Task<SharedPlaces::Outcome> SharedPlaces::wait_for_place(std::shared_ptr<State> state, std::string caller, bool reserved) {
    Outcome out;
    std::string group = http::caller_group(caller);
    std::unique_lock lock(state->mutex);
    // The entries stay put while either has a place or a wait, so the references do too.
    auto& mine = state->callers[caller];
    auto& ours = state->groups[group];
    if (!state->free_for(mine, ours)) {
        // Past the queue the answer comes at once: a flood holds no memory and no thread.
        const bool server_full = state->waiting >= state->rules.queue_limit;
        const bool caller_full = mine.waiting >= state->rules.caller_queue_limit ||
                                 ours.waiting >= state->rules.group_queue_limit;
        if (!reserved && (server_full || caller_full)) {
            // The caller's own share (and its group's) is named first: a caller past its share
            // is refused for itself, whatever the others hold.
            out.refused = caller_full ? 429 : 503;
            state->forget_if_idle(caller, group);
            co_return out;
        }
        // Counted as waiting until this scope is left, however it is left: a wait can also end
        // by throwing (operation_aborted, when the client's leaving was told while this waiter
        // was between a wake-up that found the place taken again and its next wait), and the
        // count must not outlive it.
        struct Waiting {
            State& state;
            State::Caller& mine;
            State::Caller& ours;
            const std::string& caller;
            const std::string& group;
            std::unique_lock<std::mutex>& lock;
            bool placed = false;  // a place is free for it: its entries stay for the place
            Waiting(State& s, State::Caller& m, State::Caller& o, const std::string& c, const std::string& g,
                    std::unique_lock<std::mutex>& l)
                : state(s), mine(m), ours(o), caller(c), group(g), lock(l) {
                ++state.waiting;
                ++mine.waiting;
                ++ours.waiting;
            }
            ~Waiting() {
                if (!lock.owns_lock()) lock.lock();
                --state.waiting;
                --mine.waiting;
                --ours.waiting;
                if (!placed) state.forget_if_idle(caller, group);
            }
        };
        {
            Waiting waiting(*state, mine, ours, caller, group, lock);
            while (!state->free_for(mine, ours)) {
                const bool woken = co_await state->queue.wait(lock, state);
                lock.lock();
                if (!woken) {
                    out.cancelled = true;
                    break;
                }
            }
            waiting.placed = !out.cancelled;
        }
        if (out.cancelled) co_return out;
    }
    ++state->running;
    ++mine.running;
    ++ours.running;
    out.place.held_ = std::make_unique<SharedPlace::Held>(SharedPlace::Held{state, std::move(caller), std::move(group)});
    co_return out;
}

Task<SharedPlace> SharedPlaces::take(std::string caller, CancellationToken gone) {
    if (gone.is_cancelled()) throw Cancelled();
    auto waiting = wait_for_place(state_, std::move(caller));
    auto outcome = co_await gone.run_until_cancelled(std::move(waiting));
    if (!outcome || outcome->cancelled) throw Cancelled();
    if (outcome->refused == 503) throw ServerBusy(503, state_->rules.busy_text);
    if (outcome->refused) throw ServerBusy(outcome->refused, state_->rules.caller_busy_text);
    co_return std::move(outcome->place);
}

Task<SharedPlace> SharedPlaces::take_reserved(std::string caller, CancellationToken gone) {
    if (gone.is_cancelled()) throw Cancelled();
    auto waiting = wait_for_place(state_, std::move(caller), true);
    auto outcome = co_await gone.run_until_cancelled(std::move(waiting));
    if (!outcome || outcome->cancelled) throw Cancelled();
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

Task<std::optional<SharedPlace>> SharedPlaces::take_within(std::string caller, CancellationToken gone,
                                                           std::chrono::steady_clock::duration patience) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (auto now = try_take(caller)) co_return std::move(*now);
    // Whichever loses is cancelled: a wait that loses to the patience leaves the queue.
    auto outcome = co_await (taken(take(std::move(caller), std::move(gone))) || sleep_for(patience));
    if (outcome.index() != 0) co_return std::nullopt;
    auto& got = std::get<0>(outcome);
    if (got.failure) std::rethrow_exception(got.failure);
    co_return std::move(got.place);
}

std::optional<SharedPlace> SharedPlaces::try_take(const std::string& caller) {
    std::string group = http::caller_group(caller);
    std::lock_guard lock(state_->mutex);
    auto& mine = state_->callers[caller];
    auto& ours = state_->groups[group];
    if (!state_->free_for(mine, ours)) {
        state_->forget_if_idle(caller, group);
        return std::nullopt;
    }
    ++state_->running;
    ++mine.running;
    ++ours.running;
    SharedPlace place;
    place.held_ = std::make_unique<SharedPlace::Held>(SharedPlace::Held{state_, caller, std::move(group)});
    return place;
}

SharedPlaces::Counts SharedPlaces::counts() const {
    std::lock_guard lock(state_->mutex);
    return {state_->running, state_->waiting, state_->callers.size()};
}

std::size_t SharedPlaces::held_by(const std::string& caller) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->callers.find(caller);
    return found == state_->callers.end() ? 0 : found->second.running;
}

std::size_t SharedPlaces::held_by_group(const std::string& group) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->groups.find(group);
    return found == state_->groups.end() ? 0 : found->second.running;
}

const SharedPlacesRules& SharedPlaces::rules() const { return state_->rules; }

}  // namespace folioark::runtime
