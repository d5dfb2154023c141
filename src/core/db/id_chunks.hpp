#pragma once
// Lists of ids go to statements in pieces: far below the engine's bound-parameter limit, so
// lists of any length (a 100,000-book library) work instead of failing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace folioark::core::db {

inline constexpr std::size_t id_chunk_size = 500;

// Runs `fn` on consecutive pieces of `ids` of at most `chunk` ids each.
template <class Fn>
void for_each_id_chunk(std::span<const std::int64_t> ids, Fn&& fn, std::size_t chunk = id_chunk_size) {
    for (std::size_t at = 0; at < ids.size(); at += chunk) fn(ids.subspan(at, std::min(chunk, ids.size() - at)));
}

}  // namespace folioark::core::db
