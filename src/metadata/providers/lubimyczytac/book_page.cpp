/*
 * Turns the HTML of one book page into a FetchedMetadata, without fetching anything itself.
 * parse_book_page first reads the visible markup and meta tags through CSS selectors, then passes
 * each JSON-LD script block to read_json_ld, which fills in page count, date, authors and
 * categories on the same object. One budget, made from the page, covers both the HTML parse and
 * the JSON blocks. A part that the page lacks leaves its field empty and does not stop the rest.
 */
#include "metadata/providers/lubimyczytac/lubimyczytac.hpp"

#include "metadata/http/answer_budget.hpp"
#include "metadata/html/html.hpp"
#include "metadata/utils/patterns.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace folioark::metadata::providers::lubimyczytac {

namespace {

// Accepts the text only if from_chars consumes all of it, whatever the locale: "7.5" gives 7.5,
// while "7,5" stops at the comma and gives nothing. Empty text, surrounding spaces and
// out-of-range values give nothing too.
std::optional<double> read_decimal(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Looks only at the first match. If that element is blank after trimming the result is empty, even
// when a later match has text.
std::optional<std::string> select_text(const html::Document& doc, const html::Selector& selector) {
    const auto first = doc.select_first(selector);
    if (!first) return std::nullopt;
    std::string text(utils::trim(first->text()));
    if (text.empty()) return std::nullopt;
    return text;
}

// Runs once per JSON-LD block on the same object, so a later block overwrites page count, date and
// authors, while categories accumulate. A key that is absent leaves the earlier value alone.
void read_json_ld(const nlohmann::json& block, FetchedMetadata& m) {
    if (const auto pages = block.find("numberOfPages"); pages != block.end()) {
        // is_number_integer() is also true for unsigned values, so this test has to come first.
        // Parsed non-negative numbers land here, where 2147483648 clears the page count instead of
        // wrapping in the cast to 32 bits. Fractions and quoted numbers match neither branch and
        // change nothing.
        if (pages->is_number_unsigned()) {
            m.page_count = pages->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                               ? std::optional<std::int32_t>(static_cast<std::int32_t>(pages->get<std::uint64_t>()))
                               : std::nullopt;
        } else if (pages->is_number_integer()) {
            m.page_count = utils::count_value(pages->get<std::int64_t>());
        }
    }
    if (const auto date = block.find("datePublished"); date != block.end() && date->is_string()) {
        m.published_date = date->get<std::string>();
    }
    if (const auto author = block.find("author"); author != block.end()) {
        std::vector<std::string> names;
        // Serves both shapes of "author", a single object or an array of them. Entries that are
        // not objects or have no text name are passed over without dropping the others.
        auto take = [&](const nlohmann::json& entry) {
            if (!entry.is_object() || entry.empty()) return;
            const auto name = entry.find("name");
            if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
        };
        if (author->is_array()) {
            for (const auto& entry : *author) take(entry);
        } else if (author->is_object()) {
            take(*author);
        }
        // Replaces the whole list, but only when at least one name was found, so a block with an
        // unusable author does not erase names from an earlier block.
        if (!names.empty()) m.authors = std::move(names);
    }
    if (const auto genre = block.find("genre"); genre != block.end() && genre->is_string()) {
        const std::string g = genre->get<std::string>();
        // Keeps only the last path segment: "a/b/fantasy" gives "fantasy", text without a slash is
        // used whole, and a trailing slash leaves nothing to add.
        const auto slash = g.rfind('/');
        std::string last = slash == std::string::npos ? g : g.substr(slash + 1);
        if (!last.empty()) m.categories.push_back(std::move(last));
    }
}

}  // namespace

// Captures the digits after /ksiazka/ anywhere in the address, so "/ksiazka/123/tytul" gives
// "123". The static is built once, on first use.
const re2::RE2& book_id_pattern() {
    static const re2::RE2 re(R"(/ksiazka/(\p{Nd}+))");
    return utils::checked_pattern(re);
}

// Matches a volume note such as "(tom 3)" and captures the 3. The closing bracket must follow the
// digits directly, so "(tom 2.5)" does not match and stays part of the series name.
const re2::RE2& volume_pattern() {
    static const re2::RE2 re("\\(tom[" FOLIOARK_UNICODE_SPACE R"re(]+(\p{Nd}+)\))re");
    return utils::checked_pattern(re);
}

FetchedMetadata parse_book_page(std::string_view page, std::string_view url, std::string_view site_origin) {
    static const html::Selector title("h1.book__title");
    static const html::Selector cover(".book-cover img");
    static const html::Selector publisher(R"(a[href*="/wydawnictwo/"])");
    static const html::Selector terms("dt");
    static const html::Selector description("#book-description");
    static const html::Selector isbn(R"(meta[property="books:isbn"])");
    static const html::Selector rating(R"(meta[property="books:rating:value"])");
    static const html::Selector tags(R"(a[href*="/ksiazki/t/"])");
    static const html::Selector series("span.d-none.d-sm-block.mt-1");
    static const html::Selector json_ld("script[type='application/ld+json']");

    FetchedMetadata m;
    m.provider = MetadataProvider::Lubimyczytac;
    std::string id;
    if (re2::RE2::PartialMatch(utils::piece(url), book_id_pattern(), &id)) m.lubimyczytac_id = id;

    // The same budget goes on to every charge_json call below, so markup and JSON blocks draw on
    // one allowance, not one each.
    auto budget = http::answer_budget(page, "LubimyCzytac");
    const auto doc = html::Document::parse(page, budget);
    m.title = select_text(doc, title);
    if (const auto img = doc.select_first(cover)) {
        if (auto src = img->attr("src"); src && !src->empty()) {
            // Only covers on the site and its own hosts: the address is fetched later by the server.
            m.thumbnail_url = site_cover_address(*src, site_origin);
        }
    }
    m.publisher = select_text(doc, publisher);
    for (const auto& term : doc.select(terms)) {
        if (term.text().find("Język:") == std::string::npos) continue;
        // The value is the element right after the label's dt. The loop does not stop at a match,
        // so with several such labels the last one that has a sibling wins.
        if (const auto value = term.next_element_sibling()) {
            m.language = utils::normalize_language(text::to_lower(utils::trim(value->text())));
        }
    }
    m.description = select_text(doc, description);
    if (const auto meta = doc.select_first(isbn)) {
        if (auto content = meta->attr("content")) {
            const std::string_view value = utils::trim(*content);
            // The trimmed length alone picks the field; a value of any other length sets neither.
            if (value.size() == 13) m.isbn13 = std::string(value);
            if (value.size() == 10) m.isbn10 = std::string(value);
        }
    }
    if (const auto meta = doc.select_first(rating)) {
        if (auto content = meta->attr("content")) {
            // The page's value is halved before it is stored, so "7.6" becomes 3.8. Text that
            // read_decimal refuses leaves the rating empty.
            if (auto value = read_decimal(*content)) m.lubimyczytac_rating = *value * 0.5;
        }
    }
    for (const auto& tag : doc.select(tags)) {
        std::string text(utils::trim(tag.text()));
        if (!text.empty()) m.tags.push_back(std::move(text));
    }
    for (const auto& span : doc.select(series)) {
        std::string text(utils::trim(span.text()));
        // The selector is made of general layout classes and can match unrelated spans, so the
        // "Cykl:" label decides. "Cykl: Saga (tom 3)" loses its 5-byte label, gives number 3, and
        // ends as the name "Saga".
        if (text.find("Cykl:") == std::string::npos) continue;
        if (text.rfind("Cykl:", 0) == 0) text = std::string(utils::trim(std::string_view(text).substr(5)));
        std::string number;
        if (re2::RE2::PartialMatch(text, volume_pattern(), &number)) {
            m.series_number = read_decimal(number);
            // Cuts out the note only after the number has been captured; the trim that follows
            // removes the space left in front of it.
            re2::RE2::Replace(&text, volume_pattern(), "");
            m.series_name = std::string(utils::trim(text));
        } else {
            m.series_name = text;
        }
        // Only the first labelled span counts, so a later one cannot overwrite the series.
        break;
    }
    for (const auto& script : doc.select(json_ld)) {
        const std::string script_text = script.text();
        // Charged before parsing, so that a block's cost is counted before the work on it is done.
        http::charge_json(script_text, budget);
        const auto block = folioark::json::parse_outside(script_text);
        // Skips a block that fails to parse, or whose top level is an array or an empty object,
        // and carries on with the next script.
        if (block.is_discarded() || !block.is_object() || block.empty()) continue;
        read_json_ld(block, m);
    }
    return m;
}

}  // namespace folioark::metadata::providers::lubimyczytac
