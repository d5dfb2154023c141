/*
 * Encrypts and decrypts byte strings with OpenSSL's EVP calls, keeping nonce, ciphertext and tag
 * together in one string. Sealing and opening cut that string by the same size constants, so
 * changing one makes stored values unreadable. Both feed the cipher in a fixed order: key and
 * nonce, then aad, then data, then the final step. The ok flag stops the chain at the first
 * failing call; sealing then throws, while opening returns nothing.
 */
#include "platform/crypto/aead.hpp"

#include "platform/crypto/crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace folioark::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context on every way out, exceptions included.
CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string aes256_gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad) {
    if (key.size() != aes256_key_size) throw std::invalid_argument("AES-256 key must be 32 bytes");
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    const std::string nonce = random_bytes(gcm_nonce_size);
    auto ctx = new_ctx();
    // GCM does not pad, so the size is known beforehand: 5 bytes of plaintext become 12 + 5 + 16 =
    // 33.
    std::string out(gcm_nonce_size + plaintext.size() + gcm_tag_size, '\0');
    out.replace(0, gcm_nonce_size, nonce);
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1;
    // A null output pointer tells OpenSSL that the input is aad, which must come before the data.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.get(), bytes(out) + gcm_nonce_size, &len, bytes(plaintext),
                                 static_cast<int>(plaintext.size())) == 1;
    int tail = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), bytes(out) + gcm_nonce_size + len, &tail) == 1;
    // The tag exists only after the final step.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size),
                                   bytes(out) + gcm_nonce_size + plaintext.size()) == 1;
    if (!ok) throw std::runtime_error("AES-256-GCM encryption failed");
    return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view sealed, std::string_view aad) {
    // This check keeps the subtractions below from wrapping; an empty plaintext seals to exactly
    // 28 bytes.
    if (key.size() != aes256_key_size || sealed.size() < gcm_nonce_size + gcm_tag_size) return std::nullopt;
    const std::string_view nonce = sealed.substr(0, gcm_nonce_size);
    const std::string_view body = sealed.substr(gcm_nonce_size, sealed.size() - gcm_nonce_size - gcm_tag_size);
    std::string tag(sealed.substr(sealed.size() - gcm_tag_size));
    auto ctx = new_ctx();
    std::string out(body.size(), '\0');
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(body), static_cast<int>(body.size())) == 1;
    // The expected tag must be set before the final step, which does the comparison. Until that
    // succeeds, out holds unverified plaintext and must not leave this function.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size), bytes(tag)) == 1;
    int tail = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &tail) == 1;
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace folioark::crypto
