#pragma once
// Cancellation tokens. Cancelling a token cancels every child token made from it (and theirs),
// never its parent. A task can poll a token, await its cancellation, or run some work until
// the token is cancelled, in which case the work's pending operation is cancelled too.
// Copies of a token share one state.

#include "platform/runtime/runtime.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace folioark::runtime {

// Work given up for its requester's or the server's sake, not for anything in its input:
// Cancelled, and FileWorkBusy (file_work.hpp). A catch that reads every failure as the input's
// fault (a file that cannot be read, a conversion that did not take) lets it through first:
//   } catch (const runtime::GivenUp&) { throw; } catch (const std::exception& e) { ... }
class GivenUp {
public:
    virtual ~GivenUp() = default;
};

// Whether `error` is a GivenUp.
bool given_up(const std::exception_ptr& error);

// Work given up because the one it was for is gone (the client of a request, say). The server
// logs a request that ends this way as abandoned, not as failed.
class Cancelled : public std::runtime_error, public GivenUp {
public:
    Cancelled() : std::runtime_error("cancelled: the client is gone") {}
};

class CancellationToken {
    struct State;

public:
    // A new root token, not cancelled.
    CancellationToken();

    // A token cancelled when this one is (at once if this one already is).
    CancellationToken child() const;

    // Idempotent; wakes every task awaiting this token or a descendant.
    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once if it already is). Cancelling the
    // awaiting operation itself makes it throw operation_aborted.
    Task<void> cancelled() const;

    // Runs `work` until it finishes or the token is cancelled, whichever comes first. On
    // cancellation the work's pending operation is cancelled, the work is waited for, and
    // std::nullopt is returned; otherwise the work's value (for void work: true) or exception.
    template <typename T>
    using Outcome = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;
    template <typename T>
    Task<Outcome<T>> run_until_cancelled(Task<T> work) const {
        return run_until(*this, std::move(work));
    }

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static Task<void> wait_for(std::shared_ptr<State> state);
    // True when `work` finished first.
    static Task<bool> race(std::shared_ptr<State> state, Task<void> work);

    // Static, with the token copied into the frame: the work may outlive the caller's token.
    template <typename T>
    static Task<Outcome<T>> run_until(CancellationToken token, Task<T> work) {
        if constexpr (std::is_void_v<T>) {
            bool finished = co_await race(token.state_, std::move(work));
            co_return finished ? Outcome<T>(true) : std::nullopt;
        } else {
            std::optional<T> out;
            // Named first: g++ 12 mishandles a temporary passed by value to a coroutine inside
            // a co_await expression (it is destroyed twice).
            Task<void> body = store(std::move(work), out);
            bool finished = co_await race(token.state_, std::move(body));
            if (!finished) co_return std::nullopt;
            co_return out;
        }
    }
    template <typename T>
    static Task<void> store(Task<T> work, std::optional<T>& out) {
        out.emplace(co_await std::move(work));
    }

    std::shared_ptr<State> state_;
};

}  // namespace folioark::runtime
