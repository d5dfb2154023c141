#pragma once
// The one road by which a user's credentials end: every event of core/auth/credential_ends.hpp
// calls these two steps, which do exactly what the table's pairs name for the event.
//
//   co_await db.transaction([&](db::Connection& c) {
//       repo::user::update_password(c, user_id, hash, false);
//       end_stored_grants(c, CredentialEvent::PasswordChanged, user_id);
//   });
//   co_await end_live_grants(state.events, CredentialEvent::PasswordChanged, user_id);

#include "service/core_names.hpp"

#include "core/auth/credential_ends.hpp"
#include "core/db/connection.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/events.hpp"

#include <cstdint>

namespace folioark::service::auth {

using core::auth::CredentialEvent;

// Inside the event's own transaction, so that the event and what it ends commit together:
// revokes the refresh tokens, closes the OIDC sessions, records the end against which later
// CONNECT frames check their token's issue time, and forgets the Kobo devices, as named.
void end_stored_grants(db::Connection& c, CredentialEvent event, std::int64_t user_id);

// Once the event has committed: ends the user's live sessions when the table names them, with
// the ERROR frame of core::auth::ended_session_message. A CONNECT checked before the commit
// is refused at its registration (see StompBroker::register_session), so none slips through.
runtime::Task<void> end_live_grants(stomp::events::EventPublisher events, CredentialEvent event,
                                    std::int64_t user_id);

}  // namespace folioark::service::auth
