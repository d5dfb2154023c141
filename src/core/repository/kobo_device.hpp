#pragma once
// Which user a Kobo device (by its `x-kobo-deviceid`) belongs to. Written by the device
// authentication of tokenised calls; read by the reading-services calls, which carry no token.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::core::repository::kobo_device {

std::optional<std::int64_t> find_user_id(db::Connection& c, std::string_view hardware_id);
// Creates the binding or moves it to `user_id`, stamping last_seen_at.
void bind(db::Connection& c, std::string_view hardware_id, std::int64_t user_id);

}  // namespace folioark::core::repository::kobo_device
