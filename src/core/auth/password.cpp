/*
 * Turns passwords into bcrypt hash text and checks them against it. The two length rules refuse
 * unsuitable input on their own, and hash_password does not repeat them, so callers apply one
 * first. Verification needs a held place and derives its salt and cost from the stored hash.
 */
#include "core/auth/password.hpp"

#include "core/error/api_error.hpp"
#include "platform/crypto/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace folioark::core::auth {
namespace {

// crypt_rn's work area is large (tens of KiB): keep it off the coroutine stacks, and wipe it,
// since it holds the password while hashing.
struct CryptArea {
    crypt_data data{};
    // OPENSSL_cleanse is used since an optimiser may drop a plain memset of memory about to be
    // freed.
    ~CryptArea() { OPENSSL_cleanse(&data, sizeof data); }
};

// Checks shape only: 7 characters of prefix and cost, 22 of salt and 31 of digest make 60.
bool is_bcrypt(std::string_view hash) {
    return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

// Bytes are counted, not characters: 40 two-byte UTF-8 letters make 80 and are refused.
void require_password_length(std::string_view password) {
    if (password.size() < MIN_PASSWORD_BYTES || password.size() > MAX_PASSWORD_BYTES) {
        throw ApiError::bad_request("Password must be between 8 and 72 bytes");
    }
}

void require_password_within_hash_limit(std::string_view password) {
    if (password.size() > MAX_PASSWORD_BYTES) throw ApiError::bad_request("Password must be between 8 and 72 bytes");
}

std::string hash_password(std::string_view password, int cost) {
    // libcrypt reads a C string: a NUL byte would silently cut the password short.
    if (password.find('\0') != std::string_view::npos) {
        throw ApiError::internal("Failed to hash password: the password contains a NUL byte");
    }
    const std::string random = crypto::random_bytes(16);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random.data(), static_cast<int>(random.size()),
                         setting, sizeof setting) == nullptr) {
        throw ApiError::internal(std::string("Failed to hash password: ") + std::strerror(errno));
    }
    auto area = std::make_unique<CryptArea>();
    const std::string pw(password);
    const char* out = crypt_rn(pw.c_str(), setting, &area->data, sizeof area->data);
    if (out == nullptr || out[0] == '*') {
        throw ApiError::internal(std::string("Failed to hash password: ") + std::strerror(errno));
    }
    // `out` points into `area`, so the returned string is copied from it before `area` is wiped
    // and freed.
    return out;
}

bool verify_password(const SecretCheckPlace& place, std::string_view password, std::string_view hash) {
    require_place(place);
    if (!is_bcrypt(hash) || password.find('\0') != std::string_view::npos) return false;
    auto area = std::make_unique<CryptArea>();
    const std::string pw(password);
    // The whole stored hash serves as the setting: crypt_rn reads its prefix, cost and salt, so a
    // matching password reproduces the same 60 characters.
    const std::string setting(hash);
    const char* out = crypt_rn(pw.c_str(), setting.c_str(), &area->data, sizeof area->data);
    if (out == nullptr || out[0] == '*') return false;
    return crypto::constant_time_equal(out, hash);
}

}  // namespace folioark::core::auth
