#include "platform/runtime/file_work.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/shares.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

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
    // The share of each user with a job queued or running; gone with the user's last job.
    struct Share {
        Semaphore threads{file_work_user_threads()};
        std::size_t jobs = 0;  // running or waiting
    };
    std::map<std::int64_t, Share> shares;
};

// Never destroyed: a job still running when the process ends refers to it.
Ledger& ledger() {
    static auto* kept = new Ledger();
    return *kept;
}

std::atomic<bool> server_stopping{false};

// A place per thread of the pool: a job takes one before it is posted, so the pool's own
// queue never holds more than its threads can take.
Semaphore& threads() {
    static Semaphore places(file_work_pool_size());
    return places;
}

// The token of the job this thread runs, when it runs one.
thread_local const CancellationToken* running_for = nullptr;

constexpr const char* kStopping = "The server is stopping";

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

// A job's hold on its user's share, from its arrival to its end; the share is dropped with the
// last one. With the ledger's mutex held when made.
class ShareHold {
public:
    ShareHold(Ledger& l, std::int64_t user) : l_(l), user_(user), share_(&l.shares[user]) { ++share_->jobs; }
    ShareHold(const ShareHold&) = delete;
    ShareHold& operator=(const ShareHold&) = delete;
    ~ShareHold() {
        std::lock_guard guard(l_.mutex);
        if (--share_->jobs == 0) l_.shares.erase(user_);
    }
    Ledger::Share& share() { return *share_; }

private:
    Ledger& l_;
    std::int64_t user_;
    Ledger::Share* share_;
};

}  // namespace

std::size_t file_work_user_threads() { return std::max<std::size_t>(1, file_work_pool_size() / 2); }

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

Task<void> run_file_job(Job<void()> job, FileWorkFor requester) {
    auto& l = ledger();
    const CancellationToken gone = std::move(requester.gone);
    // Its own token, so that a stop can take it out of the queue whoever else holds `gone`.
    const CancellationToken waiting = gone.child();
    std::optional<QueueEntry> entry;
    std::optional<ShareHold> hold;
    {
        std::lock_guard guard(l.mutex);
        if (l.stopping || gone.is_cancelled()) {
            ++l.given_up;
            std::rethrow_exception(refusal_for(gone));
        }
        if (!requester.under_way && l.waiting >= kFileWorkQueueLimit) throw FileWorkBusy();
        if (requester.user != 0) {
            auto found = l.shares.find(requester.user);
            if (!requester.under_way && found != l.shares.end() &&
                found->second.jobs >= file_work_user_threads() + kFileWorkUserQueueLimit) {
                throw FileWorkBusy();
            }
            hold.emplace(l, requester.user);
        }
        entry.emplace(l, waiting);
        log::debug(kFileWorkTarget, "File work queued",
                   {{"running", static_cast<std::int64_t>(l.running)}, {"waiting", static_cast<std::int64_t>(l.waiting)},
                    {"user", requester.user}});
    }
    std::optional<Semaphore::Permit> user_place;
    std::optional<Semaphore::Permit> place;
    std::exception_ptr refused;
    try {
        // The user's share first: jobs past it wait there, out of the way of other users'.
        if (hold) user_place = co_await take_place(hold->share().threads, waiting);
        place = co_await take_place(threads(), waiting);
    } catch (...) {
        refused = std::current_exception();
    }
    std::size_t queued_now = 0;
    std::size_t running_now = 0;
    {
        std::lock_guard guard(l.mutex);
        entry->leave();
        if (l.stopping || (refused && gone.is_cancelled())) refused = refusal_for(gone);
        if (refused) ++l.given_up;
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
    // The count is taken back on the file thread itself, so that a wait for idleness at exit
    // sees the thread's end, not the resumption of its awaiting task.
    auto body = [&job, &error, &gone, &l] {
        running_for = &gone;
        detail::file_work_stop_wanted = &file_work_stopped;
        try {
            job();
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
        log::debug(kFileWorkTarget, "File work ended",
                   {{"outcome", stopped ? "stopped" : (error ? "failed" : "done")},
                    {"running", static_cast<std::int64_t>(running)},
                    {"waiting", static_cast<std::int64_t>(waiting_now)}});
    };
    co_await run_on_blocking_pool(body, Pool::file);
    place.reset();
    user_place.reset();
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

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
