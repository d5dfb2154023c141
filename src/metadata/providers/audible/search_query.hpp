#pragma once
// The keyword text of an Audible catalogue search.

#include "metadata/fetched_metadata.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::metadata::providers::audible {

// The runs of letters, combining marks and ASCII digits, joined by single spaces.
std::string clean_search_words(std::string_view text);
// Title (or file name without extension) and author, cleaned; none when nothing is left.
std::optional<std::string> build_search_query(const BookQuery& book, const FetchMetadataRequest& request);

}  // namespace folioark::metadata::providers::audible
