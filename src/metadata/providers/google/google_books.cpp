/*
 * Asks the Google Books volumes API about one book and turns the answer into ordered candidates.
 * search walks the texts from query_variants and stops at the first one for which attempt returns
 * candidates; a quota refusal ends the walk, while other API errors let the next text try. attempt
 * waits on the rate limiter, builds the address, fetches, tells refusals from broken answers, then
 * parses and maps on the blocking pool. The limiter and the HTTP client belong to the provider, so
 * its calls share them. Error texts made from fetch failures, parse failures or answer bodies pass
 * through without_key.
 */
#include "metadata/providers/google/google_books.hpp"

#include "core/error/api_error.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/utils.hpp"

#include <algorithm>

namespace folioark::metadata::providers::google {

namespace {

using core::ApiError;

// Looked for in the body of an unsuccessful answer whatever its status, so a 403 that names one of
// these counts as a quota refusal just as a 429 does.
constexpr std::string_view quota_markers[] = {"rateLimitExceeded", "dailyLimitExceeded", "Quota exceeded", "RESOURCE_EXHAUSTED"};

// One point for each filled field, 15 at most. attempt only sorts by it, and a field added to
// FetchedMetadata has no influence until it is added here.
int completeness(const FetchedMetadata& m) {
    return int(m.title.has_value()) + int(m.subtitle.has_value()) + int(m.publisher.has_value()) +
           int(m.published_date.has_value()) + int(m.description.has_value()) + int(m.language.has_value()) +
           int(m.isbn13.has_value()) + int(m.isbn10.has_value()) + int(m.series_name.has_value()) +
           int(m.thumbnail_url.has_value()) + int(m.external_url.has_value()) + int(m.google_id.has_value()) +
           int(m.page_count.has_value()) + int(!m.authors.empty()) + int(!m.categories.empty());
}

// Sizes are bytes after trimming: the title "X" is dropped, "It" passes. Beyond the title one
// further sign of a real record is enough, and a volume id alone will do.
bool worth_keeping(const FetchedMetadata& m) {
    if (!m.title || utils::trim(*m.title).size() < 2) return false;
    return !m.authors.empty() || m.isbn13 || m.isbn10 || (m.description && m.description->size() > 10) || m.publisher ||
           m.google_id;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    // Steps over whole characters: after each lead byte the continuation bytes (10xxxxxx) are
    // skipped too, so the cut never splits a sequence. With count 1, "éa" gives the two bytes of
    // "é".
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

bool valid_base(std::string_view base) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (base.rfind(scheme, 0) == 0) {
            const std::string_view rest = base.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.find_first_of(" ?#") == std::string_view::npos;
        }
    }
    return false;
}

}  // namespace

// The limiter is given a spacing of 1500 ms and the provider's clock, so a test clock can drive
// the waiting.
GoogleBooksProvider::GoogleBooksProvider(std::optional<std::string> api_key, std::optional<std::string> language,
                                         const ProviderEndpoints& endpoints, const Clock& clock)
    : api_key_(std::move(api_key)),
      language_(std::move(language)),
      rate_limiter_(std::chrono::milliseconds(1500), clock),
      base_url_(origin_of(endpoints.google_books)),
      // A request that hangs must not hold a refresh task for ever.
      http_client_(http::ClientSettings{.timeout = std::chrono::seconds(30), .allow_redirect = endpoints.allow_redirect}) {}

std::string GoogleBooksProvider::without_key(std::string text) const {
    // An empty key must leave here: find succeeds at once for an empty text, and the loop below
    // would not end.
    if (!api_key_ || api_key_->empty()) return text;
    for (std::size_t at; (at = text.find(*api_key_)) != std::string::npos;) text.replace(at, api_key_->size(), "[redacted]");
    return text;
}

boost::asio::awaitable<std::vector<FetchedMetadata>> GoogleBooksProvider::search(const BookQuery& query,
                                                                                 const FetchMetadataRequest&) const {
    // Kept until all variants are through. If the ISBN request fails and the title request then
    // answers with no candidates, the caller gets the error and not an empty list.
    std::optional<ApiError> last_error;
    for (const auto& variant : query_variants(query)) {
        try {
            auto candidates = co_await attempt(variant);
            if (!candidates.empty()) co_return candidates;
        } catch (const ApiError& e) {
            // Further variants would draw on the same exhausted quota, so this one kind is passed
            // on at once.
            if (e.kind() == core::ApiErrorKind::TooManyRequests) throw;
            log::warn(log_target, "Google search failed, trying next", {{"query", variant.query}, {"error", e.payload()}});
            last_error = e;
        }
    }
    if (last_error) throw *last_error;
    co_return std::vector<FetchedMetadata>{};
}

boost::asio::awaitable<std::vector<FetchedMetadata>> GoogleBooksProvider::attempt(const QueryVariant& variant) const {
    // Taken once per variant, so a search that falls through to its third text waits here three
    // times.
    co_await rate_limiter_.acquire();
    if (!valid_base(base_url_)) throw ApiError::internal("Invalid Google API URL: not an absolute http or https address");
    // An ISBN should name very few volumes, so 5 results do; free text asks for 20 to leave the
    // filter and the sort below something to choose from.
    std::string url = base_url_ + "/books/v1/volumes?q=" + utils::form_encode(variant.query) +
                      "&maxResults=" + (variant.is_isbn ? "5" : "20");
    if (api_key_) url += "&key=" + utils::form_encode(*api_key_);
    if (language_) url += "&langRestrict=" + utils::form_encode(*language_);

    http::Page page;
    try {
        page = co_await http_client_.get(std::move(url));
    } catch (const http::FetchError& e) {
        // No answer came at all in this phase, so there is no status to judge.
        if (e.phase() == http::FetchError::Phase::request) {
            throw ApiError::internal(without_key("Google Books API error: " + std::string(e.what())));
        }
        // A refusal whose body breaks off is still a refusal: judged on an empty body.
        const long status = e.status().value_or(200);
        if (status >= 200 && status <= 299) {
            throw ApiError::internal(without_key("Google Books parse error: " + std::string(e.what())));
        }
        page.status = status;
    }

    if (!page.success()) {
        // The cleaned copy is for the log and the message; the quota markers are looked for in the
        // original body.
        const std::string body = without_key(page.body);
        const bool quota = page.status == 429 || std::any_of(std::begin(quota_markers), std::end(quota_markers), [&](auto m) {
                               return page.body.find(m) != std::string::npos;
                           });
        if (quota) {
            log::warn(log_target, "Google Books API quota exceeded", {{"status", page.status}});
            throw ApiError::too_many_requests(
                api_key_ ? "Google Books API quota exceeded for the configured API key. Check the key's quota in Google "
                           "Cloud Console or wait for the daily reset."
                         : "Google Books API quota exceeded. Keyless requests share Google's public quota, which is "
                           "usually exhausted — add a Google Books API key under Settings → Metadata Providers → Google.");
        }
        log::warn(log_target, "Google Books API returned non-success status",
                  {{"status", page.status}, {"body", first_characters(body, 300)}});
        // An error answer may be as large as any other: its detail is read off the I/O threads.
        auto describe = [&] { return api_error_message(static_cast<std::uint16_t>(page.status), body, api_key_.has_value()); };
        // The lambda refers to page and body, which stay alive in this coroutine's frame while it
        // is suspended here. The await also has to stand outside the catch block above, where
        // co_await is not allowed.
        const std::string message = co_await runtime::blocking(std::move(describe));
        throw ApiError::internal(message);
    }

    // Read and mapped on the blocking pool: descriptions are HTML, and a large or deeply nested
    // one keeps a thread busy for long.
    auto read_answer = [this, &page] {
        GoogleBooksResponse response;
        // One budget covers the whole answer: first its JSON, then each candidate that is kept.
        auto budget = http::answer_budget(page.body, "Google Books");
        try {
            // Charged before read_json, so an answer over its budget is refused before its records
            // are built.
            http::charge_json(page.body, budget);
            response = json::read_json<GoogleBooksResponse>(page.body);
        } catch (const json::ReadError& e) {
            throw ApiError::internal(without_key("Google Books parse error: " + e.located_message()));
        } catch (const core::budget::BudgetExceeded& e) {
            throw ApiError::internal("Google Books parse error: " + std::string(e.what()));
        }
        std::vector<FetchedMetadata> kept;
        if (response.items) {
            for (auto& item : *response.items) {
                std::optional<FetchedMetadata> candidate;
                // An overrun on one volume fails the whole answer; the candidates already kept are
                // not returned.
                try {
                    candidate = volume_to_metadata(std::move(item));
                    // Checked before the charge, so dropped volumes cost nothing for the candidate
                    // itself.
                    if (!candidate || !worth_keeping(*candidate)) continue;
                    http::charge_candidate(*candidate, budget);
                } catch (const core::budget::BudgetExceeded& e) {
                    throw ApiError::internal("Google Books parse error: " + std::string(e.what()));
                }
                kept.push_back(std::move(*candidate));
            }
        }
        return kept;
    };
    std::vector<FetchedMetadata> kept = co_await runtime::blocking(std::move(read_answer));
    // Stable, so candidates with equal scores stay in the order in which Google ranked them.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const FetchedMetadata& a, const FetchedMetadata& b) { return completeness(a) > completeness(b); });
    co_return kept;
}

}  // namespace folioark::metadata::providers::google
