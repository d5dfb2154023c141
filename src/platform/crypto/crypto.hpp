#pragma once
// Digests, MACs, encodings and random values over OpenSSL. Inputs are raw bytes in
// std::string_view; digests come back as raw bytes (use to_hex / base64_encode to print).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::crypto {

enum class DigestKind { Md5, Sha1, Sha256, Sha384, Sha512 };

std::string digest(DigestKind kind, std::string_view data);
inline std::string sha256(std::string_view data) { return digest(DigestKind::Sha256, data); }
inline std::string sha384(std::string_view data) { return digest(DigestKind::Sha384, data); }
inline std::string md5(std::string_view data) { return digest(DigestKind::Md5, data); }

// Incremental digest for streams (file hashing, upload bodies).
class Hasher {
public:
    explicit Hasher(DigestKind kind);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view data);
    void update(const void* data, std::size_t size);
    // Returns the raw digest; the hasher cannot be updated afterwards.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string hmac(DigestKind kind, std::string_view key, std::string_view data);
inline std::string hmac_sha256(std::string_view key, std::string_view data) { return hmac(DigestKind::Sha256, key, data); }

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string to_hex(std::string_view bytes);  // lower case
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view bytes);      // standard alphabet, padded
std::string base64url_encode(std::string_view bytes);   // URL alphabet, no padding
// Accepts either alphabet, with or without padding; rejects other characters.
std::optional<std::string> base64_decode(std::string_view text);

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t count);
// A random version-4 UUID in the usual lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace folioark::crypto
