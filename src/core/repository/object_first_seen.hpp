#pragma once
// The objects a collection met unreferenced and dated ahead of the clock (table
// object_first_seen): such a date says nothing of when the object was written, so the
// collection counts its grace from the pass that first saw it with the same bytes.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::object_first_seen {

struct FirstSeen {
    std::string key;
    // Unix seconds.
    std::int64_t at = 0;
    std::uint64_t size = 0;
    std::optional<std::string> e_tag;
};

std::vector<FirstSeen> list(db::Connection& conn);
// Notes `seen` (its bytes first seen at its time), in place of what was noted under its key.
void note(db::Connection& writer, const FirstSeen& seen);
void forget(db::Connection& writer, const std::vector<std::string>& keys);

}  // namespace folioark::core::repository::object_first_seen
