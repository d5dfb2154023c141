#pragma once
// The online providers one operation works with, built afresh from the stored provider
// settings and the configuration for every request, refresh run or review fetch: a settings
// change applies to the next operation, and request pacing holds within one registry only.

#include "config/app_config.hpp"
#include "metadata/clock.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace folioark::core::db {
class Database;
class Connection;
}

namespace folioark::metadata::providers {
namespace google {
class GoogleBooksProvider;
}
namespace amazon {
class AmazonProvider;
}
namespace goodreads {
class GoodreadsProvider;
}
namespace hardcover {
class HardcoverProvider;
}
namespace douban {
class DoubanProvider;
}
namespace lubimyczytac {
class LubimyczytacProvider;
}
namespace ranobedb {
class RanobeDbProvider;
}
namespace audible {
class AudibleProvider;
}
namespace comicvine {
class ComicVineProvider;
}
}  // namespace folioark::metadata::providers

namespace folioark::metadata::provider_registry {

// One provider of the registry; the alternatives follow the order of the provider kinds.
using ParserInstance = std::variant<std::shared_ptr<const providers::google::GoogleBooksProvider>,
                                    std::shared_ptr<const providers::amazon::AmazonProvider>,
                                    std::shared_ptr<const providers::goodreads::GoodreadsProvider>,
                                    std::shared_ptr<const providers::hardcover::HardcoverProvider>,
                                    std::shared_ptr<const providers::douban::DoubanProvider>,
                                    std::shared_ptr<const providers::lubimyczytac::LubimyczytacProvider>,
                                    std::shared_ptr<const providers::ranobedb::RanobeDbProvider>,
                                    std::shared_ptr<const providers::audible::AudibleProvider>,
                                    std::shared_ptr<const providers::comicvine::ComicVineProvider>>;

// The providers that can load one item by its own id; each shares the object of its
// `parsers` entry, and with it the pacing.
using DetailParserInstance = std::variant<std::shared_ptr<const providers::hardcover::HardcoverProvider>,
                                          std::shared_ptr<const providers::audible::AudibleProvider>,
                                          std::shared_ptr<const providers::comicvine::ComicVineProvider>>;

struct ProviderRegistry {
    std::unordered_map<MetadataProvider, ParserInstance> parsers;
    std::unordered_map<MetadataProvider, DetailParserInstance> detail_parsers;

    const ParserInstance* find(MetadataProvider provider) const {
        const auto it = parsers.find(provider);
        return it == parsers.end() ? nullptr : &it->second;
    }
    const DetailParserInstance* find_detail(MetadataProvider provider) const {
        const auto it = detail_parsers.find(provider);
        return it == detail_parsers.end() ? nullptr : &it->second;
    }
};

// Builds every enabled provider that can work. Stored texts count only when they are not blank
// (and are handed on trimmed); configuration values are handed on as they stand. Goodreads
// needs metadata.endpoints.goodreads_graphql, Hardcover a stored token and ComicVine a key from
// one of its two sources: without it the provider is not offered, rather than spending every
// search on requests that cannot succeed.
ProviderRegistry build_providers(const config::MetadataConfig& config, const MetadataProviderSettings& settings,
                                 const Clock& clock = system_clock());

// An enabled provider that build_providers leaves out, and the setting that would bring it in.
struct UnconfiguredProvider {
    MetadataProvider provider;
    std::string_view name;
    std::string_view setting;
};
std::vector<UnconfiguredProvider> unconfigured_providers(const config::MetadataConfig& config,
                                                         const MetadataProviderSettings& settings);

// At start: one INFO "Metadata provider not offered until configured" per such provider, with
// the provider's name and the setting to set.
boost::asio::awaitable<void> log_unconfigured_providers(const core::db::Database& db, const config::MetadataConfig& config);

// Reads the stored settings (category "general") and builds. Never fails: a read error is
// logged and the configuration alone decides.
boost::asio::awaitable<ProviderRegistry> load_registry(const core::db::Database& db, const config::MetadataConfig& config,
                                                       const Clock& clock = system_clock());

// The stored settings row only, for callers that already hold a connection.
MetadataProviderSettings read_settings(core::db::Connection& conn);

// The best candidate of one provider for one book: the provider's own fetch, else the first
// of its search. Provider errors (ApiError) pass through unchanged.
boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_metadata(const ParserInstance& parser, const BookQuery& query,
                                                                      const FetchMetadataRequest& request);

// Every candidate of one provider, in the provider's order.
boost::asio::awaitable<std::vector<FetchedMetadata>> search_provider(const ParserInstance& parser, const BookQuery& query,
                                                                     const FetchMetadataRequest& request);

// The full record of one provider item by its id. Throws ApiError: NotFound when nothing
// is found, BadRequest for a ComicVine id that does not read.
boost::asio::awaitable<FetchedMetadata> fetch_provider_detail(const DetailParserInstance& parser, std::string_view item_id);

}  // namespace folioark::metadata::provider_registry
