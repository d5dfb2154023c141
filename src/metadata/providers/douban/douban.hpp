#pragma once
// Candidate metadata from the Douban book site: the search page embeds its result list as
// JSON, each subject page is read through selectors and its labelled information block.

#include "metadata/endpoints.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/html/html.hpp"
#include "metadata/http/provider_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::metadata::providers::douban {

inline constexpr std::string_view log_target = "folioark_metadata::providers::douban";

struct DoubanSearchItem {
    std::string subject_id;
    std::optional<std::string> cover_url;
    std::vector<std::string> authors;
    std::optional<std::string> publisher;
    std::optional<double> rating;
};

std::string clean_query_part(std::string_view text);
std::string build_query(const FetchMetadataRequest& request, const BookQuery& book);
std::optional<std::string> capture_first_group(std::string_view url);
std::pair<std::vector<std::string>, std::optional<std::string>> parse_abstract(const std::optional<std::string>& line);

FetchedMetadata parse_subject_page(std::string_view page, const std::string& subject_id);
std::vector<FetchedReview> parse_comments(std::string_view page, std::size_t max_count);
std::optional<std::string> select_text(const html::Document& doc, std::string_view selector);
std::optional<std::string> info_field(std::string_view text, std::string_view label);
void collect_people(std::string_view markup, std::string_view label, std::vector<std::string>& names);
std::optional<std::string> normalize_date(std::string_view text);

class DoubanProvider {
public:
    explicit DoubanProvider(const ProviderEndpoints& endpoints = {});

    // At most three candidates, in the order of the search page's list. Throws ApiError.
    boost::asio::awaitable<std::vector<FetchedMetadata>> search(const BookQuery& book,
                                                                const FetchMetadataRequest& request) const;
    // The body of one page as text, whatever its status.
    boost::asio::awaitable<std::string> fetch_html(const std::string& url) const;

private:
    std::string origin_;
    std::string search_origin_;
    std::string book_origin_;
    http::ProviderClient client_;
};

}  // namespace folioark::metadata::providers::douban
