/*
 * Holds the text work around a Google Books request: the search texts that go out and the reading
 * of what comes back. query_variants turns a book into texts through build_query, ordered from the
 * most exact to the loosest. On the way back volume_to_metadata maps one volume and fills gaps by
 * derivation, taking the series from the title and a full date from a partial one, while
 * api_error_message words a refusal. The functions share no changing state; the patterns are
 * static and compiled on first use.
 */
#include "metadata/providers/google/google_books.hpp"

#include "metadata/http/answer_budget.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace folioark::metadata::providers::google {

namespace {

// The colon and the double quote are in the set because they have a meaning in Google's query
// syntax. The apostrophe is not, so "Ender's Game" keeps its form.
const re2::RE2& punctuation() {
    static const re2::RE2 re(R"([.,\-\[\]{}()!@#$%^&*_=+|~`<>?/";:])");
    return utils::checked_pattern(re);
}
const re2::RE2& white_space_run() {
    static const re2::RE2 re("[" FOLIOARK_UNICODE_SPACE "]+");
    return utils::checked_pattern(re);
}

// The whole text must be a number in ASCII digits. The patterns below use \p{Nd}, which also
// matches other scripts' digits; those end here as none.
std::optional<double> read_decimal(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The search goes on behind the inserted text, so a replacement is not itself searched again. The
// text to find must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Fills a partial date with its first month or day: "2005" gives "2005-01-01" and "2005-07" gives
// "2005-07-01". Other shapes give none.
std::optional<std::string> normalize_date(const std::string& date) {
    static const re2::RE2 year(R"(^(\p{Nd}{4})$)");
    static const re2::RE2 year_month(R"(^(\p{Nd}{4})-(\p{Nd}{2})$)");
    // A full date is told by its length and its two dashes, and returned as it came.
    if (date.size() == 10 && std::count(date.begin(), date.end(), '-') == 2) return date;
    std::string y, m;
    if (re2::RE2::FullMatch(date, utils::checked_pattern(year_month), &y, &m)) return y + "-" + m + "-01";
    if (re2::RE2::FullMatch(date, utils::checked_pattern(year), &y)) return y + "-01-01";
    return std::nullopt;
}

// Reads a series out of titles such as "Dune, Vol. 2", "Dune #2" and "Dune Band 2"; the first
// pattern that matches decides. The bare trailing number comes last because it is the weakest sign
// and would otherwise claim "Dune Vol. 2" with the name "Dune Vol.".
void derive_series(const std::string& title, FetchedMetadata& out) {
    static const re2::RE2 by_volume("(.+?)(?:,[" FOLIOARK_UNICODE_SPACE "]*)?(?:Vol\\.?|Volume)[" FOLIOARK_UNICODE_SPACE
                                    R"(]*(\p{Nd}+(?:\.\p{Nd}+)?))");
    static const re2::RE2 by_hash("(.+?)[" FOLIOARK_UNICODE_SPACE R"(]*#(\p{Nd}+(?:\.\p{Nd}+)?))");
    static const re2::RE2 by_band("(.+?)(?:,[" FOLIOARK_UNICODE_SPACE "]*)?Band[" FOLIOARK_UNICODE_SPACE
                                  R"(]*(\p{Nd}+(?:\.\p{Nd}+)?))");
    static const re2::RE2 by_trailing_number("^(.+?)[" FOLIOARK_UNICODE_SPACE R"(]+(\p{Nd}+)$)");
    const re2::RE2* patterns[] = {&by_volume, &by_hash, &by_band, &by_trailing_number};
    for (const re2::RE2* re : patterns) {
        std::string name, number;
        if (!re2::RE2::PartialMatch(title, utils::checked_pattern(*re), &name, &number)) continue;
        const auto value = read_decimal(number);
        // A trailing number outside 1 to 9999 is taken as part of the title, so "Project 10000"
        // gets no series. The marked forms have no such limit.
        if (re == &by_trailing_number && value && (*value < 1 || *value > 9999)) return;
        // Trimmed because the lazy group keeps the blank before the marker when no comma stands
        // there. The number may be none while the name is set.
        out.series_name = std::string(utils::trim(name));
        out.series_number = value;
        return;
    }
}

std::optional<std::string> rewrite_cover(const ImageLinks& links) {
    // Largest first; the first link present is used and the rest are not looked at.
    const std::optional<std::string>* order[] = {&links.extra_large, &links.large,     &links.medium,
                                                  &links.small,       &links.thumbnail, &links.small_thumbnail};
    for (const auto* link : order) {
        if (!*link) continue;
        static const re2::RE2 zoom(R"(zoom=\p{Nd}+)");
        std::string url = **link;
        replace_all(url, "http://", "https://");
        re2::RE2::Replace(&url, utils::checked_pattern(zoom), "zoom=0");
        // Two forms, since the parameter may follow another or come first:
        // "?id=a&zoom=1&edge=curl" becomes "?id=a&zoom=0", and "?edge=curl&id=a" becomes "?id=a".
        replace_all(url, "&edge=curl", "");
        replace_all(url, "edge=curl&", "");
        return url;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> build_query(std::string_view text, std::optional<std::string_view> author) {
    std::string cleaned(text);
    re2::RE2::GlobalReplace(&cleaned, punctuation(), " ");
    // Must follow the punctuation step, which leaves new runs of blanks: "Dune: Messiah" becomes
    // "Dune  Messiah" and only then "Dune Messiah".
    re2::RE2::GlobalReplace(&cleaned, white_space_run(), " ");
    const std::string_view trimmed = utils::trim(cleaned);
    // A text of punctuation alone has nothing to search for, and query_variants then adds no entry
    // for it.
    if (trimmed.empty()) return std::nullopt;
    std::string query = "intitle:" + std::string(trimmed);
    if (author) {
        const std::string_view name = utils::trim(*author);
        if (!name.empty()) query += " inauthor:" + std::string(name);
    }
    // The 60 bytes include "intitle:" and the author part, so a long title can push the author
    // out.
    if (query.size() > 60) {
        const std::string_view head = text::cut_to_bytes(query, 60);
        const auto space = head.rfind(' ');
        // Going back to the last blank removes a word cut in half, and a started "inauthor:" with
        // it. A single overlong word has no blank and is sent cut.
        query = std::string(space == std::string_view::npos ? head : head.substr(0, space));
    }
    return query;
}

std::vector<QueryVariant> query_variants(const BookQuery& query) {
    std::vector<QueryVariant> out;
    if (query.isbn) {
        const std::string digits = utils::digits_only(*query.isbn);
        if (!digits.empty()) out.push_back({"isbn:" + digits, true});
    }
    if (query.title) {
        std::optional<std::string_view> author;
        // Only the first author narrows the search; the next variant drops the author for books
        // listed under another name.
        if (!query.authors.empty()) author = query.authors.front();
        if (auto q = build_query(*query.title, author)) out.push_back({*q, false});
        if (auto q = build_query(*query.title, std::nullopt)) out.push_back({*q, false});
    }
    if (query.file_name) {
        // build_query turns dots and underscores into blanks, so "dune_messiah" searches for
        // "intitle:dune messiah".
        if (auto q = build_query(*query.file_name, std::nullopt)) out.push_back({*q, false});
    }
    return out;
}

std::string api_error_message(std::uint16_t status, std::string_view body, bool has_api_key) {
    std::string detail;
    // An error answer past its budget gives no detail, as one that is not JSON.
    auto budget = http::answer_budget(body, "Google Books");
    bool within = true;
    try {
        http::charge_json(body, budget);
    } catch (const core::budget::BudgetExceeded&) {
        within = false;
    }
    // Past the budget the value is null, which fails the object test below and leaves the detail
    // empty.
    const auto parsed = within ? folioark::json::parse_outside(body) : nlohmann::json();
    if (parsed.is_object()) {
        const auto error = parsed.find("error");
        if (error != parsed.end() && error->is_object()) {
            const auto message = error->find("message");
            if (message != error->end() && message->is_string()) {
                // The top message is preferred; the first entry of errors[] is read only when that
                // message is absent or not a string.
                detail = message->get<std::string>();
            } else if (const auto errors = error->find("errors");
                       errors != error->end() && errors->is_array() && !errors->empty() && errors->front().is_object()) {
                const auto first = errors->front().find("message");
                if (first != errors->front().end() && first->is_string()) detail = first->get<std::string>();
            }
        }
    }
    const std::string_view trimmed = utils::trim(detail);
    std::string out = trimmed.empty()
                          ? "Google Books API returned HTTP " + std::to_string(status)
                          : "Google Books API rejected the request (HTTP " + std::to_string(status) + "): " + std::string(trimmed);
    // With a key set, these two statuses often come from the key's own settings, so the hint is
    // added. Without a key it would mislead.
    if (has_api_key && (status == 400 || status == 403)) {
        out += " — check the API key under Settings → Metadata Providers → Google: the Books API must be enabled for "
               "it, and it must not be restricted to HTTP referrers (server-side requests send none).";
    }
    return out;
}

// Takes the item by value so that its strings and lists can be moved into the result. A volume
// without a title gives none.
std::optional<FetchedMetadata> volume_to_metadata(GoogleBooksItem item) {
    if (!item.volume_info || !item.volume_info->title) return std::nullopt;
    VolumeInfo& v = *item.volume_info;
    FetchedMetadata m;
    m.provider = MetadataProvider::Google;
    m.google_id = std::move(item.id);
    // Copied, not moved: derive_series still reads the title further down.
    m.title = *v.title;
    m.subtitle = std::move(v.subtitle);
    m.publisher = std::move(v.publisher);
    if (v.published_date) m.published_date = normalize_date(*v.published_date);
    if (v.description) m.description = utils::html_to_text(*v.description);
    if (v.language) m.language = utils::normalize_language(*v.language);
    // Zero or a negative count means unknown and leaves the field empty.
    if (v.page_count && *v.page_count > 0) m.page_count = v.page_count;
    if (v.industry_identifiers) {
        for (const auto& id : *v.industry_identifiers) {
            // Identifiers of other types are passed over; of two with the same type the later one
            // wins.
            if (id.type == "ISBN_13") m.isbn13 = utils::digits_only(id.identifier);
            if (id.type == "ISBN_10") m.isbn10 = utils::digits_only(id.identifier);
        }
    }
    derive_series(*v.title, m);
    if (v.image_links) m.thumbnail_url = rewrite_cover(*v.image_links);
    m.external_url = std::move(v.info_link);
    if (v.authors) m.authors = std::move(*v.authors);
    if (v.categories) m.categories = std::move(*v.categories);
    return m;
}

}  // namespace folioark::metadata::providers::google
