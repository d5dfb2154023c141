/*
 * Turns the markup of one store product page into a FetchedMetadata record, and supplies the text
 * and number helpers declared in the header. parse_product_page parses the page once and then
 * fills each group of fields from its own CSS selectors, so a part that isn't found leaves its
 * fields unset and doesn't stop the rest. Where several selectors are listed they are tried in
 * order and the first usable answer wins. Reviews go through read_review, descriptions through
 * inner_html and then clean_description, and the publisher through trim_marks. The functions share
 * no state beyond patterns compiled once on first use.
 */
#include "metadata/html/html.hpp"
#include "metadata/http/answer_budget.hpp"
#include "metadata/providers/amazon/amazon.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/text/unicode.hpp"

#include <charconv>
#include <cmath>

namespace folioark::metadata::providers::amazon {

namespace {

// Spliced into the patterns below by literal concatenation, which is why the raw strings are
// broken up around it. RE2's own \s matches ASCII white space only.
#define SPACE "[" FOLIOARK_UNICODE_SPACE "]"

using html::Document;
using html::Element;
using html::Selector;

// The bidirectional marks, embeddings and isolates: invisible, and the store's detail bullets
// put them around the colon ("Publisher \u200F : \u200E Tor"), so a name trimmed of white
// space alone would keep one and differ from the same name typed.
bool is_bidi_control(int cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The text without white space and bidirectional controls at either end.
std::string_view trim_marks(std::string_view s) {
    // first equal to the length means nothing has been kept yet, which is how a blank text ends as
    // an empty view. last is the end of the latest kept code point, not its start, so a multi-byte
    // character at the end stays whole. A negative code point counts as content and its bytes are
    // kept.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const int cp = text::next_code_point(s, i);
        if (cp >= 0 && (is_bidi_control(cp) || text::is_white_space(static_cast<char32_t>(cp)))) continue;
        if (first == s.size()) first = at;
        last = i;
    }
    return first == s.size() ? std::string_view{} : s.substr(first, last - first);
}

// An element that exists but holds only white space gives an empty string here, whereas
// select_text gives none for it.
std::optional<std::string> first_text(const Element& scope, std::string_view selector) {
    const auto found = scope.select_first(Selector(selector));
    if (!found) return std::nullopt;
    return std::string(text::trim(found->text()));
}

// The serialised children of an element: its markup without the outer tags.
std::string inner_html(const Element& element) {
    // The end of the opening tag is searched for with quotes tracked, because an attribute value
    // may hold a ">" itself: <div title="a>b">text</div> must give "text" and not the tail of the
    // attribute.
    const std::string markup = element.markup();
    char quote = 0;
    std::size_t open_end = std::string::npos;
    for (std::size_t i = 0; i < markup.size(); ++i) {
        const char c = markup[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            open_end = i + 1;
            break;
        }
    }
    if (open_end == std::string::npos) return {};
    const std::string close = "</" + element.name() + ">";
    std::size_t end = markup.size();
    // The length test keeps the closing tag from overlapping the opening one. Markup that doesn't
    // end in the expected closing tag is returned up to its very end.
    if (markup.size() >= open_end + close.size() && markup.ends_with(close)) end -= close.size();
    return markup.substr(open_end, end - open_end);
}

// Line breaks at both ends go first, then each run of three or more inside shrinks to two, and
// white space is trimmed last. "<br>A<br><br><br><br>B<br/>" becomes "A<br><br>B", and markup of
// nothing but breaks becomes empty, which lets the caller try its next selector.
std::string clean_description(std::string html) {
    static const re2::RE2 trailing("(" SPACE "*<br" SPACE "*/?>" SPACE "*)+$");
    static const re2::RE2 leading("^(" SPACE "*<br" SPACE "*/?>" SPACE "*)+");
    static const re2::RE2 runs("(<br" SPACE "*/?>" SPACE "*){3,}");
    re2::RE2::GlobalReplace(&html, utils::checked_pattern(trailing), "");
    re2::RE2::GlobalReplace(&html, utils::checked_pattern(leading), "");
    re2::RE2::GlobalReplace(&html, utils::checked_pattern(runs), "<br><br>");
    return std::string(text::trim(html));
}

// Removes repeated prefixes too. The prefix must not be empty: every string starts with the empty
// one, so the loop would not end.
void strip_leading(std::string& s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.erase(0, prefix.size());
}

// A review needs a body with text in it; without one the result is none, whatever else was found.
// The other fields are optional and stay unset when their element is missing or doesn't match.
std::optional<FetchedReview> read_review(const Element& item) {
    static const re2::RE2 leading_number(R"(^([0-9]+([.,][0-9]+)?))");
    // The country group is lazy, so it ends at the first connecting word: "Reviewed in the United
    // States on May 3, 2020" gives "the United States" and "May 3, 2020". The article is stripped
    // afterwards. A wording outside the listed languages leaves both country and date unset.
    static const re2::RE2 origin(R"((?i)(?:Reviewed in|Rezension aus|Beoordeeld in|Recensie uit|Commenté en|Recensito in|Revisado en))" SPACE
                                 R"(+(.+?))" SPACE R"(+(?:on|vom|op|le|il|el))" SPACE R"(+(.+))");
    FetchedReview review;
    review.reviewer_name = first_text(item, ".a-profile-name");
    // The hook can hold several spans; the last one is taken as the title.
    if (const auto titles = item.select(Selector("[data-hook=review-title] span")); !titles.empty()) {
        review.title = std::string(text::trim(titles.back().text()));
    }
    if (const auto stars = item.select_first(Selector("[data-hook=review-star-rating] .a-icon-alt"))) {
        std::string number;
        // Only a number at the very start counts, so "4.0 out of 5 stars" gives 4 and "4,0 von 5
        // Sternen" gives the same through parse_decimal.
        if (re2::RE2::PartialMatch(stars->text(), utils::checked_pattern(leading_number), &number)) review.rating = parse_decimal(number);
    }
    if (const auto date = item.select_first(Selector("[data-hook=review-date]"))) {
        std::string country, when;
        if (re2::RE2::PartialMatch(date->text(), utils::checked_pattern(origin), &country, &when)) {
            strip_leading(country, "the ");
            strip_leading(country, "The ");
            review.country = std::move(country);
            review.date = std::move(when);
        }
    }
    const auto body = item.select_first(Selector("[data-hook=review-body]"));
    if (!body) return std::nullopt;
    // The label of the expander link is part of the element's text, so its ten characters, leading
    // space included, are cut from the end as often as they occur.
    std::string text(text::trim(body->text()));
    while (text.size() > 10 && text.ends_with(" Read more")) text.resize(text.size() - 10);
    if (text.empty()) return std::nullopt;
    review.body = std::move(text);
    review.metadata_provider = "Amazon";
    return review;
}

}  // namespace

std::optional<std::string> select_text(const Document& document, std::string_view selector) {
    const auto found = document.select_first(Selector(selector));
    if (!found) return std::nullopt;
    std::string text(text::trim(found->text()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<double> parse_decimal(std::string_view input) {
    std::string text(text::trim(input));
    // The comma is always read as a decimal separator, never as a thousands separator: "1,234"
    // gives 1.234, and "1,234.5" turns into "1.234.5", which is refused because the number ends
    // before the text does.
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    if (text.empty()) return std::nullopt;
    std::string_view t = text;
    // std::from_chars takes a minus sign but no plus sign, so a plus is removed first.
    if (t.front() == '+') t.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // std::from_chars also accepts "inf" and "nan", hence the test for a finite value.
    if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

FetchedMetadata parse_product_page(std::string_view page) {
    // "Book 2 of 7" gives number 2 and total 7, and "Book 2.5 of 7" gives 2.5. The total must end
    // the text. \p{Nd} also matches digits outside ASCII; those fail the conversions further down
    // and leave the field unset.
    static const re2::RE2 series_label(SPACE R"((\p{Nd}+(?:\.\p{Nd}+)?))" SPACE R"(+.+)" SPACE R"(+(\p{Nd}+)$)");
    static const re2::RE2 parenthesized(SPACE R"(*\(.*?\))");
    // Looked for inside a lower-cased label, so new entries must be in lower case.
    static const std::string_view publisher_words[] = {"publisher", "herausgeber", "éditeur", "editoriale", "editorial",
                                                       "uitgever",  "wydawca",     "出版社",  "editora"};
    auto budget = http::answer_budget(page, "Amazon");
    const auto doc = Document::parse(page, budget);
    FetchedMetadata m;

    for (std::string_view selector : {"#productTitle", "#ebooksProductTitle", "h1#title", "span#productTitle"}) {
        if (const auto title = select_text(doc, selector)) {
            // Only the first colon splits: "A: B: C" gives the title "A" and the subtitle "B: C".
            if (const auto colon = title->find(':'); colon != std::string::npos) {
                m.title = std::string(text::trim(std::string_view(*title).substr(0, colon)));
                m.subtitle = std::string(text::trim(std::string_view(*title).substr(colon + 1)));
            } else {
                m.title = *title;
            }
            break;
        }
    }

    for (std::string_view selector : {"#bylineInfo_feature_div .author a", "#bylineInfo .author a", ".author a"}) {
        for (const auto& link : doc.select(Selector(selector))) {
            std::string name(text::trim(link.text()));
            if (!name.empty()) m.authors.push_back(std::move(name));
        }
        // Stopping at the first selector that gave a name keeps the broader ones after it from
        // adding the same people again.
        if (!m.authors.empty()) break;
    }

    for (std::string_view selector : {"[data-a-expander-name=book_description_expander] .a-expander-content",
                                      "#bookDescription_feature_div noscript", "div.product-description"}) {
        const auto block = doc.select_first(Selector(selector));
        if (!block) continue;
        std::string description = clean_description(inner_html(*block));
        // A block that is empty once cleaned doesn't end the search, so the next selector still
        // gets its turn.
        if (!description.empty()) {
            m.description = std::move(description);
            break;
        }
    }

    if (const auto isbn = select_text(doc, "#rpi-attribute-book_details-isbn10 .rpi-attribute-value span")) {
        m.isbn10 = utils::digits_only(*isbn);
    }
    if (const auto isbn = select_text(doc, "#rpi-attribute-book_details-isbn13 .rpi-attribute-value span")) {
        m.isbn13 = utils::digits_only(*isbn);
    }
    if (const auto language = select_text(doc, "#rpi-attribute-language .rpi-attribute-value span")) {
        m.language = utils::normalize_language(*language);
    }
    if (const auto pages = select_text(doc, "#rpi-attribute-book_details-fiona_pages .rpi-attribute-value span, "
                                            "#rpi-attribute-book_details-ebook_pages .rpi-attribute-value span")) {
        m.page_count = utils::parse_digits(*pages);
    }
    if (const auto series = doc.select_first(Selector("#rpi-attribute-book_details-series .rpi-attribute-value a span"))) {
        m.series_name = std::string(text::trim(series->text()));
    }
    if (const auto label = doc.select_first(Selector("#rpi-attribute-book_details-series .rpi-attribute-label span"))) {
        std::string number, total;
        if (re2::RE2::PartialMatch(label->text(), utils::checked_pattern(series_label), &number, &total)) {
            m.series_number = parse_decimal(number);
            std::int32_t value = 0;
            if (auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
                ec == std::errc{} && end == total.data() + total.size()) {
                m.series_total = value;
            }
        }
    }
    if (const auto block = doc.select_first(Selector("div#averageCustomerReviews_feature_div, div#averageCustomerReviews"))) {
        for (std::string_view selector : {"span#acrPopover span.a-size-base.a-color-base", "span#acrPopover span.a-size-small.a-color-base"}) {
            if (const auto rating = block->select_first(Selector(selector))) {
                // The assignment is meant: each attempt overwrites the rating, and the loop ends
                // once one has parsed. The test is for presence, so a rating of 0 counts as found.
                if ((m.amazon_rating = parse_decimal(rating->text()))) break;
            }
        }
        if (const auto count = block->select_first(Selector("#acrCustomerReviewText"))) m.amazon_review_count = utils::parse_digits(count->text());
    }
    if (const auto image = doc.select_first(Selector("#landingImage"))) {
        m.thumbnail_url = image->attr("data-old-hires");
        // Read only when the first attribute is absent.
        if (!m.thumbnail_url) m.thumbnail_url = image->attr("src");
    }
    for (const auto& item : doc.select(Selector("li[data-hook=review]"))) {
        if (auto review = read_review(item)) m.book_reviews.push_back(std::move(*review));
    }
    for (const auto& bullet : doc.select(Selector("#detailBullets_feature_div li"))) {
        // The first bullet that yields a non-empty value decides the publisher; later ones are not
        // read.
        if (m.publisher) break;
        const auto label = bullet.select_first(Selector("span.a-text-bold"));
        if (!label) continue;
        std::string key(trim_marks(text::to_lower(label->text())));
        while (!key.empty() && key.back() == ':') key.pop_back();
        key = std::string(trim_marks(key));
        bool counts = false;
        for (std::string_view word : publisher_words) {
            if (key.find(word) != std::string::npos) counts = true;
        }
        if (!counts) continue;
        const std::string whole(trim_marks(bullet.text()));
        std::string value;
        // The value is what lies between the first colon and the second, or the end of the text if
        // there is no second. Without any colon it stays empty and the bullet is passed over.
        if (const auto first = whole.find(':'); first != std::string::npos) {
            const auto second = whole.find(':', first + 1);
            value = whole.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
        value = std::string(trim_marks(value));
        // Edition and date are cut away in turn: "Tor Books; 2nd edition (May 3, 2011)" loses the
        // parentheses, then everything from the semicolon, leaving "Tor Books".
        re2::RE2::GlobalReplace(&value, utils::checked_pattern(parenthesized), "");
        value = value.substr(0, value.find(';'));
        value = std::string(trim_marks(value));
        if (!value.empty()) m.publisher = std::move(value);
    }
    m.provider = MetadataProvider::Amazon;
    return m;
}

#undef SPACE

}  // namespace folioark::metadata::providers::amazon
