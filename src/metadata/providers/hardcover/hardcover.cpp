/*
 * Looks books up in Hardcover's GraphQL service, by ISBN first and by title and author when that
 * yields nothing. The title path takes two requests: a search whose hits rank_hits orders and
 * filters, then a lookup of their ids for the editions that map_book needs. Both go through
 * graphql_request, which spaces them by the delay in the provider's Throttle; throttled answers
 * raise that delay and successful ones lower it. A failed request becomes an empty list, so
 * callers of the provider's search see it as a book that was not found.
 */
#include "metadata/providers/hardcover/hardcover.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/read.hpp"
#include "platform/log/log.hpp"
#include "platform/text/edit_distance.hpp"
#include "platform/text/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <map>

namespace folioark::metadata::providers::hardcover {

using core::ApiError;

// Asks for the first page only, most used books first; rank_hits reorders what arrives. Weights
// and fields come from the caller and differ between the author search and the title search.
const std::string_view book_search_query =
    "query BookSearch($q: String!, $limit: Int, $filterBy: String, $weights: String, $fields: String) {\n"
    "  search(query: $q, filter_by: $filterBy, weights: $weights, fields: $fields, sort: \"users_count:desc\", "
    "typos: \"2\", query_type: \"Book\", per_page: $limit, page: 1) {\n"
    "    results\n"
    "  }\n"
    "}\n";

// Serves both lookups: callers fill one list and leave the other empty. The condition is repeated
// on the inner editions, so an ISBN brings back just the editions that carry it, while a book id
// brings all of that book's editions. The order by falling score matters, since map_book takes the
// first edition that survives its filters.
const std::string_view books_by_isbn_query =
    "query BookSearchByIsbn($isbn: [String!]!, $hcid: [Int!]!) {\n"
    "  books(where: {editions: {_or: [{isbn_13: {_in: $isbn}}, {isbn_10: {_in: $isbn}}, {book_id: {_in: $hcid}} ]}}) {\n"
    "    id slug title subtitle description cached_contributors\n"
    "    featured_book_series { series { name books_count primary_books_count } position }\n"
    "    rating ratings_count reviews_count pages release_date release_year\n"
    "    image { url }\n"
    "    cached_tags\n"
    "    editions(where: {_or: [{isbn_13: {_in: $isbn}}, {isbn_10: {_in: $isbn}}, {book_id: {_in: $hcid}}]}, "
    "order_by: [{score: desc}]) {\n"
    "      id title subtitle cached_contributors pages release_date release_year image { url } publisher { name }\n"
    "      isbn_10 isbn_13 language { code2 } reading_format_id score\n"
    "    }\n"
    "  }\n"
    "}\n";

namespace {

// Puts a document without the needed data behind the scored ones, and lies above any author
// threshold, so rank_hits removes it there.
constexpr double missing_score = std::numeric_limits<double>::max();
constexpr std::int32_t audiobook_format = 2;

// Stores the time after the answer, so the delay runs from the end of one request to the start of
// the next.
void throttle_note_end(Throttle& throttle, const Clock& clock) { throttle.last_request_ms.store(clock.now_millis()); }

// Bytes that are not valid UTF-8 become U+FFFD. With the library's default handler dump would
// throw on them, and titles may come from anywhere.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lets edit distances count characters, not bytes: "é" for "e" is one change, not two. An invalid
// sequence counts as one replacement character.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const int cp = text::next_code_point(s, i);
        out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    }
    return out;
}

// Computes each key once, since a key costs several edit distances, and then sorts pairs of key
// and position. Equal keys keep their order, which rank_hits relies on when it sorts twice.
template <class Key>
void stable_sort_by(std::vector<Document>& documents, Key key) {
    std::vector<std::pair<double, std::size_t>> scored;
    scored.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) scored.emplace_back(key(documents[i]), i);
    // strong_order is a total order over doubles even with NaN or infinity, where a plain < could
    // break the sort's requirements.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
    std::vector<Document> sorted;
    sorted.reserve(documents.size());
    for (const auto& [score, index] : scored) sorted.push_back(std::move(documents[index]));
    documents = std::move(sorted);
}

// Takes the language part of LANG: "de_DE.UTF-8" gives "de". "C.UTF-8" leaves the single letter
// "c" and so falls back to "en", as an unset variable does.
std::string preferred_language() {
    const char* lang = std::getenv("LANG");
    if (lang == nullptr) return "en";
    std::string_view value(lang);
    value = value.substr(0, value.find_first_of("-._"));
    std::string lower = text::to_lower(value);
    return lower.size() == 2 ? lower : "en";
}

// Drops entries without a name or a count, and those counted less than the minimum, then returns
// the most counted ones in title case, at most limit of them.
std::vector<std::string> pick_tags(const std::optional<std::vector<CachedTag>>& entries, std::int32_t minimum,
                                   std::size_t limit) {
    std::vector<std::string> out;
    if (!entries) return out;
    // Pointers into entries, valid because the list is not changed while they are in use.
    std::vector<const CachedTag*> eligible;
    for (const auto& e : *entries) {
        if (e.tag && e.count && *e.count >= minimum) eligible.push_back(&e);
    }
    std::stable_sort(eligible.begin(), eligible.end(), [](const CachedTag* a, const CachedTag* b) { return *a->count > *b->count; });
    for (std::size_t i = 0; i < eligible.size() && i < limit; ++i) out.push_back(utils::title_case_words(*eligible[i]->tag));
    return out;
}

// Keeps moods that reach 15 percent of the most voted one, so a few stray votes on a popular book
// do not count. No counts, or a highest count of zero, gives none.
std::vector<std::string> pick_moods(const std::optional<std::vector<CachedTag>>& entries) {
    if (!entries) return {};
    std::optional<std::int32_t> highest;
    for (const auto& e : *entries) {
        if (e.count && (!highest || *e.count > *highest)) highest = e.count;
    }
    if (!highest || *highest == 0) return {};
    // With a highest count of 100 the threshold is 15; with 27 it is 4.05, cut to 4.
    const double share = 0.15 * static_cast<double>(*highest);
    std::int32_t threshold;
    if (share >= 2147483647.0) threshold = std::numeric_limits<std::int32_t>::max();
    else if (share <= -2147483648.0) threshold = std::numeric_limits<std::int32_t>::min();
    else threshold = static_cast<std::int32_t>(share);
    // The floor is 3 votes: a highest count of 10 gives 1.5, cut to 1 and raised to 3.
    if (threshold < 4) threshold = 3;
    return pick_tags(entries, threshold, 5);
}

// Removes the subtitle only where it follows a colon and a blank: "Dune: A Novel" with "A Novel"
// gives "Dune", while "Dune A Novel" stays whole.
std::string cut_subtitle(std::string title, const std::string& subtitle) {
    if (subtitle.empty() || title.find(subtitle) == std::string::npos) return title;
    const std::string needle = ": " + subtitle;
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = title.find(needle, at)) != std::string::npos; at = found + needle.size()) {
        out.append(title, at, found - at);
    }
    out.append(title, at, std::string::npos);
    return out;
}

}  // namespace

// Doubles the delay up to max_delay_ms. Other requests may change it meanwhile: a failed exchange
// loads the fresh value into current, and the next round doubles that one.
void Throttle::back_off() {
    std::uint64_t current = delay_ms.load();
    std::uint64_t next;
    do {
        next = std::min(current * 2, max_delay_ms);
    } while (!delay_ms.compare_exchange_weak(current, next));
    // Starts the count again, so the first reduction needs five new successes.
    success_count.store(0);
    log::warn(log_target, "Hardcover: increased delay after throttle", {{"delay_ms", next}});
}

// Takes 100 ms off after every fifth success, far slower than back_off adds. Going from 2000 back
// to 1000 takes ten steps, or fifty successes.
void Throttle::count_success() {
    const std::uint64_t count = success_count.fetch_add(1) + 1;
    if (count % 5 != 0) return;
    std::uint64_t current = delay_ms.load();
    std::uint64_t next;
    do {
        // The values are unsigned, so a delay of 60 less 100 would wrap to a huge number; it
        // becomes 0 instead and is then lifted to min_delay_ms.
        next = std::max(min_delay_ms, current > 100 ? current - 100 : 0);
    } while (!delay_ms.compare_exchange_weak(current, next));
}

// Only the address of the clock is kept, so the clock must outlive the provider. The endpoint is
// used as given, the website cut to its origin for building book links.
HardcoverProvider::HardcoverProvider(std::optional<std::string> api_token, std::string endpoint, std::string website,
                                     const Clock& clock)
    : endpoint_(std::move(endpoint)),
      website_(origin_of(website)),
      api_token_(std::move(api_token)),
      clock_(&clock),
      client_(http::ClientSettings{.timeout = std::chrono::seconds(30)}) {}

// Waits for its turn, posts the query with at most one retry, and reads the answer. A missing
// token, a throttled answer, a failed connection and unreadable JSON all give none.
boost::asio::awaitable<std::optional<GraphQLResponse>> graphql_request(const HardcoverProvider& provider,
                                                                       std::string_view query, nlohmann::json variables) {
    const auto& token = provider.api_token();
    if (!token || token->empty()) {
        log::warn(log_target, "Hardcover API token not set");
        co_return std::nullopt;
    }
    const std::string bearer = "Bearer " + *token;
    Throttle& throttle = provider.throttle();
    const Clock& clock = provider.clock();

    const std::uint64_t last = throttle.last_request_ms.load();
    const std::uint64_t delay = throttle.delay_ms.load();
    // Zero means that no request has been made yet, so the first one goes out without waiting.
    if (last != 0) {
        const std::uint64_t now = clock.now_millis();
        // If the clock went backwards the unsigned difference would wrap; counting it as 0 waits
        // the full delay instead. With a delay of 1000 and 400 ms gone, the wait is 600.
        const std::uint64_t elapsed = now > last ? now - last : 0;
        if (elapsed < delay) co_await clock.sleep(std::chrono::milliseconds(delay - elapsed));
    }

    nlohmann::json body_json = nlohmann::json::object();
    body_json["query"] = std::string(query);
    body_json["variables"] = std::move(variables);
    const std::string body = compact(body_json);
    const http::Headers headers{{"Authorization", bearer}, {"Content-Type", "application/json"}};

    http::Page page;
    std::optional<std::string> failure;
    bool read_failed = false;
    // Failures are only recorded in the handler, because co_await is not allowed there; the pause
    // before the second attempt comes at the end of the round.
    for (int attempt = 0; attempt < 2; ++attempt) {
        failure.reset();
        try {
            page = co_await provider.client().post(provider.endpoint(), headers, body);
        } catch (const http::FetchError& e) {
            // The service has already answered in this phase, so the request is not sent again.
            if (e.phase() == http::FetchError::Phase::body) {
                read_failed = true;
                failure = e.what();
            } else if (attempt == 0 && utils::is_transient_error(e)) {
                log::warn(log_target, "Hardcover transient error, retrying once", {{"error", e.what()}});
                failure = e.what();
            } else {
                failure = e.what();
                // Ends the loop and skips the pause: this failure is not worth a retry, or the
                // retry itself has failed.
                attempt = 1;
            }
        }
        if (!failure || read_failed) break;
        if (attempt == 0) co_await clock.sleep(std::chrono::seconds(1));
    }
    // Reached by failed requests too, so the next call keeps its distance after those as well.
    throttle_note_end(throttle, clock);
    if (read_failed) {
        // An answer was in, but its body never arrived whole. A throttled answer needed no body.
        if (page.status == 429) {
            throttle.back_off();
            co_return std::nullopt;
        }
        throw ApiError::internal("Hardcover response error: " + *failure);
    }
    if (failure) {
        log::error(log_target, "Hardcover GraphQL request failed", {{"error", *failure}});
        co_return std::nullopt;
    }
    if (page.status == 429) {
        throttle.back_off();
        co_return std::nullopt;
    }
    const std::string text = page.text();
    // A throttle can also be reported in the text of an answer whose status is not 429.
    if (text.find("Throttled") != std::string::npos) {
        throttle.back_off();
        co_return std::nullopt;
    }
    // Counted before parsing: the pace was accepted, even if the content then proves unreadable.
    throttle.count_success();
    auto budget = http::answer_budget(text, "Hardcover");
    try {
        // The charge comes first, so an answer over its budget is refused before its records are
        // built.
        http::charge_json(text, budget);
        co_return json::read_json<GraphQLResponse>(text);
    } catch (const json::ReadError& e) {
        log::error(log_target, "Hardcover parse error", {{"error", e.located_message()}});
        co_return std::nullopt;
    } catch (const core::budget::BudgetExceeded& e) {
        log::error(log_target, "Hardcover parse error", {{"error", e.what()}});
        co_return std::nullopt;
    }
}

// Runs one book search and returns its hits in the service's order, still unranked.
boost::asio::awaitable<std::vector<Hit>> search(const HardcoverProvider& provider, std::string_view query_text,
                                                std::string_view filter, std::string_view weights,
                                                std::string_view fields) {
    nlohmann::json variables = nlohmann::json::object();
    variables["q"] = std::string(query_text);
    variables["filterBy"] = std::string(filter);
    variables["weights"] = std::string(weights);
    variables["fields"] = std::string(fields);
    variables["limit"] = 10;
    std::optional<GraphQLResponse> response;
    // graphql_request reports some failures as none and a broken answer body as ApiError; both end
    // here as an empty list.
    try {
        response = co_await graphql_request(provider, book_search_query, std::move(variables));
    } catch (const ApiError& e) {
        log::warn(log_target, "Hardcover search query failed", {{"error", e.payload()}});
        co_return std::vector<Hit>{};
    }
    // Each level of the answer may be absent, and each is tested before the next is opened.
    if (!response || !response->data || !response->data->search || !response->data->search->results ||
        !response->data->search->results->hits) {
        co_return std::vector<Hit>{};
    }
    co_return std::move(*response->data->search->results->hits);
}

// Looks up by ISBN or by Hardcover id, with an empty list for the one not used. Failures give an
// empty list, as in search.
boost::asio::awaitable<std::vector<BookWithEditions>> books_by_isbn_or_id(const HardcoverProvider& provider,
                                                                          const std::vector<std::string>& isbns,
                                                                          const std::vector<std::int64_t>& ids) {
    nlohmann::json variables = nlohmann::json::object();
    variables["isbn"] = isbns;
    variables["hcid"] = ids;
    std::optional<GraphQLResponse> response;
    try {
        response = co_await graphql_request(provider, books_by_isbn_query, std::move(variables));
    } catch (const ApiError& e) {
        log::warn(log_target, "Hardcover books-by-id query failed", {{"error", e.payload()}});
        co_return std::vector<BookWithEditions>{};
    }
    if (!response || !response->data || !response->data->books) co_return std::vector<BookWithEditions>{};
    co_return std::move(*response->data->books);
}

// Author texts may list several names: "Frank Herbert, Brian Herbert" gives "Frank Herbert".
// Without ", " the whole text is returned.
std::string text_before_first_comma(std::string_view text) { return std::string(text.substr(0, text.find(", "))); }

// Tries title and author together first, then the title alone if no document survives the ranking.
// This can cost two requests.
boost::asio::awaitable<std::vector<Document>> search_by_title(const HardcoverProvider& provider,
                                                              const std::optional<std::string>& title,
                                                              const std::optional<std::string>& author) {
    if (!title || utils::is_blank(*title)) {
        log::warn(log_target, "Hardcover: no title provided for search");
        co_return std::vector<Document>{};
    }
    std::string first_author;
    if (author) first_author = text_before_first_comma(*author);
    if (!first_author.empty()) {
        auto hits = co_await search(provider, *title + " " + first_author, "", author_search_weights,
                                    author_search_fields);
        auto ranked = rank_hits(std::move(hits), *title, first_author);
        if (!ranked.empty()) co_return ranked;
    }
    auto hits = co_await search(provider, *title, "alternative_titles: " + *title, title_search_weights,
                                title_search_fields);
    // The author is still passed on, so the wider search also drops documents whose authors are
    // too far from the wanted one. An empty author skips that step.
    co_return rank_hits(std::move(hits), *title, first_author);
}

// Fetches the full books for ranked documents in one request and puts them back into the ranking's
// order, which the answer need not follow.
boost::asio::awaitable<std::vector<BookWithEditions>> fetch_books_by_ids(const HardcoverProvider& provider,
                                                                         const std::vector<Document>& documents) {
    std::vector<std::int64_t> ids;
    for (const auto& d : documents) {
        if (!d.id) continue;
        // Ids arrive as text; one that is not a number is passed over.
        if (auto id = utils::parse_i64(*d.id)) ids.push_back(*id);
    }
    // An empty list would spend a request, and its wait, on a lookup that can match nothing.
    if (ids.empty()) co_return std::vector<BookWithEditions>{};
    const std::vector<std::string> no_isbns;
    auto books = co_await books_by_isbn_or_id(provider, no_isbns, ids);
    std::map<std::int64_t, BookWithEditions> by_id;
    for (auto& book : books) {
        if (book.id) by_id.insert_or_assign(*book.id, std::move(book));
    }
    std::vector<BookWithEditions> out;
    for (const auto id : ids) {
        if (auto it = by_id.find(id); it != by_id.end()) {
            out.push_back(std::move(it->second));
            // Its content has been moved out, so a repeated id must not find the entry again. Ids
            // the service did not return are left out.
            by_id.erase(it);
        }
    }
    co_return out;
}

std::size_t levenshtein(std::string_view a, std::string_view b) { return text::edit_distance(code_points(a), code_points(b)); }

// Lower is better. The distance to the title and that to the nearest alternative title are added,
// then divided by the number of users, so a widely read book beats an obscure one with the same
// title.
double title_score(const Document& document, std::string_view wanted_lower) {
    if (!document.title || utils::is_blank(*document.title)) return missing_score;
    auto d = static_cast<double>(levenshtein(wanted_lower, text::to_lower(*document.title)));
    if (document.alternative_titles && !document.alternative_titles->empty()) {
        std::size_t best = std::numeric_limits<std::size_t>::max();
        for (const auto& alt : *document.alternative_titles) best = std::min(best, levenshtein(wanted_lower, text::to_lower(alt)));
        d += static_cast<double>(best);
    }
    if (!document.users_count) return d + 1;
    // Adding 1 on top lets popularity decide between exact matches too: distance 0 scores 0.01
    // with 99 users and 0.1 with 9. Adding 1 below avoids dividing by zero when there are no
    // users.
    return (d + 1) / (static_cast<double>(*document.users_count) + 1);
}

// Sorts by title and then by author. As both sorts are stable, the author distance leads and the
// title score decides among equals. A blank title or author skips its step.
std::vector<Document> rank_hits(std::vector<Hit> hits, std::string_view title, std::string_view author) {
    std::vector<Document> documents;
    for (auto& hit : hits) {
        if (hit.document) documents.push_back(std::move(*hit.document));
    }
    if (!utils::is_blank(title)) {
        const std::string wanted = text::to_lower(title);
        stable_sort_by(documents, [&](const Document& d) { return title_score(d, wanted); });
    }
    if (!utils::is_blank(author)) {
        // Allows a distance of up to 0.8 times the author's length in bytes: for "Frank Herbert",
        // 13 bytes, the limit is 10.4, so a distance of 10 stays and 11 goes.
        const double threshold = 0.8 * static_cast<double>(author.size());
        const std::string wanted = text::to_lower(author);
        auto author_score = [&](const Document& d) {
            // A document without authors gets the missing score, which lies above the threshold,
            // so it is removed below.
            if (!d.author_names || d.author_names->empty()) return missing_score;
            std::size_t best = std::numeric_limits<std::size_t>::max();
            // The nearest name counts, so a co-author matches as well as the main one.
            for (const auto& name : *d.author_names) best = std::min(best, levenshtein(wanted, text::to_lower(name)));
            return static_cast<double>(best);
        };
        stable_sort_by(documents, author_score);
        std::erase_if(documents, [&](const Document& d) { return author_score(d) > threshold; });
    }
    return documents;
}

// Picks one edition and merges it with its book. The filters run from format to language to ISBN,
// and the last two apply only when something would remain. Gives none when no edition is left
// after the format choice.
std::optional<FetchedMetadata> map_book(BookWithEditions book, bool audiobook, std::string_view website) {
    std::vector<Edition> audio, other;
    if (book.editions) {
        for (auto& e : *book.editions) {
            (e.reading_format_id == audiobook_format ? audio : other).push_back(std::move(e));
        }
    }
    // Audiobooks are used only when asked for and present; otherwise the other formats are. A book
    // that has nothing but audiobooks gives none to a caller who wants text.
    std::vector<Edition> editions = audiobook && !audio.empty() ? std::move(audio) : std::move(other);
    if (editions.empty()) return std::nullopt;

    const std::string language = preferred_language();
    std::vector<Edition> in_language;
    for (const auto& e : editions) {
        if (e.language && e.language->code2 == language) in_language.push_back(e);
    }
    if (!in_language.empty()) editions = std::move(in_language);
    // Runs on what the language filter left, so an edition in the preferred language without an
    // ISBN still beats a foreign one that has it.
    std::vector<Edition> with_isbn;
    for (const auto& e : editions) {
        if (e.isbn_10 || e.isbn_13) with_isbn.push_back(e);
    }
    if (!with_isbn.empty()) editions = std::move(with_isbn);
    // The filters keep the order of the answer, so this is the best scored edition among those
    // left.
    Edition edition = std::move(editions.front());

    FetchedMetadata m;
    std::string title = book.title.value_or("");
    // The title comes from the book but the subtitle from the edition, so a subtitle contained in
    // both would otherwise show twice.
    if (edition.subtitle) title = cut_subtitle(std::move(title), *edition.subtitle);
    if (!title.empty()) m.title = std::move(title);
    m.subtitle = edition.subtitle;
    if (edition.publisher) m.publisher = edition.publisher->name;
    // The edition's own date is preferred, with the book's as the fallback; the page count below
    // is taken from the book.
    m.published_date = edition.release_date ? edition.release_date : book.release_date;
    m.description = std::move(book.description);
    if (edition.language && edition.language->code2) m.language = utils::normalize_language(*edition.language->code2);
    m.page_count = book.pages;
    m.isbn13 = edition.isbn_13;
    // Each ISBN form is derived from the other when the edition carries only one, so that later
    // matching can use either.
    if (!m.isbn13 && edition.isbn_10) m.isbn13 = utils::isbn10_to_isbn13(*edition.isbn_10);
    m.isbn10 = edition.isbn_10;
    if (!m.isbn10 && edition.isbn_13) m.isbn10 = utils::isbn13_to_isbn10(*edition.isbn_13);
    if (book.featured_book_series && book.featured_book_series->series) {
        const auto& featured = *book.featured_book_series;
        m.series_name = featured.series->name;
        m.series_number = featured.position;
        // Counts the primary books only, not the larger total that may include side stories.
        m.series_total = featured.series->primary_books_count;
    }
    if (book.cached_contributors) {
        for (auto& c : *book.cached_contributors) {
            if (c.author && c.author->name) m.authors.push_back(std::move(*c.author->name));
        }
    }
    if (book.cached_tags) {
        // Genres need a single vote, free tags two; both stop at ten.
        m.categories = pick_tags(book.cached_tags->genre, 1, 10);
        m.moods = pick_moods(book.cached_tags->mood);
        m.tags = pick_tags(book.cached_tags->tag, 2, 10);
    }
    m.provider = MetadataProvider::Hardcover;
    if (book.image) m.thumbnail_url = std::move(book.image->url);
    // Built before the slug is moved into hardcover_id below.
    if (book.slug) m.external_url = std::string(website) + "/books/" + *book.slug;
    m.hardcover_id = std::move(book.slug);
    if (book.id) m.hardcover_book_id = std::to_string(*book.id);
    // Rounded to hundredths; a rating so large that the rounding overflows is none.
    if (book.rating && std::isfinite(*book.rating * 100.0)) m.hardcover_rating = std::round(*book.rating * 100.0) / 100.0;
    m.hardcover_review_count = book.reviews_count;
    return m;
}

// The ISBN path costs one request and ends the search as soon as one book can be mapped. Books
// found but without a usable edition lead on to the title search.
boost::asio::awaitable<std::vector<FetchedMetadata>> HardcoverProvider::search(const BookQuery& query,
                                                                               const FetchMetadataRequest& request) const {
    std::vector<FetchedMetadata> out;
    // A value in the request replaces the stored one whenever it is present, even if blank; the
    // same holds for the title and the author below.
    const std::optional<std::string>& isbn = request.isbn ? request.isbn : query.isbn;
    if (isbn) {
        const std::string digits = utils::digits_only(*isbn);
        if (!digits.empty()) {
            log::info(log_target, "Hardcover: fetching metadata by ISBN", {{"isbn", digits}});
            const std::vector<std::string> isbns{digits};
            const std::vector<std::int64_t> no_ids;
            auto books = co_await books_by_isbn_or_id(*this, isbns, no_ids);
            for (auto& book : books) {
                if (auto m = map_book(std::move(book), query.prefer_audiobook, website_)) out.push_back(std::move(*m));
            }
            if (!out.empty()) co_return out;
        }
    }
    const std::optional<std::string>& title = request.title ? request.title : query.title;
    std::optional<std::string> author = request.author;
    if (!author && !query.authors.empty()) author = query.authors.front();
    const auto documents = co_await search_by_title(*this, title, author);
    auto books = co_await fetch_books_by_ids(*this, documents);
    // The books arrive in ranked order, so the candidates keep it with the best match first.
    for (auto& book : books) {
        if (auto m = map_book(std::move(book), query.prefer_audiobook, website_)) out.push_back(std::move(*m));
    }
    co_return out;
}

}  // namespace folioark::metadata::providers::hardcover
