#pragma once
// Candidate metadata from the RanobeDB light-novel database's JSON API.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/providers/ranobedb/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace folioark::metadata::providers::ranobedb {

inline constexpr std::string_view log_target = "folioark_metadata::providers::ranobedb";

// The romanised text when it says something, else the other one when it does, else the
// romanised text as it came (possibly blank).
std::optional<std::string> prefer_romaji(const std::optional<std::string>& romaji, const std::optional<std::string>& other);
inline std::optional<std::string> first_non_blank(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return prefer_romaji(a, b);
}
// A genre label: every word capitalised, the rest lower case, single spaces.
std::optional<std::string> title_case(const TagEntry& tag);
// The publication date of a YYYYMMDD, YYYYMM or YYYY number, when it names a real day.
std::optional<std::string> release_date_text(std::int64_t value);

// The cover address is the image host followed by the file name.
FetchedMetadata book_to_metadata(BookDetail book, std::string_view image_base = "https://images.ranobedb.org/");

struct StaffCacheEntry {
    std::int64_t staff_id = 0;
    std::uint64_t stored_at_ms = 0;
};

class RanobeDbProvider {
public:
    // `base_url` is the API root; a missing final "/" is added.
    explicit RanobeDbProvider(std::string base_url, const ProviderEndpoints& endpoints = {}, const Clock& clock = system_clock());
    // The API root and image host of the endpoints.
    explicit RanobeDbProvider(const ProviderEndpoints& endpoints, const Clock& clock = system_clock())
        : RanobeDbProvider(endpoints.ranobedb, endpoints, clock) {}

    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;
    // The detail of the first hit only.
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_metadata(const BookQuery& query,
                                                                          const FetchMetadataRequest& request = {}) const;

    // Two requests start per window of one second.
    boost::asio::awaitable<void> acquire_request_slot() const;
    boost::asio::awaitable<std::vector<SearchResult>> query_books(std::string_view query,
                                                                  std::optional<std::int64_t> staff_id) const;
    boost::asio::awaitable<std::optional<std::int64_t>> lookup_staff_id(const std::string& author) const;
    boost::asio::awaitable<std::vector<SearchResult>> search_books(std::string_view query,
                                                                   const std::optional<std::string>& author) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_book(std::int64_t id) const;

    const std::string& base_url() const { return base_url_; }
    std::size_t staff_cache_size() const;

private:
    std::string base_url_;
    std::string image_base_;
    const Clock* clock_;
    http::ProviderClient client_;
    mutable std::atomic<std::uint64_t> request_tokens_{2};
    mutable std::atomic<std::uint64_t> window_start_ms_{0};
    mutable std::mutex staff_mutex_;
    mutable std::unordered_map<std::string, StaffCacheEntry> staff_cache_;
};

}  // namespace folioark::metadata::providers::ranobedb
