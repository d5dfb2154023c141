#pragma once
// The provider abstraction the registry dispatches over statically: every provider offers
// `search`; the single best candidate is the first of the search unless the provider has a
// `fetch_metadata` of its own.

#include "metadata/fetched_metadata.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <optional>
#include <vector>

namespace folioark::metadata {

template <class P>
concept MetadataParser = requires(const P& provider, const BookQuery& query, const FetchMetadataRequest& request) {
    { provider.search(query, request) } -> std::same_as<boost::asio::awaitable<std::vector<FetchedMetadata>>>;
};

template <MetadataParser P>
boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_metadata(const P& provider, const BookQuery& query,
                                                                      const FetchMetadataRequest& request) {
    if constexpr (requires { provider.fetch_metadata(query, request); }) {
        co_return co_await provider.fetch_metadata(query, request);
    } else {
        auto candidates = co_await provider.search(query, request);
        if (candidates.empty()) co_return std::nullopt;
        co_return std::move(candidates.front());
    }
}

}  // namespace folioark::metadata
