/*
 * Looks up authors in two stages: a name search yields short hits, and fetch_author then asks for
 * the detail of those that are kept. Both stages share one client and one rate limiter, so a
 * single search can wait on the limiter up to eleven times. A failed search ends in ApiError,
 * while a failed detail request inside a search merely leaves that author with the data of the
 * hit.
 */
#include "metadata/providers/audnexus/audnexus.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"

#include <unordered_set>

namespace folioark::metadata::providers::audnexus {

namespace {

using core::ApiError;

// Bounds the detail requests of one search, since each kept hit costs one.
constexpr std::size_t max_authors = 10;

bool acceptable_base(std::string_view base) {
    return base.starts_with("http://") || base.starts_with("https://");
}

}  // namespace

// Takes the response by value so that the long texts can be moved out. A missing ASIN or name
// becomes an empty string, whereas description and image stay absent.
AudnexusAuthor to_author(AudnexusAuthorResponse response) {
    return AudnexusAuthor{.asin = response.asin.value_or(std::string{}),
                          .name = response.name.value_or(std::string{}),
                          .description = std::move(response.description),
                          .image = std::move(response.image)};
}

void dedupe_by_asin(std::vector<AudnexusAuthorResponse>& hits) {
    std::unordered_set<std::string> seen;
    // The test for a missing ASIN comes first and guards the dereference; insert reports false in
    // .second when the value was already in the set.
    std::erase_if(hits, [&seen](const AudnexusAuthorResponse& hit) { return !hit.asin || !seen.insert(*hit.asin).second; });
}

AudnexusProvider::AudnexusProvider(const ProviderEndpoints& endpoints, const Clock& clock, std::chrono::milliseconds timeout)
    : base_url_(origin_of(endpoints.audnexus)),
      client_(http::ClientSettings{.timeout = timeout, .allow_redirect = endpoints.allow_redirect}),
      limiter_(std::chrono::milliseconds(150), clock) {}

boost::asio::awaitable<std::vector<AudnexusAuthor>> AudnexusProvider::search_author(std::string_view name,
                                                                                    std::optional<std::string> region) const {
    co_await limiter_.acquire();
    if (!acceptable_base(base_url_)) throw ApiError::internal("Audnexus URL error: relative URL without a base");
    std::string url = base_url_ + "/authors?name=" + utils::form_encode(name);
    if (region) url += "&region=" + utils::form_encode(*region);
    http::Page page;
    try {
        page = co_await client_.get(std::move(url));
    } catch (const http::FetchError& e) {
        // Failures in the request phase throw. If the body failed after a status outside 200 to
        // 299, the status decides and the result is empty, just as for a complete page with such a
        // status.
        if (e.phase() == http::FetchError::Phase::request) throw ApiError::internal("Audnexus search error: " + std::string(e.what()));
        if (e.status() && (*e.status() < 200 || *e.status() > 299)) co_return std::vector<AudnexusAuthor>{};
        throw ApiError::internal("Audnexus search parse error: " + std::string(e.what()));
    }
    if (!page.success()) co_return std::vector<AudnexusAuthor>{};
    std::vector<AudnexusAuthorResponse> entries;
    auto budget = http::answer_budget(page.body, "Audnexus");
    try {
        // The body is charged against the budget before it is decoded, so an answer that exceeds
        // it is refused before any records are built.
        http::charge_json(page.body, budget);
        entries = json::read_json<std::vector<AudnexusAuthorResponse>>(page.body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("Audnexus search parse error: " + e.located_message());
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("Audnexus search parse error: " + std::string(e.what()));
    }

    // Runs before the cut, so that repeats do not use up places: 12 hits with 3 repeats leave 9
    // authors. It also guarantees that the entries left have an ASIN, which the loop below
    // dereferences without a test.
    dedupe_by_asin(entries);
    if (entries.size() > max_authors) entries.resize(max_authors);

    std::vector<AudnexusAuthor> out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        std::optional<AudnexusAuthor> detail;
        std::optional<std::string> failure;
        try {
            // The view passed here points into entries, which lives in the coroutine frame and is
            // not resized during the loop, so it stays valid across the suspension.
            detail = co_await fetch_author(*entry.asin, region);
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) log::warn(log_target, "Failed to fetch Audnexus detail", {{"asin", *entry.asin}, {"error", *failure}});
        // The entry is moved from only when no detail came back, and after the warning has read
        // its ASIN; both a thrown error and a nullopt lead to this fallback.
        out.push_back(detail ? std::move(*detail) : to_author(std::move(entry)));
    }
    co_return out;
}

boost::asio::awaitable<std::optional<AudnexusAuthor>> AudnexusProvider::fetch_author(std::string_view asin,
                                                                                    std::optional<std::string> region) const {
    co_await limiter_.acquire();
    // The ASIN is one path segment: encoded, it can neither climb the path nor start a query.
    std::string url = base_url_ + "/authors/" + utils::percent_encode(asin);
    if (region) url += "?region=" + utils::form_encode(*region);
    http::Page page;
    try {
        if (!acceptable_base(base_url_)) {
            // Thrown inside the try so that the handler below turns it into the same "Audnexus
            // detail error" as a failed request.
            throw http::FetchError(http::FetchError::Kind::build_request, http::FetchError::Phase::request,
                                   "relative URL without a base");
        }
        page = co_await client_.get(std::move(url));
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::request) throw ApiError::internal("Audnexus detail error: " + std::string(e.what()));
        if (e.status() && (*e.status() < 200 || *e.status() > 299)) co_return std::nullopt;
        throw ApiError::internal("Audnexus detail parse error: " + std::string(e.what()));
    }
    if (!page.success()) co_return std::nullopt;
    auto budget = http::answer_budget(page.body, "Audnexus");
    try {
        http::charge_json(page.body, budget);
        co_return to_author(json::read_json<AudnexusAuthorResponse>(page.body));
    } catch (const json::ReadError& e) {
        throw ApiError::internal("Audnexus detail parse error: " + e.located_message());
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("Audnexus detail parse error: " + std::string(e.what()));
    }
}

}  // namespace folioark::metadata::providers::audnexus
