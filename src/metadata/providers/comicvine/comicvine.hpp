#pragma once
// Comic candidates from the ComicVine web API: a free-text search, an issue search that ranks
// the volumes of a series, and the detail of one issue or volume by its provider item id.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/providers/comicvine/records.hpp"
#include "metadata/utils/rate_limiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace folioark::metadata::providers::comicvine {

inline constexpr std::string_view log_target = "folioark_metadata::providers::comicvine";
inline constexpr std::uint64_t volume_cache_ttl_ms = 600'000;
inline constexpr std::uint64_t rate_limit_block_ms = 3'600'000;

// ---- Title parsing ----

struct ParsedComicTitle {
    std::string series;
    std::optional<std::string> issue_number;
    std::optional<std::string> remainder;
    std::optional<std::int32_t> year;
};

ParsedComicTitle parse_comic_title(std::string_view text);

// ---- Mapping ----

// "007" and "7.0" give "7", "1/2" gives "0.5"; a text that is no number comes back trimmed.
std::string normalize_issue_number(std::string_view text);
// The whole text as a decimal number (sign, digits with one optional point, exponent, or
// inf/infinity/nan), nothing around it.
std::optional<double> read_decimal(std::string_view text);
std::string build_issue_title(const std::optional<std::string>& volume_name, const std::optional<std::string>& issue_number,
                              const std::optional<std::string>& issue_name);
std::vector<std::string> role_names(const std::vector<PersonCredit>& credits, std::string_view keyword);
std::vector<std::string> credit_authors(const PersonCredits& credits);
FetchedComicMetadata build_comic_metadata(const PersonCredits& people, const NamedCredits& characters, const NamedCredits& teams,
                                          const NamedCredits& story_arcs, const NamedCredits& locations,
                                          const std::optional<std::string>& issue_number,
                                          const std::optional<std::string>& volume_name,
                                          const std::optional<std::string>& web_link);
FetchedMetadata volume_to_candidate(const Volume& volume);
FetchedMetadata issue_to_metadata(const Volume& issue, const Volume* volume);
FetchedMetadata issue_detail_to_metadata(const IssueDetail& detail, std::int64_t issue_id, const Volume* volume);

// ---- Matching ----

// A trailing volume marker ("Vol. 2", "vol 3") with the white space before it.
const re2::RE2& volume_suffix_pattern();

std::int32_t volume_score(const Volume& volume, std::string_view series, std::optional<std::int32_t> year);

// ---- Provider ----

// What one API request came to: the record, nothing (skipped while blocked, or a status other
// than 200), or an error text.
template <class R>
using ApiOutcome = std::variant<std::monostate, R, std::string>;

class ComicVineProvider {
public:
    // The key travels in every request's query; it is kept as given and never logged.
    explicit ComicVineProvider(std::string api_key, const ProviderEndpoints& endpoints = {},
                               const Clock& clock = system_clock());

    // Never fails: every failure ends in fewer candidates.
    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& book,
                                                                const FetchMetadataRequest& request = {}) const;
    boost::asio::awaitable<std::vector<FetchedMetadata>> search_issue_variants(const std::string& series,
                                                                               const std::string& issue_number,
                                                                               std::optional<std::int32_t> year) const;

    // Free-text search over volumes and issues.
    boost::asio::awaitable<std::vector<FetchedMetadata>> search_text(std::string_view query) const;
    boost::asio::awaitable<std::vector<FetchedMetadata>> search_issue(const std::string& series, const std::string& issue_number,
                                                                      std::optional<std::int32_t> year) const;
    boost::asio::awaitable<std::vector<Volume>> find_volumes(const std::string& series) const;
    boost::asio::awaitable<std::vector<Volume>> search_volumes(const std::string& series) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> find_volume_issue(const Volume& volume,
                                                                             const std::string& issue_number) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_issue(std::int64_t id, const Volume* volume) const;
    boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_volume(std::int64_t id) const;
    // By provider item id ("4000-123", "4050-45", "123"). Throws ApiError: BadRequest for an
    // id that does not read, NotFound when nothing came back.
    boost::asio::awaitable<FetchedMetadata> fetch_by_id(std::string_view id) const;

    template <class R>
    boost::asio::awaitable<ApiOutcome<R>> api_get(const std::string& url) const;
    void mark_rate_limited() const;
    bool blocked() const;

private:
    std::string api_key_;
    std::string base_url_;
    const Clock* clock_;
    http::ProviderClient client_;
    utils::RateLimiter rate_limiter_;
    // End of the block after a rate-limit answer; 0 when there is none. One word, so that a
    // block set while another call clears an expired one is never lost.
    mutable std::atomic<std::uint64_t> blocked_until_ms_{0};
    mutable std::mutex volume_cache_mutex_;
    mutable std::unordered_map<std::string, std::pair<std::vector<Volume>, std::uint64_t>> volume_cache_;
};

}  // namespace folioark::metadata::providers::comicvine
