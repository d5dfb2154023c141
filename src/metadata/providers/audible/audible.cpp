/*
 * Looks up audiobooks in the Audible catalogue, by identifier or by keywords, and maps the JSON
 * answers to FetchedMetadata. Requests go through get_json, which retries once, checks the status
 * and turns its failures into ApiError. fetch_by_asin and search_products catch that error, log it
 * and return nothing, so a failed lookup looks like an empty one to their callers and
 * fetch_metadata can move on to its next source. Products found are mapped by product_to_metadata
 * on the blocking pool, one after another.
 */
#include "metadata/providers/audible/audible.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/http/response.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

namespace folioark::metadata::providers::audible {

namespace {

using core::ApiError;

constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36";
constexpr std::string_view response_groups =
    "rating,category_ladders,contributors,media,product_desc,product_attrs,product_extended_attrs,series";
// Serves both as the size asked for in the request and as the key looked up in product_images, so
// the two can't drift apart.
constexpr std::string_view image_size = "1000";

// Has no leading separator: the caller puts "?" or "&" in front.
std::string query_tail() {
    return "response_groups=" + utils::percent_encode(response_groups) + "&image_sizes=" + std::string(image_size);
}

std::string status_text(long status) {
    std::string_view phrase = folioark::http::reason_phrase(static_cast<int>(status));
    if (phrase.empty()) phrase = "<unknown status code>";
    return std::to_string(status) + " " + std::string(phrase);
}

// The whole text as a decimal number, nothing around it.
std::optional<double> parse_sequence(std::string_view text) {
    // The number must fill the text: "2.5" gives 2.5, while "1-3" stops at the hyphen and gives
    // none, so a range is not taken for its first volume.
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The signature matters for both parsers, as get_json takes them as function pointers. It also
// turns the json::ReadError of a malformed body into an ApiError.
AudibleProductContainer parse_product_container(std::string_view body) { return json::read_json<AudibleProductContainer>(body); }
AudibleProductList parse_product_list(std::string_view body) { return json::read_json<AudibleProductList>(body); }

// Returns an entry of the known list, never the caller's text, so a configured value can't put
// anything else into the host name. The comparison is exact, and an absent or unknown domain falls
// back to the first entry.
std::string_view marketplace_domain(const std::optional<std::string>& domain) {
    if (domain) {
        for (std::string_view known : marketplace_domains) {
            if (*domain == known) return known;
        }
    }
    return marketplace_domains.front();
}

// The text is upper-cased before matching, so a lower-case identifier is accepted and comes back
// in capitals. The pattern isn't anchored: the identifier may sit inside longer text, and the
// first run of ten letters or digits is taken.
std::optional<std::string> extract_asin(std::string_view text) {
    static const re2::RE2 asin("([A-Z0-9]{10})");
    const std::string upper = text::to_upper(text);
    std::string found;
    if (!re2::RE2::PartialMatch(upper, utils::checked_pattern(asin), &found)) return std::nullopt;
    return found;
}

namespace {
// Summaries are HTML, and a large or deeply nested one keeps a thread busy for long.
runtime::Task<std::optional<FetchedMetadata>> map_on_blocking_pool(AudibleProduct product) {
    // Capturing by reference is sound because product is a parameter of the coroutine: it lives in
    // the coroutine's frame, which stays suspended until the pool has finished. Catching the
    // exceeded budget in here costs only this one product; a search goes on with the others.
    auto map = [&product]() -> std::optional<FetchedMetadata> {
        try {
            return product_to_metadata(std::move(product));
        } catch (const core::budget::BudgetExceeded& e) {
            log::warn(log_target, "Audible response error", {{"error", e.what()}});
            return std::nullopt;
        }
    };
    co_return co_await runtime::blocking(std::move(map));
}
}  // namespace

// Gives none for podcasts and for products without a title. The product is taken by value because
// its strings are moved out, so each member must be read before the line that moves it.
std::optional<FetchedMetadata> product_to_metadata(AudibleProduct product) {
    if (product.content_type && text::ascii_iequals(*product.content_type, "podcast")) return std::nullopt;
    if (!product.title) return std::nullopt;
    FetchedMetadata m;
    m.title = std::move(product.title);
    m.subtitle = std::move(product.subtitle);
    m.publisher = std::move(product.publisher_name);
    m.published_date = std::move(product.release_date);
    // The second summary is used only if the first is absent, not if it is empty. Both operands
    // are members of the same type, so the reference binds to one of them without a copy.
    const auto& summary = product.publisher_summary ? product.publisher_summary : product.merchandising_summary;
    if (summary) m.description = std::string(utils::trim(utils::html_to_text(*summary)));
    if (product.language) m.language = utils::normalize_language(*product.language);
    if (product.authors) {
        for (auto& a : *product.authors) {
            if (a.name) m.authors.push_back(std::move(*a.name));
        }
    }
    if (product.narrators) {
        for (auto& n : *product.narrators) {
            if (n.name) {
                m.narrator = std::move(*n.name);
                break;
            }
        }
    }
    if (product.category_ladders && !product.category_ladders->empty()) {
        std::unordered_set<std::string> seen;
        // Only the first ladder is used. The set stores its own copy of the name before the
        // original is moved, and keeps a repeated name from being listed twice.
        for (auto& c : product.category_ladders->front().ladder) {
            if (c.name && seen.insert(*c.name).second) m.categories.push_back(std::move(*c.name));
        }
    }
    if (product.series && !product.series->empty()) {
        auto& first = product.series->front();
        m.series_name = first.title;
        if (first.sequence) m.series_number = parse_sequence(*first.sequence);
    }
    if (product.product_images) {
        if (auto it = product.product_images->find(std::string(image_size)); it != product.product_images->end()) {
            m.thumbnail_url = it->second;
        }
    }
    // Copied here, since the next line moves the same member away.
    m.asin = product.asin;
    m.audible_id = std::move(product.asin);
    if (product.rating) {
        m.audible_review_count = product.rating->num_reviews;
        if (product.rating->overall_distribution) m.audible_rating = product.rating->overall_distribution->average_rating;
    }
    // A length whose milliseconds do not fit in 64 bits is no length at all.
    constexpr std::int64_t ms_per_minute = 60'000;
    // Dividing the limits instead of multiplying the minutes keeps the check itself from
    // overflowing. A length of 90 minutes passes and gives 5,400,000 ms.
    if (product.runtime_length_min && *product.runtime_length_min <= std::numeric_limits<std::int64_t>::max() / ms_per_minute &&
        *product.runtime_length_min >= std::numeric_limits<std::int64_t>::min() / ms_per_minute) {
        m.audiobook_metadata = FetchedAudiobookMetadata{.duration_ms = *product.runtime_length_min * ms_per_minute};
    }
    m.abridged = !(product.format_type && text::ascii_iequals(*product.format_type, "unabridged"));
    m.provider = MetadataProvider::Audible;
    return m;
}

// Only the address of the clock is kept, so the clock must outlive the provider.
AudibleProvider::AudibleProvider(std::string base_url, const Clock& clock, http_client::AddressCheck allow_redirect)
    : base_url_(origin_of(base_url)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30),
                                   .user_agent = std::string(user_agent),
                                   .allow_redirect = std::move(allow_redirect)}) {}

AudibleProvider AudibleProvider::for_domain(const std::optional<std::string>& domain, const ProviderEndpoints& endpoints,
                                            const Clock& clock) {
    std::string base = endpoints.audible;
    // The placeholder is eight characters long, which is the length replaced. A configured address
    // without it is used as it stands, and the domain then has no effect.
    if (const auto at = base.find("{domain}"); at != std::string::npos) base.replace(at, 8, marketplace_domain(domain));
    return AudibleProvider(std::move(base), clock, endpoints.allow_redirect);
}

template <class Record>
boost::asio::awaitable<Record> AudibleProvider::get_json(std::string url, Record (*parse)(std::string_view)) const {
    http::Page page;
    // At most two requests are sent. A transient failure of the first is followed by a one-second
    // pause and a second try; a failure of the second ends in an exception.
    for (int attempt = 0;; ++attempt) {
        std::optional<http::FetchError> failure;
        try {
            page = co_await client_.get(url);
        } catch (const http::FetchError& e) {
            // Copied out of the handler because C++ doesn't allow co_await inside a catch block,
            // and the retry has to wait on the clock.
            failure = e;
        }
        if (!failure) break;
        // A failure while reading the body is final even on the first attempt, so this test must
        // stay ahead of the retry.
        if (failure->phase() == http::FetchError::Phase::body) {
            throw ApiError::internal("Audible response error: " + std::string(failure->what()));
        }
        if (attempt == 0 && utils::is_transient_error(*failure)) {
            log::warn(log_target, "Audible transient error, retrying once", {{"error", failure->what()}});
            co_await clock_->sleep(std::chrono::seconds(1));
            continue;
        }
        throw ApiError::internal("Audible request error: " + std::string(failure->what()));
    }
    if (page.status < 200 || page.status > 399) throw ApiError::internal("Audible request failed with status " + status_text(page.status));
    auto budget = http::answer_budget(page.body, "Audible");
    try {
        // Charged before parsing, so an answer that exceeds its budget is turned away before any
        // record is built from it.
        http::charge_json(page.body, budget);
        co_return parse(page.body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("Audible response error: " + e.located_message());
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("Audible response error: " + std::string(e.what()));
    }
}

// Text without a usable identifier returns none before any request is made. A failed request, an
// answer without a product and a product that can't be mapped all give none as well.
boost::asio::awaitable<std::optional<FetchedMetadata>> AudibleProvider::fetch_by_asin(const std::optional<std::string>& text) const {
    if (!text) co_return std::nullopt;
    const auto asin = extract_asin(*text);
    if (!asin) co_return std::nullopt;
    AudibleProductContainer container;
    std::optional<std::string> failure;
    try {
        container = co_await get_json(base_url_ + "/1.0/catalog/products/" + *asin + "?" + query_tail(), &parse_product_container);
    } catch (const ApiError& e) {
        failure = e.payload();
    }
    if (failure) {
        log::warn(log_target, "Audible ASIN lookup failed", {{"asin", *asin}, {"error", *failure}});
        co_return std::nullopt;
    }
    if (!container.product) co_return std::nullopt;
    co_return co_await map_on_blocking_pool(std::move(*container.product));
}

boost::asio::awaitable<std::vector<AudibleProduct>> AudibleProvider::search_products(std::string_view keywords,
                                                                                     unsigned num_results) const {
    // The keywords are free text and must be encoded, or an "&" in a title would start a new
    // parameter.
    const std::string url = base_url_ + "/1.0/catalog/products?keywords=" + utils::percent_encode(keywords) +
                            "&num_results=" + std::to_string(num_results) + "&products_sort_by=Relevance&" + query_tail();
    AudibleProductList list;
    std::optional<std::string> failure;
    try {
        list = co_await get_json(url, &parse_product_list);
    } catch (const ApiError& e) {
        failure = e.payload();
    }
    if (failure) {
        log::warn(log_target, "Audible search failed", {{"query", keywords}, {"error", *failure}});
        co_return std::vector<AudibleProduct>{};
    }
    co_return std::move(list.products).value_or(std::vector<AudibleProduct>{});
}

boost::asio::awaitable<std::vector<FetchedMetadata>> AudibleProvider::search(const BookQuery& query,
                                                                             const FetchMetadataRequest& request) const {
    std::vector<FetchedMetadata> out;
    const auto keywords = build_search_query(query, request);
    if (!keywords) co_return out;
    // Products are mapped in the order the catalogue returned them, and those without a usable
    // record are left out, so fewer than ten may come back.
    for (auto& product : co_await search_products(*keywords, 10)) {
        if (auto m = co_await map_on_blocking_pool(std::move(product))) out.push_back(std::move(*m));
    }
    co_return out;
}

boost::asio::awaitable<std::optional<FetchedMetadata>> AudibleProvider::fetch_metadata(const BookQuery& query,
                                                                                     const FetchMetadataRequest& request) const {
    // From the most specific source to the least: the book's own identifier, with audible_id
    // taking precedence over asin, then the one in the request, then a keyword search. Each step
    // runs only if the one before gave nothing.
    if (auto m = co_await fetch_by_asin(query.audible_id ? query.audible_id : query.asin)) co_return m;
    if (auto m = co_await fetch_by_asin(request.asin)) co_return m;
    const auto keywords = build_search_query(query, request);
    if (!keywords) co_return std::nullopt;
    // Just one product is asked for, so if the best match is a podcast or has no title the result
    // is none.
    for (auto& product : co_await search_products(*keywords, 1)) {
        if (auto m = co_await map_on_blocking_pool(std::move(product))) co_return m;
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<FetchedMetadata>> AudibleProvider::fetch_by_id(std::string_view id) const {
    log::info(log_target, "Audible: fetching metadata", {{"audible_id", id}});
    // The id passes through the same extraction as other text, so one without a run of ten letters
    // or digits gives none and sends no request.
    co_return co_await fetch_by_asin(std::string(id));
}

}  // namespace folioark::metadata::providers::audible
