/*
 * Verifies compact JSON Web Tokens and signs HS256 ones, with OpenSSL doing the RSA and EC work. A
 * DecodingKey factory first builds a key and fixes its family; verified_payload then holds the
 * header's algorithm against the caller's list and the key, checks the signature over the token's
 * own text, and decodes the payload last. validate_claims judges that payload separately, against
 * a time the caller passes in. Refused tokens surface as Error and unusable key material as
 * KeyError. A built key is const and shared by the copies of its DecodingKey.
 */
#include "core/auth/jwt.hpp"

#include "core/auth/base64url.hpp"
#include "platform/crypto/crypto.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace folioark::core::auth::jwt {

// Key material of one family; the fields of the other families keep their defaults. It owns pkey,
// so a member-wise copy would free the same key twice: hold it through a shared_ptr.
struct DecodingKey::Impl {
    enum class Family : std::uint8_t { Hmac, Rsa, Ec };
    Family family;
    std::string secret;             // Hmac
    EVP_PKEY* pkey = nullptr;       // Rsa, Ec
    Algorithm ec_alg = Algorithm::ES256;  // the one ES* of the key's curve
    std::size_t ec_coordinate = 0;  // bytes per coordinate

    ~Impl() {
        // The secret is overwritten before its memory goes back to the allocator. EVP_PKEY_free
        // accepts null, which covers HMAC keys and a factory that throws before pkey is set.
        if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
        EVP_PKEY_free(pkey);
    }
};

namespace {

using Family = DecodingKey::Impl::Family;

// The free function is a template argument, so the smart pointers below need not store a function
// pointer.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

[[noreturn]] void fail(Error::Kind kind, std::string text) { throw Error(kind, std::move(text)); }

// For parts of a token, hence Error; decode_number reports the same decoding faults as KeyError
// because they lie in the key.
std::string decode_part(std::string_view part) {
    auto decoded = base64url_decode_strict(part);
    if (!decoded.bytes) fail(Error::Kind::Base64, "Base64 error: " + decoded.error);
    return std::move(*decoded.bytes);
}

// Null for EdDSA, which no key built here serves, so verified_payload refuses it before a digest
// is asked for.
const EVP_MD* digest_of(Algorithm alg) {
    switch (alg) {
        case Algorithm::HS256:
        case Algorithm::RS256:
        case Algorithm::PS256:
        case Algorithm::ES256: return EVP_sha256();
        case Algorithm::HS384:
        case Algorithm::RS384:
        case Algorithm::PS384:
        case Algorithm::ES384: return EVP_sha384();
        case Algorithm::HS512:
        case Algorithm::RS512:
        case Algorithm::PS512: return EVP_sha512();
        case Algorithm::EdDSA: break;
    }
    return nullptr;
}

crypto::DigestKind hmac_kind(Algorithm alg) {
    switch (alg) {
        case Algorithm::HS384: return crypto::DigestKind::Sha384;
        case Algorithm::HS512: return crypto::DigestKind::Sha512;
        default: return crypto::DigestKind::Sha256;
    }
}

bool is_pss(Algorithm alg) { return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512; }

// Reads a big-endian number, e.g. "AQAB" is the bytes 01 00 01, or 65537. Empty text is refused
// because BN_bin2bn would turn it into zero; `what` names the component in the message.
BnPtr decode_number(std::string_view b64, std::string_view what) {
    auto bytes = base64url_decode_strict(b64);
    if (!bytes.bytes) throw KeyError(std::string(what) + ": " + bytes.error);
    if (bytes.bytes->empty()) throw KeyError(std::string(what) + ": empty value");
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.bytes->data()),
                       static_cast<int>(bytes.bytes->size()), nullptr));
    if (!bn) throw KeyError(std::string(what) + ": out of memory");
    return bn;
}

// The caller owns the result; null means failure, which the factories turn into KeyError. The
// builder refers to pushed numbers without copying them, so they must live until
// OSSL_PARAM_BLD_to_param has run.
EVP_PKEY* build_pkey(const char* type, OSSL_PARAM_BLD* bld) {
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

bool verify_with_pkey(EVP_PKEY* pkey, Algorithm alg, std::string_view input, std::string_view signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(alg), nullptr, pkey) != 1) return false;
    // RSA keys default to PKCS #1 v1.5 padding, which is what RS* needs; PS* must switch to PSS.
    // The salt must be as long as the digest, e.g. 32 bytes for PS256.
    if (is_pss(alg)) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return false;
        }
    }
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value on error.
    // Comparing with 1 keeps an error from counting as a match.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// A JWS ECDSA signature is r and s as fixed-width big-endian numbers; OpenSSL wants DER.
std::optional<std::string> ecdsa_der(std::string_view raw, std::size_t coordinate) {
    // Exactly 64 bytes for ES256 and 96 for ES384; the halves are told apart by position alone.
    if (raw.size() != 2 * coordinate) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    BnPtr r(BN_bin2bn(p, static_cast<int>(coordinate), nullptr));
    BnPtr s(BN_bin2bn(p + coordinate, static_cast<int>(coordinate), nullptr));
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
    // ECDSA_SIG_set0 took ownership of both numbers when it succeeded, so sig frees them now.
    // Releasing them before that check would leak them on failure, and not releasing them would
    // free them twice.
    r.release();
    s.release();
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, so it is returned
    // through OPENSSL_free once copied.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool signature_matches(const DecodingKey::Impl& key, Algorithm alg, std::string_view input,
                       std::string_view signature_text) {
    if (key.family == Family::Hmac) {
        // The expected MAC is encoded and compared as text, so the token's signature part is never
        // decoded and another spelling of the same bytes does not match. The constant-time
        // comparison avoids showing through timing how much of a guess was right.
        const std::string expected = crypto::base64url_encode(crypto::hmac(hmac_kind(alg), key.secret, input));
        return crypto::constant_time_equal(expected, signature_text);
    }
    // A signature part that is not base64url cannot match any key.
    auto raw = base64url_decode_strict(signature_text);
    if (!raw.bytes) return false;
    if (key.family == Family::Rsa) return verify_with_pkey(key.pkey, alg, input, *raw.bytes);
    const auto der = ecdsa_der(*raw.bytes, key.ec_coordinate);
    return der && verify_with_pkey(key.pkey, alg, input, *der);
}

// The registered claims the verifier itself judges; T reads everything else.
struct RegisteredClaims {
    // A double, so that an expiry with a fraction of a second can be held.
    std::optional<double> exp;
    std::optional<std::string> iss;
    std::optional<std::string> sub;
    // Kept as raw JSON because it may be one string or an array; validate_claims sorts out the
    // form.
    std::optional<nlohmann::json> aud;

    static constexpr auto json_record() {
        using S = RegisteredClaims;
        // None is required at this stage: an absent claim stays empty, and
        // Validation::required_claims decides whether that matters.
        return json::record("RegisteredClaims", json::defaulted("exp", &S::exp), json::defaulted("iss", &S::iss),
                            json::defaulted("sub", &S::sub), json::defaulted("aud", &S::aud));
    }
};

bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

DecodingKey DecodingKey::from_secret(std::string_view secret) {
    auto impl = std::make_shared<Impl>();
    impl->family = Family::Hmac;
    impl->secret.assign(secret);
    return DecodingKey(std::move(impl));
}

DecodingKey DecodingKey::from_rsa_components(std::string_view n, std::string_view e) {
    // Both numbers stay in scope until build_pkey returns, as the builder needs them.
    BnPtr modulus = decode_number(n, "modulus");
    BnPtr exponent = decode_number(e, "exponent");
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        throw KeyError("cannot assemble RSA parameters");
    }
    auto impl = std::make_shared<Impl>();
    impl->family = Family::Rsa;
    impl->pkey = build_pkey("RSA", bld.get());
    if (!impl->pkey) throw KeyError("not a valid RSA public key");
    return DecodingKey(std::move(impl));
}

DecodingKey DecodingKey::from_ec_components(std::string_view x, std::string_view y, Algorithm alg) {
    const char* group = nullptr;
    std::size_t coordinate = 0;
    // Curve and width follow from the algorithm: 32 bytes per coordinate for P-256, 48 for P-384.
    if (alg == Algorithm::ES256) {
        group = "P-256";
        coordinate = 32;
    } else if (alg == Algorithm::ES384) {
        group = "P-384";
        coordinate = 48;
    } else {
        throw KeyError("no curve for " + std::string(algorithm_name(alg)));
    }
    auto xs = base64url_decode_strict(x);
    if (!xs.bytes) throw KeyError("x coordinate: " + xs.error);
    auto ys = base64url_decode_strict(y);
    if (!ys.bytes) throw KeyError("y coordinate: " + ys.error);
    // Coordinates are joined without separators, so a short x would shift y. Leading zero bytes
    // must therefore be present; the finished point is 65 bytes for P-256 and 97 for P-384.
    if (xs.bytes->size() != coordinate || ys.bytes->size() != coordinate) {
        throw KeyError("coordinates of " + std::string(group) + " must be " + std::to_string(coordinate) + " bytes");
    }
    std::string point;
    point.reserve(1 + 2 * coordinate);
    point.push_back('\x04');  // uncompressed
    point += *xs.bytes;
    point += *ys.bytes;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        throw KeyError("cannot assemble EC parameters");
    }
    auto impl = std::make_shared<Impl>();
    impl->family = Family::Ec;
    impl->ec_alg = alg;
    impl->ec_coordinate = coordinate;
    impl->pkey = build_pkey("EC", bld.get());
    if (!impl->pkey) throw KeyError("not a point of " + std::string(group));
    // A point off the curve would let a forged signature pass an invalid-curve attack.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, impl->pkey, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) throw KeyError("not a point of " + std::string(group));
    return DecodingKey(std::move(impl));
}

bool DecodingKey::serves(Algorithm alg) const {
    switch (impl_->family) {
        case Family::Hmac: return alg == Algorithm::HS256 || alg == Algorithm::HS384 || alg == Algorithm::HS512;
        case Family::Rsa:
            return alg == Algorithm::RS256 || alg == Algorithm::RS384 || alg == Algorithm::RS512 || is_pss(alg);
        // The factory stored the algorithm that chose the curve, so a P-256 key does not serve
        // ES384.
        case Family::Ec: return alg == impl_->ec_alg;
    }
    return false;
}

// "h.p.s" gives last 3 and middle 1, so the payload is "p" and the signing input "h.p". With extra
// dots, "a.b.c.d" gives the header "a.b", which decode_header then refuses because a dot is no
// base64url symbol. The parts are views into `token` and must not outlive it.
Parts split(std::string_view token) {
    const auto last = token.rfind('.');
    // A dot at position 0 is refused here because last - 1 would wrap round and the next search
    // would cover the whole text.
    if (last == std::string_view::npos || last == 0) fail(Error::Kind::InvalidToken, "InvalidToken");
    const auto middle = token.rfind('.', last - 1);
    if (middle == std::string_view::npos) fail(Error::Kind::InvalidToken, "InvalidToken");
    Parts parts;
    parts.header = token.substr(0, middle);
    parts.payload = token.substr(middle + 1, last - middle - 1);
    parts.signature = token.substr(last + 1);
    parts.signing_input = token.substr(0, last);
    return parts;
}

namespace detail {

// Gives the decode template in the header a way to raise the Json error, since fail is local to
// this source file.
void throw_json_error(const json::ReadError& error) { fail(Error::Kind::Json, "JSON error: " + error.located_message()); }

std::string verified_payload(std::string_view token, const DecodingKey& key, const Validation& validation) {
    const Header header = decode_header(token);
    const auto allowed = std::find(validation.algorithms.begin(), validation.algorithms.end(), header.alg);
    // Both conditions must hold, and an empty algorithm list refuses every token. The digest and
    // HMAC choices further down rely on this check having passed.
    if (allowed == validation.algorithms.end() || !key.serves(header.alg)) {
        fail(Error::Kind::InvalidAlgorithm, "InvalidAlgorithm");
    }
    const Parts parts = split(token);
    if (!signature_matches(key.impl(), header.alg, parts.signing_input, parts.signature)) {
        fail(Error::Kind::InvalidSignature, "InvalidSignature");
    }
    // Decoded only after the signature matched, so a Base64 error about the payload concerns a
    // text that was signed as it stands.
    return decode_part(parts.payload);
}

// The order of the checks decides which error a token with several faults gets: form of aud,
// missing claims, expiry, issuer, audience. It trusts the payload as given, so the signature must
// have been checked before.
void validate_claims(std::string_view payload, const Validation& validation, std::uint64_t now) {
    RegisteredClaims claims;
    try {
        claims = json::read_json<RegisteredClaims>(payload);
    } catch (const json::ReadError& e) {
        throw_json_error(e);
    }
    std::vector<std::string> audience;
    bool judge_audience = claims.aud.has_value();
    if (claims.aud) {
        if (claims.aud->is_string()) {
            audience.push_back(claims.aud->get<std::string>());
        } else if (claims.aud->is_array() &&
                   std::all_of(claims.aud->begin(), claims.aud->end(), [](const auto& v) { return v.is_string(); })) {
            for (const auto& v : *claims.aud) audience.push_back(v.template get<std::string>());
        } else if (validation.odd_audience_passes) {
            // The odd aud is left out of the audience check but still counts as present for
            // required_claims.
            judge_audience = false;
        } else {
            fail(Error::Kind::Json, "JSON error: aud must be a string or an array of strings");
        }
    }
    for (const auto& name : validation.required_claims) {
        const bool present = (name == "exp" && claims.exp) || (name == "iss" && claims.iss) ||
                             (name == "sub" && claims.sub) || (name == "aud" && claims.aud);
        // A name outside these four is never found present, so requiring, say, "nbf" would refuse
        // every token.
        if (!present) fail(Error::Kind::MissingRequiredClaim, "MissingRequiredClaim(" + name + ")");
    }
    if (validation.validate_exp && claims.exp &&
        *claims.exp < static_cast<double>(now) - static_cast<double>(validation.leeway)) {
        fail(Error::Kind::ExpiredSignature, "ExpiredSignature");
    }
    if (claims.iss && validation.issuers && !contains(*validation.issuers, *claims.iss)) {
        fail(Error::Kind::InvalidIssuer, "InvalidIssuer");
    }
    if (judge_audience && validation.validate_aud) {
        // One shared entry is enough. An empty aud array names nobody and is refused like a
        // foreign one.
        const bool accepted =
            validation.audiences && std::any_of(audience.begin(), audience.end(), [&](const std::string& a) {
                return contains(*validation.audiences, a);
            });
        if (!accepted) fail(Error::Kind::InvalidAudience, "InvalidAudience");
    }
}

}  // namespace detail

Header decode_header(std::string_view token) {
    // The token must have its three parts even here, though payload and signature are not looked
    // at.
    const Parts parts = split(token);
    const std::string text = decode_part(parts.header);
    try {
        return json::read_json<Header>(text);
    } catch (const json::ReadError& e) {
        detail::throw_json_error(e);
    }
}

std::string encode_hs256(std::string_view payload, std::string_view secret) {
    static constexpr std::string_view header = R"({"typ":"JWT","alg":"HS256"})";
    std::string token = crypto::base64url_encode(header);
    token += '.';
    token += crypto::base64url_encode(payload);
    // The MAC covers the header, the dot and the payload as encoded, so it must be computed before
    // the second dot is appended. The payload is taken as given and not checked to be JSON.
    const std::string mac = crypto::hmac_sha256(secret, token);
    token += '.';
    token += crypto::base64url_encode(mac);
    return token;
}

}  // namespace folioark::core::auth::jwt
