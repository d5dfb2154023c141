#pragma once
// Book candidates read from the Amazon web store's search and product pages.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::html {
class Document;
}

namespace folioark::metadata::providers::amazon {

inline constexpr std::string_view log_target = "folioark_metadata::providers::amazon";

struct AmazonSearchHit {
    std::string asin;
    std::optional<std::string> image_url;
};

// Result entries of a search page, collections and study guides left out.
std::vector<AmazonSearchHit> parse_search_results(std::string_view html);
// Whatever the product page shows; never fails.
FetchedMetadata parse_product_page(std::string_view html);
std::optional<std::string> select_text(const html::Document& document, std::string_view selector);
// "4,5" and "4.5" give 4.5; anything but a finite number gives none.
std::optional<double> parse_decimal(std::string_view text);

std::vector<std::string> search_terms(const BookQuery& query);
std::string search_keywords(std::string_view term);

// A store domain suffix: one label of two or three lower-case letters ("com", "de") or "co." or
// "com." and a two-letter country code ("co.uk", "com.au"), so that the configured text can
// only ever complete a marketplace host name and the cookie goes nowhere else.
bool valid_domain(std::string_view domain);

class AmazonProvider {
public:
    // A blank or absent domain is "com". The cookie is sent verbatim on every request.
    AmazonProvider(std::optional<std::string> domain, std::optional<std::string> cookie, const ProviderEndpoints& endpoints = {},
                   const Clock& clock = system_clock());

    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;
    // The page text, whatever its status but 500 and 503. Throws ApiError (Internal).
    boost::asio::awaitable<std::string> fetch_html(const std::string& url) const;

    const std::string& origin() const { return origin_; }

private:
    std::string domain_;
    std::optional<std::string> cookie_;
    std::string origin_;
    const Clock* clock_;
    http::ProviderClient client_;
};

}  // namespace folioark::metadata::providers::amazon
