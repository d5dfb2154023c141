#pragma once
// Audiobook candidates from the Audible catalogue API of one marketplace.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/providers/audible/records.hpp"
#include "metadata/providers/audible/search_query.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::audible {

inline constexpr std::string_view log_target = "folioark_metadata::providers::audible";

// The marketplaces, named by the suffix of the catalogue host; the first is the fallback.
inline constexpr std::array<std::string_view, 10> marketplace_domains = {"com", "co.uk", "de", "fr",   "it",
                                                                         "es",  "ca",    "in", "co.jp", "com.au"};

// The marketplace a configured domain selects: the domain itself when it is one of the table
// exactly as written, else "com".
std::string_view marketplace_domain(const std::optional<std::string>& domain);

// The first run of ten upper-case letters or digits of the upper-cased text.
std::optional<std::string> extract_asin(std::string_view text);

// None for podcasts and products without a title.
std::optional<FetchedMetadata> product_to_metadata(AudibleProduct product);

class AudibleProvider {
public:
    // `base_url` is the catalogue origin without a final "/"; `allow_redirect` judges where its
    // redirects may lead (none: they are not followed).
    explicit AudibleProvider(std::string base_url, const Clock& clock = system_clock(),
                             http_client::AddressCheck allow_redirect = {});

    static AudibleProvider for_domain(const std::optional<std::string>& domain, const ProviderEndpoints& endpoints = {},
                                      const Clock& clock = system_clock());

    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_metadata(const BookQuery& query,
                                                                          const FetchMetadataRequest& request = {}) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_by_id(std::string_view id) const;

    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_by_asin(const std::optional<std::string>& text) const;
    boost::asio::awaitable<std::vector<AudibleProduct>> search_products(std::string_view keywords, unsigned num_results) const;

    const std::string& base_url() const { return base_url_; }

private:
    template <class Record>
    boost::asio::awaitable<Record> get_json(std::string url, Record (*parse)(std::string_view)) const;

    std::string base_url_;
    const Clock* clock_;
    http::ProviderClient client_;
};

}  // namespace folioark::metadata::providers::audible
