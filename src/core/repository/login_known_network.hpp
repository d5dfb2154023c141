#pragma once
// The networks accounts passed a check of their secret from (table login_known_network), which
// the login limiter reads at start and adds to as it remembers them
// (service/auth/known_networks.hpp).

#include "core/db/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace folioark::core::repository::login_known_network {

struct KnownNetworkRow {
    std::string kind;     // the kind of secret, as the limiter names it
    std::string account;  // the digest of the account's name, in hex
    std::int64_t network = 0;
    std::int64_t passed_at = 0;  // epoch seconds
};

// Records a pass, keeping the later of two passes of one network, and then the latest
// `per_account` networks of the account alone.
void remember(db::Connection& writer, const KnownNetworkRow& row, std::size_t per_account);
// Removes every pass before `before` (epoch seconds); the count.
std::uint64_t forget_before(db::Connection& writer, std::int64_t before);
// The latest `limit` passes at or after `since`, oldest first: past the limit the oldest are
// left out, as the limiter would forget them first.
std::vector<KnownNetworkRow> since(db::Connection& c, std::int64_t since, std::size_t limit);

}  // namespace folioark::core::repository::login_known_network
