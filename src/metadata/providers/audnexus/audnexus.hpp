#pragma once
// Author records (ASIN, biography, photo) from the Audnexus API, for the authors API.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/utils/rate_limiter.hpp"
#include "platform/json/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::audnexus {

inline constexpr std::string_view log_target = "folioark_metadata::providers::audnexus";

struct AudnexusAuthorResponse {
    std::optional<std::string> asin;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> image;
    static constexpr auto json_record() {
        using S = AudnexusAuthorResponse;
        return json::record("AudnexusAuthorResponse", json::optional("asin", &S::asin), json::optional("name", &S::name),
                            json::optional("description", &S::description), json::optional("image", &S::image));
    }
};

struct AudnexusAuthor {
    std::string asin;
    std::string name;
    std::optional<std::string> description;
    // The photo's address as the service gives it: fetch it only through the guarded
    // remote fetch, never directly.
    std::optional<std::string> image;
};

AudnexusAuthor to_author(AudnexusAuthorResponse response);

// Drops, in place, the hits without an ASIN and every hit whose ASIN an earlier hit already
// has (exact comparison); the rest keep their order.
void dedupe_by_asin(std::vector<AudnexusAuthorResponse>& hits);

class AudnexusProvider {
public:
    explicit AudnexusProvider(const ProviderEndpoints& endpoints = {}, const Clock& clock = system_clock(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // At most ten authors in the service's order, each with its detail when that could be had.
    // Throws ApiError (Internal) on a transport or decoding failure of the search itself.
    boost::asio::awaitable<std::vector<AudnexusAuthor>> search_author(std::string_view name,
                                                                     std::optional<std::string> region) const;
    // None when the service answers with a non-success status. Throws ApiError (Internal).
    boost::asio::awaitable<std::optional<AudnexusAuthor>> fetch_author(std::string_view asin,
                                                                      std::optional<std::string> region) const;

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    http::ProviderClient client_;
    utils::RateLimiter limiter_;
};

}  // namespace folioark::metadata::providers::audnexus
