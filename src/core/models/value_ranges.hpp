#pragma once
// The ranges of the numbers clients send that the catalogue stores and counts with: a value
// outside them is refused with 400 where it comes in, never stored (the statistics, the devices
// and the readers would count it as it stands).

#include "core/error/api_error.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace folioark::core::models::ranges {

// A personal rating is out of 10 (two per star: 8 or more is "Rated 4-5"); 0 and null mean
// unrated, which the reset routes set.
inline constexpr std::int64_t min_personal_rating = 1;
inline constexpr std::int64_t max_personal_rating = 10;
// A reading session longer than a day is no session but a reader left open.
inline constexpr std::int64_t max_session_seconds = 24 * 60 * 60;

inline void check_personal_rating(std::int64_t rating, std::string_view field = "rating") {
    if (rating < min_personal_rating || rating > max_personal_rating) {
        throw ApiError::bad_request(std::string(field) + " must be a whole number from 1 to 10 (two per star)");
    }
}

// A percentage of a book: a finite number from 0 to 100.
inline void check_percent(double value, std::string_view field) {
    if (!std::isfinite(value) || value < 0 || value > 100) {
        throw ApiError::bad_request(std::string(field) + " must be a number from 0 to 100");
    }
}

// A change of a percentage: from -100 to 100.
inline void check_percent_change(double value, std::string_view field) {
    if (!std::isfinite(value) || value < -100 || value > 100) {
        throw ApiError::bad_request(std::string(field) + " must be a number from -100 to 100");
    }
}

inline void check_session_seconds(std::int64_t seconds, std::string_view field = "durationSeconds") {
    if (seconds < 0) throw ApiError::bad_request(std::string(field) + " must not be negative");
    if (seconds > max_session_seconds) {
        throw ApiError::bad_request(std::string(field) + " must be at most 86400 (one day)");
    }
}

}  // namespace folioark::core::models::ranges
