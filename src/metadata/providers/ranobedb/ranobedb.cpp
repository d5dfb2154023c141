/*
 * Queries the RanobeDB API for books and their details under a shared request limit. A search
 * resolves the first author to a staff id, looks for books with that constraint, falls back to the
 * title alone, then loads details that `book_to_metadata` converts. The methods that send a
 * request first wait in `acquire_request_slot`. The methods are const, yet they share mutable
 * state: atomics for the request window and a mutex-guarded staff cache. Staff lookup failures
 * merely drop the author constraint, whereas book queries and details report transport and parse
 * errors as ApiError.
 */
#include "metadata/providers/ranobedb/ranobedb.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"

namespace folioark::metadata::providers::ranobedb {

namespace {

using core::ApiError;

constexpr std::uint64_t window_ms = 1000;
constexpr std::uint64_t tokens_per_window = 2;
// One millisecond under an hour. The age is compared with `<=`, so an entry becomes stale at
// exactly 3,600,000 ms.
constexpr std::uint64_t staff_entry_max_age_ms = 3'599'999;
constexpr std::size_t staff_cache_purge_at = 500;

// Request paths and image names are appended without a leading slash, so both bases need one at
// the end. An empty base becomes "/".
std::string with_final_slash(std::string base) {
    if (base.empty() || base.back() != '/') base += '/';
    return base;
}

}  // namespace

RanobeDbProvider::RanobeDbProvider(std::string base_url, const ProviderEndpoints& endpoints, const Clock& clock)
    : base_url_(with_final_slash(std::move(base_url))),
      image_base_(with_final_slash(endpoints.ranobedb_images)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30),
                                   .user_agent = "FolioArk/1.0 (Book and Comic Metadata Fetcher; +https://folioark.org)",
                                   .allow_redirect = endpoints.allow_redirect}),
      window_start_ms_(clock.now_millis()) {}

// Counts stored entries, including expired ones that have not been purged yet.
std::size_t RanobeDbProvider::staff_cache_size() const {
    std::lock_guard lock(staff_mutex_);
    return staff_cache_.size();
}

// Callers wait by polling, in no guaranteed order. If three arrive as a window opens, two take its
// tokens; the third sleeps 500 ms, finds none left, sleeps again, and at 1000 ms opens a new
// window and takes a token there.
boost::asio::awaitable<void> RanobeDbProvider::acquire_request_slot() const {
    for (;;) {
        const std::uint64_t now = clock_->now_millis();
        const std::uint64_t start = window_start_ms_.load();
        // The times are unsigned, so a clock reading earlier than the window start counts as zero
        // elapsed instead of wrapping to a huge value.
        if ((now > start ? now - start : 0) >= window_ms) {
            request_tokens_.store(tokens_per_window);
            window_start_ms_.store(now);
        }
        std::uint64_t tokens = request_tokens_.load();
        // The exchange succeeds only if the count is still the one just loaded. A caller that
        // loses this race sleeps like one that found no token.
        if (tokens != 0 && request_tokens_.compare_exchange_strong(tokens, tokens - 1)) co_return;
        co_await clock_->sleep(std::chrono::milliseconds(500));
    }
}

boost::asio::awaitable<std::vector<SearchResult>> RanobeDbProvider::query_books(std::string_view query,
                                                                                std::optional<std::int64_t> staff_id) const {
    co_await acquire_request_slot();
    std::string url = base_url_ + "books?q=" + utils::form_encode(query) + "&limit=20&rf=digital&rfl=or";
    if (staff_id) url += "&staff=" + std::to_string(*staff_id) + "&sl=and";
    http::Page page;
    try {
        page = co_await client_.get(std::move(url));
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::body) throw ApiError::internal("RanobeDB parse error: " + std::string(e.what()));
        throw ApiError::internal("RanobeDB search error: " + std::string(e.what()));
    }
    // A failing status looks the same to the caller as no hits, so with an author constraint it
    // also leads `search_books` to its title-only retry.
    if (!page.success()) co_return std::vector<SearchResult>{};
    auto budget = http::answer_budget(page.body, "RanobeDB");
    try {
        // The body is charged before it is parsed, so an oversized answer is refused before any
        // records are built from it.
        http::charge_json(page.body, budget);
        auto response = json::read_json<SearchResponse>(page.body);
        co_return response.books.value_or(std::vector<SearchResult>{});
    } catch (const json::ReadError& e) {
        throw ApiError::internal("RanobeDB parse error: " + e.located_message());
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("RanobeDB parse error: " + std::string(e.what()));
    }
}

boost::asio::awaitable<std::optional<std::int64_t>> RanobeDbProvider::lookup_staff_id(const std::string& author) const {
    {
        std::lock_guard lock(staff_mutex_);
        if (auto it = staff_cache_.find(author); it != staff_cache_.end()) {
            const std::uint64_t now = clock_->now_millis();
            const std::uint64_t stored = it->second.stored_at_ms;
            // A stale entry is left in place and replaced once a new answer arrives. The key is
            // the author text exactly as given.
            if ((now > stored ? now - stored : 0) <= staff_entry_max_age_ms) co_return it->second.staff_id;
        }
    }
    co_await acquire_request_slot();
    http::Page page;
    try {
        page = co_await client_.get(base_url_ + "staff?q=" + utils::form_encode(author) + "&limit=1");
    } catch (const http::FetchError&) {
        // Failed and empty lookups return before the cache is written, so the next call for that
        // author asks again.
        co_return std::nullopt;
    }
    if (!page.success()) {
        log::warn(log_target, "RanobeDB staff API error", {{"status", page.status}});
        co_return std::nullopt;
    }
    // Past its budget the answer is one that does not read, as a malformed one.
    auto budget = http::answer_budget(page.body, "RanobeDB");
    try {
        http::charge_json(page.body, budget);
    } catch (const core::budget::BudgetExceeded& e) {
        log::warn(log_target, "RanobeDB staff API error", {{"error", e.what()}});
        co_return std::nullopt;
    }
    std::optional<StaffResponse> response = json::try_read_json<StaffResponse>(page.body);
    if (!response || !response->staff || response->staff->empty()) co_return std::nullopt;
    const std::int64_t id = response->staff->front().id;
    {
        std::lock_guard lock(staff_mutex_);
        const std::uint64_t now = clock_->now_millis();
        // Expired entries go first; if 500 or more are still fresh, the whole cache is emptied. As
        // this runs before the insertion, the cache never holds more than 500 entries.
        if (staff_cache_.size() >= staff_cache_purge_at) {
            std::erase_if(staff_cache_, [now](const auto& entry) {
                const std::uint64_t stored = entry.second.stored_at_ms;
                return (now > stored ? now - stored : 0) > staff_entry_max_age_ms;
            });
            if (staff_cache_.size() >= staff_cache_purge_at) staff_cache_.clear();
        }
        staff_cache_[author] = StaffCacheEntry{id, now};
    }
    co_return id;
}

boost::asio::awaitable<std::vector<SearchResult>> RanobeDbProvider::search_books(std::string_view query,
                                                                                 const std::optional<std::string>& author) const {
    std::optional<std::int64_t> staff_id;
    if (author && !utils::is_blank(*author)) staff_id = co_await lookup_staff_id(*author);
    auto hits = co_await query_books(query, staff_id);
    // Without a staff id the first query was already title-only, and repeating it would just spend
    // another slot. With one, a search can cost three requests: staff, constrained books,
    // title-only books.
    if (!hits.empty() || !staff_id) co_return hits;
    log::info(log_target, "RanobeDB: no results with author constraint, retrying title-only");
    co_return co_await query_books(query, std::nullopt);
}

boost::asio::awaitable<std::optional<FetchedMetadata>> RanobeDbProvider::fetch_book(std::int64_t id) const {
    co_await acquire_request_slot();
    http::Page page;
    try {
        page = co_await client_.get(base_url_ + "book/" + std::to_string(id));
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::body) {
            throw ApiError::internal("RanobeDB detail parse error: " + std::string(e.what()));
        }
        throw ApiError::internal("RanobeDB detail error: " + std::string(e.what()));
    }
    // None stands for a failing status or an answer without a book; transport, parse and budget
    // errors throw instead.
    if (!page.success()) co_return std::nullopt;
    BookDetailResponse response;
    auto budget = http::answer_budget(page.body, "RanobeDB");
    try {
        http::charge_json(page.body, budget);
        response = json::read_json<BookDetailResponse>(page.body);
    } catch (const json::ReadError& e) {
        throw ApiError::internal("RanobeDB detail parse error: " + e.located_message());
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("RanobeDB detail parse error: " + std::string(e.what()));
    }
    if (!response.book) co_return std::nullopt;
    auto metadata = book_to_metadata(std::move(*response.book), image_base_);
    try {
        // The finished record is charged to the same budget as the body it came from, so the two
        // count together against one limit.
        http::charge_candidate(metadata, budget);
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("RanobeDB detail parse error: " + std::string(e.what()));
    }
    co_return metadata;
}

boost::asio::awaitable<std::vector<FetchedMetadata>> RanobeDbProvider::search(const BookQuery& query,
                                                                              const FetchMetadataRequest&) const {
    std::vector<FetchedMetadata> out;
    const auto text = utils::title_or_file_name(query);
    if (!text) co_return out;
    std::optional<std::string> author;
    // Only the first author narrows the search; any others are ignored.
    if (!query.authors.empty()) author = query.authors.front();
    const auto hits = co_await search_books(*text, author);
    // Details are loaded one at a time and each takes a request slot, so a full answer of 20 hits
    // needs roughly ten seconds. Errors from the book query above still reach the caller; from
    // here on, a failed detail is logged and skipped.
    for (const auto& hit : hits) {
        std::optional<FetchedMetadata> record;
        std::optional<std::string> failure;
        try {
            record = co_await fetch_book(hit.id);
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::warn(log_target, "Failed to fetch RanobeDB detail", {{"id", hit.id}, {"error", *failure}});
            continue;
        }
        if (record) out.push_back(std::move(*record));
    }
    co_return out;
}

boost::asio::awaitable<std::optional<FetchedMetadata>> RanobeDbProvider::fetch_metadata(const BookQuery& query,
                                                                                        const FetchMetadataRequest&) const {
    const auto text = utils::title_or_file_name(query);
    if (!text) co_return std::nullopt;
    std::optional<std::string> author;
    if (!query.authors.empty()) author = query.authors.front();
    const auto hits = co_await search_books(*text, author);
    if (hits.empty()) co_return std::nullopt;
    // Unlike in `search`, an error while loading the detail reaches the caller, and when the first
    // hit yields nothing the next one is not tried.
    co_return co_await fetch_book(hits.front().id);
}

}  // namespace folioark::metadata::providers::ranobedb
