#pragma once
// KOReader sync keys. The plug-in sends the MD5 digest of the account password as 32 hex
// digits in `x-auth-key` with every request, so that digest is the credential itself. The
// store keeps only a salted SHA-256 of its 16 bytes ("sha256:<salt hex>:<digest hex>"): a
// copy of the database then hands out no usable key. Rows written before this form hold the
// 32 hex digits and are still accepted.

#include "core/auth/secret_check.hpp"

#include <string>
#include <string_view>

namespace folioark::core::auth {

// The stored form for a password: a fresh salt and the salted digest of MD5(password).
std::string koreader_key_for_storage(std::string_view password);

// Whether the header key (32 hex digits, either letter case) matches the stored form, compared
// in constant time, under the place the caller holds (see secret_check.hpp). Any malformed text
// on either side is a mismatch.
bool koreader_key_matches(const SecretCheckPlace& place, std::string_view stored, std::string_view header_key);

}  // namespace folioark::core::auth
