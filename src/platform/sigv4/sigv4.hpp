#pragma once
// AWS Signature Version 4, header form (Authorization) and query form (presigned URLs), for
// S3-compatible storage. Our own signer because the canonical query must be sorted and must
// carry value-less parameters (`?uploads`, `?delete`) as "name=", which generic signers get
// wrong. Paths are encoded once, the way S3 expects; other services double-encode and are not
// served by this signer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Longest validity AWS accepts for a presigned URL: seven days.
inline constexpr long kMaxPresignSeconds = 604800;

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty when the credentials are static keys
};

struct Scope {
    std::string region;
    std::string service = "s3";
};

// A query parameter as it goes on the wire before encoding; no value means a bare name.
using QueryParam = std::pair<std::string, std::optional<std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignableRequest {
    std::string method;
    std::string host;  // the Host header: host, plus ":port" when the port is not the default
    std::string path;  // decoded path, beginning with "/"
    std::vector<QueryParam> query;
    // Headers to sign besides host and x-amz-date (which the signer adds), for S3 at least
    // x-amz-content-sha256.
    HeaderList headers;
    std::string payload_hash;  // lower-case hex SHA-256 of the body, or UNSIGNED-PAYLOAD
};

struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;  // hex
    std::string amz_date;   // YYYYMMDDTHHMMSSZ
    // Header form: headers to add to the request (x-amz-date, x-amz-security-token when
    // needed, Authorization).
    HeaderList headers;
    // Query form: the complete encoded query, including X-Amz-Signature.
    std::string query;
};

// RFC 3986 unreserved characters stay, every other byte becomes %XX (upper-case hex); "/" is
// kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);
// The canonical query: encoded names and values, sorted by name then value, "name=" for a
// parameter without value. The same text is a valid query string on the wire.
std::string canonical_query(const std::vector<QueryParam>& query);
std::string amz_date(std::chrono::system_clock::time_point when);
std::string signing_key(std::string_view secret, std::string_view date, const Scope& scope);

Signature sign_headers(const SignableRequest& request, const Credentials& credentials, const Scope& scope,
                       std::chrono::system_clock::time_point now);

// Presigns `request` (its payload hash is ignored: presigned URLs sign UNSIGNED-PAYLOAD) for
// `expires_seconds`, 1 to kMaxPresignSeconds; outside that range std::invalid_argument.
Signature presign(const SignableRequest& request, const Credentials& credentials, const Scope& scope,
                  std::chrono::system_clock::time_point now, long expires_seconds);

}  // namespace folioark::sigv4
