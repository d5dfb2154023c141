/*
 * Looks up books on GoodReads and turns the answers into metadata records. A search goes from a
 * stored book id to an ISBN to a title, and each route ends in an id that one GraphQL request
 * turns into a record. Requests go through a helper that repeats a transient failure once. The
 * lookup steps throw ApiError when a request or its answer breaks, and return nothing when the
 * site simply has no usable book. The search catches these errors, logs them and goes on to the
 * next route or id. JSON answers are charged to a budget before they are parsed.
 */
#include "metadata/providers/goodreads/goodreads.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/http/response.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace folioark::metadata::providers::goodreads {

using core::ApiError;

// The member names here are the paths that map_book_page reads, so a field renamed or dropped in
// one place must change in the other: a missing member is no error there, it just leaves the value
// unset. The operation name must also match the operationName sent with the request.
const std::string_view book_page_query =
    "query getBookPageData($legacyBookId: Int!) {\n"
    "    getBookByLegacyId(legacyId: $legacyBookId) {\n"
    "        title\n"
    "        description\n"
    "        imageUrl\n"
    "        primaryContributorEdge { node { name } }\n"
    "        secondaryContributorEdges { node { name } }\n"
    "        bookSeries { userPosition series { title } }\n"
    "        bookGenres { genre { name } }\n"
    "        details {\n"
    "            numPages\n"
    "            publicationTime\n"
    "            publisher\n"
    "            isbn\n"
    "            isbn13\n"
    "            language { name }\n"
    "        }\n"
    "        work {\n"
    "            stats { averageRating ratingsCount }\n"
    "            reviews {\n"
    "                edges {\n"
    "                    node {\n"
    "                        text\n"
    "                        rating\n"
    "                        spoilerStatus\n"
    "                        updatedAt\n"
    "                        creator {\n"
    "                            name\n"
    "                            followersCount\n"
    "                            textReviewsCount\n"
    "                        }\n"
    "                    }\n"
    "                }\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

namespace {

using Json = nlohmann::json;

// Descends through objects only: a missing member or a non-object on the way finds nothing.
const Json* find(const Json& value, std::initializer_list<std::string_view> path) {
    // The result points into the given document and is valid only while that document lives. A
    // member that holds JSON null is found, so callers still check the type.
    const Json* at = &value;
    for (auto key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(std::string(key));
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

// Takes only JSON strings. An empty string and the literal text "null" count as no value, so no
// such text reaches a record as a title, name or ISBN.
std::optional<std::string> text_of(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty() || s == "null") return std::nullopt;
    return s;
}

// The whole trimmed text must be a number: "4.25" gives 4.25, while "4.25 stars" gives nothing.
std::optional<double> parse_decimal(std::string_view raw) {
    const std::string text(utils::trim(raw));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so an end short of the text's end means
    // there was something after the number. Without this check "2024-01-15" would read as 2024,
    // and review_date would take it for a millisecond count.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Accepts a number or a string that holds one, so 4.25 and "4.25" give the same value.
std::optional<double> decimal_of(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return parse_decimal(v->get_ref<const std::string&>());
    return std::nullopt;
}

// Casting a double outside the target range is undefined behaviour, so such values are clamped
// first. strtod also accepts "nan" and "inf", so both can arrive here from text.
std::int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    // The largest 64-bit integer has no exact double and this literal rounds up to 2^63, the first
    // value that doesn't fit. The comparison therefore has to include equality.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Fractions are cut toward zero, so 12.9 and "12.9" both give 12. Text goes through double, so
// integers in strings beyond 2^53 may lose their last digits.
std::optional<std::int64_t> whole_of(const Json* v) {
    if (!v) return std::nullopt;
    // The JSON library reports unsigned numbers as integers too, so they are excluded here and
    // handled below, where a value above the signed maximum is clamped instead of turning
    // negative.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > 9223372036854775807ULL ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) return saturate(v->get<double>());
    if (v->is_string()) {
        if (auto d = parse_decimal(v->get_ref<const std::string&>())) return saturate(*d);
    }
    return std::nullopt;
}

// Keeps "no value" apart from zero: a missing or unreadable number stays unset.
std::optional<std::int32_t> count_of(const Json* v) {
    const auto whole = whole_of(v);
    if (!whole) return std::nullopt;
    return utils::count_value(*whole);
}

// Reads a number, or text that holds one, as milliseconds since 1970, and otherwise looks for a
// leading date. "0" gives "1970-01-01", and "2024-01-15T10:00:00Z" gives "2024-01-15".
std::optional<std::string> review_date(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number()) {
        if (auto w = whole_of(v)) return millis_to_date(*w);
        return std::nullopt;
    }
    if (!v->is_string()) return std::nullopt;
    const std::string_view text = utils::trim(v->get_ref<const std::string&>());
    // The integer form is tried before the decimal one because it keeps every digit of a long
    // count. Once the text reads as a number the result is final, even if it lies outside the
    // calendar range and gives no date.
    if (auto i = utils::parse_i64(text)) return millis_to_date(*i);
    if (auto d = parse_decimal(text)) return millis_to_date(saturate(*d));
    // Only the two hyphens and the length are checked, not the digits, so the ten characters are
    // copied as they came.
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
        // A byte of the form 10xxxxxx continues a UTF-8 character. If one follows the tenth byte,
        // the cut would split that character and leave invalid text, so nothing is returned.
        if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return std::nullopt;
        return std::string(text.substr(0, 10));
    }
    return std::nullopt;
}

std::string status_text(long status) {
    return fmt::format("{} {}", status, folioark::http::reason_phrase(static_cast<int>(status)));
}

// The path of an absolute address, without query or fragment.
std::string path_of(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto slash = url.find('/');
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

// The clock is kept by address, so it must outlive the provider. The GraphQL address is used
// exactly as configured, while the other addresses are built from the origin of the GoodReads
// endpoint.
GoodreadsProvider::GoodreadsProvider(const ProviderEndpoints& endpoints, std::optional<std::string> api_key,
                                     const Clock& clock)
    : autocomplete_url_(origin_of(endpoints.goodreads) + "/book/auto_complete"),
      isbn_url_(origin_of(endpoints.goodreads) + "/book/isbn/"),
      graphql_url_(endpoints.goodreads_graphql),
      website_(origin_of(endpoints.goodreads)),
      graphql_api_key_(std::move(api_key)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30),
                                   .user_agent = std::string(user_agent),
                                   .allow_redirect = endpoints.allow_redirect}) {}

// Picks the text for the title search: a title if there is one, else the file name without its
// extension. "Dune_Frank.Herbert.epub" becomes "Dune Frank Herbert", and ".epub" leaves nothing to
// search for.
std::optional<std::string> title_for_search(const BookQuery& query, const FetchMetadataRequest& request) {
    // A title in the request hides the stored one even when it is blank. A blank one then leads to
    // the file name, not back to query.title.
    const std::optional<std::string>& title = request.title ? request.title : query.title;
    if (title && !utils::is_blank(*title)) return std::string(utils::trim(*title));
    if (!query.file_name) return std::nullopt;
    std::string stem = query.file_name->substr(0, query.file_name->rfind('.'));
    for (char& c : stem) {
        if (c == '.' || c == '_') c = ' ';
    }
    const std::string_view trimmed = utils::trim(stem);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Both "12345-title" and "12345.Title" give "12345". Text with neither mark comes back whole, and
// the result isn't checked to be a number.
std::string legacy_id_number(std::string_view stored) {
    stored = stored.substr(0, stored.find('-'));
    return std::string(stored.substr(0, stored.find('.')));
}

// Tests only the leading number but returns the stored text uncut, so the caller must pass it
// through legacy_id_number before fetching.
std::optional<std::string> existing_legacy_id(const BookQuery& query) {
    if (!query.goodreads_id || utils::is_blank(*query.goodreads_id)) return std::nullopt;
    const std::string head = legacy_id_number(*query.goodreads_id);
    if (head.empty() || head.front() == '-' || !utils::parse_i64(head)) return std::nullopt;
    return query.goodreads_id;
}

// Takes the leading digits of the last path segment: "/book/show/12345-title" gives "12345". A
// further slash, as in "/book/show/12345/edit", or a first character that isn't a digit gives
// nothing.
std::optional<std::string> book_show_id(std::string_view path) {
    constexpr std::string_view prefix = "/book/show/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    if (rest.size() < 2 || rest.front() < '0' || rest.front() > '9' || rest.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return std::string(rest.substr(0, digits));
}

// Gives the UTC day as YYYY-MM-DD, or nothing outside the years 1 to 9999.
std::optional<std::string> millis_to_date(std::int64_t millis) {
    using namespace std::chrono;
    const std::int64_t secs = millis / 1000;
    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z. Checked before converting: the calendar
    // year holds 16 bits and a larger count would wrap into a plausible-looking year.
    constexpr std::int64_t first_second = -62'135'596'800;
    constexpr std::int64_t last_second = 253'402'300'799;
    // This also catches the clamped values from saturate: the largest 64-bit count is about 9.2e15
    // seconds, far past the last second, so it gives no date.
    if (secs < first_second || secs > last_second) return std::nullopt;
    // floor rounds down for times before 1970 as well. -1000 ms is -1 s, which falls on day -1 and
    // gives 1969-12-31; truncation would give 1970-01-01.
    const auto day = floor<days>(sys_seconds(seconds(secs)));
    const year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    if (y < 1 || y > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Spreads the clock value over 500 to 1500 ms. For t = 0 the mix is 0 and the pause 500; for t = 1
// it is 1 ^ 8192 = 8193, 8193 % 1001 is 185, and the pause is 685.
std::uint64_t pause_millis(std::uint64_t t) {
    const std::uint64_t x = t ^ (t << 13) ^ (t >> 17);
    return 500 + x % 1001;
}

// Works on whatever part of the record is present: a missing or wrongly typed member leaves its
// field unset. The id is stored and put in the address as it was passed in, not read from the
// answer.
FetchedMetadata map_book_page(const nlohmann::json& book, std::string_view goodreads_id, std::string_view website) {
    FetchedMetadata m;
    m.provider = MetadataProvider::GoodReads;
    m.goodreads_id = std::string(goodreads_id);
    m.external_url = std::string(website) + "/book/show/" + std::string(goodreads_id);

    // The primary contributor goes in first, so it leads the author list whenever it has a name.
    if (auto name = text_of(find(book, {"primaryContributorEdge", "node", "name"}))) m.authors.push_back(*name);
    if (const Json* secondary = find(book, {"secondaryContributorEdges"}); secondary && secondary->is_array()) {
        for (const auto& edge : *secondary) {
            if (auto name = text_of(find(edge, {"node", "name"}))) m.authors.push_back(*name);
        }
    }
    // Only the first series is used, so the name and number belong to the same series.
    if (const Json* series = find(book, {"bookSeries"}); series && series->is_array() && !series->empty()) {
        const Json& first = series->front();
        m.series_name = text_of(find(first, {"series", "title"}));
        m.series_number = decimal_of(find(first, {"userPosition"}));
    }
    if (auto title = text_of(find(book, {"title"}))) {
        // Splits at the first colon: "Dune: Part One: Notes" gives the title "Dune" and the
        // subtitle "Part One: Notes". With nothing before the colon the title stays unset, and
        // search then drops the record.
        if (const auto colon = title->find(':'); colon != std::string::npos) {
            const std::string_view head = utils::trim(std::string_view(*title).substr(0, colon));
            if (!head.empty()) m.title = std::string(head);
            m.subtitle = std::string(utils::trim(std::string_view(*title).substr(colon + 1)));
        } else {
            m.title = std::move(*title);
        }
    }
    m.description = text_of(find(book, {"description"}));
    m.thumbnail_url = text_of(find(book, {"imageUrl"}));
    if (const Json* genres = find(book, {"bookGenres"}); genres && genres->is_array()) {
        for (const auto& g : *genres) {
            if (auto name = text_of(find(g, {"genre", "name"}))) m.categories.push_back(*name);
        }
    }
    if (const Json* details = find(book, {"details"}); details && details->is_object()) {
        m.page_count = count_of(find(*details, {"numPages"}));
        if (auto when = whole_of(find(*details, {"publicationTime"}))) m.published_date = millis_to_date(*when);
        m.publisher = text_of(find(*details, {"publisher"}));
        m.isbn10 = text_of(find(*details, {"isbn"}));
        m.isbn13 = text_of(find(*details, {"isbn13"}));
        if (auto language = text_of(find(*details, {"language", "name"}))) m.language = utils::normalize_language(*language);
    }
    if (const Json* stats = find(book, {"work", "stats"}); stats && stats->is_object()) {
        m.goodreads_rating = decimal_of(find(*stats, {"averageRating"}));
        m.goodreads_review_count = count_of(find(*stats, {"ratingsCount"}));
    }
    const Json* edges = find(book, {"work", "reviews", "edges"});
    // The second place is tried only when the first is missing altogether. An empty list in the
    // first place is final.
    if (!edges) edges = find(book, {"work", "reviewStats", "edges"});
    if (edges && edges->is_array()) {
        for (const auto& edge : *edges) {
            if (!edge.is_object() || edge.empty()) continue;
            const Json* node = find(edge, {"node"});
            if (!node || !node->is_object() || node->empty()) continue;
            const auto raw = text_of(find(*node, {"text"}));
            if (!raw) continue;
            // Trimming comes after the markup is removed, so a review made up only of tags or
            // spaces ends up empty and is skipped. The trimmed view points into this string, which
            // must stay alive until the body is copied.
            const std::string plain = utils::html_to_text(*raw);
            const std::string_view body = utils::trim(plain);
            if (body.empty()) continue;
            FetchedReview r;
            r.body = std::string(body);
            if (const Json* creator = find(*node, {"creator"}); creator && creator->is_object()) {
                if (auto name = text_of(find(*creator, {"name"}))) r.reviewer_name = std::string(utils::trim(*name));
                r.followers_count = count_of(find(*creator, {"followersCount"}));
                r.text_reviews_count = count_of(find(*creator, {"textReviewsCount"}));
            }
            r.date = review_date(find(*node, {"updatedAt"}));
            // A review without a readable rating is kept, with 0.0 as its rating.
            r.rating = decimal_of(find(*node, {"rating"})).value_or(0.0);
            const Json* spoiler = find(*node, {"spoilerStatus"});
            // Only a JSON true marks a spoiler; a missing value, null or a string counts as false.
            r.spoiler = spoiler && spoiler->is_boolean() && spoiler->get<bool>();
            r.metadata_provider = "GoodReads";
            m.book_reviews.push_back(std::move(r));
        }
    }
    return m;
}

// Calls make at most twice, and each call must start a fresh request. Whatever the second call
// throws goes to the caller.
boost::asio::awaitable<http::Page> send_with_retry(const GoodreadsProvider& provider,
                                                   const std::function<boost::asio::awaitable<http::Page>()>& make) {
    // C++ doesn't allow co_await inside a catch handler, so the handler only saves the reason, and
    // the pause and second attempt come after it.
    std::optional<std::string> retry_reason;
    try {
        co_return co_await make();
    } catch (const http::FetchError& e) {
        // Only a transient failure in the request phase is repeated. One that came while reading
        // the body, or one that isn't transient, goes straight to the caller.
        if (e.phase() != http::FetchError::Phase::request || !utils::is_transient_error(e)) throw;
        retry_reason = e.what();
    }
    log::warn(log_target, "GoodReads transient error, retrying once", {{"error", *retry_reason}});
    co_await provider.clock().sleep(std::chrono::seconds(1));
    co_return co_await make();
}

// Returns nothing for a malformed id, a refused status, GraphQL errors or an unknown book, and
// throws ApiError when the request fails or the answer can't be read or exceeds its budget. The id
// is only a view, so its text must live until the await ends; a temporary in the awaited
// expression does.
boost::asio::awaitable<std::optional<FetchedMetadata>> fetch_book_by_legacy_id(const GoodreadsProvider& provider,
                                                                               std::string_view legacy_id) {
    const auto number = utils::parse_i64(legacy_id);
    if (!number) {
        log::error(log_target, "Invalid Goodreads ID format", {{"goodreads_id", legacy_id}});
        co_return std::nullopt;
    }
    Json body = Json::object();
    body["operationName"] = "getBookPageData";
    body["query"] = std::string(book_page_query);
    // The query declares the id as Int!, so it is sent as a JSON number, not as the text it came
    // from.
    body["variables"] = Json{{"legacyBookId", *number}};
    const std::string text = body.dump();
    http::Headers headers;
    if (provider.graphql_api_key()) headers.emplace_back("x-api-key", *provider.graphql_api_key());
    headers.emplace_back("Content-Type", "application/json");

    http::Page page;
    std::optional<std::string> failure;
    try {
        // The lambda refers to the headers and the text in this coroutine's frame, so both
        // attempts send the same content without rebuilding it.
        page = co_await send_with_retry(provider, [&]() { return provider.client().post(provider.graphql_url(), headers, text); });
    } catch (const http::FetchError& e) {
        failure = e.phase() == http::FetchError::Phase::body ? "GoodReads GraphQL response error: " + std::string(e.what())
                                                              : "GoodReads GraphQL request error: " + std::string(e.what());
    }
    if (failure) throw ApiError::internal(*failure);
    if (page.status < 200 || page.status >= 400) {
        log::error(log_target, "GoodReads GraphQL request failed", {{"status", status_text(page.status)}});
        co_return std::nullopt;
    }
    // The charge comes before the parse, so an answer over its budget is refused before a JSON
    // tree is built from it.
    auto budget = http::answer_budget(page.body, "GoodReads");
    try {
        http::charge_json(page.body, budget);
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("GoodReads GraphQL response error: " + std::string(e.what()));
    }
    auto parsing = folioark::json::parse_outside_blocking(page.body);
    const Json answer = co_await std::move(parsing);
    if (answer.is_discarded()) throw ApiError::internal("GoodReads GraphQL response error: the answer is not JSON");
    // An empty errors array counts as success. With at least one error the whole answer is
    // dropped, including any data beside it.
    if (const Json* errors = find(answer, {"errors"}); errors && errors->is_array() && !errors->empty()) {
        // By default dump throws on invalid UTF-8. The replace handler substitutes the bad bytes,
        // so logging the errors can't itself fail on them.
        log::error(log_target, "GoodReads GraphQL returned errors",
                   {{"errors", errors->dump(-1, ' ', false, Json::error_handler_t::replace)}});
        co_return std::nullopt;
    }
    const Json* record = find(answer, {"data", "getBookByLegacyId"});
    // A null record means that no book was found, which is an ordinary empty result, not an error.
    if (!record || record->is_null()) co_return std::nullopt;
    // Mapped on the blocking pool: the description is HTML, and a large or deeply nested one
    // keeps a thread busy for long.
    auto map_record = [&record, &legacy_id, &provider]() -> std::variant<FetchedMetadata, std::string> {
        // The lambda holds references to the parsed answer and the id. That works because this
        // coroutine stays suspended, with its frame alive, until the mapping is done. An exceeded
        // budget comes back as text and is turned into an ApiError afterwards.
        try {
            return map_book_page(*record, legacy_id, provider.website());
        } catch (const core::budget::BudgetExceeded& e) {
            return std::string(e.what());
        }
    };
    auto mapped = co_await runtime::blocking(std::move(map_record));
    if (auto* failure = std::get_if<std::string>(&mapped)) {
        throw ApiError::internal("GoodReads GraphQL response error: " + *failure);
    }
    co_return std::get<FetchedMetadata>(std::move(mapped));
}

// Asks for the ISBN's address and reads the book id from the address the request ended at, not
// from the page. If that is no book page, for instance still "/book/isbn/...", the result is
// empty.
boost::asio::awaitable<std::optional<std::string>> resolve_isbn(const GoodreadsProvider& provider,
                                                                std::string_view digits) {
    const std::string url = provider.isbn_url() + std::string(digits);
    http::Page page;
    std::optional<std::string> failure;
    try {
        page = co_await send_with_retry(provider, [&]() { return provider.client().get(url); });
    } catch (const http::FetchError& e) {
        failure = "GoodReads ISBN request error: " + std::string(e.what());
    }
    if (failure) throw ApiError::internal(*failure);
    auto id = book_show_id(path_of(page.effective_url));
    if (id) log::info(log_target, "GoodReads: ISBN resolved", {{"isbn", digits}, {"legacy_id", *id}});
    co_return id;
}

// Returns the ids in the order the site lists them, which decides the books that search fetches. A
// refused status gives an empty list, while a failed request or unreadable answer throws ApiError.
boost::asio::awaitable<std::vector<std::string>> autocomplete_ids(const GoodreadsProvider& provider,
                                                                  std::string_view text) {
    const std::string url = provider.autocomplete_url() + "?format=json&q=" + utils::percent_encode(text);
    http::Page page;
    std::optional<std::string> failure;
    try {
        page = co_await send_with_retry(provider, [&]() { return provider.client().get(url); });
    } catch (const http::FetchError& e) {
        failure = e.phase() == http::FetchError::Phase::body ? "GoodReads search parse error: " + std::string(e.what())
                                                              : "GoodReads search error: " + std::string(e.what());
    }
    if (failure) throw ApiError::internal(*failure);
    if (page.status < 200 || page.status >= 400) {
        log::error(log_target, "GoodReads autocomplete request failed", {{"status", status_text(page.status)}});
        co_return std::vector<std::string>{};
    }
    std::vector<AutocompleteEntry> entries;
    auto budget = http::answer_budget(page.body, "GoodReads");
    try {
        http::charge_json(page.body, budget);
        entries = folioark::json::read_json<std::vector<AutocompleteEntry>>(page.body);
    } catch (const folioark::json::ReadError& e) {
        failure = "GoodReads search parse error: " + e.located_message();
    } catch (const core::budget::BudgetExceeded& e) {
        failure = "GoodReads search parse error: " + std::string(e.what());
    }
    if (failure) throw ApiError::internal(*failure);
    std::vector<std::string> ids;
    for (auto& e : entries) {
        // An entry without an id can't be fetched, so it is left out here and doesn't use up one
        // of the few fetches in search.
        if (e.book_id && !utils::is_blank(*e.book_id)) ids.push_back(std::move(*e.book_id));
    }
    co_return ids;
}

namespace {

// A record without a title counts as not found, on each of the three routes.
bool titled(const std::optional<FetchedMetadata>& m) { return m && m->title; }

// Feeds pause_millis, which takes an unsigned value; a clock set before 1970 gives 0 instead of
// wrapping.
std::uint64_t now_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

// A usable book from the stored id is returned alone. A book found by ISBN is kept as the first
// result, and the title search still runs and adds its own after it. An ApiError from a step ends
// only that step.
boost::asio::awaitable<std::vector<FetchedMetadata>> GoodreadsProvider::search(const BookQuery& query,
                                                                               const FetchMetadataRequest& request) const {
    std::vector<FetchedMetadata> out;
    // Shared by all the steps, so each one that goes on after an error resets it. Otherwise the
    // next step would take the old error for its own and discard a good result.
    std::optional<std::string> failure;

    if (const auto stored = existing_legacy_id(query)) {
        log::info(log_target, "GoodReads: using existing ID", {{"goodreads_id", *stored}});
        std::optional<FetchedMetadata> found;
        try {
            // A stored "12345-title" names the book 12345.
            found = co_await fetch_book_by_legacy_id(*this, legacy_id_number(*stored));
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::warn(log_target, "GoodReads: existing ID fetch failed, falling back to search",
                      {{"goodreads_id", *stored}, {"error", *failure}});
            failure.reset();
        } else if (titled(found)) {
            out.push_back(std::move(*found));
            co_return out;
        } else {
            log::warn(log_target, "GoodReads: existing ID fetch empty, falling back to search", {{"goodreads_id", *stored}});
        }
    }

    // The request's ISBN replaces the stored one whenever it is set. If it holds no digits the
    // ISBN step is skipped, without trying the stored one.
    const std::optional<std::string>& isbn = request.isbn ? request.isbn : query.isbn;
    if (isbn) {
        const std::string digits = utils::digits_only(*isbn);
        if (!digits.empty()) {
            std::optional<std::string> id;
            try {
                id = co_await resolve_isbn(*this, digits);
            } catch (const ApiError& e) {
                failure = e.payload();
            }
            if (failure) {
                log::warn(log_target, "GoodReads: ISBN lookup failed, falling back to title search", {{"error", *failure}});
                failure.reset();
            } else if (id) {
                std::optional<FetchedMetadata> found;
                try {
                    found = co_await fetch_book_by_legacy_id(*this, *id);
                } catch (const ApiError& e) {
                    failure = e.payload();
                }
                if (failure) {
                    log::warn(log_target, "GoodReads: ISBN detail fetch failed, falling back to title search",
                              {{"error", *failure}});
                    failure.reset();
                } else if (titled(found)) {
                    out.push_back(std::move(*found));
                }
            }
        }
    }

    // With no search text the result is whatever the ISBN step found, possibly nothing.
    const auto text = title_for_search(query, request);
    if (!text) {
        if (out.empty()) log::info(log_target, "GoodReads: no search term (no ISBN, title, or filename)");
        co_return out;
    }
    std::vector<std::string> ids;
    try {
        ids = co_await autocomplete_ids(*this, *text);
    } catch (const ApiError& e) {
        failure = e.payload();
    }
    if (failure) {
        log::error(log_target, "GoodReads: search failed", {{"error", *failure}});
        // A failed title search still returns the book found by ISBN, if there was one.
        co_return out;
    }
    co_await clock_->sleep(std::chrono::seconds(1));
    // Fetches at most the first three ids, one after another. An id that fails or has no title
    // still counts as one of the three and isn't replaced by a later one.
    for (std::size_t i = 0; i < ids.size() && i < 3; ++i) {
        log::info(log_target, "GoodReads: fetching metadata", {{"goodreads_id", ids[i]}});
        std::optional<FetchedMetadata> found;
        try {
            found = co_await fetch_book_by_legacy_id(*this, ids[i]);
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::error(log_target, "GoodReads: detail fetch failed", {{"goodreads_id", ids[i]}, {"error", *failure}});
            failure.reset();
        } else if (titled(found)) {
            out.push_back(std::move(*found));
        }
        // The pause follows every fetch, successful or not, so the requests don't come in a burst
        // or at a fixed beat.
        co_await clock_->sleep(std::chrono::milliseconds(pause_millis(now_nanos())));
    }
    co_return out;
}

}  // namespace folioark::metadata::providers::goodreads
