#pragma once
// Candidate metadata from Hardcover's GraphQL API: an ISBN lookup, else a ranked title
// search whose best documents are loaded with their editions, each book mapped to one
// candidate. Requests carry the user's API token and are spaced by an adaptive throttle.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/providers/hardcover/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::hardcover {

inline constexpr std::string_view log_target = "folioark_metadata::providers::hardcover";

inline constexpr std::string_view author_search_fields = "title, alternative_titles, author_names, description";
inline constexpr std::string_view author_search_weights = "5,3,10,5";
inline constexpr std::string_view title_search_fields = "title, alternative_titles, description";
inline constexpr std::string_view title_search_weights = "10,5,3";

extern const std::string_view book_search_query;
extern const std::string_view books_by_isbn_query;

// Spacing between the end of one request and the start of the next, shared by every request
// of one provider: doubled (up to 15 s) when Hardcover signals throttling, lowered by 100 ms
// every fifth normal answer (never below 1 s).
struct Throttle {
    static constexpr std::uint64_t min_delay_ms = 1000;
    static constexpr std::uint64_t max_delay_ms = 15000;
    std::atomic<std::uint64_t> delay_ms{min_delay_ms};
    std::atomic<std::uint64_t> last_request_ms{0};
    std::atomic<std::uint64_t> success_count{0};

    void back_off();
    void count_success();
};

class HardcoverProvider {
public:
    // `api_token` absent or empty: every request is skipped with a warning.
    HardcoverProvider(std::optional<std::string> api_token, std::string endpoint,
                      std::string website = "https://hardcover.app", const Clock& clock = system_clock());
    HardcoverProvider(std::optional<std::string> api_token, const ProviderEndpoints& endpoints,
                      const Clock& clock = system_clock())
        : HardcoverProvider(std::move(api_token), endpoints.hardcover, endpoints.hardcover_website, clock) {}

    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& website() const { return website_; }
    const std::optional<std::string>& api_token() const { return api_token_; }
    const http::ProviderClient& client() const { return client_; }
    const Clock& clock() const { return *clock_; }
    Throttle& throttle() const { return throttle_; }

private:
    std::string endpoint_;
    std::string website_;
    std::optional<std::string> api_token_;
    const Clock* clock_;
    http::ProviderClient client_;
    mutable Throttle throttle_;
};

// One GraphQL request under the throttle. No answer (logged here): no token, a failed
// request, a throttling signal, a body that does not decode. Throws ApiError::internal only
// when an answer arrived but its body could not be read.
boost::asio::awaitable<std::optional<GraphQLResponse>> graphql_request(const HardcoverProvider& provider,
                                                                       std::string_view query, nlohmann::json variables);

boost::asio::awaitable<std::vector<Hit>> search(const HardcoverProvider& provider, std::string_view query_text,
                                                std::string_view filter, std::string_view weights,
                                                std::string_view fields);
boost::asio::awaitable<std::vector<BookWithEditions>> books_by_isbn_or_id(const HardcoverProvider& provider,
                                                                          const std::vector<std::string>& isbns,
                                                                          const std::vector<std::int64_t>& ids);
boost::asio::awaitable<std::vector<Document>> search_by_title(const HardcoverProvider& provider,
                                                              const std::optional<std::string>& title,
                                                              const std::optional<std::string>& author);
boost::asio::awaitable<std::vector<BookWithEditions>> fetch_books_by_ids(const HardcoverProvider& provider,
                                                                         const std::vector<Document>& documents);

// Lower is better; the largest finite double for a document without a usable title.
// `wanted_lower` is the wanted title already lower-cased.
double title_score(const Document& document, std::string_view wanted_lower);
std::vector<Document> rank_hits(std::vector<Hit> hits, std::string_view title, std::string_view author);

// Edit distance counted in Unicode scalar values.
std::size_t levenshtein(std::string_view a, std::string_view b);

// The text up to the first ", ".
std::string text_before_first_comma(std::string_view text);

// One candidate for the book, or none when no edition qualifies. Reads LANG for the
// preferred edition language. `website` is prefixed to "/books/{slug}".
std::optional<FetchedMetadata> map_book(BookWithEditions book, bool audiobook,
                                        std::string_view website = "https://hardcover.app");

}  // namespace folioark::metadata::providers::hardcover
