#pragma once
// Several independent read queries of one request, run at once (each takes its own reader
// connection, the pool bounds how many run together) and collected in their order. Each
// query owns what it reads, so a request that goes away leaves nothing dangling. The first
// failure in order is the answer; the others are waited for and dropped.

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::browse {

namespace detail {
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
runtime::Task<void> run_one(runtime::Task<T> task, runtime::OneshotSender<Outcome<T>> done) {
    Outcome<T> outcome;
    try {
        outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    done.send(std::move(outcome));
}
}  // namespace detail

template <class T>
runtime::Task<std::vector<T>> join_all(std::vector<runtime::Task<T>> tasks) {
    std::vector<runtime::OneshotReceiver<detail::Outcome<T>>> pending;
    pending.reserve(tasks.size());
    for (auto& task : tasks) {
        auto [sender, receiver] = runtime::oneshot<detail::Outcome<T>>();
        auto job = detail::run_one<T>(std::move(task), std::move(sender));
        std::string name = "browse query";
        co_await runtime::spawn_here(std::move(job), std::move(name));
        pending.push_back(std::move(receiver));
    }
    std::vector<T> out;
    out.reserve(pending.size());
    std::exception_ptr first;
    for (auto& receiver : pending) {
        auto outcome = co_await receiver.receive();
        if (outcome.error) {
            if (!first) first = outcome.error;
        } else if (!first) {
            out.push_back(std::move(*outcome.value));
        }
    }
    if (first) std::rethrow_exception(first);
    co_return out;
}

}  // namespace folioark::api::browse
