/*
 * Turns a title search on the book site into candidate records. `search` fetches the results page,
 * extracts book addresses from its cards, then fetches and parses the books one after another,
 * keeping those that pass the optional ISBN filter. Network work stays on the coroutine and goes
 * through `fetch_html`, which retries transient failures; HTML parsing is handed to the blocking
 * pool. Addresses taken from a results page must pass `site_address` before they are requested. A
 * failure on the results page ends the search, while a failure on one book only drops that book.
 */
#include "metadata/providers/lubimyczytac/lubimyczytac.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/html/html.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <variant>

namespace folioark::metadata::providers::lubimyczytac {

namespace {

using core::ApiError;

constexpr int attempts = 3;
// Bounds the candidates kept, not the pages requested: books dropped by the ISBN filter or by an
// error do not count towards it.
constexpr std::size_t max_candidates = 10;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "host:port" of an absolute http(s) address, lower case; empty when it has none.
std::string authority_of(std::string_view url) {
    // The text must hold an explicit "://", so relative links and "//host/path" forms yield an
    // empty authority, which callers treat as a mismatch.
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string scheme = lower_ascii(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    if (rest.find('@') != std::string_view::npos) return {};  // user info could hide the real host
    return lower_ascii(rest);
}

// Makes ISBN spellings comparable: "978-83 123" and "97883123" both become "97883123". Other
// characters are kept, so two different texts stay different.
std::string strip_isbn(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '-') out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> site_address(std::string_view link, std::string_view site_origin) {
    // The origin is checked after joining, not assumed for relative links: a link without a
    // leading slash, such as ".other.example/x", would extend the host name itself and then fails
    // the comparison below.
    std::string url = link.rfind("http", 0) == 0 ? std::string(link) : std::string(site_origin) + std::string(link);
    const std::string own = authority_of(site_origin);
    if (own.empty() || authority_of(url) != own) return std::nullopt;
    return url;
}

std::optional<std::string> site_cover_address(std::string_view link, std::string_view site_origin) {
    // "//host/path" takes the site's scheme.
    std::string url(link);
    if (link.starts_with("//")) url = std::string(site_origin.substr(0, site_origin.find("://") + 1)) + url;
    if (auto own = site_address(url, site_origin)) return own;
    // Covers are served from hosts of the site ("s.lubimyczytac.pl"); the download goes through
    // the address policy like every other cover.
    const std::string authority = authority_of(url);
    // `host` returns views into these strings, so `own` and `authority` have to remain named
    // locals for as long as the two host views are used.
    const std::string own = authority_of(site_origin);
    const auto host = [](std::string_view a) { return a.substr(0, a.find(':')); };
    const std::string_view own_host = host(own);
    const std::string_view cover_host = host(authority);
    // A bracketed IPv6 origin has no subdomains and is refused. The length test demands at least
    // one character plus a dot before the site's host, and also keeps the index on the next line
    // from running below zero.
    if (own_host.empty() || own_host.front() == '[' || cover_host.size() <= own_host.size() + 1) return std::nullopt;
    // The dot is what separates a subdomain from a lookalike. "s.lubimyczytac.pl" has 17
    // characters against 15, so index 1 is checked and holds "."; in "notlubimyczytac.pl" index 2
    // holds "t" and the address is refused.
    if (!cover_host.ends_with(own_host) || cover_host[cover_host.size() - own_host.size() - 1] != '.') return std::nullopt;
    return url;
}

std::vector<std::string> parse_search_results(std::string_view html, std::string_view site_origin) {
    static const html::Selector cards("#ksiazkiPaginator .book-card");
    static const html::Selector title(".book-card__title");
    // The budget limits the work spent on one answer. BudgetExceeded is not caught here; callers
    // have to handle it, as `search` does inside its pool task.
    auto budget = http::answer_budget(html, "LubimyCzytac");
    const auto doc = html::Document::parse(html, budget);
    std::vector<std::string> out;
    for (const auto& card : doc.select(cards)) {
        const auto link = card.select_first(title);
        if (!link) continue;
        const auto href = link->attr("href");
        // An empty href must be skipped here, since joined to the origin it would give the site's
        // own front page and pass the host check.
        if (!href || href->empty()) continue;
        if (auto url = site_address(*href, site_origin)) {
            out.push_back(std::move(*url));
        } else {
            log::warn(log_target, "Skipped LubimyCzytac result outside the site", {{"url", http::redact_url(*href)}});
        }
    }
    return out;
}

// Each ISBN form is compared as written, with no conversion between 10 and 13 digits. A candidate
// that carries neither never matches.
bool matches_isbn(const FetchedMetadata& candidate, std::string_view wanted) {
    const std::string want = strip_isbn(wanted);
    if (candidate.isbn13 && strip_isbn(*candidate.isbn13) == want) return true;
    return candidate.isbn10 && strip_isbn(*candidate.isbn10) == want;
}

LubimyczytacProvider::LubimyczytacProvider(const ProviderEndpoints& endpoints, const Clock& clock)
    : site_origin_(origin_of(endpoints.lubimyczytac)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(10),
                                   .user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
                                   .allow_redirect = endpoints.allow_redirect}) {}

boost::asio::awaitable<std::string> LubimyczytacProvider::fetch_html(const std::string& url) const {
    std::string last_error = "unknown";
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // The error is copied out of the handler because C++ does not allow co_await inside a
        // catch block, and the retry has to sleep.
        std::optional<http::FetchError> failure;
        try {
            http::Page page = co_await client_.get(url);
            co_return page.text();
        } catch (const http::FetchError& e) {
            failure = e;
        }
        // An error in the body phase is final even if it might look transient; only failures from
        // other phases reach the retry test.
        if (failure->phase() == http::FetchError::Phase::body) {
            throw ApiError::internal("LubimyCzytac response error: " + std::string(failure->what()));
        }
        if (!utils::is_transient_error(*failure)) {
            throw ApiError::internal("LubimyCzytac fetch error: " + std::string(failure->what()));
        }
        last_error = failure->what();
        log::warn(log_target, "LubimyCzytac retry",
                  {{"attempt", attempt}, {"url", http::redact_url(url)}, {"error", last_error}});
        // The wait grows with the attempt number: one second after the first failure, two after
        // the second.
        co_await clock_->sleep(std::chrono::seconds(attempt));
    }
    throw ApiError::internal("LubimyCzytac: all " + std::to_string(attempts) + " retries failed: " + last_error);
}

boost::asio::awaitable<std::vector<FetchedMetadata>> LubimyczytacProvider::search(const BookQuery&,
                                                                                  const FetchMetadataRequest& request) const {
    std::vector<FetchedMetadata> out;
    const std::string phrase(request.title ? utils::trim(*request.title) : std::string_view{});
    // A missing or blank title ends the search before any request is made, even when an author or
    // ISBN is present.
    if (phrase.empty()) co_return out;
    const bool filter_isbn = request.isbn && !request.isbn->empty();
    std::string url = site_origin_ + "/szukaj/ksiazki?phrase=" + utils::percent_encode(phrase);
    if (request.author) url += "&author=" + utils::percent_encode(*request.author);

    const std::string page = co_await fetch_html(url);
    // Pages are parsed on the blocking pool: a large or deeply nested one keeps a thread busy
    // for long.
    auto find_books = [this, &page]() -> std::variant<std::vector<std::string>, std::string> {
        try {
            return parse_search_results(page, site_origin_);
        } catch (const core::budget::BudgetExceeded& e) {
            return std::string(e.what());
        }
    };
    auto found = co_await runtime::blocking(std::move(find_books));
    if (auto* failure = std::get_if<std::string>(&found)) throw ApiError::internal("LubimyCzytac response error: " + *failure);
    const auto book_urls = std::get<std::vector<std::string>>(std::move(found));
    for (const auto& book_url : book_urls) {
        std::optional<std::string> html;
        std::optional<std::string> failure;
        try {
            html = co_await fetch_html(book_url);
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::warn(log_target, "Failed to parse LubimyCzytac detail", {{"url", http::redact_url(book_url)}, {"error", *failure}});
        } else {
            auto read_book = [this, &html, &book_url]() -> std::optional<FetchedMetadata> {
                try {
                    return parse_book_page(*html, book_url, site_origin_);
                } catch (const core::budget::BudgetExceeded& e) {
                    log::warn(log_target, "Failed to parse LubimyCzytac detail",
                              {{"url", http::redact_url(book_url)}, {"error", e.what()}});
                    return std::nullopt;
                }
            };
            auto candidate = co_await runtime::blocking(std::move(read_book));
            if (candidate && (!filter_isbn || matches_isbn(*candidate, *request.isbn))) out.push_back(std::move(*candidate));
        }
        // Checked after each book, so with ten candidates kept no further page is fetched; with a
        // strict ISBN filter the loop may visit all the cards.
        if (out.size() >= max_candidates) break;
    }
    co_return out;
}

}  // namespace folioark::metadata::providers::lubimyczytac
