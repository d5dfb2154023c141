#pragma once
// A tuple for declaration lists (a record's JSON members, a row's columns): a plain aggregate
// with each element in a base of its own. A std::tuple of fifty elements costs every file that
// sees it seconds of constructor constraints; this one costs next to nothing.

#include <cstddef>
#include <utility>

namespace folioark::meta {

namespace detail {
template <std::size_t I, class T>
struct Slot {
    T value;
};
template <class Indices, class... Ts>
struct Flat;
template <std::size_t... I, class... Ts>
struct Flat<std::index_sequence<I...>, Ts...> : Slot<I, Ts>... {
    static constexpr std::size_t size = sizeof...(Ts);
};
template <std::size_t... I, class... Ts>
constexpr Flat<std::index_sequence<I...>, Ts...> make_flat(std::index_sequence<I...>, Ts... values) {
    return {Slot<I, Ts>{values}...};
}
}  // namespace detail

template <class... Ts>
using FlatTuple = detail::Flat<std::index_sequence_for<Ts...>, Ts...>;

template <class... Ts>
constexpr FlatTuple<Ts...> flat_tuple(Ts... values) {
    return detail::make_flat(std::index_sequence_for<Ts...>{}, values...);
}

// The I-th element.
template <std::size_t I, class T>
constexpr const T& get(const detail::Slot<I, T>& slot) {
    return slot.value;
}

// f(elements...).
template <class F, std::size_t... I, class... Ts>
constexpr decltype(auto) apply(F&& f, const detail::Flat<std::index_sequence<I...>, Ts...>& t) {
    return std::forward<F>(f)(static_cast<const detail::Slot<I, Ts>&>(t).value...);
}

// The elements of `a`, then those of `b`.
template <class A, class B>
constexpr auto concat(const A& a, const B& b) {
    return meta::apply([&b](const auto&... x) { return meta::apply([&x...](const auto&... y) { return flat_tuple(x..., y...); }, b); },
                       a);
}

}  // namespace folioark::meta
