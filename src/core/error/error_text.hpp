#pragma once
// The text of a failure as the API words it: an ApiError's own text, a DatabaseError as the
// ApiError it becomes ("Database error: ..."), anything else its what(). Commands and logs
// that report a failed step use it, so a database failure reads the same on every road.

#include <exception>
#include <string>

namespace folioark::core {

std::string error_text(const std::exception& failure);
std::string error_text(const std::exception_ptr& failure);

}  // namespace folioark::core
