#pragma once
// Takers of a shared place for tests: each take runs as a task of its own on a runtime, and
// the test sees which takes were granted, in what order, which were refused and with what,
// and gives a granted place back when it chooses. Verdicts come from counts and the order of
// service, never from how long anything took.

#include "platform/runtime/busy.hpp"
#include "platform/runtime/shared_places.hpp"
#include "support/condition.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace folioark::testing {

class PlaceTakers {
public:
    enum class State { Waiting, Held, Refused, Cancelled, Released };
    struct Take {
        runtime::CallerKey caller;
        State state = State::Waiting;
        int status = 0;
        std::string text;
        runtime::CancellationToken gone;
        std::optional<runtime::SharedPlace> place;
    };

    PlaceTakers(runtime::Runtime& rt, runtime::SharedPlaces& places)
        : rt_(rt), places_(places), shared_(std::make_shared<Shared>()) {}
    ~PlaceTakers() {
        // The waits still queued end with their clients; the places held go back.
        std::vector<runtime::CancellationToken> gone;
        {
            std::lock_guard lock(shared_->mutex);
            for (auto& [id, t] : shared_->takes) gone.push_back(t.gone);
        }
        for (auto& g : gone) g.cancel();
        comes_to_hold([&] { return done() == started_; });
        std::lock_guard lock(shared_->mutex);
        shared_->takes.clear();
    }
    PlaceTakers(const PlaceTakers&) = delete;
    PlaceTakers& operator=(const PlaceTakers&) = delete;

    // Starts a take for `caller`; its id.
    int take(const runtime::CallerKey& caller) {
        const int id = ++started_;
        runtime::CancellationToken gone;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->takes[id] = Take{caller, State::Waiting, 0, {}, gone, std::nullopt};
        }
        runtime::spawn(rt_.executor(), run(shared_, places_, id, caller, gone), "place taker");
        return id;
    }
    // Starts `n` takes for `caller` and waits until each is granted, refused or queued (the
    // queue's count tells). A granted take is waited for until its task has recorded it, not
    // only until the places count it: the order of `granted()` is then the order of service.
    std::vector<int> take_settled(const runtime::CallerKey& caller, int n) {
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            const std::size_t waiting_before = places_.counts().waiting;
            const std::size_t refused_before = ended(State::Refused);
            ids.push_back(take(caller));
            const int id = ids.back();
            comes_to_hold([&] {
                return state(id) != State::Waiting || places_.counts().waiting != waiting_before ||
                       ended(State::Refused) != refused_before;
            });
        }
        return ids;
    }

    State state(int id) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->takes.at(id).state;
    }
    runtime::CallerKey caller(int id) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->takes.at(id).caller;
    }
    int status(int id) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->takes.at(id).status;
    }
    std::string text(int id) const {
        std::lock_guard lock(shared_->mutex);
        return shared_->takes.at(id).text;
    }
    // Takes granted so far, in the order they were.
    std::vector<int> granted() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->granted;
    }
    std::size_t ended(State s) const {
        std::lock_guard lock(shared_->mutex);
        std::size_t n = 0;
        for (const auto& [id, t] : shared_->takes) n += t.state == s;
        return n;
    }
    // Gives a granted place back.
    void release(int id) {
        std::optional<runtime::SharedPlace> place;
        {
            std::lock_guard lock(shared_->mutex);
            auto& t = shared_->takes.at(id);
            place = std::move(t.place);
            t.state = State::Released;
        }
        place.reset();
    }
    // The client of a waiting take leaves.
    void leave(int id) {
        runtime::CancellationToken gone;
        {
            std::lock_guard lock(shared_->mutex);
            gone = shared_->takes.at(id).gone;
        }
        gone.cancel();
    }
    // Whether take `id` came to be in state `s` (bounded).
    bool comes_to(int id, State s) const {
        return comes_to_hold([&] { return state(id) == s; });
    }
    // Takes that have ended their task (granted, refused or cancelled).
    int done() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->done;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<int, Take> takes;
        std::vector<int> granted;
        int done = 0;
    };

    static runtime::Task<void> run(std::shared_ptr<Shared> shared, runtime::SharedPlaces& places, int id,
                                   runtime::CallerKey caller, runtime::CancellationToken gone) {
        State state = State::Cancelled;
        int status = 0;
        std::string text;
        std::optional<runtime::SharedPlace> place;
        try {
            place = co_await places.take(caller, gone);
            state = State::Held;
        } catch (const runtime::ServerBusy& e) {
            state = State::Refused;
            status = e.status();
            text = e.what();
        } catch (...) {
        }
        std::lock_guard lock(shared->mutex);
        auto& t = shared->takes.at(id);
        t.state = state;
        t.status = status;
        t.text = text;
        if (place) {
            t.place = std::move(place);
            shared->granted.push_back(id);
        }
        ++shared->done;
    }

    runtime::Runtime& rt_;
    runtime::SharedPlaces& places_;
    std::shared_ptr<Shared> shared_;
    int started_ = 0;
};

}  // namespace folioark::testing
