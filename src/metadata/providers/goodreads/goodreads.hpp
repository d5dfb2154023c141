#pragma once
// Candidate metadata from Goodreads: the book id stored with the book, else the ISBN through
// the site's ISBN redirect and a title search through its autocomplete endpoint; each book's
// record comes from the GraphQL service behind the site's book pages.

#include "metadata/clock.hpp"
#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/http/provider_client.hpp"
#include "platform/json/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metadata::providers::goodreads {

inline constexpr std::string_view log_target = "folioark_metadata::providers::goodreads";
inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

extern const std::string_view book_page_query;

struct AutocompleteEntry {
    std::optional<std::string> book_id;
    static constexpr auto json_record() {
        return json::record("AutocompleteEntry", json::optional("bookId", &AutocompleteEntry::book_id));
    }
};

class GoodreadsProvider {
public:
    // `api_key` goes only into the x-api-key header of the book-record requests.
    GoodreadsProvider(const ProviderEndpoints& endpoints, std::optional<std::string> api_key,
                      const Clock& clock = system_clock());

    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& query,
                                                                const FetchMetadataRequest& request = {}) const;

    const std::string& autocomplete_url() const { return autocomplete_url_; }
    const std::string& isbn_url() const { return isbn_url_; }
    const std::string& graphql_url() const { return graphql_url_; }
    const std::string& website() const { return website_; }
    const std::optional<std::string>& graphql_api_key() const { return graphql_api_key_; }
    const http::ProviderClient& client() const { return client_; }
    const Clock& clock() const { return *clock_; }

private:
    std::string autocomplete_url_;
    std::string isbn_url_;
    std::string graphql_url_;
    std::string website_;
    std::optional<std::string> graphql_api_key_;
    const Clock* clock_;
    http::ProviderClient client_;
};

// The text to search for: the request's title (even blank), else the book's; else the file
// name without its extension, dots and underscores as blanks.
std::optional<std::string> title_for_search(const BookQuery& query, const FetchMetadataRequest& request);
// The stored id, whole and as stored, when its part before "-" and "." is a whole number.
std::optional<std::string> existing_legacy_id(const BookQuery& query);
// The numeric book id at the head of a stored id ("12345-title" gives "12345").
std::string legacy_id_number(std::string_view stored);
// The book id of a book page path "/book/show/{digits}{more}", none for any other path.
std::optional<std::string> book_show_id(std::string_view path);

// Sends the request made by `make`, once more after a second when the first attempt failed
// without an answer in a way worth retrying. Throws the last FetchError.
boost::asio::awaitable<http::Page> send_with_retry(const GoodreadsProvider& provider,
                                                   const std::function<boost::asio::awaitable<http::Page>()>& make);

// None when the id is not a whole number, the service answers an error status or errors[],
// or has no book. Throws ApiError::internal when the request or the answer fails.
boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_book_by_legacy_id(const GoodreadsProvider& provider,
                                                                               std::string_view legacy_id);
boost::asio::awaitable<std::optional<std::string>> resolve_isbn(const GoodreadsProvider& provider,
                                                                std::string_view digits);
boost::asio::awaitable<std::vector<std::string>> autocomplete_ids(const GoodreadsProvider& provider,
                                                                  std::string_view text);

FetchedMetadata map_book_page(const nlohmann::json& book, std::string_view goodreads_id,
                              std::string_view website = "https://www.goodreads.com");
std::optional<std::string> millis_to_date(std::int64_t millis);
// The pause after one book page of the title search, from a nanosecond clock reading.
std::uint64_t pause_millis(std::uint64_t nanos);

}  // namespace folioark::metadata::providers::goodreads
