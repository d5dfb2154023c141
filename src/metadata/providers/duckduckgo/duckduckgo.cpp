/*
 * Finds cover images through DuckDuckGo's image search. search_covers runs search_images twice,
 * first limited to two book sites and then without limits, filters each list by size and shape,
 * and merges them with the site results in front. Each search takes two requests in a fixed order:
 * a page that supplies a token, then the JSON list that needs it. search_images reports failures
 * as ApiError, which search_covers logs and treats as an empty list, so one failed search does not
 * lose the results of the other.
 */
#include "metadata/providers/duckduckgo/duckduckgo.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace folioark::metadata::providers::duckduckgo {

namespace {

using core::ApiError;

constexpr std::string_view amazon_domain = "amazon.com";
constexpr std::string_view goodreads_domain = "goodreads.com";
constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
constexpr std::string_view brands = R"("Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24")";

// Gives 0 for a size that is missing, negative, fractional or not a number. As
// retain_usable_covers demands a width of at least 350, an unknown width removes the image.
std::uint32_t dimension(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end()) return 0;
    // A size that does not fit 32 bits is as unknown as a missing one, not its low bits.
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() <= largest ? static_cast<std::uint32_t>(it->get<std::uint64_t>()) : 0;
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) <= largest) {
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    return 0;
}

// Tests for the name anywhere in the address, so image hosts that merely contain it count too. The
// result affects only the order of the list.
bool from_known_store(const ImageSearchResult& r) {
    return r.url.find("amazon") != std::string::npos || r.url.find("goodreads") != std::string::npos;
}

}  // namespace

// Finds the token that the image request has to carry, for example "4-123456" in vqd="4-123456".
std::optional<std::string> capture_first_group(std::string_view page) {
    // The raw string needs its own delimiter because the pattern contains )" itself, which would
    // end a plain raw string early.
    static const re2::RE2 vqd(R"re(vqd="(\p{Nd}+-\p{Nd}+)")re");
    std::string token;
    if (!re2::RE2::PartialMatch(utils::piece(page), utils::checked_pattern(vqd), &token)) return std::nullopt;
    return token;
}

// Keeps the order of the images that pass. Audiobook covers must be nearly square: 500 by 500 has
// ratio 1.0 and stays, 600 by 400 has 1.5 and goes. Book covers must be taller than wide, so 400
// by 600 stays and 500 by 500 goes.
std::vector<ImageSearchResult> retain_usable_covers(std::vector<ImageSearchResult> images, bool audiobook) {
    std::erase_if(images, [audiobook](const ImageSearchResult& r) {
        if (r.width < 350) return true;
        if (audiobook) {
            // An unknown height is 0 and must be dropped before the division. In the book case the
            // comparison below rejects it without a separate test.
            if (r.height == 0) return true;
            const double ratio = static_cast<double>(r.width) / static_cast<double>(r.height);
            return ratio < 0.85 || ratio > 1.15;
        }
        return !(r.width < r.height);
    });
    return images;
}

DuckDuckGoProvider::DuckDuckGoProvider(const ProviderEndpoints& endpoints)
    : origin_(origin_of(endpoints.duckduckgo)),
      // The token page's cookies go back with the image request.
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30), .cookies = true, .allow_redirect = endpoints.allow_redirect}) {}

// The strings are taken by value so that the coroutine owns them across its suspensions.
// page_address must arrive already encoded, while query is plain text and is encoded here. filter
// is a ready-made piece of the address and is appended as it is, since encoding it again would
// change its "%3A" escapes.
boost::asio::awaitable<std::vector<ImageSearchResult>> DuckDuckGoProvider::search_images(std::string page_address,
                                                                                         std::string query, std::string filter,
                                                                                         bool site_restricted) const {
    http::Headers page_headers = {
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
        {"accept-language", "en-US,en;q=0.9"},
        {"sec-ch-ua", std::string(brands)},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"macOS\""},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent", std::string(user_agent)},
        {"referer", origin_ + "/"},
    };
    http::Page page;
    try {
        page = co_await client_.get(page_address, std::move(page_headers));
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::body) throw ApiError::internal("DuckDuckGo HTML read error: " + std::string(e.what()));
        throw ApiError::internal("DuckDuckGo HTML fetch error: " + std::string(e.what()));
    }
    // Without the token the second request cannot be built, so the search ends here.
    const auto token = capture_first_group(page.text());
    if (!token) throw ApiError::internal("Could not find DuckDuckGo search token (vqd)");

    std::string text = std::move(query);
    if (site_restricted) text += " (site:" + std::string(amazon_domain) + " OR site:" + std::string(goodreads_domain) + ")";
    const std::string url = origin_ + "/i.js?o=json&q=" + utils::percent_encode(text) + filter + "&vqd=" + *token;
    http::Headers json_headers = {
        {"accept", "application/json, text/javascript, */*; q=0.01"},
        {"accept-language", "en-US,en;q=0.9"},
        {"sec-ch-ua", std::string(brands)},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"macOS\""},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"x-requested-with", "XMLHttpRequest"},
        {"x-vqd-4", *token},
        {"user-agent", std::string(user_agent)},
        {"referer", page_address},
    };
    http::Page answer;
    try {
        answer = co_await client_.get(url, std::move(json_headers));
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::body) throw ApiError::internal("DuckDuckGo JSON parse error: " + std::string(e.what()));
        throw ApiError::internal("DuckDuckGo JSON API error: " + std::string(e.what()));
    }
    std::string parse_error;
    auto budget = http::answer_budget(answer.body, "DuckDuckGo");
    try {
        // Charged before parsing, so an answer over the budget is refused without building its
        // tree.
        http::charge_json(answer.body, budget);
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("DuckDuckGo JSON parse error: " + std::string(e.what()));
    }
    auto parsing = folioark::json::parse_outside_blocking(answer.body, &parse_error);
    nlohmann::json value = co_await std::move(parsing);
    if (value.is_discarded()) throw ApiError::internal("DuckDuckGo JSON parse error: " + parse_error);
    std::vector<ImageSearchResult> stores, others;
    const auto results = value.is_object() ? value.find("results") : value.end();
    // Valid JSON without a "results" array gives an empty list rather than an error.
    if (value.is_object() && results != value.end() && results->is_array()) {
        for (const auto& entry : *results) {
            if (!entry.is_object()) continue;
            const auto image = entry.find("image");
            if (image == entry.end() || !image->is_string()) continue;
            // The index stays 0 here, because the final position is known only after search_covers
            // has merged both searches.
            ImageSearchResult r{image->get<std::string>(), dimension(entry, "width"), dimension(entry, "height"), 0};
            (from_known_store(r) ? stores : others).push_back(std::move(r));
        }
    }
    // Known stores move to the front, with the order of the answer kept inside each group. This
    // matters because search_covers cuts the list from the end.
    stores.insert(stores.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    co_return stores;
}

// Returns at most 17 covers, 7 from the site search and 10 from the general one. If both searches
// fail with an ApiError, the result is an empty list.
boost::asio::awaitable<std::vector<ImageSearchResult>> DuckDuckGoProvider::search_covers(std::string title,
                                                                                         std::optional<std::string> author,
                                                                                         bool audiobook) const {
    const std::string kind = audiobook ? "audiobook" : "book";
    const std::string query = (author && !author->empty()) ? title + " " + *author + " " + kind : title + " " + kind;
    // Asks for the shape that retain_usable_covers tests later, so the two must agree on square
    // for audiobooks and tall for books.
    const std::string filter = audiobook ? "&iar=images&iaf=size%3ALarge%2Clayout%3ASquare"
                                         : "&iar=images&iaf=size%3ALarge%2Clayout%3ATall";
    const std::string encoded = utils::percent_encode(query);

    std::vector<ImageSearchResult> site;
    std::optional<std::string> failure;
    try {
        site = co_await search_images(origin_ + "/?q=" + encoded + "+(site%3A" + std::string(amazon_domain) + "+OR+site%3A" +
                                          std::string(goodreads_domain) + ")" + filter,
                                      query, filter, true);
    } catch (const core::ApiError& e) {
        failure = e.payload();
    }
    if (failure) log::warn(log_target, "DuckDuckGo site-filtered search failed", {{"error", *failure}});
    site = retain_usable_covers(std::move(site), audiobook);
    if (site.size() > 7) site.resize(7);

    std::vector<ImageSearchResult> general;
    // Without this, a failure of the first search would be logged again as a failure of the
    // second.
    failure.reset();
    try {
        general = co_await search_images(origin_ + "/?q=" + encoded + filter, query, filter, false);
    } catch (const core::ApiError& e) {
        failure = e.payload();
    }
    if (failure) log::warn(log_target, "DuckDuckGo general search failed", {{"error", *failure}});
    general = retain_usable_covers(std::move(general), audiobook);
    std::unordered_set<std::string> site_urls;
    for (const auto& s : site) site_urls.insert(s.url);
    // Duplicates go before the cut to 10, so they take no places. With 7 site covers and 12
    // general ones, 3 of them repeated, 9 remain and the result has 16 entries.
    std::erase_if(general, [&](const ImageSearchResult& g) { return site_urls.contains(g.url); });
    if (general.size() > 10) general.resize(10);

    site.insert(site.end(), std::make_move_iterator(general.begin()), std::make_move_iterator(general.end()));
    // Numbered after the merge, so the indexes run from 1 without gaps across both lists.
    for (std::size_t i = 0; i < site.size(); ++i) site[i].index = static_cast<std::uint32_t>(i + 1);
    co_return site;
}

}  // namespace folioark::metadata::providers::duckduckgo
