/*
 * Guards secret checks: without a held place they throw an internal error before any digest is
 * computed.
 */
#include "core/auth/secret_check.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

namespace folioark::core::auth {

void require_place(const SecretCheckPlace& place) {
    if (!place.holds_place()) throw ApiError::internal("secret checked without a login limiter place");
}

bool token_matches(const SecretCheckPlace& place, std::string_view configured, std::string_view sent) {
    require_place(place);
    // Both digests are 32 bytes long, whatever the lengths of the inputs.
    return crypto::constant_time_equal(crypto::sha256(configured), crypto::sha256(sent));
}

}  // namespace folioark::core::auth
