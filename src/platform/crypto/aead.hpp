#pragma once
// AES-256-GCM over OpenSSL: authenticated encryption of small values (stored secrets).

#include <optional>
#include <string>
#include <string_view>

namespace folioark::crypto {

inline constexpr std::size_t aes256_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

// nonce (12 bytes) || ciphertext || tag (16 bytes), with a fresh random nonce. `aad` is
// authenticated but not stored. Throws std::invalid_argument for a key that is not 32 bytes.
std::string aes256_gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad = {});
// The plaintext of what aes256_gcm_seal produced with the same key and `aad`; nothing when the
// input is too short, was changed, or was sealed under another key.
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view sealed, std::string_view aad = {});

}  // namespace folioark::crypto
