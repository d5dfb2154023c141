#pragma once
// Candidate metadata from the Polish book site Lubimyczytac: its search page lists book
// cards, each book page is read through selectors and its embedded JSON-LD.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"

#include <re2/re2.h>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::lubimyczytac {

inline constexpr std::string_view log_target = "folioark_metadata::providers::lubimyczytac";

// "/ksiazka/(digits)" and "(tom N)".
const re2::RE2& book_id_pattern();
const re2::RE2& volume_pattern();

// Book-page addresses of the result cards, in page order. Links to other hosts are dropped:
// a results page must not send the server elsewhere.
std::vector<std::string> parse_search_results(std::string_view html, std::string_view site_origin);
FetchedMetadata parse_book_page(std::string_view html, std::string_view url, std::string_view site_origin);
bool matches_isbn(const FetchedMetadata& candidate, std::string_view wanted);
// `link` made absolute against the site origin; none when it lands on another host.
std::optional<std::string> site_address(std::string_view link, std::string_view site_origin);
// A cover address: as site_address, or on a subdomain of the site's host (any port).
std::optional<std::string> site_cover_address(std::string_view link, std::string_view site_origin);

class LubimyczytacProvider {
public:
    explicit LubimyczytacProvider(const ProviderEndpoints& endpoints = {}, const Clock& clock = system_clock());

    // At most 10 candidates in card order. Reads only the request's title, author and ISBN.
    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request) const;
    // One page with up to three attempts on transient failures. Throws ApiError (Internal).
    boost::asio::awaitable<std::string> fetch_html(const std::string& url) const;

    const std::string& site_origin() const { return site_origin_; }

private:
    std::string site_origin_;
    const Clock* clock_;
    http::ProviderClient client_;
};

}  // namespace folioark::metadata::providers::lubimyczytac
