#include "media/processor/name_list.hpp"

#include <algorithm>

namespace folioark::media::processor {

bool NameList::add(std::string_view name) {
    if (full()) return false;
    ++read_;
    // At most the bound of names is held, so a scan finds a repeat as fast as a hash would.
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
    return true;
}

std::vector<std::string> bounded_names(const std::vector<std::string>& names) {
    NameList list;
    for (const auto& name : names) {
        if (!list.add(name)) break;
    }
    return list.take();
}

}  // namespace folioark::media::processor
