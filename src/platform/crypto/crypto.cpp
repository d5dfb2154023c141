/*
 * Computes digests, HMACs and random values through OpenSSL, and converts bytes to and from hex
 * and Base64 with code of its own. The one-shot digest runs through Hasher, so streamed and whole
 * input take the same path, and md_for picks the algorithm for digests and HMACs alike. A failing
 * OpenSSL call throws std::runtime_error, while malformed text given to a decoder yields nullopt.
 */
#include "platform/crypto/crypto.hpp"

#include "platform/text/ascii.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace folioark::crypto {
namespace {

// The returned descriptors belong to OpenSSL and are not freed. The throw is reached only by a
// value outside the enumerators.
const EVP_MD* md_for(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return EVP_md5();
        case DigestKind::Sha1: return EVP_sha1();
        case DigestKind::Sha256: return EVP_sha256();
        case DigestKind::Sha384: return EVP_sha384();
        case DigestKind::Sha512: return EVP_sha512();
    }
    throw std::logic_error("unknown digest kind");
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters of 6 bits: "Man" becomes "TWFu". The reserved size rounds
// up to whole groups, so 4 bytes reserve 8 characters.
std::string encode64(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
    // into their neighbours in v.
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte left fills two characters, the low 4 bits being zero: "M" gives "TQ", plus "=="
    // when padded. Two bytes left fill three: "Ma" gives "TWE", plus "=".
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// Takes both alphabets at once. "=" gives -1, so padding in the middle of a text is rejected.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

std::string digest(DigestKind kind, std::string_view data) {
    Hasher h(kind);
    h.update(data);
    return h.finish();
}

struct Hasher::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// If this throws, impl_ is already built, so its destructor frees the context.
Hasher::Hasher(DigestKind kind) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_for(kind), nullptr) != 1) {
        throw std::runtime_error("digest initialisation failed");
    }
}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Hasher has
// no Impl and may only be destroyed or assigned to.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) { update(data.data(), data.size()); }

// Size 0 is skipped, so an empty view with a null pointer does not reach OpenSSL.
void Hasher::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("digest update failed");
}

// The buffer fits the longest digest; len reports how much was written, 32 bytes for Sha256.
std::string Hasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1) throw std::runtime_error("digest finalisation failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(DigestKind kind, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(md_for(kind), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len)) {
        throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp reads all the bytes instead of stopping at the first difference.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An odd length or a non-hex character gives nullopt; empty input gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = text::hex_digit_value(hex[i]), lo = text::hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode64(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single character left over carries 6 bits, too few for a byte, so no encoder produces that
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<unsigned>(v);
        bits += 6;
        // acc collects 6 bits per character and gives up a byte once 8 are there. "TQ" makes 12
        // bits, 1232; shifted right by 4 that is 77, "M", and the 4 bits left are dropped. Older
        // bits run off the top of acc harmlessly, as it is unsigned.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random number generator failed");
    }
    return out;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, 10, so 0xff turns into 0x4f and 0xbf. The other 122 bits stay random.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

// OpenSSL sets up state of its own for the first thread that hashes and keeps it for the life
// of the process. Let that be the main thread at start-up: on a blocking-pool thread the state
// outlives every reference to it and the leak checker reports it at exit.
[[maybe_unused]] const bool openssl_initialised = [] {
    // Empty input is enough: it still sets up a context, picks the algorithm and finishes.
    digest(DigestKind::Sha256, {});
    return true;
}();

}  // namespace

}  // namespace folioark::crypto
