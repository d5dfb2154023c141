#pragma once
// The S3-compatible backend: path-style requests (endpoint/bucket/path) signed with our SigV4
// signer over the shared HTTP client, static credentials, retries with exponential back-off.

#include "core/blob/backend.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace folioark::core::blob {

struct S3RetryPolicy {
    int max_retries = 6;
    std::chrono::milliseconds initial_backoff{200};
    std::chrono::milliseconds max_backoff{30000};
    // No retry starts once this much time has passed since the first attempt.
    std::chrono::milliseconds time_limit{180000};
};

// Limits on each request; zero turns one off. A request past one of them fails as a time-out,
// which the retry policy counts as a failed attempt.
struct S3TimeLimits {
    std::chrono::milliseconds connect{10000};
    // From the request handed over whole to the answer's first byte.
    std::chrono::milliseconds first_byte{30000};
    // A pause in the bytes either way, while the reader keeps up.
    std::chrono::milliseconds idle{30000};
    // Each attempt whole, for requests whose answer is read whole (not streamed downloads).
    std::chrono::milliseconds attempt{0};
    // The least a GET's body must bring, in bytes a second, over each stretch of `idle` (30 s
    // when that is off) spent waiting on the store; zero turns it off. Time the reader takes
    // between pieces does not count, so a slow client never makes the store look slow.
    std::uint64_t min_body_rate = 0;
};

struct S3Settings {
    std::string endpoint;  // scheme://host[:port][/base path], as configured
    std::string region;
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    S3RetryPolicy retry;
    S3TimeLimits limits;
    // The most pages one listing may take (1000 keys each at most): past it the listing fails
    // as a store that never ends. Tests lower it.
    std::uint64_t max_list_pages = kMaxListPages;
};

class S3Client : public ObjectBackend {
public:
    // Throws std::invalid_argument when the endpoint is not a URL. Sends nothing.
    explicit S3Client(S3Settings settings);
    ~S3Client() override;

    Task<ObjectMetadata> put(std::string path, std::string data, std::optional<std::string> content_type) override;
    // If-None-Match: *; a store that ignores the condition (s3rver) writes over what is there.
    Task<std::optional<ObjectMetadata>> put_if_absent(std::string path, std::string data,
                                                      std::optional<std::string> content_type) override;
    Task<std::shared_ptr<MultipartUpload>> start_multipart(std::string path,
                                                           std::optional<std::string> content_type) override;
    Task<void> copy(std::string from, std::string to) override;
    std::unique_ptr<ListSource> list(std::string path) override;
    Task<ObjectMetadata> head(std::string path) override;
    Task<BackendRead> get(std::string path, ReadOptions options) override;
    Task<void> remove(std::string path) override;
    Task<DeleteResults> remove_many(std::vector<std::string> paths) override;
    Task<std::optional<std::vector<IncompleteUpload>>> list_uploads(std::string path, std::size_t limit) override;
    Task<void> abort_upload(std::string path, std::string upload_id) override;

    // A GET URL of the object, signed in the query form for `expires_seconds`. Throws
    // BackendError when it cannot be signed.
    std::string presign_get(const std::string& path, long expires_seconds) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace folioark::core::blob
