#include "service/auth/credential_end.hpp"

#include "core/auth/clock.hpp"
#include "core/repository/kobo_device.hpp"
#include "core/repository/kobo_settings.hpp"
#include "core/repository/koreader_user.hpp"
#include "core/repository/opds_user.hpp"
#include "platform/crypto/crypto.hpp"
#include "core/repository/oidc_session.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/session_end.hpp"

#include <string>

namespace folioark::service::auth {

namespace {
namespace repo = core::repository;
using core::auth::ends;
using core::auth::Grant;
}  // namespace

void end_stored_grants(db::Connection& c, CredentialEvent event, std::int64_t user_id) {
    if (ends(event, Grant::RefreshTokens)) repo::refresh_token::revoke_all_for_user(c, user_id);
    if (ends(event, Grant::OidcSessions)) repo::oidc_session::revoke_all_for_user(c, user_id);
    // From the next second: a token issued before this write, in this very second too, is
    // refused; the issuer dates one made after it from that second (token_pair.cpp).
    if (ends(event, Grant::EarlierAccessTokens)) repo::session_end::mark(c, user_id, core::auth::unix_now() + 1);
    if (ends(event, Grant::KoboDeviceBindings)) repo::kobo_device::unbind_user(c, user_id);
    if (ends(event, Grant::DeviceCredentials)) {
        repo::opds_user::delete_all_for_user(c, user_id);
        repo::koreader_user::delete_for_user(c, user_id);
        // A fresh token nobody has seen; the user reads it from the Kobo settings to set the
        // reader up again. A user who never had one gets none.
        if (repo::kobo_settings::find_by_user_id(c, user_id)) repo::kobo_settings::upsert_token(c, user_id, crypto::uuid_v4());
    }
}

runtime::Task<void> end_live_grants(stomp::events::EventPublisher events, CredentialEvent event,
                                    std::int64_t user_id) {
    if (!ends(event, Grant::LiveSessions)) co_return;
    std::optional<std::string> message;
    if (const auto text = core::auth::ended_session_message(event)) message = std::string(*text);
    auto ending = events.end_user_sessions(user_id, std::move(message));
    co_await std::move(ending);
}

}  // namespace folioark::service::auth
