/*
 * Reads a Douban subject page into book metadata and its comments into reviews. parse_subject_page
 * takes title, description, cover and rating through selectors, then works on the information
 * block in two forms: its markup, where people and series are links, and its text, where other
 * fields follow a label. Values that are missing or cannot be read stay unset for the caller to
 * fill. One work budget covers the page and the fragments cut from it, and parse_comments parses
 * the page again under a budget of its own. Neither function catches an exceeded budget.
 */
#include "metadata/providers/douban/douban.hpp"

#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"

#include <fmt/format.h>

#include "platform/text/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>

namespace folioark::metadata::providers::douban {

namespace {

const re2::RE2& non_digit() {
    static const re2::RE2 re(R"(\P{Nd})");
    return utils::checked_pattern(re);
}

// Removes separators and words around a number, so "978-7-02-000220-7" becomes "9787020002207".
// Decimal digits of every script are kept, which is why callers check the result with
// ascii_digits.
std::string digits_of(std::string_view text) {
    std::string s(text);
    re2::RE2::GlobalReplace(&s, non_digit(), "");
    return s;
}

// Accepts the text only if all of it is one number that fits T. Empty text, surrounding characters
// and overflow all give nullopt, so "8.5" is read as a double but "8.5 " is not.
template <class T>
std::optional<T> read_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Once this holds, one byte is one digit, so a caller may use size() as the digit count.
bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One entry of the information block runs from its label to the line break that ends it.
std::string_view entry_from(std::string_view markup, std::size_t at) {
    const std::string_view rest = markup.substr(at);
    // When no line break follows, find returns npos and the entry runs to the end of the markup.
    return rest.substr(0, rest.find("<br"));
}

}  // namespace

// Looks at the first match only. If that one is blank the result is nullopt, which lets callers
// use a plain optional test to pick a fallback.
std::optional<std::string> select_text(const html::Document& doc, std::string_view selector) {
    const html::Selector compiled(selector);
    const auto first = doc.select_first(compiled);
    if (!first) return std::nullopt;
    std::string text(utils::trim(first->text()));
    if (text.empty()) return std::nullopt;
    return text;
}

// Returns the rest of the line after the first occurrence of label. For "出版年: 2008-1\n页数: 320" and
// the label "出版年" the result is "2008-1".
std::optional<std::string> info_field(std::string_view text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + label.size());
    // Drops any mix of ASCII colons, full-width colons and white space. Line breaks count as white
    // space, so a value on the line below its label is still found.
    for (;;) {
        if (rest.rfind("：", 0) == 0) {
            rest.remove_prefix(std::string_view("：").size());
            continue;
        }
        std::size_t i = 0;
        // The -1 for empty input ends the loop without decoding past the end of the text.
        const int cp = rest.empty() ? -1 : text::next_code_point(rest, i);
        if (cp == ':' || (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp)))) {
            rest.remove_prefix(i);
            continue;
        }
        break;
    }
    if (const auto nl = rest.find('\n'); nl != std::string_view::npos) {
        rest = rest.substr(0, nl);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    }
    const std::string_view value = utils::trim(rest);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Appends the link texts of one labelled entry to names. Only that entry's markup is parsed, so
// links belonging to later entries are not taken for people.
void collect_people(std::string_view markup, std::string_view label, std::vector<std::string>& names,
                    core::budget::WorkBudget& budget) {
    const auto at = markup.find(label);
    if (at == std::string_view::npos) return;
    static const html::Selector links("a");
    const auto fragment = html::Document::parse_fragment(entry_from(markup, at), budget);
    // Seeded with the names already collected, so a translator who is also listed as an author
    // appears once, in the earlier position.
    std::unordered_set<std::string> listed(names.begin(), names.end());
    for (const auto& link : fragment.select(links)) {
        std::string name(utils::trim(link.text()));
        if (name.empty() || !listed.insert(name).second) continue;
        budget.keep();
        names.push_back(std::move(name));
    }
}

// Brings a date to the form YYYY-MM-DD, with 1 for a missing month or day: "2008-1" and "2008年1月"
// both give "2008-01-01". The first pattern that matches decides, so "2008-13-01" gives no date
// and the later patterns are not tried.
std::optional<std::string> normalize_date(std::string_view input) {
    static const re2::RE2 full(R"((\p{Nd}{4})[-/](\p{Nd}{1,2})[-/](\p{Nd}{1,2}))");
    static const re2::RE2 year_month(R"(^(\p{Nd}{4})[-/](\p{Nd}{1,2})$)");
    static const re2::RE2 full_cjk(R"((\p{Nd}{4})年(\p{Nd}{1,2})月(\p{Nd}{1,2})日)");
    static const re2::RE2 year_month_cjk(R"((\p{Nd}{4})年(\p{Nd}{1,2})月)");
    static const re2::RE2 year_cjk(R"((\p{Nd}{4})年)");
    static const re2::RE2 year_only(R"(^(\p{Nd}{4})$)");
    const std::string text(utils::trim(input));
    if (text.empty()) return std::nullopt;
    std::string y, m, d;
    const auto format = [&](bool has_day, bool has_month) -> std::optional<std::string> {
        const auto year = read_number<int>(y);
        const auto month = has_month ? read_number<int>(m) : std::optional<int>(1);
        const auto day = has_day ? read_number<int>(d) : std::optional<int>(1);
        // Four digits keep the year within 0..9999; a month or day the calendar lacks is no date.
        if (!year || !month || !day || *year < 1 || *month < 1 || *day < 1) return std::nullopt;
        const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                               std::chrono::day(static_cast<unsigned>(*day))};
        // Catches days that the month does not have, such as 2008-02-30.
        if (!date.ok()) return std::nullopt;
        return fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
    };
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(full), &y, &m, &d)) return format(true, true);
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(year_month), &y, &m)) return format(false, true);
    // Must come before the year and month pattern, which also matches "2008年1月5日" and would lose
    // the day.
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(full_cjk), &y, &m, &d)) return format(true, true);
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(year_month_cjk), &y, &m)) return format(false, true);
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(year_cjk), &y)) return format(false, false);
    if (re2::RE2::PartialMatch(text, utils::checked_pattern(year_only), &y)) return format(false, false);
    return std::nullopt;
}

FetchedMetadata parse_subject_page(std::string_view page, const std::string& subject_id) {
    FetchedMetadata m;
    m.provider = MetadataProvider::Douban;
    m.douban_id = subject_id;
    // Shared by the page and every fragment parsed below, so the limit applies to their total and
    // not to each one separately.
    auto budget = http::answer_budget(page, "Douban");
    const auto doc = html::Document::parse(page, budget);

    m.title = select_text(doc, "#wrapper h1");
    auto description = select_text(doc, "#link-report .intro");
    if (!description) description = select_text(doc, "#content .related_info .intro");
    if (description) m.description = utils::html_to_text(*description);

    if (const auto link = doc.select_first(html::Selector("#mainpic a"))) {
        if (auto href = link->attr("href"); href && !href->empty()) m.thumbnail_url = std::move(href);
    }
    if (const auto rating = select_text(doc, "#interest_sectl .rating_num")) m.douban_rating = read_number<double>(*rating);
    if (const auto votes = select_text(doc, "#interest_sectl .rating_people span")) {
        const std::string digits = digits_of(*votes);
        if (ascii_digits(digits)) m.douban_review_count = read_number<std::int32_t>(digits);
    }

    const auto info = doc.select_first(html::Selector("#info"));
    // The fields set so far are still a usable result, so a page without this block is not an
    // error.
    if (!info) return m;
    const std::string markup = info->markup();
    const std::string text = info->text();

    std::vector<std::string> people;
    // Authors go in before translators, and both end up in the one authors list in that order.
    collect_people(markup, "作者", people, budget);
    collect_people(markup, "译者", people, budget);
    if (!people.empty()) m.authors = std::move(people);

    if (const auto isbn = info_field(text, "ISBN")) {
        const std::string digits = digits_of(*isbn);
        // The digit count decides the field: 10 digits set isbn10, 13 set isbn13, and any other
        // length sets neither.
        if (ascii_digits(digits) && digits.size() == 10) m.isbn10 = digits;
        if (ascii_digits(digits) && digits.size() == 13) m.isbn13 = digits;
    }
    for (const auto& span : doc.select(html::Selector("#info span:nth-child(1)"))) {
        if (span.text().find("出版社") == std::string::npos) continue;
        // The label and its value are separate elements, so the publisher is the text of the
        // element after the label. If several labels match, the last one with a non-blank value
        // stays.
        if (const auto next = span.next_element_sibling()) {
            std::string value(utils::trim(next->text()));
            if (!value.empty()) m.publisher = std::move(value);
        }
    }
    if (const auto date = info_field(text, "出版年")) m.published_date = normalize_date(*date);
    if (const auto pages = info_field(text, "页数")) {
        const std::string digits = digits_of(*pages);
        if (ascii_digits(digits)) m.page_count = read_number<std::int32_t>(digits);
    }

    if (const auto at = markup.find("丛书"); at != std::string::npos) {
        const auto fragment = html::Document::parse_fragment(std::string_view(markup).substr(at), budget);
        // Only the first link after the label is used as the series name.
        if (const auto link = fragment.select_first(html::Selector("a"))) {
            std::string name(utils::trim(link->text()));
            if (!name.empty()) m.series_name = std::move(name);
        }
    }
    return m;
}

// Returns reviews in page order. Comments without text are skipped and do not count towards
// max_count.
std::vector<FetchedReview> parse_comments(std::string_view page, std::size_t max_count) {
    static const html::Selector items(".comment-item");
    static const html::Selector reviewer(".comment-info a");
    static const html::Selector rating(".comment-info .rating");
    static const html::Selector time(".comment-info .comment-time");
    static const html::Selector content(".comment-content");
    static const re2::RE2 rating_class(R"(rating(\p{Nd}+))");
    std::vector<FetchedReview> out;
    // Returns before the page is parsed, as no comment could be kept anyway.
    if (max_count == 0) return out;
    auto budget = http::answer_budget(page, "Douban");
    const auto doc = html::Document::parse(page, budget);
    for (const auto& item : doc.select(items)) {
        if (out.size() >= max_count) break;
        const auto body = item.select_first(content);
        if (!body) continue;
        std::string text(utils::trim(body->text()));
        if (text.empty()) continue;
        FetchedReview r;
        r.body = std::move(text);
        if (const auto who = item.select_first(reviewer)) r.reviewer_name = std::string(utils::trim(who->text()));
        if (const auto stars = item.select_first(rating)) {
            std::string number;
            if (re2::RE2::PartialMatch(stars->attr("class").value_or(""), utils::checked_pattern(rating_class), &number)) {
                // The class carries the stars times ten, so "rating40" becomes 4.0. A class
                // without a number leaves the rating unset.
                if (auto v = read_number<double>(number)) r.rating = *v / 10;
            }
        }
        if (const auto when = item.select_first(time)) r.date = std::string(utils::trim(when->text()));
        r.metadata_provider = "Douban";
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace folioark::metadata::providers::douban
