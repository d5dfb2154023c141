#pragma once
// Which user a Kobo device (by its `x-kobo-deviceid`) belongs to. Written by the device
// authentication of tokenised calls; read by the reading-services calls, which carry no token,
// so a device id is a credential there: its lookup asks for a limiter place and finds a user
// only while that user's Kobo sync is on, and a new token or sync turned off ends the bindings.

#include "core/auth/secret_check.hpp"
#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::core::repository::kobo_device {

// The user the device is bound to, while that user's Kobo sync is on.
std::optional<std::int64_t> find_user_id(db::Connection& c, const auth::SecretCheckPlace& place,
                                         std::string_view hardware_id);
// The user the device is bound to now, whatever the settings: what a tokened call compares
// with its own user before it binds again.
std::optional<std::int64_t> find_owner(db::Connection& c, std::string_view hardware_id);
// The binding as a tokened call sees it: its user, and whether last_seen_at is recent enough
// (within `kSeenStamp`) that the call need not stamp it again.
inline constexpr std::string_view kSeenStamp = "-1 hour";
struct Binding {
    std::int64_t user_id = 0;
    bool seen_lately = false;
};
std::optional<Binding> find_binding(db::Connection& c, std::string_view hardware_id);
// Creates the binding for the user whose Kobo token `token` is, or stamps last_seen_at of that
// user's own, while that token is current; otherwise binds nothing. A new device of a user who
// has bound as many as the bound allows takes the place of the one whose last tokened call is
// oldest (its last_seen_at, the earliest bound among equal stamps): that one's reading-services
// calls are signed in again at its next sync. A device bound to another user stays theirs
// (until their token reset, sync turned off or removal ends the binding): that user is given
// back.
std::optional<std::int64_t> bind(db::Connection& c, std::string_view hardware_id, std::string_view token);
// The devices bound to the user.
std::int64_t count_for_user(db::Connection& c, std::int64_t user_id);
// Forgets every device of the user: a new Kobo token, or Kobo sync turned off, ends them.
void unbind_user(db::Connection& c, std::int64_t user_id);

}  // namespace folioark::core::repository::kobo_device
