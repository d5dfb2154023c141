/*
 * Turns stored provider settings and configuration into a set of ready provider objects, then
 * dispatches searches and detail lookups to them. Loading reads one settings row, parses it and
 * builds the registry; the same key and address helpers decide both what is built and what is
 * reported as unconfigured, so the two views agree. Objects that also support lookup by id are
 * placed in both maps as one shared instance. The dispatch coroutines take the provider, the query
 * and the request by reference, so the caller must keep them alive until the result arrives.
 */
#include "metadata/registry/provider_registry.hpp"

#include "core/db/database.hpp"
#include "core/repository/app_settings.hpp"
#include "metadata/providers/amazon/amazon.hpp"
#include "metadata/providers/audible/audible.hpp"
#include "metadata/providers/comicvine/comicvine.hpp"
#include "metadata/providers/douban/douban.hpp"
#include "metadata/providers/goodreads/goodreads.hpp"
#include "metadata/providers/google/google_books.hpp"
#include "metadata/providers/hardcover/hardcover.hpp"
#include "metadata/providers/lubimyczytac/lubimyczytac.hpp"
#include "metadata/providers/ranobedb/ranobedb.hpp"
#include "metadata/traits.hpp"
#include "core/error/api_error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

#include <charconv>

namespace folioark::metadata::provider_registry {

namespace {

constexpr std::string_view log_target = "folioark_api::provider_registry";

using core::ApiError;

// A stored text counts only when something is left after trimming.
std::optional<std::string> stored_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Blank text counts as unset, which lets callers fall back to another source: "  de " gives
    // "de", while "   " gives nothing.
    const auto trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A whole text as a signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> read_i64(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. The
    // flag then rejects "+-5", which would otherwise read as -5.
    bool plus = false;
    if (!text.empty() && text.front() == '+') {
        plus = true;
        text.remove_prefix(1);
    }
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: "12a" parses as 12 but stops before the end, and 9223372036854775808
    // has only digits but is out of range. "+42" gives 42 and "-7" gives -7.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What the providers that cannot work without an address or a key are given; nothing when it
// is not configured, and the provider is then not offered.
std::optional<std::string> goodreads_graphql_address(const config::MetadataConfig& config) {
    // Trimming serves only the blank test; the address itself is returned untrimmed.
    if (text::trim(config.endpoints.goodreads_graphql).empty()) return std::nullopt;
    return config.endpoints.goodreads_graphql;
}

// The token has no configuration fallback, so without stored settings Hardcover is never offered.
std::optional<std::string> hardcover_token(const MetadataProviderSettings& settings) {
    return stored_text(settings.hardcover.api_key);
}

std::optional<std::string> comicvine_key(const config::MetadataConfig& config, const MetadataProviderSettings& settings) {
    // The stored key wins. The configured one is used only when the stored one is missing or
    // blank, and it is tested for emptiness without being trimmed.
    auto key = stored_text(settings.comicvine.api_key);
    if (!key && config.comicvine_api_key && !config.comicvine_api_key->empty()) key = config.comicvine_api_key;
    return key;
}

// Yields a pointer to const, matching the variant alternatives, so the registry's users can call
// only const methods on a provider.
template <class P, class... Args>
std::shared_ptr<const P> make(Args&&... args) {
    return std::make_shared<const P>(std::forward<Args>(args)...);
}

// Accepts either a numeric id or a hyphenated title as the item id, and returns the first book
// that can be mapped.
boost::asio::awaitable<FetchedMetadata> hardcover_detail(const providers::hardcover::HardcoverProvider& provider,
                                                         std::string_view item_id) {
    namespace hc = providers::hardcover;
    std::vector<hc::BookWithEditions> books;
    // Any text that reads as a whole number takes the id path, so "1984" is looked up as id 1984
    // and never as a title.
    if (const auto id = read_i64(item_id)) {
        const std::vector<std::string> no_isbns;
        const std::vector<std::int64_t> ids{*id};
        books = co_await hc::books_by_isbn_or_id(provider, no_isbns, ids);
    } else {
        // The title path needs two requests: "the-long-road" becomes "the long road", the search
        // gives ids, and those are then fetched as full books.
        std::optional<std::string> title(std::string{item_id});
        for (auto& c : *title) {
            if (c == '-') c = ' ';
        }
        const std::optional<std::string> no_author;
        const auto hits = co_await hc::search_by_title(provider, title, no_author);
        books = co_await hc::fetch_books_by_ids(provider, hits);
    }
    for (auto& book : books) {
        // Books that do not map are skipped, in list order. An empty list, or one where nothing
        // maps, falls through to the not-found error below.
        if (auto candidate = hc::map_book(std::move(book), false, provider.website())) co_return std::move(*candidate);
    }
    throw ApiError::not_found("Hardcover book not found: " + std::string(item_id));
}

}  // namespace

// Each block tests its provider's flag, and its credential where one is mandatory, before
// constructing anything. A provider that fails the test simply has no map entry, so lookups must
// expect a null result.
ProviderRegistry build_providers(const config::MetadataConfig& config, const MetadataProviderSettings& settings,
                                 const Clock& clock) {
    namespace p = providers;
    const auto& endpoints = config.endpoints;
    ProviderRegistry registry;
    auto& parsers = registry.parsers;
    auto& details = registry.detail_parsers;

    if (settings.google.is_enabled()) {
        // A stored key takes precedence over the configured one. The key is not a condition for
        // being offered, in contrast to Hardcover and ComicVine.
        auto key = stored_text(settings.google.api_key);
        if (!key) key = config.google_books_api_key;
        parsers.emplace(MetadataProvider::Google,
                        make<p::google::GoogleBooksProvider>(std::move(key), stored_text(settings.google.language), endpoints, clock));
    }
    if (settings.amazon.is_enabled()) {
        parsers.emplace(MetadataProvider::Amazon,
                        make<p::amazon::AmazonProvider>(stored_text(settings.amazon.domain), stored_text(settings.amazon.cookie),
                                                        endpoints, clock));
    }
    // The address is only tested here; the provider receives the whole endpoints object.
    if (settings.good_reads.is_enabled() && goodreads_graphql_address(config)) {
        parsers.emplace(MetadataProvider::GoodReads,
                        make<p::goodreads::GoodreadsProvider>(endpoints, config.goodreads_api_key, clock));
    }
    // The token is resolved in the if initializer, so it is still in scope to be moved into the
    // provider once the condition has passed.
    if (auto token = hardcover_token(settings); settings.hardcover.is_enabled() && token) {
        auto provider = make<p::hardcover::HardcoverProvider>(std::move(token), endpoints, clock);
        // The pointer is copied, not moved, because the second map needs it too.
        parsers.emplace(MetadataProvider::Hardcover, provider);
        details.emplace(MetadataProvider::Hardcover, provider);
    }
    // For this provider and the next two the flag alone decides, as no key or address is checked.
    if (settings.douban.is_enabled()) {
        parsers.emplace(MetadataProvider::Douban, make<p::douban::DoubanProvider>(endpoints));
    }
    if (settings.lubimyczytac.is_enabled()) {
        parsers.emplace(MetadataProvider::Lubimyczytac, make<p::lubimyczytac::LubimyczytacProvider>(endpoints, clock));
    }
    if (settings.ranobedb.is_enabled()) {
        parsers.emplace(MetadataProvider::Ranobedb, make<p::ranobedb::RanobeDbProvider>(endpoints, clock));
    }
    if (settings.audible.is_enabled()) {
        auto domain = stored_text(settings.audible.domain);
        if (!domain) domain = config.audible_domain;
        // The provider holds a client that cannot move, so the marketplace base is made here
        // exactly as the provider's own domain constructor makes it.
        std::string base = endpoints.audible;
        // The 8 is the length of "{domain}". With "x.{domain}/y" the match is at 2, and a
        // marketplace domain of "abc" gives "x.abc/y". A base without the placeholder is used as
        // it is, and only the first occurrence is replaced.
        if (const auto at = base.find("{domain}"); at != std::string::npos) {
            base.replace(at, 8, p::audible::marketplace_domain(domain));
        }
        auto provider = make<p::audible::AudibleProvider>(std::move(base), clock, endpoints.allow_redirect);
        parsers.emplace(MetadataProvider::Audible, provider);
        details.emplace(MetadataProvider::Audible, provider);
    }
    if (auto key = comicvine_key(config, settings); settings.comicvine.is_enabled() && key) {
        auto provider = make<p::comicvine::ComicVineProvider>(std::move(*key), endpoints, clock);
        parsers.emplace(MetadataProvider::Comicvine, provider);
        details.emplace(MetadataProvider::Comicvine, provider);
    }
    return registry;
}

// Covers the three providers with a mandatory key or address. A new condition of that kind in
// build_providers needs a matching entry here, or the provider would be left out without a
// message. Disabled providers are not reported, since their absence is intended.
std::vector<UnconfiguredProvider> unconfigured_providers(const config::MetadataConfig& config,
                                                         const MetadataProviderSettings& settings) {
    std::vector<UnconfiguredProvider> out;
    if (settings.good_reads.is_enabled() && !goodreads_graphql_address(config)) {
        out.push_back({MetadataProvider::GoodReads, "Goodreads", "metadata.endpoints.goodreads_graphql"});
    }
    if (settings.hardcover.is_enabled() && !hardcover_token(settings)) {
        out.push_back({MetadataProvider::Hardcover, "Hardcover", "metadataProviderSettings.hardcover.apiKey"});
    }
    if (settings.comicvine.is_enabled() && !comicvine_key(config, settings)) {
        out.push_back({MetadataProvider::Comicvine, "ComicVine", "metadata.comicvine_api_key or metadataProviderSettings.comicvine.apiKey"});
    }
    return out;
}

boost::asio::awaitable<void> log_unconfigured_providers(const core::db::Database& db, const config::MetadataConfig& config) {
    std::optional<std::string> stored;
    try {
        stored = co_await db.read([](core::db::Connection& conn) {
            return core::repository::app_settings::get(conn, "general", metadata_provider_settings_name);
        });
    } catch (const std::exception&) {
        // The registry logs an unreadable setting when it is built; the defaults decide here.
        stored.reset();
    }
    // The parsed settings are a temporary that need not outlive this expression: the returned list
    // is kept for the loop, and its texts point at string literals. After a failed read the
    // defaults count every provider as enabled with no stored key, so Hardcover is reported.
    for (const auto& missing : unconfigured_providers(config, MetadataProviderSettings::parse(stored))) {
        log::info(log_target, "Metadata provider not offered until configured",
                  {{"provider", std::string(missing.name)}, {"setting", std::string(missing.setting)}});
    }
}

// Runs synchronously on the caller's connection and lets a database error pass through, unlike
// load_registry, which absorbs it. Malformed text still gives the defaults.
MetadataProviderSettings read_settings(core::db::Connection& conn) {
    return MetadataProviderSettings::parse(
        core::repository::app_settings::get(conn, "general", metadata_provider_settings_name));
}

// The database, configuration and clock are held by reference across the read, so they must
// outlive the returned awaitable.
boost::asio::awaitable<ProviderRegistry> load_registry(const core::db::Database& db, const config::MetadataConfig& config,
                                                       const Clock& clock) {
    std::optional<std::string> stored;
    try {
        stored = co_await db.read([](core::db::Connection& conn) {
            return core::repository::app_settings::get(conn, "general", metadata_provider_settings_name);
        });
    } catch (const std::exception& e) {
        log::warn(log_target, "Could not read metadata_provider_settings; using config only", {{"error", e.what()}});
        stored.reset();
    }
    // Without stored text every provider counts as enabled: Goodreads and ComicVine then depend on
    // configuration, Hardcover drops out for lack of a token, and the other six are built.
    co_return build_providers(config, MetadataProviderSettings::parse(stored), clock);
}

boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_metadata(const ParserInstance& parser, const BookQuery& query,
                                                                      const FetchMetadataRequest& request) {
    co_return co_await std::visit(
        [&](const auto& provider) { return metadata::fetch_metadata(*provider, query, request); }, parser);
}

boost::asio::awaitable<std::vector<FetchedMetadata>> search_provider(const ParserInstance& parser, const BookQuery& query,
                                                                     const FetchMetadataRequest& request) {
    // std::visit needs one result type for all alternatives, so each provider's search must return
    // the same awaitable.
    co_return co_await std::visit([&](const auto& provider) { return provider->search(query, request); }, parser);
}

boost::asio::awaitable<FetchedMetadata> fetch_provider_detail(const DetailParserInstance& parser, std::string_view item_id) {
    // The case numbers follow the order of the DetailParserInstance alternatives and must change
    // with it. A fourth alternative needs its own case, as it would otherwise reach the default
    // and std::get<2> would throw.
    switch (parser.index()) {
        case 0:
            co_return co_await hardcover_detail(*std::get<0>(parser), item_id);
        case 1: {
            auto found = co_await std::get<1>(parser)->fetch_by_id(item_id);
            // Audible signals a missing item with an empty result, which is turned into the error
            // here; the ComicVine call returns a record directly, so its failures come out of the
            // call itself.
            if (!found) throw ApiError::not_found("No Audible metadata found for " + std::string(item_id));
            co_return std::move(*found);
        }
        default:
            co_return co_await std::get<2>(parser)->fetch_by_id(item_id);
    }
}

}  // namespace folioark::metadata::provider_registry
