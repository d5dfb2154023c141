/*
 * Turns a book request into at most three Douban candidates. search builds a cleaned query, reads
 * the JSON embedded in the search page, and then fetches the subject page of each listed item, one
 * after another. Values read from a subject page win, and those from the search list fill the
 * gaps. A failure of the search page or its JSON ends the whole search with an ApiError, while a
 * subject page that cannot be fetched or exceeds its work budget costs only that candidate.
 */
#include "metadata/providers/douban/douban.hpp"

#include "core/error/api_error.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/unicode.hpp"

#include <nlohmann/json.hpp>

namespace folioark::metadata::providers::douban {

namespace {

using core::ApiError;

// The search text is cleaned to letters, digits and CJK ideographs; the latter still have
// to be written as percent escapes to form a valid address.
std::string escape_non_ascii(std::string_view text) {
    // Each byte outside the allowed range becomes its own escape, so the three UTF-8 bytes of "书"
    // give "%E4%B9%A6". The loop variable is unsigned so that c >> 4 stays within 0 to 15 for
    // bytes above 0x7F. A "+" passes through unchanged, which search relies on.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80 && c > 0x20 && c != '#' && c != '%' && c != '"' && c != '<' && c != '>') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The returned views point into s and are valid only as long as its text. Runs of white space
// yield no empty words.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const std::size_t at = i;
        const int cp = text::next_code_point(s, i);
        if (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp))) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace

// Cleans word by word, so that word breaks survive as single spaces. "A & B" becomes "A B", since
// a word made of punctuation alone vanishes, and "Potter's" becomes "Potters".
std::string clean_query_part(std::string_view input) {
    static const re2::RE2 unwanted(R"([^a-zA-Z0-9\x{4e00}-\x{9fff}])");
    std::string out;
    for (std::string_view word : split_white_space(input)) {
        std::string w(word);
        re2::RE2::GlobalReplace(&w, utils::checked_pattern(unwanted), "");
        if (w.empty()) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The file name is used only when the request has no title at all. A title that cleans to nothing
// does not bring the file name in, and the query may then consist of the author alone or be empty.
std::string build_query(const FetchMetadataRequest& request, const BookQuery& book) {
    std::vector<std::string> parts;
    if (request.title) {
        if (auto t = clean_query_part(*request.title); !t.empty()) parts.push_back(std::move(t));
    } else if (book.file_name) {
        if (auto f = clean_query_part(*book.file_name); !f.empty()) parts.push_back(std::move(f));
    }
    if (request.author) {
        if (auto a = clean_query_part(*request.author); !a.empty()) parts.push_back(std::move(a));
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// The slash after the number is part of the pattern: "/subject/1234567/" gives "1234567", while
// the same path without its last slash gives nothing.
std::optional<std::string> capture_first_group(std::string_view url) {
    static const re2::RE2 subject(R"(/subject/(\p{Nd}+)/)");
    std::string id;
    if (!re2::RE2::PartialMatch(utils::piece(url), utils::checked_pattern(subject), &id)) return std::nullopt;
    return id;
}

// Reads authors and publisher by position in a line split at " / ". With four or more pieces the
// last three are the publisher and two trailing details, so "A / T / Press / 2008-1 / 39.00" gives
// authors A and T and publisher "Press". With two or three pieces the first is the author and the
// second the publisher. A single piece gives neither.
std::pair<std::vector<std::string>, std::optional<std::string>> parse_abstract(const std::optional<std::string>& line) {
    if (!line) return {};
    std::vector<std::string> pieces;
    std::string_view rest = *line;
    for (;;) {
        const auto at = rest.find(" / ");
        pieces.emplace_back(utils::trim(rest.substr(0, at)));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 3);
    }
    if (pieces.size() == 1) return {};
    if (pieces.size() <= 3) return {{pieces[0]}, pieces[1]};
    return {std::vector<std::string>(pieces.begin(), pieces.end() - 3), pieces[pieces.size() - 3]};
}

DoubanProvider::DoubanProvider(const ProviderEndpoints& endpoints)
    : origin_(origin_of(endpoints.douban)),
      search_origin_(origin_of(endpoints.douban_search)),
      book_origin_(origin_of(endpoints.douban_book)),
      client_(http::ClientSettings{
          .timeout = std::chrono::seconds(15),
          .user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                        "Chrome/139.0.0.0 Safari/537.36 Edg/139.0.0.0",
          .cookies = true,
          .allow_redirect = endpoints.allow_redirect}) {}

boost::asio::awaitable<std::string> DoubanProvider::fetch_html(const std::string& url) const {
    http::Headers headers = {
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"accept-language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
        {"cache-control", "no-cache"},
        {"origin", origin_},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
    };
    // Both phases of a failed fetch become an ApiError, the one type that search catches around
    // its subject pages.
    try {
        const http::Page page = co_await client_.get(url, std::move(headers));
        co_return page.text();
    } catch (const http::FetchError& e) {
        if (e.phase() == http::FetchError::Phase::body) throw ApiError::internal("Douban response error: " + std::string(e.what()));
        throw ApiError::internal("Douban fetch error: " + std::string(e.what()));
    }
}

boost::asio::awaitable<std::vector<FetchedMetadata>> DoubanProvider::search(const BookQuery& book,
                                                                            const FetchMetadataRequest& request) const {
    std::vector<FetchedMetadata> out;
    std::string text = build_query(request, book);
    if (text.empty()) co_return out;
    for (char& c : text) {
        // Done before escaping, which would otherwise turn each space into "%20". The cleaned text
        // holds no "+" of its own, so the two cannot be confused.
        if (c == ' ') c = '+';
    }
    const std::string page = co_await fetch_html(search_origin_ + "/book/subject_search?search_text=" + escape_non_ascii(text));

    // The (?s) flag lets the object span several lines. The match is greedy, so a "};" inside the
    // data does not cut it short.
    static const re2::RE2 data("(?s)window\\.__DATA__[" FOLIOARK_UNICODE_SPACE "]*=[" FOLIOARK_UNICODE_SPACE
                               R"(]*(\{.*\});)");
    std::string captured;
    if (!re2::RE2::PartialMatch(page, utils::checked_pattern(data), &captured)) {
        log::warn(log_target, "No window.__DATA__ found in Douban search");
        co_return out;
    }
    std::string parse_error;
    auto budget = http::answer_budget(page, "Douban");
    try {
        // The text is charged against the budget before it is parsed, so an answer that exceeds it
        // is refused without building the JSON tree.
        http::charge_json(captured, budget);
    } catch (const core::budget::BudgetExceeded& e) {
        throw ApiError::internal("Douban JSON parse error: " + std::string(e.what()));
    }
    auto parsing = folioark::json::parse_outside_blocking(captured, &parse_error);
    nlohmann::json root = co_await std::move(parsing);
    if (root.is_discarded()) throw ApiError::internal("Douban JSON parse error: " + parse_error);
    std::vector<DoubanSearchItem> items;
    const auto list = root.is_object() ? root.find("items") : root.end();
    // Valid JSON without an "items" array yields an empty result, not an error.
    if (root.is_object() && list != root.end() && list->is_array()) {
        for (const auto& entry : *list) {
            if (!entry.is_object()) continue;
            const auto text_of = [&](const char* key) -> std::optional<std::string> {
                const auto it = entry.find(key);
                // get<std::string>() throws on a value of another type, so a null or numeric field
                // is treated as missing.
                if (it == entry.end() || !it->is_string()) return std::nullopt;
                return it->get<std::string>();
            };
            auto id = capture_first_group(text_of("url").value_or(""));
            // An entry without a subject number has no page to fetch. It is dropped here and does
            // not use up one of the three places.
            if (!id) continue;
            DoubanSearchItem item;
            item.subject_id = std::move(*id);
            item.cover_url = text_of("cover_url");
            std::tie(item.authors, item.publisher) = parse_abstract(text_of("abstract"));
            if (const auto rating = entry.find("rating"); rating != entry.end() && rating->is_object()) {
                if (const auto value = rating->find("value"); value != rating->end() && value->is_number()) {
                    item.rating = value->get<double>();
                }
            }
            items.push_back(std::move(item));
        }
    }
    // Cut before the loop, because each remaining item costs one more page request.
    if (items.size() > 3) items.resize(3);
    for (auto& item : items) {
        std::optional<std::string> subject;
        std::optional<std::string> failure;
        try {
            subject = co_await fetch_html(book_origin_ + "/subject/" + item.subject_id);
        } catch (const ApiError& e) {
            failure = e.payload();
        }
        if (failure) {
            log::warn(log_target, "Failed to fetch Douban detail", {{"douban_id", item.subject_id}, {"error", *failure}});
            continue;
        }
        // Parsed on the blocking pool: a large or deeply nested page keeps a thread busy for long.
        auto read_subject = [&subject, &item]() -> std::optional<FetchedMetadata> {
            try {
                FetchedMetadata m = parse_subject_page(*subject, item.subject_id);
                m.book_reviews = parse_comments(*subject, 20);
                return m;
            } catch (const core::budget::BudgetExceeded& e) {
                log::warn(log_target, "Failed to fetch Douban detail", {{"douban_id", item.subject_id}, {"error", e.what()}});
                return std::nullopt;
            }
        };
        auto read = co_await runtime::blocking(std::move(read_subject));
        if (!read) continue;
        FetchedMetadata m = std::move(*read);
        // A page without an information block leaves authors and publisher unset, so here they
        // come from the abstract line of the search list.
        if (!m.thumbnail_url) m.thumbnail_url = item.cover_url;
        if (m.authors.empty()) m.authors = item.authors;
        if (!m.publisher) m.publisher = item.publisher;
        if (!m.douban_rating) m.douban_rating = item.rating;
        out.push_back(std::move(m));
    }
    co_return out;
}

}  // namespace folioark::metadata::providers::douban
