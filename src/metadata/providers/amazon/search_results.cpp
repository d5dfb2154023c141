/*
 * Reads a search page into product identifiers with optional cover addresses, in page order and
 * without removing duplicates. Only list entries inside the results container are looked at; a
 * page without that container gives an empty list. Entries whose text holds a bundle or
 * study-guide phrase are dropped, as are those for which neither a link nor an attribute yields an
 * identifier.
 */
#include "metadata/html/html.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/providers/amazon/amazon.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::metadata::providers::amazon {

std::vector<AmazonSearchHit> parse_search_results(std::string_view page) {
    // Compared with lower-cased text, so a phrase with a capital letter would never match. The
    // entry's whole text is searched, not just its title.
    static constexpr std::string_view skip_phrases[] = {"collects books from", "books set", "box set", "collection set",
                                                        "summary & study guide"};
    auto budget = http::answer_budget(page, "Amazon");
    const auto document = html::Document::parse(page, budget);
    const html::Selector container("span[data-component-type=s-search-results]");
    const html::Selector entry_selector("div[role=listitem][data-index]");
    const html::Selector image_selector("img.s-image");
    const html::Selector link_selector("a");
    std::vector<AmazonSearchHit> hits;
    const auto results = document.select_first(container);
    if (!results) return hits;
    for (const auto& entry : results->select(entry_selector)) {
        const std::string lowered = text::to_lower(entry.text());
        bool skip = false;
        for (std::string_view phrase : skip_phrases) {
            if (lowered.find(phrase) != std::string::npos) skip = true;
        }
        if (skip) continue;
        std::string asin;
        for (const auto& link : entry.select(link_selector)) {
            const auto href = link.attr("href");
            if (!href) continue;
            const auto at = href->find("/dp/");
            if (at == std::string::npos) continue;
            // Skips the four characters of "/dp/" and cuts at the next slash or question mark:
            // "/Dune/dp/B000000001/ref=x?y=1" and "/dp/B000000001?y=1" both give "B000000001".
            std::string_view rest = std::string_view(*href).substr(at + 4);
            rest = rest.substr(0, rest.find('/'));
            rest = rest.substr(0, rest.find('?'));
            if (!rest.empty()) {
                asin = rest;
                break;
            }
        }
        // The entry's own attribute is only the fallback, used when no link led to a product.
        if (asin.empty()) asin = entry.attr("data-asin").value_or(std::string{});
        if (asin.empty()) continue;
        AmazonSearchHit hit{std::move(asin), std::nullopt};
        if (const auto image = entry.select_first(image_selector)) hit.image_url = image->attr("src");
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace folioark::metadata::providers::amazon
