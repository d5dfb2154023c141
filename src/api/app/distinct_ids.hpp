#pragma once
// The ids of a list a client sent, each once, in the order first sent: a bulk change does the
// work of an id once however often its list repeats it.

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace folioark::api {

inline std::vector<std::int64_t> distinct_ids(std::vector<std::int64_t> ids) {
    std::unordered_set<std::int64_t> seen;
    seen.reserve(ids.size());
    std::erase_if(ids, [&seen](std::int64_t id) { return !seen.insert(id).second; });
    return ids;
}

}  // namespace folioark::api
