/*
 * Finds comic metadata by text search, by id, or by series and issue number. The issue route looks
 * up volumes for a series, ranks them with volume_score and asks the best ones for the issue, and
 * search falls back to spelling variants and then to plain text. Requests go through api_get,
 * which applies the rate limiter, retries and a temporary block, and whose failures the callers
 * treat as no result. The block time and the volume cache are shared state changed by const
 * methods, hence the atomic and the mutex.
 */
#include "metadata/providers/comicvine/comicvine.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace folioark::metadata::providers::comicvine {

namespace {

using core::ApiError;

constexpr std::string_view user_agent = "FolioArk/1.0 (Book and Comic Metadata Fetcher)";
constexpr std::string_view search_fields =
    "api_detail_url,cover_date,store_date,description,deck,id,image,issue_number,name,publisher,volume,site_detail_url,"
    "resource_type,start_year,count_of_issues,person_credits";
// Used for single volumes and for both volume lookups. volume_score depends on name, publisher and
// start_year being requested here.
constexpr std::string_view volume_fields =
    "id,name,publisher,start_year,count_of_issues,description,deck,image,site_detail_url,aliases,first_issue,last_issue";
// The credit fields matter beyond their content: find_volume_issue takes an answer without people,
// characters and teams as a sign to fetch the detail.
constexpr std::string_view issue_list_fields =
    "api_detail_url,cover_date,store_date,description,deck,id,image,issue_number,name,volume,site_detail_url,person_credits,"
    "character_credits,team_credits,story_arc_credits,location_credits";
constexpr std::string_view issue_detail_fields =
    "api_detail_url,cover_date,store_date,description,deck,id,image,issue_number,name,person_credits,volume,site_detail_url,"
    "character_credits,team_credits,story_arc_credits,location_credits";
// Matched as case-sensitive substrings of the publisher's name, so "Marvel" also covers "Marvel
// Comics".
constexpr std::string_view major_publishers[] = {"Marvel",         "DC Comics",          "Image Comics",     "Dark Horse Comics",
                                                 "IDW Publishing", "Dynamite Entertainment", "BOOM! Studios", "Valiant Entertainment"};
constexpr std::size_t max_volumes_tried = 3;

// Accepts a whole-string integer with at most one leading plus: "+2016" gives 2016, while "2016a",
// "+", "++5" and values beyond 32 bits give none. The plus is removed by hand because
// std::from_chars does not accept it.
std::optional<std::int32_t> read_year(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view t = *text;
    if (t.front() == '+') t.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc{} || end != t.data() + t.size() || t.empty() || t.front() == '+') return std::nullopt;
    return value;
}

// Tells whether s ends in a blank followed by number: "Batman 12" with "12" does, "Batman12" does
// not. It steps back over UTF-8 continuation bytes to the start of the last character before the
// number, so that blanks of several bytes are recognised as well.
bool ends_with_blank_and(std::string_view s, std::string_view number) {
    if (s.size() < number.size() + 1 || !s.ends_with(number)) return false;
    const std::string_view head = s.substr(0, s.size() - number.size());
    std::size_t i = head.size();
    while (i > 0 && (static_cast<unsigned char>(head[i - 1]) & 0xC0) == 0x80) --i;
    if (i > 0) --i;
    std::size_t k = i;
    const int c = text::next_code_point(head, k);
    return c >= 0 && text::is_white_space(static_cast<char32_t>(c));
}

// Removes the issue number from the end of the series in both its given and its normalized form.
// With the forms "001" and "1", "Batman 001" becomes "Batman"; a series that ends in neither form
// comes back untouched, without even being trimmed.
std::string clean_series(const std::string& series, const std::string& issue_number, const std::string& normalized) {
    // The parsed series may still end with the number it was found with.
    const bool given = ends_with_blank_and(series, issue_number);
    const bool norm = ends_with_blank_and(series, normalized);
    if (!given && !norm) return series;
    std::string out = series;
    for (const std::string& number : {issue_number, normalized}) {
        // Strip " N" repeatedly, for any single Unicode blank before N.
        for (;;) {
            if (!ends_with_blank_and(out, number)) break;
            out.resize(out.size() - number.size());
            std::size_t i = out.size();
            while (i > 0 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) --i;
            // Drops the whole blank, lead byte included; cutting a single byte would leave a
            // broken UTF-8 sequence after a wide blank.
            out.resize(i > 0 ? i - 1 : 0);
        }
    }
    return std::string(text::trim(out));
}

// Compares as text first, then as numbers, so "1.50" matches "1.5" if both can be read as
// decimals. When either cannot, as with "1a" and "1A", case-insensitive text decides.
bool numbers_match(const std::string& wanted, const std::string& found) {
    if (wanted == found) return true;
    const auto a = read_decimal(wanted);
    const auto b = read_decimal(found);
    if (a && b) return std::fabs(*a - *b) < 0.0001;
    return text::ascii_iequals(wanted, found);
}

template <class R>
R read_record(std::string_view body) {
    return json::read_json<R>(body);
}

}  // namespace

// Ranks a volume for a series and an optional year. With year 2016, a volume of exactly that name
// from "DC Comics" that started in 2016 gets 100 + 50 + 10 + 5 + 5 = 170. The year weighs most:
// the other parts together reach at most 75, so a volume that starts within one year of it
// outranks any that does not.
std::int32_t volume_score(const Volume& volume, std::string_view series, std::optional<std::int32_t> year) {
    std::int32_t score = 0;
    const auto start = read_year(volume.start_year);
    // Widened to 64 bits before the subtraction, since start years come from the service's text
    // and the difference of two extreme 32-bit values would overflow.
    if (year && start && std::abs(static_cast<std::int64_t>(*start) - *year) < 2) score += 100;
    if (volume.name) {
        if (volume.name->size() == series.size() && text::ascii_iequals(*volume.name, series)) {
            score += 50;
        } else if (text::to_lower(*volume.name).find(text::to_lower(series)) != std::string::npos) {
            // A partial match counts in one direction: "Absolute Batman" contains "batman" and
            // earns 25, but a volume name shorter than the series earns nothing.
            score += 25;
        }
    }
    if (volume.publisher && volume.publisher->name) {
        for (std::string_view major : major_publishers) {
            if (volume.publisher->name->find(major) != std::string::npos) {
                score += 10;
                // Stops at the first match, so a publisher earns the 10 points at most once.
                break;
            }
        }
    }
    // The steps add up: a start in 2005 gives 5, in 2015 gives 10 and in 2021 gives 15.
    if (start) {
        if (*start >= 2000) score += 5;
        if (*start >= 2010) score += 5;
        if (*start >= 2020) score += 5;
    }
    return score;
}

// The clock is kept by address and has to outlive the provider; block times, cache ages and retry
// pauses are taken from it.
ComicVineProvider::ComicVineProvider(std::string api_key, const ProviderEndpoints& endpoints, const Clock& clock)
    : api_key_(std::move(api_key)),
      base_url_(origin_of(endpoints.comicvine)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30), .allow_redirect = endpoints.allow_redirect}),
      rate_limiter_(std::chrono::seconds(2), clock) {}

bool ComicVineProvider::blocked() const {
    // Zero stands for no block. Relaxed order is enough because this one number guards no other
    // data.
    const std::uint64_t until = blocked_until_ms_.load(std::memory_order_relaxed);
    return until != 0 && clock_->now_millis() < until;
}

void ComicVineProvider::mark_rate_limited() const {
    blocked_until_ms_.store(clock_->now_millis() + rate_limit_block_ms, std::memory_order_relaxed);
    log::error(log_target, "ComicVine API rate limit exceeded");
}

// Performs one GET and decodes it as R. The outcome holds the record, an error text, or neither
// when a block is active or the status is an error. Callers in this class look for the record
// alone and treat the other two as no result.
template <class R>
boost::asio::awaitable<ApiOutcome<R>> ComicVineProvider::api_get(const std::string& url) const {
    if (std::uint64_t until = blocked_until_ms_.load(std::memory_order_relaxed); until != 0) {
        if (clock_->now_millis() < until) {
            log::warn(log_target, "ComicVine API is rate limited, skipping request");
            co_return ApiOutcome<R>{};
        }
        // Expired: clear it unless a newer block replaced it meanwhile.
        blocked_until_ms_.compare_exchange_strong(until, 0, std::memory_order_relaxed);
    }
    for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
        // Runs 2, 1, 0. Both continue statements need it above zero, so the third attempt returns
        // from inside the loop.
        const std::uint32_t retries_left = 2 - attempt;
        // Inside the loop, so that retries wait for the limiter like first attempts.
        co_await rate_limiter_.acquire();
        http::Page page;
        std::optional<http::FetchError> failure;
        try {
            http::Headers headers;
            headers.emplace_back("User-Agent", std::string(user_agent));
            page = co_await client_.get(url, std::move(headers));
        } catch (const http::FetchError& e) {
            // Copied out of the handler because C++ does not allow co_await in a catch block, and
            // the retry below has to sleep.
            failure = e;
        }
        if (failure) {
            // The client's texts never carry the query, where the key travels.
            if (failure->phase() == http::FetchError::Phase::body && failure->status() == 200) {
                co_return ApiOutcome<R>{"ComicVine response error: " + std::string(failure->what())};
            }
            // A failure before any answer is retried after one second, provided it counts as
            // transient; a body that broke off after status 200 has already returned above.
            if (retries_left > 0 && failure->phase() == http::FetchError::Phase::request && utils::is_transient_error(*failure)) {
                log::warn(log_target, "ComicVine transient request error, will retry",
                          {{"error", failure->what()}, {"retries_left", retries_left}});
                co_await clock_->sleep(std::chrono::seconds(1));
                continue;
            }
            if (failure->phase() == http::FetchError::Phase::body && failure->status()) {
                // The body is lost but the status is known, so the status checks below still
                // apply: a 429 with a broken body starts the block all the same.
                page.status = *failure->status();
            } else {
                co_return ApiOutcome<R>{"ComicVine request error: " + std::string(failure->what())};
            }
        }
        if (page.status == 200 && !failure) {
            // The budget is charged on the decoded text, which is the text the parser reads, not
            // on the raw bytes.
            const std::string text = http::decode_charset(page.body, "utf-8");
            auto budget = http::answer_budget(text, "ComicVine");
            try {
                http::charge_json(text, budget);
                co_return ApiOutcome<R>{read_record<R>(text)};
            } catch (const json::ReadError& e) {
                co_return ApiOutcome<R>{"ComicVine parse error: " + e.located_message()};
            } catch (const core::budget::BudgetExceeded& e) {
                co_return ApiOutcome<R>{"ComicVine parse error: " + std::string(e.what())};
            }
        }
        // Not retried: the block makes later calls return at once until it expires.
        if (page.status == 420 || page.status == 429) {
            mark_rate_limited();
            co_return ApiOutcome<R>{};
        }
        // Server errors pause for two seconds before the next attempt; other statuses, and a
        // server error on the last attempt, are logged and give an empty outcome.
        if (page.status >= 500 && retries_left > 0) {
            log::warn(log_target, "ComicVine server error, retrying", {{"status", page.status}, {"retries_left", retries_left}});
            co_await clock_->sleep(std::chrono::seconds(2));
            continue;
        }
        log::error(log_target, "ComicVine API returned error", {{"status", page.status}});
        co_return ApiOutcome<R>{};
    }
    co_return ApiOutcome<R>{};
}

boost::asio::awaitable<std::vector<FetchedMetadata>> ComicVineProvider::search_text(std::string_view query) const {
    const std::string url = base_url_ + "/search/?api_key=" + api_key_ + "&format=json&resources=volume,issue&query=" +
                            utils::percent_encode(query) + "&limit=10&field_list=" + std::string(search_fields);
    auto outcome = co_await api_get<ApiResponse>(url);
    std::vector<FetchedMetadata> out;
    auto* response = std::get_if<ApiResponse>(&outcome);
    if (!response || !response->results) co_return out;
    for (const auto& result : *response->results) {
        // The query asks for volumes and issues together, so the type is decided per result;
        // anything not marked "volume" is read as an issue.
        out.push_back(result.resource_type == "volume" ? volume_to_candidate(result) : issue_to_metadata(result, nullptr));
    }
    co_return out;
}

// The volume may be null, as it is when fetch_by_id calls; find_volume_issue passes the one it
// already knows.
boost::asio::awaitable<std::optional<FetchedMetadata>> ComicVineProvider::fetch_issue(std::int64_t id, const Volume* volume) const {
    const std::string url = base_url_ + "/issue/4000-" + std::to_string(id) + "/?api_key=" + api_key_ +
                            "&format=json&field_list=" + std::string(issue_detail_fields);
    auto outcome = co_await api_get<IssueDetailResponse>(url);
    auto* response = std::get_if<IssueDetailResponse>(&outcome);
    if (!response || !response->results) co_return std::nullopt;
    co_return issue_detail_to_metadata(*response->results, id, volume);
}

boost::asio::awaitable<std::optional<FetchedMetadata>> ComicVineProvider::fetch_volume(std::int64_t id) const {
    const std::string url = base_url_ + "/volume/4050-" + std::to_string(id) + "/?api_key=" + api_key_ +
                            "&format=json&field_list=" + std::string(volume_fields);
    auto outcome = co_await api_get<VolumeDetailResponse>(url);
    auto* response = std::get_if<VolumeDetailResponse>(&outcome);
    if (!response || !response->results) co_return std::nullopt;
    co_return volume_to_candidate(*response->results);
}

// Reads "prefix-number", where a bare number means an issue: "4050-123" fetches volume 123, and
// "123" fetches issue 123. The number is checked before the prefix, so "9999-x" is reported as an
// invalid id and "9999-5" as an unsupported prefix.
boost::asio::awaitable<FetchedMetadata> ComicVineProvider::fetch_by_id(std::string_view id) const {
    const auto dash = id.find('-');
    const std::string_view prefix = dash == std::string_view::npos ? std::string_view("4000") : id.substr(0, dash);
    std::string_view number = dash == std::string_view::npos ? id : id.substr(dash + 1);
    std::string_view digits = number;
    const bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest has to be consumed and fit 64 bits. The last condition refuses "+-5", which
    // from_chars would accept as -5 once the plus is gone.
    const bool valid = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
                       !(plus && digits.front() == '-');
    if (!valid) throw ApiError::bad_request("Invalid ComicVine ID: " + std::string(id));
    std::optional<FetchedMetadata> found;
    if (prefix == "4050") {
        found = co_await fetch_volume(value);
    } else if (prefix == "4000") {
        found = co_await fetch_issue(value, nullptr);
    } else {
        throw ApiError::bad_request("Unsupported ComicVine resource prefix '" + std::string(prefix) + "' for id '" + std::string(id) + "'");
    }
    // fetch_issue and fetch_volume return none for failed or blocked requests too, so those also
    // end as "not found".
    if (!found) throw ApiError::not_found("No ComicVine metadata found for " + std::string(id));
    co_return std::move(*found);
}

boost::asio::awaitable<std::vector<Volume>> ComicVineProvider::search_volumes(const std::string& series) const {
    const std::string url = base_url_ + "/search/?api_key=" + api_key_ + "&format=json&resources=volume&query=" +
                            utils::percent_encode(series) + "&limit=10&field_list=" + std::string(volume_fields);
    auto outcome = co_await api_get<ApiResponse>(url);
    auto* response = std::get_if<ApiResponse>(&outcome);
    if (!response || !response->results) co_return std::vector<Volume>{};
    co_return std::move(*response->results);
}

// Returns volumes from the cache, else from the name filter, else from the general search. The key
// is the lower-cased series, so "Batman" and "BATMAN" share an entry.
boost::asio::awaitable<std::vector<Volume>> ComicVineProvider::find_volumes(const std::string& series) const {
    const std::string key = text::to_lower(series);
    {
        // The lock is confined to this block and released before the first co_await; held across a
        // suspension, it could block other coroutines or be unlocked on another thread.
        std::lock_guard lock(volume_cache_mutex_);
        if (auto it = volume_cache_.find(key); it != volume_cache_.end() && clock_->now_millis() - it->second.second <= volume_cache_ttl_ms) {
            co_return it->second.first;
        }
    }
    const std::string url = base_url_ + "/volumes/?api_key=" + api_key_ + "&format=json&filter=name:" + utils::percent_encode(series) +
                            "&limit=20&field_list=" + std::string(volume_fields) + "&sort=count_of_issues:desc";
    std::vector<Volume> volumes;
    {
        auto outcome = co_await api_get<ApiResponse>(url);
        if (auto* response = std::get_if<ApiResponse>(&outcome); response && response->results) volumes = std::move(*response->results);
    }
    // Also reached when the filter request failed, since a failure leaves the list empty as well.
    if (volumes.empty()) volumes = co_await search_volumes(series);
    // Empty results are not stored, so a failed or fruitless lookup is tried again on the next
    // call. An expired entry stays in the map until a new result replaces it.
    if (!volumes.empty()) {
        std::lock_guard lock(volume_cache_mutex_);
        volume_cache_[key] = {volumes, clock_->now_millis()};
    }
    co_return volumes;
}

boost::asio::awaitable<std::optional<FetchedMetadata>> ComicVineProvider::find_volume_issue(const Volume& volume,
                                                                                            const std::string& issue_number) const {
    const std::string wanted = normalize_issue_number(issue_number);
    const std::string url = base_url_ + "/issues/?api_key=" + api_key_ + "&format=json&filter=volume:" + std::to_string(volume.id) +
                            ",issue_number:" + utils::percent_encode(wanted) + "&field_list=" + std::string(issue_list_fields) +
                            "&limit=5";
    auto outcome = co_await api_get<ApiResponse>(url);
    auto* response = std::get_if<ApiResponse>(&outcome);
    if (!response || !response->results || response->results->empty()) co_return std::nullopt;
    const Volume& issue = response->results->front();
    const std::string found = normalize_issue_number(issue.issue_number.value_or(std::string{}));
    // The filter's answer is not taken on faith: if the first result has another number, the
    // volume counts as having no such issue.
    if (!numbers_match(wanted, found)) {
        log::warn(log_target, "Issue number mismatch", {{"requested", wanted}, {"returned", found}});
        co_return std::nullopt;
    }
    const auto has = [](const auto& list) { return list && !list->empty(); };
    if (has(issue.person_credits) || has(issue.character_credits) || has(issue.team_credits)) {
        co_return issue_to_metadata(issue, &volume);
    }
    // One more request for the credits; if it brings nothing, the list entry is still good enough
    // to return.
    if (auto detail = co_await fetch_issue(issue.id, &volume)) co_return detail;
    co_return issue_to_metadata(issue, &volume);
}

boost::asio::awaitable<std::vector<FetchedMetadata>> ComicVineProvider::search_issue(const std::string& series,
                                                                                     const std::string& issue_number,
                                                                                     std::optional<std::int32_t> year) const {
    const std::string normalized = normalize_issue_number(issue_number);
    const std::string cleaned = clean_series(series, issue_number, normalized);
    std::vector<Volume> volumes = co_await find_volumes(cleaned);
    std::vector<FetchedMetadata> out;
    if (volumes.empty()) co_return out;
    // Stable, so volumes of equal score keep the order in which find_volumes returned them, which
    // for the name filter is most issues first.
    std::stable_sort(volumes.begin(), volumes.end(), [&](const Volume& a, const Volume& b) {
        return volume_score(a, cleaned, year) > volume_score(b, cleaned, year);
    });
    for (std::size_t i = 0; i < volumes.size() && i < max_volumes_tried; ++i) {
        auto found = co_await find_volume_issue(volumes[i], issue_number);
        if (!found) continue;
        out.push_back(std::move(*found));
        const auto start = read_year(volumes[i].start_year);
        // A hit in a volume that starts within a year of the wanted one settles the search.
        // Without a year, or with an unreadable start year, the loop goes on and may return up to
        // three candidates.
        if (year && start && std::abs(static_cast<std::int64_t>(*start) - *year) <= 1) break;
    }
    co_return out;
}

boost::asio::awaitable<std::vector<FetchedMetadata>> ComicVineProvider::search_issue_variants(const std::string& series,
                                                                                              const std::string& issue_number,
                                                                                              std::optional<std::int32_t> year) const {
    std::vector<std::string> variants;
    // Toggles the article: "The Flash" is tried as "Flash", and "Flash" as "The Flash". The test
    // ignores case, while the cut is made in the original spelling.
    if (text::to_lower(series).starts_with("the ")) {
        variants.push_back(series.substr(4));
    } else {
        variants.push_back("The " + series);
    }
    // Replaces every occurrence in a copy of the series: "Batman - Year One" becomes "Batman: Year
    // One". The search goes on after each match, so inserted text is not scanned again.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out;
        std::size_t start = 0;
        for (std::size_t at; (at = series.find(from, start)) != std::string::npos; start = at + from.size()) {
            out.append(series, start, at - start);
            out += to;
        }
        out.append(series, start);
        return out;
    };
    if (series.find(" - ") != std::string::npos) variants.push_back(replaced(" - ", ": "));
    if (series.find(": ") != std::string::npos) variants.push_back(replaced(": ", " - "));
    std::string without_volume = series;
    re2::RE2::Replace(&without_volume, volume_suffix_pattern(), "");
    without_volume = std::string(text::trim(without_volume));
    // Added only when the pattern or the trim changed something, which avoids repeating the search
    // with the original name.
    if (without_volume != series) variants.push_back(std::move(without_volume));
    // The first variant with a hit wins. The order matters for cost too, as a variant can take
    // several rate-limited requests.
    for (const auto& variant : variants) {
        auto found = co_await search_issue(variant, issue_number, year);
        if (!found.empty()) co_return found;
    }
    co_return std::vector<FetchedMetadata>{};
}

// Goes from the most specific question to the vaguest and returns the first non-empty answer: ISBN
// digits, parsed series and issue, spelling variants, the whole text, and finally the title
// without its issue number.
boost::asio::awaitable<std::vector<FetchedMetadata>> ComicVineProvider::search(const BookQuery& book,
                                                                               const FetchMetadataRequest& request) const {
    if (request.isbn) {
        const std::string digits = utils::digits_only(*request.isbn);
        if (!digits.empty()) {
            auto found = co_await search_text(digits);
            if (!found.empty()) co_return found;
        }
    }
    // A title in the request replaces the file name even when it is blank, and the search then
    // ends with no result.
    const std::string query(text::trim(request.title ? *request.title : book.file_name.value_or(std::string{})));
    if (query.empty()) co_return std::vector<FetchedMetadata>{};
    const ParsedComicTitle parsed = parse_comic_title(query);
    if (parsed.issue_number) {
        auto found = co_await search_issue(parsed.series, *parsed.issue_number, parsed.year);
        if (!found.empty()) co_return found;
        found = co_await search_issue_variants(parsed.series, *parsed.issue_number, parsed.year);
        if (!found.empty()) co_return found;
    }
    auto whole = co_await search_text(query);
    if (!whole.empty()) co_return whole;
    if (parsed.issue_number && parsed.remainder && !parsed.remainder->empty()) {
        // Leaves the issue number out: series "Batman", remainder "Year One" and year 1987 give
        // "Batman Year One 1987".
        std::string last = parsed.series + " " + *parsed.remainder;
        if (parsed.year) last += " " + std::to_string(*parsed.year);
        co_return co_await search_text(last);
    }
    co_return whole;
}

// The body of api_get is in this source file, so these instantiations let other translation units
// link against it; a further response type used elsewhere needs its own line here.
template boost::asio::awaitable<ApiOutcome<ApiResponse>> ComicVineProvider::api_get<ApiResponse>(const std::string&) const;
template boost::asio::awaitable<ApiOutcome<VolumeDetailResponse>> ComicVineProvider::api_get<VolumeDetailResponse>(
    const std::string&) const;
template boost::asio::awaitable<ApiOutcome<IssueDetailResponse>> ComicVineProvider::api_get<IssueDetailResponse>(
    const std::string&) const;

}  // namespace folioark::metadata::providers::comicvine
