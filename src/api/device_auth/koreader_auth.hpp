#pragma once
// KOReader sync authentication: the plug-in sends the account name in `x-auth-user` and the
// MD5 key of its password in `x-auth-key`. Refusals are plain text, as the plug-in expects.

#include "api/app/route.hpp"
#include "platform/http/rejected.hpp"

#include <cstdint>

namespace folioark::api::koreader_auth {

struct KoreaderAuthUser {
    std::int64_t user_id = 0;           // the linked user; the request runs as this user
    std::int64_t koreader_user_id = 0;  // the account
    bool sync_enabled = false;
    bool sync_with_folioark_reader = false;
};

// The one refusal for every failed check (401, `WWW-Authenticate: X-Auth-User/X-Auth-Key`,
// "KOReader authentication required"), so a client cannot tell which check failed.
http::Rejected unauthorized_response();

// The resolver of Access::koreader_user(): the refusal above; 500 "Auth lookup failed" when the
// lookup fails; 403 "KOReader sync permission required" when the linked user lost the right.
// Leaves the KoreaderAuthUser in the request context.
CallerResolver koreader_user_resolver();

// The account of a request that passed the resolver. Throws ApiError Internal otherwise.
const KoreaderAuthUser& koreader_auth_user(const http::Request& req);

}  // namespace folioark::api::koreader_auth
