/*
 * Turns a book query into search terms, tries them in order, and returns the candidates read from
 * the product pages of the first term that yields any. For each term, search fetches a results
 * page, parses it into hits, then fetches and parses a few product pages. fetch_html reports
 * failed exchanges and the statuses 500 and 503 as ApiError; search logs these and goes on with
 * the next hit or term, so a query where they all fail gives an empty list. The store's origin is
 * settled once, in the constructor.
 */
#include "metadata/providers/amazon/amazon.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace folioark::metadata::providers::amazon {

namespace {

using core::ApiError;

// Counts the hits tried, not the candidates kept: a failed page uses up one of the three.
constexpr std::size_t max_detail_pages = 3;

// 500 to 1500 ms, from the wall clock's nanoseconds.
std::chrono::milliseconds detail_pause() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch counts as 0, which gives the shortest pause, 500 ms.
    const std::uint64_t n =
        since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    // Unsigned arithmetic, so the bits shifted out are simply dropped. The remainder by 1001 lies
    // in 0 to 1000, which makes both 500 and 1500 ms possible.
    const std::uint64_t x = (n >> 17) ^ (n << 13) ^ n;
    return std::chrono::milliseconds(500 + static_cast<std::int64_t>(x % 1001));
}

// The keywords hold letters, marks, digits and "+": only the non-ASCII bytes need encoding.
std::string encode_keywords(std::string_view keywords) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would pass the test below as ASCII. Each byte of
    // a character is encoded by itself, so "é" becomes "%C3%A9", while the "+" between words stays
    // as it is.
    for (unsigned char c : keywords) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

bool valid_domain(std::string_view domain) {
    // Only lower-case ASCII letters count, so "COM" is refused.
    const auto letters = [](std::string_view label, std::size_t min, std::size_t max) {
        return label.size() >= min && label.size() <= max &&
               std::all_of(label.begin(), label.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    };
    const auto dot = domain.find('.');
    if (dot == std::string_view::npos) return letters(domain, 2, 3);  // "com", "de"
    // "co.uk", "com.au": the stores' second-level forms under a country code.
    const std::string_view second = domain.substr(0, dot);
    // Only the first dot splits the name. A further dot falls into the last label and fails the
    // letter test: "co.uk" passes, "co.uk.x" does not.
    return (second == "co" || second == "com") && letters(domain.substr(dot + 1), 2, 2);
}

std::vector<std::string> search_terms(const BookQuery& query) {
    std::vector<std::string> terms;
    // The order matters, because search stops at the first term that gives a candidate: the ISBN,
    // the title with the first author, the title alone, then the file name. An ISBN without digits
    // adds no term, and a query with none of these fields gives an empty list.
    if (query.isbn) {
        std::string digits = utils::digits_only(*query.isbn);
        if (!digits.empty()) terms.push_back(std::move(digits));
    }
    if (query.title) {
        if (!query.authors.empty()) terms.push_back(*query.title + " " + query.authors.front());
        terms.push_back(*query.title);
    }
    if (query.file_name) terms.push_back(*query.file_name);
    return terms;
}

std::string search_keywords(std::string_view term) {
    static const re2::RE2 separator(R"([^\p{L}\p{M}0-9])");
    std::string text(term);
    // Each dropped character becomes one space, so runs of spaces can arise; the loop below skips
    // them. "Dune: Part 2" becomes "Dune  Part 2" and then "Dune+Part+2".
    re2::RE2::GlobalReplace(&text, utils::checked_pattern(separator), " ");
    std::string out;
    std::size_t i = 0;
    const std::string_view view = text;
    while (i < view.size()) {
        // Every character that is not kept became " ": the words are the runs between them.
        const auto start = view.find_first_not_of(' ', i);
        // Only spaces are left, or the text held no word at all, in which case the result is
        // empty.
        if (start == std::string_view::npos) break;
        const auto end = view.find(' ', start);
        if (!out.empty()) out += '+';
        out += view.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos) break;
        i = end;
    }
    return out;
}

AmazonProvider::AmazonProvider(std::optional<std::string> domain, std::optional<std::string> cookie,
                               const ProviderEndpoints& endpoints, const Clock& clock)
    : domain_(domain && !utils::is_blank(*domain) ? std::string(utils::trim(*domain)) : std::string("com")),
      cookie_(std::move(cookie)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30),
                                   .user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
                                                 "Gecko) Chrome/131.0.0.0 Safari/537.36",
                                   // A configured cookie replaces what the jar would send.
                                   .cookies = !cookie_,
                                   .allow_redirect = endpoints.allow_redirect}) {
    // Members are initialised in the order the class declares them, and client_ reads the member
    // cookie_, so cookie_ must be declared before client_. The clock is kept by address and has to
    // outlive the provider.
    std::string origin = endpoints.amazon;
    // The 8 is the length of "{domain}". Only the first placeholder is replaced, and an endpoint
    // without one is used unchanged, whatever the domain.
    if (const auto at = origin.find("{domain}"); at != std::string::npos) origin.replace(at, 8, domain_);
    origin_ = origin_of(origin);
}

boost::asio::awaitable<std::string> AmazonProvider::fetch_html(const std::string& url) const {
    // A domain outside the suffix alphabet could carry the session cookie to another host.
    if (!valid_domain(domain_)) throw ApiError::internal("Amazon request error: invalid store domain");
    http::Headers headers;
    headers.emplace_back("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    headers.emplace_back("accept-language", "en-US,en;q=0.9");
    if (cookie_) headers.emplace_back("cookie", *cookie_);
    http::Page page;
    try {
        page = co_await client_.get(url, std::move(headers));
    } catch (const http::FetchError& e) {
        // A body that broke off under status 500 or 503 is let through, so that the checks below
        // can report the status instead of the read error.
        if (e.phase() == http::FetchError::Phase::body && e.status() != 500 && e.status() != 503) {
            throw ApiError::internal("Amazon response error: " + std::string(e.what()));
        }
        if (e.phase() == http::FetchError::Phase::request) throw ApiError::internal("Amazon request error: " + std::string(e.what()));
        // Reached only for those two statuses, so one of the next two lines throws and the empty
        // body is never returned.
        page.status = e.status().value_or(0);
    }
    if (page.status == 500) throw ApiError::internal("Amazon internal error (500). Retry later or use alternative provider.");
    if (page.status == 503) throw ApiError::internal("Amazon anti-scraping detected (503). Update cookies or use alternative provider.");
    // Other statuses, 404 for instance, return their body like a normal page. It is read as UTF-8
    // whatever the content type says, unlike in Page::text.
    co_return http::decode_charset(page.body, "utf-8");
}

boost::asio::awaitable<std::vector<FetchedMetadata>> AmazonProvider::search(const BookQuery& query,
                                                                           const FetchMetadataRequest&) const {
    for (const auto& term : search_terms(query)) {
        std::string page;
        std::optional<std::string> failure;
        try {
            page = co_await fetch_html(origin_ + "/s?k=" + encode_keywords(search_keywords(term)));
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::warn(log_target, "Amazon search failed", {{"query", term}, {"error", *failure}});
            continue;
        }
        // Pages are parsed on the blocking pool: a large or deeply nested one keeps a runtime
        // thread busy for long.
        auto find_hits = [&page, &term]() -> std::optional<std::vector<AmazonSearchHit>> {
            try {
                // A page over its budget is handled like a failed fetch: logged here and returned
                // as nullopt, so the exception does not leave the lambda.
                return parse_search_results(page);
            } catch (const core::budget::BudgetExceeded& e) {
                log::warn(log_target, "Amazon search failed", {{"query", term}, {"error", e.what()}});
                return std::nullopt;
            }
        };
        // The lambda holds references to page and term. They live in this coroutine, which stays
        // suspended until the work is done, so the result must be awaited here.
        const auto found_hits = co_await runtime::blocking(std::move(find_hits));
        // A parsed page without hits passes this test, but leaves found empty and so also leads to
        // the next term.
        if (!found_hits) continue;
        const auto& hits = *found_hits;
        std::vector<FetchedMetadata> found;
        for (std::size_t i = 0; i < hits.size() && i < max_detail_pages; ++i) {
            // No pause comes before the first product page, nor until a candidate has been kept.
            if (!found.empty()) co_await clock_->sleep(detail_pause());
            std::string detail;
            std::optional<std::string> detail_failure;
            try {
                detail = co_await fetch_html(origin_ + "/dp/" + utils::percent_encode(hits[i].asin));
            } catch (const ApiError& e) {
                detail_failure = e.payload();
            }
            if (detail_failure) {
                log::warn(log_target, "Amazon detail fetch failed", {{"asin", hits[i].asin}, {"error", *detail_failure}});
                continue;
            }
            // As above, detail and hits are borrowed and must stay unchanged until the await below
            // returns.
            auto read_detail = [&detail, &hits, i]() -> std::optional<FetchedMetadata> {
                try {
                    return parse_product_page(detail);
                } catch (const core::budget::BudgetExceeded& e) {
                    log::warn(log_target, "Amazon detail fetch failed", {{"asin", hits[i].asin}, {"error", e.what()}});
                    return std::nullopt;
                }
            };
            auto read = co_await runtime::blocking(std::move(read_detail));
            if (!read) continue;
            FetchedMetadata m = std::move(*read);
            // The hit's asin replaces whatever the product page gave, while the search image only
            // fills in for a missing thumbnail.
            m.asin = hits[i].asin;
            if (!m.thumbnail_url) m.thumbnail_url = hits[i].image_url;
            found.push_back(std::move(m));
        }
        // One candidate is enough to stop; the remaining terms are then not requested.
        if (!found.empty()) co_return found;
    }
    co_return std::vector<FetchedMetadata>{};
}

}  // namespace folioark::metadata::providers::amazon
