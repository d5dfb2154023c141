#pragma once
// Logins completed through the OIDC provider, kept so that the provider's back-channel
// logout and the user's own logout can end them.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct OidcSessionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string oidc_subject;
    std::string oidc_issuer;
    std::optional<std::string> oidc_session_id;
    std::optional<std::string> id_token_hint;  // the raw ID token of the login
    std::string created_at;
    std::optional<std::string> last_refreshed_at;
    bool revoked = false;

    static OidcSessionRow from_row(const db::Row& r);
};

namespace oidc_session {

// Inserts and reads the row back on the same connection. Throws ApiError::Internal
// "OIDC session not found after insert" when it cannot be read back.
OidcSessionRow create(db::Connection& c, std::int64_t user_id, std::string_view subject, std::string_view issuer,
                      const std::optional<std::string>& session_id, const std::optional<std::string>& id_token_hint);
std::optional<OidcSessionRow> find_by_id(db::Connection& c, std::int64_t id);
// Active sessions; the rows come in no particular order.
std::vector<OidcSessionRow> find_active_by_session_id(db::Connection& c, std::string_view session_id);
std::vector<OidcSessionRow> find_active_by_subject(db::Connection& c, std::string_view subject, std::string_view issuer);
std::vector<OidcSessionRow> find_active_for_user(db::Connection& c, std::int64_t user_id);
std::uint64_t revoke(db::Connection& c, std::int64_t id);
std::uint64_t revoke_all_for_user(db::Connection& c, std::int64_t user_id);

}  // namespace oidc_session
}  // namespace folioark::core::repository
