/*
 * Signs HTTP requests with AWS Signature Version 4, either as headers to send or as the query of a
 * presigned URL. Both ways build one canonical text of the request, hash it into a string to sign,
 * and sign that with a key derived from the secret, day, region and service. The time is formatted
 * once per signature, and the day in the scope and key is cut from that same text, so they agree
 * even around midnight. No state is kept between calls.
 */
#include "platform/sigv4/sigv4.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

namespace folioark::sigv4 {
namespace {

// Header values are trimmed and inner runs of spaces collapse to one.
std::string canonical_value(std::string_view v) {
    // A run of blanks is only remembered, and written as one space when another character follows,
    // so leading and trailing blanks vanish: "  a \t b " gives "a b".
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

struct Canonical {
    std::string request;
    std::string signed_headers;
};

Canonical canonicalize(const SignableRequest& r, const HeaderList& headers, const std::string& query,
                       std::string_view payload_hash) {
    // The map sorts by lowercased name, as the signature requires. Repeated names join in the
    // order given: "X-A: 1" and "x-a: 2" become "x-a:1,2".
    std::map<std::string, std::string> merged;
    for (const auto& [k, v] : headers) {
        auto name = text::ascii_lower(k);
        auto value = canonical_value(v);
        auto [it, fresh] = merged.emplace(name, value);
        if (!fresh) it->second += "," + value;
    }
    std::string canonical_headers, signed_headers;
    for (const auto& [k, v] : merged) {
        canonical_headers += k + ":" + v + "\n";
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += k;
    }
    // The path is encoded here, so it must arrive unencoded: "%20" would become "%2520".
    std::string path = r.path.empty() ? "/" : uri_encode(r.path, true);
    Canonical c;
    // The header block already ends in a newline, so the format leaves an empty line before the
    // signed names.
    c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, path, query, canonical_headers, signed_headers, payload_hash);
    c.signed_headers = signed_headers;
    return c;
}

std::string credential_scope(std::string_view date, const Scope& scope) {
    return fmt::format("{}/{}/{}/aws4_request", date, scope.region, scope.service);
}

std::string sign(const Credentials& creds, const Scope& scope, const std::string& amz, const std::string& canonical_request,
                 std::string& string_to_sign) {
    // "20250102T030405Z" gives the day "20250102".
    std::string date = amz.substr(0, 8);
    string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz, credential_scope(date, scope),
                                 crypto::to_hex(crypto::sha256(canonical_request)));
    return crypto::to_hex(crypto::hmac_sha256(signing_key(creds.secret_access_key, date, scope), string_to_sign));
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep isalnum defined and the hex index within 0 to 15 for non-ASCII text:
    // byte 0xE9 becomes "%E9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string canonical_query(const std::vector<QueryParam>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    // A parameter without a value is signed as "k=". Encoding comes before sorting because it can
    // change the order: "a-" sorts before "a/", but "a%2F" before "a-".
    for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v.value_or(""), false));
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [k, v] : encoded) {
        if (!out.empty()) out += '&';
        out += k + "=" + v;
    }
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string signing_key(std::string_view secret, std::string_view date, const Scope& scope) {
    // Each step's raw digest, not its hex form, is the key of the next.
    std::string k = crypto::hmac_sha256("AWS4" + std::string(secret), date);
    k = crypto::hmac_sha256(k, scope.region);
    k = crypto::hmac_sha256(k, scope.service);
    return crypto::hmac_sha256(k, "aws4_request");
}

Signature sign_headers(const SignableRequest& r, const Credentials& creds, const Scope& scope,
                       std::chrono::system_clock::time_point now) {
    Signature s;
    s.amz_date = amz_date(now);
    HeaderList headers = r.headers;
    // Callers leave host out of r.headers, or the two values would be joined by a comma and signed
    // as one.
    headers.emplace_back("host", r.host);
    headers.emplace_back("x-amz-date", s.amz_date);
    if (!creds.session_token.empty()) headers.emplace_back("x-amz-security-token", creds.session_token);
    auto canonical = canonicalize(r, headers, canonical_query(r.query), r.payload_hash);
    s.canonical_request = canonical.request;
    s.signature = sign(creds, scope, s.amz_date, s.canonical_request, s.string_to_sign);
    // Host is signed but not returned here; the request must carry the same r.host value.
    s.headers.emplace_back("x-amz-date", s.amz_date);
    if (!creds.session_token.empty()) s.headers.emplace_back("x-amz-security-token", creds.session_token);
    s.headers.emplace_back(
        "Authorization",
        fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, creds.access_key_id,
                    credential_scope(s.amz_date.substr(0, 8), scope), canonical.signed_headers, s.signature));
    return s;
}

Signature presign(const SignableRequest& r, const Credentials& creds, const Scope& scope,
                  std::chrono::system_clock::time_point now, long expires_seconds) {
    if (expires_seconds < 1 || expires_seconds > kMaxPresignSeconds) {
        throw std::invalid_argument(fmt::format("presigned URL expiry must be 1 to {} seconds", kMaxPresignSeconds));
    }
    Signature s;
    s.amz_date = amz_date(now);
    HeaderList headers = r.headers;
    headers.emplace_back("host", r.host);
    // The names are themselves part of the signed query, so they are needed before canonicalize
    // runs. Lowercasing, sorting and removing duplicates must match what its map does.
    std::string signed_names;
    {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(text::ascii_lower(h.first));
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto& n : names) signed_names += (signed_names.empty() ? "" : ";") + n;
    }
    auto query = r.query;
    query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
    query.emplace_back("X-Amz-Credential",
                       creds.access_key_id + "/" + credential_scope(s.amz_date.substr(0, 8), scope));
    query.emplace_back("X-Amz-Date", s.amz_date);
    query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
    if (!creds.session_token.empty()) query.emplace_back("X-Amz-Security-Token", creds.session_token);
    query.emplace_back("X-Amz-SignedHeaders", signed_names);
    std::string q = canonical_query(query);
    // The body is not covered by a presigned URL: r.payload_hash is ignored here.
    auto canonical = canonicalize(r, headers, q, kUnsignedPayload);
    s.canonical_request = canonical.request;
    s.signature = sign(creds, scope, s.amz_date, s.canonical_request, s.string_to_sign);
    // The signature goes last, outside the text it signs; q is reused so that the URL carries
    // exactly the query that was signed.
    s.query = q + "&X-Amz-Signature=" + s.signature;
    return s;
}

}  // namespace folioark::sigv4
