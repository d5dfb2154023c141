#pragma once
// File work: parsing, decoding and converting users' files (metadata read on an upload, a
// bookdrop file, an import, a refresh or a write-back; a file's metadata shown; covers taken
// from files and pictures decoded; the readers' archive and PDF work; the Kobo conversion).
// What a file costs is its own affair, so such work runs on a pool of its own, a thread per
// core, and never on the threads that the database and the HTTP answers use: however much of
// it is asked for, a login or a page of books is answered meanwhile.
//
// A job waits for a thread without holding one; the threads are the "file-work" row of the
// places table (places.hpp): at most half of them (one at least) run one user's jobs at once,
// and the waiting jobs are served in turn by user, one holding fewest threads first, so that a
// reader who loops over a costly file waits on their own jobs while another user's read takes
// the next free thread. Past a user's share of the queue, or a full queue that no user holding
// more can make room in, a job is refused at once (FileWorkBusy), unless it is a piece of an
// answer under way (FileWorkFor::piece_of), which only waits. The server's own work (imports,
// scans, tasks) is bounded by the threads alone, and takes its turn as one more user. A job
// whose requester is gone leaves the queue without running, and one that runs can see that it
// should stop (file_work_stopped(), which long loops consult). When the server stops, the
// queue is emptied and every running job is told to stop.

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/stop_point.hpp"
#include "platform/runtime/work_gate.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace folioark::runtime {


// Who a job is for: the token that says its requester is gone, and the user it is done for
// (0: the server's own work).
struct FileWorkFor {
    FileWorkFor() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a token alone is work of no user.
    FileWorkFor(CancellationToken gone) : gone(std::move(gone)) {}
    FileWorkFor(CancellationToken gone, std::int64_t user) : gone(std::move(gone)), user(user) {}
    // A piece of an answer whose head has gone out (a comic page or an EPUB resource inflated
    // piece by piece as its client takes it). It waits its turn, in its user's share, but is
    // never refused for a full queue: a refusal now would cut a 200 short. The answer holds
    // its archive's open-file place, so the pieces under way are bounded by those places.
    static FileWorkFor piece_of(const OpenFilePlace& answer, CancellationToken gone, std::int64_t user) {
        FileWorkFor out(std::move(gone), user);
        out.under_way = static_cast<bool>(answer);
        return out;
    }
    CancellationToken gone;
    std::int64_t user = 0;
    bool under_way = false;
};

// File work refused for the server's sake: its queue is full, or the server is stopping. The
// HTTP layer answers it 503 with this text.
class FileWorkBusy : public std::runtime_error, public GivenUp {
public:
    FileWorkBusy() : std::runtime_error("Too many files are being read at once; try again shortly") {}
    explicit FileWorkBusy(const char* text) : std::runtime_error(text) {}
};

struct FileWorkCounts {
    std::size_t running = 0;
    std::size_t waiting = 0;
    // Jobs that left the queue without running because their requester was gone or the
    // server stopped.
    std::uint64_t given_up = 0;
    // Jobs that ran and ended with Cancelled: they saw that they should stop.
    std::uint64_t stopped = 0;
};
FileWorkCounts file_work_counts();

namespace detail {
// `first`: the gate whose place the job takes before its thread (none: the job takes one only
// when it needs one, file_work_place).
Task<void> run_file_job(Job<void()> job, FileWorkFor requester, PlaceGate* first = nullptr);

template <typename R>
Task<R> file_value(Job<R()> job, FileWorkFor requester, PlaceGate* first = nullptr) {
    std::optional<R> out;
    // Named first: see the note at blocking().
    Job<void()> fill([&job, &out] { out.emplace(job()); });
    co_await run_file_job(std::move(fill), std::move(requester), first);
    co_return std::move(*out);
}
}  // namespace detail

// Awaits `fn()` on the file-work pool (the note at blocking() on building `fn` holds here
// too). Throws Cancelled when the requester is gone (or the server stops) before the job has
// a thread, and FileWorkBusy when the queue or the user's share of it is full, or the server
// stops first.
template <typename F>
auto file_work(F fn, FileWorkFor requester = {}) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return detail::run_file_job(Job<void()>(std::move(fn)), std::move(requester));
    } else {
        return detail::file_value<R>(Job<R()>(std::move(fn)), std::move(requester));
    }
}

// file_work, the job holding a place of `gate` taken before its thread (waited for without a
// thread, in the requester's share of the gate, in turn) and lent to it (PlaceGate::Lend): for
// work that always needs one, such as decoding a picture. Throws as file_work does, and
// Cancelled when the requester is gone before the place is taken.
template <typename F>
auto file_work_holding(PlaceGate& gate, F fn, FileWorkFor requester = {}) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return detail::run_file_job(Job<void()>(std::move(fn)), std::move(requester), &gate);
    } else {
        return detail::file_value<R>(Job<R()>(std::move(fn)), std::move(requester), &gate);
    }
}

// A place of `gate` for the work of this thread, never waited for on a pool thread. In a
// file-work job: the place the job holds (a place it freed comes back to it), else one free now
// in its requester's share; when none is free the job gives its thread back, waits for a place
// without a thread, in turn, and runs again from its start holding it, so a job must not have
// done what it cannot do twice before it asks. A job that asks while its place is out (a
// second picture held at once) is refused with std::logic_error. Off the pools (a command's or
// a test's own thread): waits for one. Elsewhere on a server thread: std::logic_error.
PlaceGate::Place file_work_place(PlaceGate& gate);

// On a file-work thread: the user the job runs for (0: the server's own work). Elsewhere none.
// What the places a job's own code takes (an archive entry's decompression) count it by.
std::optional<std::int64_t> file_work_user();

// On a file-work thread: whether the job's requester is gone or the server stops. Elsewhere
// false. Cheap enough for a loop to ask every few thousand steps. Every work budget's charge
// asks it (stop_point.hpp), so a loop that charges one need not.
bool file_work_stopped();
// When file_work_stopped(): throws FileWorkStop, which the job's awaiter receives as Cancelled
// when the requester is gone, else as FileWorkBusy ("The server is stopping"). Either way the
// job is counted as stopped.
void throw_if_file_work_stopped();

// Called once when the server stops: queued jobs leave the queue, running jobs are told to
// stop, and later jobs are refused with FileWorkBusy ("The server is stopping").
void stop_file_work();
// Whether stop_file_work() was called: a FileWorkBusy then means the server stops rather than
// a full queue.
bool file_work_stopping();
// Waits at most `bound` for every running file job to end; whether they all did.
bool wait_file_work_idle(std::chrono::steady_clock::duration bound);

}  // namespace folioark::runtime
