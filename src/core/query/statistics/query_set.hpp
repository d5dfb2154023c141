#pragma once
// Independent aggregate queries of one statistics answer, started together as heavy reads
// (each member takes its own reader connection and heavy-read permit, under its time limit) and
// collected in member order. Members own what they read (their SQL and binds are copied in),
// and the set waits for every member before it returns, so a failing member never leaves
// another reading freed memory. The first failure in member order is rethrown; nothing of a
// failed set is returned.

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace folioark::core::query::stats_aggregates {

namespace detail {

// Starts every job at once on the caller's executor and waits for all of them.
runtime::Task<void> run_members(std::vector<runtime::Task<void>> jobs);

template <std::size_t I, class Slots, class Fn>
runtime::Task<void> fill_slot(db::Database db, std::shared_ptr<Slots> slots, Fn fn) {
    auto value = co_await db.heavy_read(std::move(fn));
    std::get<I>(*slots).emplace(std::move(value));
}

}  // namespace detail

// Runs fn(Connection&) for every member concurrently and returns their results in order.
template <class... F>
auto read_together(const db::Database& db, F... members)
    -> runtime::Task<std::tuple<std::invoke_result_t<F&, db::Connection&>...>> {
    using Slots = std::tuple<std::optional<std::invoke_result_t<F&, db::Connection&>>...>;
    auto slots = std::make_shared<Slots>();
    std::vector<runtime::Task<void>> jobs;
    jobs.reserve(sizeof...(F));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (jobs.push_back(detail::fill_slot<I>(db, slots, std::move(members))), ...);
    }(std::index_sequence_for<F...>{});
    co_await detail::run_members(std::move(jobs));
    co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<std::invoke_result_t<F&, db::Connection&>...>{std::move(*std::get<I>(*slots))...};
    }(std::index_sequence_for<F...>{});
}

}  // namespace folioark::core::query::stats_aggregates
