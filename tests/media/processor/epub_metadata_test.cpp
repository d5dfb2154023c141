/*
 * Feeds small package documents to read_package_metadata and compares the resulting
 * ExtractedMetadata, either field by field or as a whole record. The helpers underneath are also
 * tested directly with tables: DOCTYPE removal, the text scan for calibre column values, list
 * splitting and strict number parsing. Many cases fix which of several competing elements wins,
 * since the rule differs by field: first, last, or the one a refinement points at. The last tests
 * cover large inputs and the work budget, which must stop a document with too many items.
 */
#include "media/processor/epub_metadata.hpp"

#include "media/opf/opf.hpp"
#include "media/processor/media_error.hpp"
#include "media/processor/text_numbers.hpp"
#include "media/test_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using folioark::media::testing::fresh_budget;

namespace folioark::media::processor::epub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A package document around the given metadata elements.
ExtractedMetadata read(const std::string& metadata) {
    // The default namespace and the opf prefix name the same URI. Elements therefore need no
    // prefix, but attributes do: opf:role is in the OPF namespace, while a plain role is in none.
    return read_package_metadata(
        "<package xmlns='http://www.idpf.org/2007/opf' xmlns:opf='http://www.idpf.org/2007/opf' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/'><metadata>" +
        metadata + "</metadata></package>", fresh_budget());
}

struct IdentifierCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    const char* element;
    std::optional<std::string> ExtractedMetadata::*field;  // nullptr: nothing may be set
    // Read only when field is set, so the ignored cases can leave it empty.
    const char* value;
};

class Identifiers : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(Identifiers, GoToTheirField) {
    const IdentifierCase& c = GetParam();
    ExtractedMetadata m = read(c.element);
    // The whole record is compared, so an identifier that reached a second field as well would
    // fail the test.
    ExtractedMetadata expected;
    if (c.field) expected.*(c.field) = c.value;
    EXPECT_EQ(m, expected) << c.element;
}

using M = ExtractedMetadata;
// A bare 978 number is taken as an ISBN, but a 979 one needs a scheme or urn:isbn. Hyphens are
// dropped and the length decides the field: 0306406152x has 11 characters and is ignored. The
// check digit is not verified, as 0306406152 and 030640615X are both accepted. A ten-digit ISBN
// wins over an ASIN scheme, and an opf:scheme wins over the one in the URN. In
// urn:comicvine:4000:extra only the part after the scheme counts.
INSTANTIATE_TEST_SUITE_P(
    Table, Identifiers,
    ::testing::Values(
        IdentifierCase{"HyphenatedIsbn13", "<dc:identifier>978-3-16-148410-0</dc:identifier>", &M::isbn_13, "9783161484100"},
        IdentifierCase{"HyphenatedIsbn10", "<dc:identifier>0-306-40615-2</dc:identifier>", &M::isbn_10, "0306406152"},
        IdentifierCase{"Isbn10EndingInX", "<dc:identifier>0-8044-2957-X</dc:identifier>", &M::isbn_10, "080442957X"},
        IdentifierCase{"Bare979WithoutSchemeIgnored", "<dc:identifier>9791090636071</dc:identifier>", nullptr, ""},
        IdentifierCase{"Bare979WithIsbnScheme", "<dc:identifier opf:scheme='isbn'>9791090636071</dc:identifier>", &M::isbn_13, "9791090636071"},
        IdentifierCase{"Urn979", "<dc:identifier>urn:isbn:979-10-90636-07-1</dc:identifier>", &M::isbn_13, "9791090636071"},
        IdentifierCase{"UrnUuidIgnored", "<dc:identifier>urn:uuid:1234-5678</dc:identifier>", nullptr, ""},
        IdentifierCase{"IsbnPrefixTenDigits", "<dc:identifier>isbn:0306406152x</dc:identifier>", nullptr, ""},
        IdentifierCase{"IsbnPrefix", "<dc:identifier>ISBN:030640615X</dc:identifier>", &M::isbn_10, "030640615X"},
        IdentifierCase{"AmazonPrefix", "<dc:identifier>amazon:B000FA5ZEG</dc:identifier>", &M::asin, "B000FA5ZEG"},
        IdentifierCase{"MobiAsinPrefix", "<dc:identifier>MOBI-ASIN:B01</dc:identifier>", &M::asin, "B01"},
        IdentifierCase{"GoodreadsBlankTrimmed", "<dc:identifier>goodreads: 123</dc:identifier>", &M::goodreads_id, "123"},
        IdentifierCase{"CalibrePrefixIgnored", "<dc:identifier>calibre:42</dc:identifier>", nullptr, ""},
        IdentifierCase{"ShortPrefixIgnored", "<dc:identifier>abc:42</dc:identifier>", nullptr, ""},
        IdentifierCase{"EmptyValueIgnored", "<dc:identifier>google:  </dc:identifier>", nullptr, ""},
        IdentifierCase{"TenDigitsWithAsinSchemeAreIsbn", "<dc:identifier opf:scheme='ASIN'>0306406152</dc:identifier>", &M::isbn_10, "0306406152"},
        IdentifierCase{"AsinScheme", "<dc:identifier opf:scheme='amazon'>B0X</dc:identifier>", &M::asin, "B0X"},
        IdentifierCase{"SchemeWithoutNamespaceNotSeen", "<dc:identifier scheme='GOODREADS'>77</dc:identifier>", nullptr, ""},
        IdentifierCase{"SchemeBeatsUrnScheme", "<dc:identifier opf:scheme='GOOGLE'>urn:goodreads:77</dc:identifier>", &M::google_id, "77"},
        IdentifierCase{"UrnHardcoverBook", "<dc:identifier>urn:hardcover_book_id:hb</dc:identifier>", &M::hardcover_book_id, "hb"},
        IdentifierCase{"UrnLaterPartsDropped", "<dc:identifier>urn:comicvine:4000:extra</dc:identifier>", &M::comicvine_id, "4000"},
        IdentifierCase{"IsbnSchemeOtherLengthIgnored", "<dc:identifier opf:scheme='ISBN'>12345</dc:identifier>", nullptr, ""},
        IdentifierCase{"LubimyczytacPrefix", "<dc:identifier>lubimyczytac:55</dc:identifier>", &M::lubimyczytac_id, "55"},
        IdentifierCase{"NoColonIgnored", "<dc:identifier>just-text</dc:identifier>", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageMetadata, TitlesAndTitleTypes) {
    // The blank title is passed over, and B does not replace A without a refinement.
    EXPECT_EQ(read("<dc:title>  </dc:title><dc:title>A</dc:title><dc:title id='b'>B</dc:title>").title, "A");
    // The refinement finds the title by its id, and its value is compared without regard to case.
    auto main = read("<dc:title>A</dc:title><dc:title id='b'>B</dc:title><meta refines='#b' property='title-type'>MAIN</meta>");
    EXPECT_EQ(main.title, "B");
    // The type may stand in the content attribute as well as in the text. The refined subtitle
    // beats the calibre column even though the column comes first in the document.
    auto sub = read("<meta name='calibre:user_metadata' content='{\"#subtitle\": {\"#value#\": \"Cal\"}}'/>"
                    "<dc:title>A</dc:title><dc:title id='b'>B</dc:title>"
                    "<meta refines='#b' property='title-type' content='subtitle'/>");
    EXPECT_EQ(sub.title, "A");
    EXPECT_EQ(sub.subtitle, "B");
    EXPECT_EQ(read("<meta property='folioark:subtitle'>Own</meta>").subtitle, "Own");
}

TEST(PackageMetadata, Creators) {
    // Authors without an id, or with a role on the element, are settled at once. Those with an id
    // and no role wait for the refinements, which may come later, so Both and Unrefined end up
    // after Smith, J. & Jones. One aut among the roles is enough to keep a creator, while ill
    // alone drops it. Plain Role stays because its role attribute has no namespace and is not read
    // as a role.
    auto m = read(
        "<dc:creator opf:role='aut'>One</dc:creator><dc:creator opf:role='AUT'>Two</dc:creator>"
        "<dc:creator opf:role='edt'>Editor</dc:creator><dc:creator role='edt'>Plain Role</dc:creator>"
        "<dc:creator id='i1'>Illustrator</dc:creator><meta refines='#i1' property='role'>ill</meta>"
        "<dc:creator id='i2'>Both</dc:creator><meta refines='#i2' property='role'>ill</meta>"
        "<meta refines='#i2' property='role'>aut</meta>"
        "<dc:creator id='i3'>Unrefined</dc:creator><dc:creator>Smith, J. &amp; Jones</dc:creator>"
        "<dc:creator>  </dc:creator>");
    EXPECT_THAT(m.authors, ElementsAre("One", "Two", "Plain Role", "Smith, J. & Jones", "Both", "Unrefined"));
}

TEST(PackageMetadata, SubjectsDatesAndFirstRules) {
    // These sit on either side of the length limit: a subject of 100 characters is kept and one of
    // 101 is dropped, not cut.
    const std::string s100(100, 's'), s101(101, 's');
    auto m = read("<dc:subject>" + s101 + "</dc:subject><dc:subject>" + s100 + "</dc:subject><dc:subject>x</dc:subject>"
                  "<dc:subject>x</dc:subject><dc:subject> </dc:subject>"
                  "<dc:date opf:event='modification'>2001</dc:date><dc:date opf:event='Publication'/>"
                  "<dc:date opf:event='Publication'>2002</dc:date><dc:date>2003</dc:date>"
                  "<dc:publisher> </dc:publisher><dc:publisher>Late</dc:publisher>"
                  "<dc:language>en</dc:language><dc:language>fr</dc:language>");
    // A repeated subject is one category.
    EXPECT_THAT(m.categories, ElementsAre(s100, "x"));
    // The modification date and the empty Publication element are passed over, and the later date
    // without an event does not replace 2002.
    EXPECT_EQ(m.published_date, "2002");
    EXPECT_EQ(m.publisher, "");  // a blank first publisher still counts
    EXPECT_EQ(m.language, "en");
}

TEST(PackageMetadata, DescriptionLosesMarkupIncludingEscapedHtml) {
    // The XML parser turns &lt;p&gt; into a literal <p> in the text, so tags have to be removed
    // after parsing. Only the blanks at the ends are trimmed; the CDATA case keeps both blanks
    // between x and y.
    EXPECT_EQ(read("<dc:description>\n  &lt;p&gt;A &lt;b&gt;bold&lt;/b&gt; word&lt;/p&gt;\n</dc:description>").description,
              "A bold word");
    EXPECT_EQ(read("<dc:description><![CDATA[<div>x  <i>y</i></div>]]></dc:description>").description, "x  y");
}

TEST(PackageMetadata, SeriesPagesAndLayout) {
    EXPECT_EQ(read("<meta name='calibre:series_index' content='2.5'/>").series_number, 2.5);
    EXPECT_EQ(read("<meta name='calibre:series_index' content='two'/>").series_number, std::nullopt);
    // The number must fill the whole attribute: a leading blank already makes it invalid.
    EXPECT_EQ(read("<meta name='calibre:series_index' content=' 2'/>").series_number, std::nullopt);
    EXPECT_EQ(read("<meta name='calibre:series_index' content='1'/><meta name='calibre:series_index' content='x'/>").series_number,
              std::nullopt);  // last wins, even when it is no number
    // pagecount is asked first, and media:pagecount fills in only when the first gives no number.
    EXPECT_EQ(read("<meta property='pagecount'>300</meta><meta property='media:pagecount'>310</meta>").page_count, 300);
    EXPECT_EQ(read("<meta property='pagecount'>x</meta><meta property='media:pagecount'>310</meta>").page_count, 310);
    // Unlike folioark:subtitle, these two properties are not read, so the record stays empty.
    EXPECT_EQ(read("<meta property='folioark:pageCount'>5</meta><meta property='folioark:seriesTotal'>5</meta>"),
              ExtractedMetadata{});
    // Here the column is named in the meta's own name, and content holds just that column's
    // object.
    EXPECT_EQ(read("<meta name='calibre:user_metadata:#pagecount' content='{\"#value#\": 412}'/>").page_count, 412);
    EXPECT_TRUE(read("<meta property='rendition:layout'>pre-paginated</meta>").fixed_layout);
    EXPECT_FALSE(read("<meta property='rendition:layout'>reflowable</meta>").fixed_layout);
    // A name makes it a named meta: the property is then not looked at.
    EXPECT_FALSE(read("<meta name='x' property='rendition:layout' content='pre-paginated'/>").fixed_layout);
}

TEST(PackageMetadata, EmptyMetadataGivesAnEmptyRecord) {
    EXPECT_EQ(read(""), ExtractedMetadata{});
    EXPECT_EQ(read_package_metadata("<package/>", fresh_budget()), ExtractedMetadata{});
}

TEST(PackageMetadata, DoctypeHandling) {
    // No namespaces at all: the plain title element is still read as the title.
    const std::string body = "<package><metadata><title>T</title></metadata></package>";
    // The > inside the quoted entity value must not end the DOCTYPE, or the rest of the
    // declaration would be left in front of the package.
    EXPECT_EQ(read_package_metadata("<!DOCTYPE package [<!ENTITY x \"a > b\">]>" + body, fresh_budget()).title, "T");
    try {
        // The bracket never closes, so the DOCTYPE is left in place and the XML parser rejects the
        // text. The error must arrive as a MediaError with this prefix.
        read_package_metadata("<!DOCTYPE package [<!ENTITY x 'y'>" + body, fresh_budget());
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Parse error: Invalid OPF XML: "));
    }
}

TEST(StripDoctype, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The keyword is matched in any case, and a > inside the brackets does not end the
    // declaration. A DOCTYPE that never ends leaves the text unchanged, and only the first one is
    // removed.
    for (const Case& c : {Case{"<a/>", "<a/>"}, Case{"<!DOCTYPE a><a/>", "<a/>"}, Case{"x<!doctype a [ <!ENTITY e '>'> ]>y", "xy"},
                          Case{"<!DocType a [ > <a/>", "<!DocType a [ > <a/>"}, Case{"<!DOCTYPE", "<!DOCTYPE"},
                          Case{"<!DOCTYPE a><!DOCTYPE b>", "<!DOCTYPE b>"}}) {
        EXPECT_EQ(opf::strip_doctype(c.in), c.out) << c.in;
    }
}

TEST(CalibreColumnValue, Table) {
    struct Case {
        const char* object;
        std::optional<std::string> value;
    };
    // The value is cut out of the text without a full JSON parse. Strings lose their quotes, lists
    // come back as raw text even when unclosed, and anything starting with null counts as no
    // value, so nullish does too. A string without its closing quote or a key without a colon
    // gives nullopt, but text that ends right after the colon gives an empty string.
    for (const Case& c : {Case{R"({"#value#": "text, with comma"})", "text, with comma"},
                          Case{R"({"#value#":["a", "b"], "x": 1})", R"(["a", "b"])"},
                          Case{R"({"#value#": [1, 2)", "[1, 2"},
                          Case{R"({"#value#": 4.5, "x": 1})", "4.5"},
                          Case{R"({"#value#": 12})", "12"},
                          Case{R"({"#value#": null})", std::nullopt},
                          Case{R"({"#value#": nullish})", std::nullopt},
                          Case{R"({"#value#": "unterminated})", std::nullopt},
                          Case{R"({"#value#" 12})", std::nullopt},
                          Case{R"({"#value#":)", ""},
                          Case{R"({"other": 1})", std::nullopt},
                          Case{R"(["#value#", 1])", std::nullopt}}) {
        EXPECT_EQ(calibre_column_value(c.object), c.value) << c.object;
    }
}

TEST(SplitListValue, Table) {
    struct Case {
        const char* list;
        std::vector<std::string> items;
    };
    // Quotes are removed only inside a bracketed list, so "calm", x keeps them. Blank items are
    // dropped, blanks inside the quotes are trimmed, and a repeated name is kept once.
    for (const Case& c : {Case{R"(["calm", "dark"])", {"calm", "dark"}}, Case{"calm, dark", {"calm", "dark"}},
                          Case{R"("calm", x)", {"\"calm\"", "x"}}, Case{"[ ]", {}}, Case{"  ", {}},
                          Case{R"([" spaced ", , "a"])", {"spaced", "a"}}, Case{"a, a", {"a"}}}) {
        NameList set;
        split_list_value(c.list, set, fresh_budget());
        EXPECT_EQ(set.names(), c.items) << c.list;
    }
}

TEST(CalibreUserMetadata, ColumnRules) {
    struct Case {
        const char* json;
        ExtractedMetadata expected;
    };
    // Builds an otherwise empty record with the given fields set, so each case also checks that no
    // other field changed.
    auto with = [](auto setter) {
        ExtractedMetadata m;
        setter(m);
        return m;
    };
    // Values are checked per column: an age rating of 12 sets nothing while 13 is kept, and a
    // content rating is upper-cased and must then be a known one. Numbers may be quoted, as with
    // "17". A brace inside a string does not close the column object, so #ranobedb_rating still
    // reaches its 4.
    const std::vector<Case> cases{
        {R"({"#age_rating": {"#value#": 12}})", {}},
        {R"({"#age_rating": {"#value#": 13}})", with([](M& m) { m.age_rating = 13; })},
        {R"({"#content_rating": {"#value#": "teen"}})", with([](M& m) { m.content_rating = "TEEN"; })},
        {R"({"#content_rating": {"#value#": "teens"}})", {}},
        {R"({"#series_total": {"#value#": null}})", {}},
        {R"({"#series_total": {"#value#": "x"}})", {}},
        {R"({"#series_total": {"#value#": 9}})", with([](M& m) { m.series_total = 9; })},
        {R"({"#hardcover_rating": {"#value#": 3.75}, "#amazon_review_count": {"#value#": "17"}})",
         with([](M& m) { m.hardcover_rating = 3.75; m.amazon_review_count = 17; })},
        // The key occurs first inside a string: the column after it is never looked at.
        {R"({"note": "#pagecount", "#pagecount": {"#value#": 5}})", {}},
        {R"({"#pagecount": {"#value#": 5)", {}},  // the column object never closes
        {R"({"#pagecount": {"#value#": 5})", with([](M& m) { m.page_count = 5; })},  // only the outer one open
        {R"(  {"#ranobedb_rating": {"nested": {"a": "}"}, "#value#": 4}})", with([](M& m) { m.ranobedb_rating = 4; })},
        {R"(["#age_rating"])", {}},
    };
    for (const Case& c : cases) {
        ExtractedMetadata m;
        NameList moods, tags;
        apply_calibre_user_metadata(c.json, m, moods, tags, fresh_budget());
        EXPECT_EQ(m, c.expected) << c.json;
    }
    ExtractedMetadata m;
    NameList moods, tags;
    // Moods and tags go into the two lists and not into the record, because names from several
    // places are merged there without repeats. Both a JSON list and a comma-separated string are
    // accepted.
    apply_calibre_user_metadata(R"({"#moods": {"#value#": ["calm", "dark"]}, "#extra_tags": {"#value#": "a, b"}})", m, moods, tags, fresh_budget());
    EXPECT_EQ(moods.names(), (std::vector<std::string>{"calm", "dark"}));
    EXPECT_EQ(tags.names(), (std::vector<std::string>{"a", "b"}));
}

// Many items of one kind, each looked up by its id or text: every title id is kept once with
// its last text, the refined one becomes the main title, a creator's roles decide by id, and
// tags keep their first-seen order without repeats, up to the list's bound.
TEST(PackageMetadata, ManyIdsAndTagsKeepOnePerIdInFirstSeenOrder) {
    constexpr int count = 40000;
    std::string metadata;
    // The second pass uses the same ids again, so each id must end up with its "Pass 1" text.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < count; ++i) {
            metadata += "<dc:title id='t" + std::to_string(i) + "'>Pass " + std::to_string(pass) + " title " +
                        std::to_string(i) + "</dc:title>";
        }
    }
    metadata += "<meta refines='#t17' property='title-type'>main</meta>";
    metadata += "<meta refines='#t18' property='title-type'>subtitle</meta>";
    for (int i = 0; i < 3; ++i) metadata += "<dc:creator id='c" + std::to_string(i) + "'>C" + std::to_string(i) + "</dc:creator>";
    // c0 has ill and then aut and stays an author, c1 has only ill and is dropped, and c2 has no
    // refinement and stays.
    metadata += "<meta refines='#c0' property='role'>ill</meta><meta refines='#c0' property='role'>aut</meta>";
    metadata += "<meta refines='#c1' property='role'>ill</meta>";
    std::string tags;
    // 7 and 40000 share no factor, so the first 40000 tags are all different and the second 40000
    // repeat them in the same order. Kept tag k is therefore t(7k % 40000): t0, t7, t14 and so on.
    for (int i = 0; i < 2 * count; ++i) tags += (i ? ", " : "") + std::string("&quot;t") + std::to_string((i * 7) % count) + "&quot;";
    metadata += "<meta name='calibre:user_metadata' content='{&quot;#extra_tags&quot;: {&quot;#value#&quot;: [" + tags +
                "]}}'/>";
    const ExtractedMetadata m = read(metadata);
    EXPECT_EQ(m.title, "Pass 1 title 17");
    EXPECT_EQ(m.subtitle, "Pass 1 title 18");
    EXPECT_THAT(m.authors, ElementsAre("C0", "C2"));
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(m.tags.size(), max_names_per_list);
    EXPECT_EQ(m.tags[0], "t0");
    EXPECT_EQ(m.tags[1], "t7");
    EXPECT_EQ(m.tags.back(), "t" + std::to_string(((max_names_per_list - 1) * 7) % count));
}

TEST(PackageMetadata, ADocumentPastTheBudgetIsRefusedNamingIt) {
    std::string metadata;
    for (int i = 0; i < 1000; ++i) metadata += "<a/>";
    // The second number limits items: 1000 elements against 500. The byte limit is out of reach.
    core::budget::WorkBudget small({UINT64_MAX, 500, UINT64_MAX}, "EPUB");
    // The inner catch checks the message and throws again, so the outer macro can check the type.
    // The budget error must come through as itself, not wrapped in a MediaError.
    EXPECT_THROW(
        {
            try {
                read_package_metadata("<package><metadata>" + metadata + "</metadata></package>", small);
            } catch (const core::budget::BudgetExceeded& e) {
                EXPECT_STREQ(e.what(), "EPUB holds more than 500 items");
                throw;
            }
        },
        core::budget::BudgetExceeded);
    // Tags count as items kept too.
    core::budget::WorkBudget few({UINT64_MAX, 20, UINT64_MAX}, "EPUB");
    NameList tags;
    // The list has 21 different names, one more than the 20 items allowed.
    EXPECT_THROW(split_list_value("a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u", tags, few),
                 core::budget::BudgetExceeded);
}

TEST(Numbers, Table) {
    // The whole text must be a number: one leading sign is allowed, but no blanks and no fraction.
    // 2147483648 is one past the largest 32-bit value and gives nullopt instead of wrapping.
    EXPECT_EQ(parse_i32("+12"), 12);
    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
    EXPECT_EQ(parse_i32(" 1"), std::nullopt);
    EXPECT_EQ(parse_i32("1.0"), std::nullopt);
    EXPECT_EQ(parse_i32("-"), std::nullopt);
    EXPECT_EQ(parse_f64("2.5"), 2.5);
    EXPECT_EQ(parse_f64("+1e2"), 100.0);
    EXPECT_EQ(parse_f64(".5"), 0.5);
    // Only one sign is accepted, so a plus may not be followed by a minus.
    EXPECT_EQ(parse_f64("+-1"), std::nullopt);
    EXPECT_EQ(parse_f64("1 "), std::nullopt);
    EXPECT_EQ(parse_f64(""), std::nullopt);
}

}  // namespace
}  // namespace folioark::media::processor::epub
