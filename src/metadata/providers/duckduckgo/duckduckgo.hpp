#pragma once
// Cover candidates from DuckDuckGo's image search: a search page gives the per-search token,
// the JSON image endpoint then answers with that token.

#include "metadata/endpoints.hpp"
#include "metadata/http/provider_client.hpp"
#include "platform/json/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::duckduckgo {

inline constexpr std::string_view log_target = "folioark_metadata::providers::duckduckgo";

struct ImageSearchResult {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 1-based position in a cover-candidate list; 0 straight from one image search.
    std::uint32_t index = 0;

    static constexpr auto json_record() {
        using S = ImageSearchResult;
        return json::record("ImageSearchResult", json::required("url", &S::url), json::required("width", &S::width),
                            json::required("height", &S::height), json::required("index", &S::index));
    }
};

// The search token of a search page: the digits, hyphen and digits after vqd=".
std::optional<std::string> capture_first_group(std::string_view page);

// Book covers must be at least 350 wide and taller than wide; audiobook covers about square.
std::vector<ImageSearchResult> retain_usable_covers(std::vector<ImageSearchResult> images, bool audiobook);

class DuckDuckGoProvider {
public:
    explicit DuckDuckGoProvider(const ProviderEndpoints& endpoints = {});

    // At most 7 site-restricted and 10 general candidates, numbered from 1. Never fails: a
    // failed image search is logged and counts as empty.
    boost::asio::awaitable<std::vector<ImageSearchResult>> search_covers(std::string title, std::optional<std::string> author,
                                                                         bool audiobook) const;

    // One image search. `page_address` is the search page that gives the token; `filter` is
    // appended to the JSON request's query as it is. Throws ApiError (Internal).
    boost::asio::awaitable<std::vector<ImageSearchResult>> search_images(std::string page_address, std::string query,
                                                                         std::string filter, bool site_restricted) const;

    const std::string& origin() const { return origin_; }

private:
    std::string origin_;
    http::ProviderClient client_;
};

}  // namespace folioark::metadata::providers::duckduckgo
