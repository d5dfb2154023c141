/*
 * Runs independent jobs side by side and waits for them all: report_member sends each job's
 * outcome through a oneshot channel, and run_members collects the outcomes in member order.
 */
#include "core/query/statistics/query_set.hpp"

#include "platform/runtime/oneshot.hpp"

#include <exception>
#include <string>

namespace folioark::core::query::stats_aggregates::detail {

namespace {
runtime::Task<void> report_member(runtime::Task<void> job, runtime::OneshotSender<std::exception_ptr> done) {
    auto failure = co_await runtime::failure_of(std::move(job));
    done.send(std::move(failure));
}
}  // namespace

runtime::Task<void> run_members(std::vector<runtime::Task<void>> jobs) {
    std::vector<runtime::OneshotReceiver<std::exception_ptr>> pending;
    pending.reserve(jobs.size());
    for (auto& job : jobs) {
        auto [sender, receiver] = runtime::oneshot<std::exception_ptr>();
        auto member = report_member(std::move(job), std::move(sender));
        std::string name = "statistics query";
        co_await runtime::spawn_here(std::move(member), std::move(name));
        pending.push_back(std::move(receiver));
    }
    std::exception_ptr first;
    // Receiving goes on after a failure, because other jobs may still be reading the caller's
    // frame; leaving at the first error would free it under them.
    for (auto& receiver : pending) {
        auto failure = co_await receiver.receive();
        if (failure && !first) first = failure;
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace folioark::core::query::stats_aggregates::detail
