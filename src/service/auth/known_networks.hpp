#pragma once
// The networks the login limiter remembers each account passing from, kept in the catalogue
// (repository/login_known_network.hpp): past an account's bound of failures its owner's networks
// keep their own window, and a restart must not forget them, or strangers could lock the owner
// out of every network after each restart. Each network is written when the limiter first
// remembers it and once a day at most after (a write of its own, as an audit entry is); the start
// reads back those of the known life, and forgets the older ones.

#include "service/core_names.hpp"

#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/auth/login_limiter.hpp"

namespace folioark::service::auth {

// Reads the networks passed from within LOGIN_KNOWN_NETWORK_LIFE into `limiter` and removes the
// older ones. A catalogue that cannot be read is logged at WARN and leaves the limiter as it was.
runtime::Task<void> restore_known_networks(const db::Database& db, LoginLimiter& limiter);

// From now on, every network the limiter tells of (LoginLimiter::on_remembered) is written on
// `executor`; a failed write is logged at WARN and changes nothing else.
void keep_known_networks(const db::Database& db, LoginLimiter& limiter, const runtime::Executor& executor);

}  // namespace folioark::service::auth
