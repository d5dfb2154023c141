#include "platform/runtime/file_work.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/shares.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace folioark::runtime {
namespace {

constexpr std::string_view kFileWorkTarget = "folioark_platform::file_work";

struct Ledger {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t given_up = 0;
    std::uint64_t stopped = 0;
    bool stopping = false;
    // The tokens of the jobs in the queue, cancelled when the server stops.
    std::list<CancellationToken> queued;
};

// Never destroyed: a job still running when the process ends refers to it.
Ledger& ledger() {
    static auto* kept = new Ledger();
    return *kept;
}

std::atomic<bool> server_stopping{false};

// A place per thread of the pool, in the user's share: a job takes one before it is posted, so
// the pool's own queue never holds more than its threads can take.
SharedPlaces& threads() {
    static const std::shared_ptr<SharedPlaces> places = make_places(Place::FileWork);
    return *places;
}

// The token of the job this thread runs, when it runs one, and its user.
thread_local const CancellationToken* running_for = nullptr;
thread_local std::int64_t running_user = 0;

constexpr const char* kStopping = "The server is stopping";

// Thrown from a job that needs a place of `gate` when none is free: its thread goes back to the
// pool while it waits. No std::exception, for the reason FileWorkStop is none: the readers must
// not take it for a part of the file they cannot read.
struct PlaceWanted {
    PlaceGate* gate;
};

bool is_cancelled_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const FileWorkBusy&) {
        return server_stopping.load();
    } catch (...) {
        return false;
    }
}

// Why a job that did not run, or stopped, ends: its requester left, or the server stops.
std::exception_ptr refusal_for(const CancellationToken& gone) {
    if (gone.is_cancelled()) return std::make_exception_ptr(Cancelled());
    return std::make_exception_ptr(FileWorkBusy(kStopping));
}

}  // namespace

FileWorkCounts file_work_counts() {
    auto& l = ledger();
    std::lock_guard guard(l.mutex);
    return {l.running, l.waiting, l.given_up, l.stopped};
}

// A job's place in the queue, left when the job gets its thread or gives up, and also when its
// task is destroyed while it waits (the runtime ending), so the counts never keep a ghost.
class QueueEntry {
public:
    QueueEntry(Ledger& l, CancellationToken token) : l_(l) {
        ++l_.waiting;
        at_ = l_.queued.insert(l_.queued.end(), std::move(token));
    }
    QueueEntry(const QueueEntry&) = delete;
    QueueEntry& operator=(const QueueEntry&) = delete;
    ~QueueEntry() {
        if (!left_) {
            std::lock_guard guard(l_.mutex);
            leave();
        }
    }
    // With the ledger's mutex held.
    void leave() {
        if (left_) return;
        left_ = true;
        --l_.waiting;
        l_.queued.erase(at_);
    }

private:
    Ledger& l_;
    std::list<CancellationToken>::iterator at_;
    bool left_ = false;
};

namespace detail {

Task<void> run_file_job(Job<void()> job, FileWorkFor requester, PlaceGate* first) {
    auto& l = ledger();
    const CancellationToken gone = std::move(requester.gone);
    // Its own token, so that a stop can take it out of the queue whoever else holds `gone`.
    const CancellationToken waiting = gone.child();
    std::optional<QueueEntry> entry;
    {
        std::lock_guard guard(l.mutex);
        if (l.stopping || gone.is_cancelled()) {
            ++l.given_up;
            std::rethrow_exception(refusal_for(gone));
        }
        entry.emplace(l, waiting);
        log::debug(kFileWorkTarget, "File work queued",
                   {{"running", static_cast<std::int64_t>(l.running)}, {"waiting", static_cast<std::int64_t>(l.waiting)},
                    {"user", requester.user}});
    }
    const CallerKey caller = requester.user != 0 ? CallerKey::user(requester.user) : CallerKey::server();
    // A piece of an answer under way only waits: a refusal now would cut a 200 short; and so
    // does a job that had a thread already and gave it back for a place.
    WhenFull when_full = requester.under_way ? WhenFull::Wait : WhenFull::Refuse;
    // The place of `first` the job holds, taken before its thread and lent to it there.
    PlaceGate* lent_gate = first;
    PlaceGate::Place lent;
    for (;;) {
        std::optional<SharedPlace> place;
        std::exception_ptr refused;
        bool busy = false;
        try {
            if (lent_gate && !lent) {
                auto taking = lent_gate->take(waiting, requester.user);
                lent = co_await std::move(taking);
            }
            place = co_await threads().take(caller, waiting, when_full);
        } catch (const ServerBusy&) {
            busy = true;
        } catch (...) {
            refused = std::current_exception();
        }
        std::size_t queued_now = 0;
        std::size_t running_now = 0;
        {
            std::lock_guard guard(l.mutex);
            entry->leave();
            if (l.stopping || ((refused || busy) && gone.is_cancelled())) {
                refused = refusal_for(gone);
                busy = false;
            }
            // Refused for want of room (not given up): thrown as it was said.
            if (busy) refused = std::make_exception_ptr(FileWorkBusy());
            else if (refused) ++l.given_up;
            else ++l.running;
            queued_now = l.waiting;
            running_now = l.running;
        }
        if (refused) {
            log::debug(kFileWorkTarget, "File work given up before it ran",
                       {{"running", static_cast<std::int64_t>(running_now)}, {"waiting", static_cast<std::int64_t>(queued_now)}});
            std::rethrow_exception(refused);
        }
        std::exception_ptr error;
        PlaceGate* wanted = nullptr;
        // The count is taken back on the file thread itself, so that a wait for idleness at exit
        // sees the thread's end, not the resumption of its awaiting task.
        auto body = [&job, &error, &wanted, &gone, &l, &lent, user = requester.user] {
            running_for = &gone;
            running_user = user;
            detail::file_work_stop_wanted = &file_work_stopped;
            try {
                const PlaceGate::Lend lend(lent, user);
                job();
            } catch (const PlaceWanted& w) {
                wanted = w.gate;
            } catch (const FileWorkStop&) {
                error = refusal_for(gone);
            } catch (...) {
                error = std::current_exception();
            }
            detail::file_work_stop_wanted = nullptr;
            running_for = nullptr;
            const bool stopped = error && is_cancelled_error(error);
            std::size_t running = 0;
            std::size_t waiting_now = 0;
            {
                std::lock_guard guard(l.mutex);
                --l.running;
                if (stopped) ++l.stopped;
                running = l.running;
                waiting_now = l.waiting;
                if (l.running == 0) l.idle.notify_all();
            }
            log::debug(kFileWorkTarget, wanted ? "File work gave its thread back to wait for a place" : "File work ended",
                       {{"outcome", wanted ? "waits" : (stopped ? "stopped" : (error ? "failed" : "done"))},
                        {"running", static_cast<std::int64_t>(running)},
                        {"waiting", static_cast<std::int64_t>(waiting_now)}});
        };
        co_await run_on_blocking_pool(body, Pool::file);
        place.reset();
        if (error) std::rethrow_exception(error);
        if (!wanted) co_return;
        // It waits again, now for a place without a thread, then for a thread holding it.
        lent_gate = wanted;
        when_full = WhenFull::Wait;
        std::lock_guard guard(l.mutex);
        if (l.stopping || gone.is_cancelled()) {
            ++l.given_up;
            std::rethrow_exception(refusal_for(gone));
        }
        entry.emplace(l, waiting);
    }
}

}  // namespace detail

PlaceGate::Place file_work_place(PlaceGate& gate) {
    if (!running_for) return gate.take_blocking();
    bool began_with_place = false;
    if (auto place = gate.take_lent(&began_with_place)) return place;
    // Its one place is out, in what it made: a second would be waited for while holding one.
    if (began_with_place) throw std::logic_error("a file job asked for a second place of a gate while holding one");
    throw PlaceWanted{&gate};
}

std::optional<std::int64_t> file_work_user() {
    if (!running_for) return std::nullopt;
    return running_user;
}

bool file_work_stopped() {
    if (!running_for) return false;
    return server_stopping.load(std::memory_order_relaxed) || running_for->is_cancelled();
}

void throw_if_file_work_stopped() {
    if (file_work_stopped()) throw FileWorkStop{};
}

bool file_work_stopping() { return server_stopping.load(); }

void stop_file_work() {
    server_stopping.store(true);
    std::list<CancellationToken> queued;
    {
        auto& l = ledger();
        std::lock_guard guard(l.mutex);
        l.stopping = true;
        queued = l.queued;
    }
    for (const auto& token : queued) token.cancel();
}

bool wait_file_work_idle(std::chrono::steady_clock::duration bound) {
    auto& l = ledger();
    std::unique_lock lock(l.mutex);
    return l.idle.wait_for(lock, bound, [&l] { return l.running == 0; });
}

}  // namespace folioark::runtime
