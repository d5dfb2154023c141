#pragma once
// ISBNs as the ISBN check compares them.

#include <cstddef>
#include <string>
#include <string_view>

namespace folioark::api::books {

// The most ISBNs one check may send, and how many go into one statement.
inline constexpr std::size_t max_isbns_per_check = 10000;
inline constexpr std::size_t isbn_batch_size = 500;

// Every "-" and Unicode blank removed, the rest upper-cased (Unicode rules). No length, digit
// or check-digit rule: a scanned or typed text is looked up as it is.
std::string normalise_isbn(std::string_view isbn);

}  // namespace folioark::api::books
