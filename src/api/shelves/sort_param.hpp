#pragma once
// A stored sort setting ("title", "title,DESC") read into its field and direction. Used for
// shelves and libraries alike; the words are neither checked nor changed in case: whoever
// applies the setting decides what they mean.

#include "api/records/library_records.hpp"

#include <optional>
#include <string_view>

namespace folioark::api::shelves {

// None for a blank text or an empty field; the direction is "ASC" without a comma, else
// everything after the first comma, trimmed (possibly empty).
std::optional<SortSpec> parse_sort_param(std::string_view text);

}  // namespace folioark::api::shelves
