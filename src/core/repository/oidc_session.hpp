#pragma once
// Logins completed through the OIDC provider, kept so that the provider's back-channel
// logout and the user's own logout can end them.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "core/users/user_bounds.hpp"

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

    static constexpr auto columns() {
        using S = OidcSessionRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("oidc_subject", &S::oidc_subject),
            fields::column("oidc_issuer", &S::oidc_issuer),
            fields::column("oidc_session_id", &S::oidc_session_id),
            fields::column("id_token_hint", &S::id_token_hint),
            fields::column("created_at", &S::created_at),
            fields::column("last_refreshed_at", &S::last_refreshed_at),
            fields::column("revoked", &S::revoked));
    }
    static OidcSessionRow from_row(const db::Row& r);
};

// The declaration's bound (core/users/user_bounds.hpp, `history::oidc_sessions`).
inline constexpr std::int64_t live_oidc_sessions_per_user = users::history_bound::live_oidc_sessions.max;

namespace oidc_session {

// Inserts and reads the row back on the same connection. Throws ApiError::Internal
// "OIDC session not found after insert" when it cannot be read back. The user's live sessions
// past live_oidc_sessions_per_user are revoked, oldest first.
OidcSessionRow create(db::Connection& c, std::int64_t user_id, std::string_view subject, std::string_view issuer,
                      const std::optional<std::string>& session_id, const std::optional<std::string>& id_token_hint);
std::optional<OidcSessionRow> find_by_id(db::Connection& c, std::int64_t id);
// Active sessions; the rows come in no particular order.
std::vector<OidcSessionRow> find_active_by_session_id(db::Connection& c, std::string_view session_id);
std::vector<OidcSessionRow> find_active_by_subject(db::Connection& c, std::string_view subject, std::string_view issuer);
std::vector<OidcSessionRow> find_active_for_user(db::Connection& c, std::int64_t user_id);
std::uint64_t revoke(db::Connection& c, std::int64_t id);
std::uint64_t revoke_all_for_user(db::Connection& c, std::int64_t user_id);
// Removes at most `batch` revoked sessions begun more than `grace_days` days ago (no road reads
// a revoked session again); the count.
std::uint64_t remove_ended(db::Connection& writer, std::uint64_t grace_days, std::uint64_t batch);

}  // namespace oidc_session
}  // namespace folioark::core::repository
