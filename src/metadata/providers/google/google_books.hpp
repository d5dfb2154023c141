#pragma once
// Candidate metadata from the Google Books volumes API.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/providers/google/records.hpp"
#include "metadata/utils/rate_limiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::google {

inline constexpr std::string_view log_target = "folioark_metadata::providers::google";

struct QueryVariant {
    std::string query;
    bool is_isbn = false;
};

// The search texts to try for a book, in order: its ISBN, title with first author, title
// alone, file name.
std::vector<QueryVariant> query_variants(const BookQuery& query);
std::optional<std::string> build_query(std::string_view text, std::optional<std::string_view> author);
std::string api_error_message(std::uint16_t status, std::string_view body, bool has_api_key);
std::optional<FetchedMetadata> volume_to_metadata(GoogleBooksItem item);

class GoogleBooksProvider {
public:
    GoogleBooksProvider(std::optional<std::string> api_key, std::optional<std::string> language,
                        const ProviderEndpoints& endpoints = {}, const Clock& clock = system_clock());

    // The first variant's non-empty candidate list, best filled first. Throws ApiError:
    // TooManyRequests on a quota refusal, Internal for other failures.
    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;

private:
    boost::asio::awaitable<std::vector<FetchedMetadata>> attempt(const QueryVariant& variant) const;
    // The key never leaves in a text: error bodies may quote the request.
    std::string without_key(std::string text) const;

    std::optional<std::string> api_key_;
    std::optional<std::string> language_;
    utils::RateLimiter rate_limiter_;
    std::string base_url_;
    http::ProviderClient http_client_;
};

}  // namespace folioark::metadata::providers::google
