/*
 * Checks how parse_xmp turns an XMP packet into an optional metadata record, and how split_list
 * cuts a list value. Many tests pass a few elements through packet(), which supplies the wrapper
 * and the namespace declarations, and then compare fields of the result. An empty result stands
 * for a packet that cannot be read or that holds nothing to identify a book. For that reason
 * several bodies carry a title that has no other part in the test.
 */
#include "media/xmp/xmp.hpp"

#include <gtest/gtest.h>

#include "media/fixture_path.hpp"
#include "media/xmp/list_split.hpp"
#include "media/test_budget.hpp"

using folioark::media::testing::fresh_budget;

namespace folioark::media {
namespace {

// Wraps the body in one rdf:Description that declares the dc, calibre, calSI and folioark
// prefixes, so bodies can use them directly. The own namespace comes from the constant in the
// header, which keeps the tests in step when it changes.
std::string packet(const std::string& body, const std::string& extra_ns = "") {
    return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
           " xmlns:calibre='http://calibre-ebook.com/xmp-namespace'"
           " xmlns:calSI='http://calibre-ebook.com/xmp-namespace-series-index'"
           " xmlns:folioark='" + std::string(xmp_own_namespace_uri) + "'" + extra_ns + ">" +
           body + "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

using testing::strings;

// Standard properties arrive as rdf:li items inside Alt, Seq or Bag, while own elements hold plain
// text. The packet also has pageCount and audibleId without an expectation, so for these the test
// shows only that they do not disturb the other values.
TEST(Xmp, full_packet_of_own_elements_reads_back) {
    const auto got = parse_xmp(packet(
        "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>The Title</rdf:li></rdf:Alt></dc:title>"
        "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>About it</rdf:li></rdf:Alt></dc:description>"
        "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"
        "<dc:publisher><rdf:Bag><rdf:li>House</rdf:li></rdf:Bag></dc:publisher>"
        "<dc:language><rdf:Bag><rdf:li>en</rdf:li></rdf:Bag></dc:language>"
        "<dc:date><rdf:Bag><rdf:li>2021-03-07</rdf:li></rdf:Bag></dc:date>"
        "<dc:subject><rdf:Bag><rdf:li>Fantasy</rdf:li><rdf:li>Magic</rdf:li></rdf:Bag></dc:subject>"
        "<folioark:series>Saga</folioark:series><folioark:seriesNumber>2.5</folioark:seriesNumber>"
        "<folioark:seriesTotal>7</folioark:seriesTotal><folioark:subtitle>Sub</folioark:subtitle>"
        "<folioark:isbn13>9780000000002</folioark:isbn13><folioark:isbn10>0000000000</folioark:isbn10>"
        "<folioark:asin>B000</folioark:asin><folioark:googleId>g1</folioark:googleId>"
        "<folioark:goodreadsId>gr1</folioark:goodreadsId><folioark:hardcoverId>hc1</folioark:hardcoverId>"
        "<folioark:hardcoverBookId>hb1</folioark:hardcoverBookId><folioark:comicvineId>cv1</folioark:comicvineId>"
        "<folioark:lubimyczytacId>lc1</folioark:lubimyczytacId><folioark:ranobedbId>rb1</folioark:ranobedbId>"
        "<folioark:amazonRating>4.5</folioark:amazonRating><folioark:goodreadsRating>4.1</folioark:goodreadsRating>"
        "<folioark:hardcoverRating>3.9</folioark:hardcoverRating><folioark:lubimyczytacRating>7.5</folioark:lubimyczytacRating>"
        "<folioark:ranobedbRating>8</folioark:ranobedbRating><folioark:moods>dark; tense</folioark:moods>"
        "<folioark:tags>a, b</folioark:tags><folioark:pageCount>300</folioark:pageCount>"
        "<folioark:audibleId>AUD</folioark:audibleId>"), fresh_budget());
    // ASSERT ends the test here, so the lines below never reach into an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, "The Title");
    EXPECT_EQ(got->description, "About it");
    // Each li gives one author, in packet order.
    EXPECT_EQ(got->authors, strings({"Ann", "Bob"}));
    EXPECT_EQ(got->publisher, "House");
    EXPECT_EQ(got->language, "en");
    EXPECT_EQ(got->published_date, "2021-03-07");
    // Categories come from dc:subject and stay apart from the tags, which have their own element.
    EXPECT_EQ(got->categories, strings({"Fantasy", "Magic"}));
    EXPECT_EQ(got->series_name, "Saga");
    EXPECT_EQ(got->series_number, 2.5);
    EXPECT_EQ(got->series_total, 7);
    EXPECT_EQ(got->subtitle, "Sub");
    EXPECT_EQ(got->isbn_13, "9780000000002");
    EXPECT_EQ(got->isbn_10, "0000000000");
    EXPECT_EQ(got->asin, "B000");
    EXPECT_EQ(got->google_id, "g1");
    EXPECT_EQ(got->goodreads_id, "gr1");
    EXPECT_EQ(got->hardcover_id, "hc1");
    EXPECT_EQ(got->hardcover_book_id, "hb1");
    EXPECT_EQ(got->comicvine_id, "cv1");
    EXPECT_EQ(got->lubimyczytac_id, "lc1");
    EXPECT_EQ(got->ranobedb_id, "rb1");
    EXPECT_EQ(got->amazon_rating, 4.5);
    // Compared exactly, so the text "4.1" has to be converted to the same nearest double as the
    // literal.
    EXPECT_EQ(got->goodreads_rating, 4.1);
    EXPECT_EQ(got->hardcover_rating, 3.9);
    EXPECT_EQ(got->lubimyczytac_rating, 7.5);
    EXPECT_EQ(got->ranobedb_rating, 8.0);
    // Moods are separated by a semicolon and tags by a comma, and the blank after either is
    // trimmed away.
    EXPECT_EQ(got->moods, strings({"dark", "tense"}));
    EXPECT_EQ(got->tags, strings({"a", "b"}));
}

TEST(Xmp, calibre_series_wins_in_either_order_when_it_has_text) {
    // Both orders are tried, because a reader that simply kept the first or the last value would
    // pass one of them.
    for (const auto& body : {std::string("<calibre:series>Cal</calibre:series><folioark:series>Own</folioark:series>"),
                             std::string("<folioark:series>Own</folioark:series><calibre:series>Cal</calibre:series>")}) {
        EXPECT_EQ(parse_xmp(packet(body), fresh_budget())->series_name, "Cal");
    }
    // A calibre element with only a blank counts as absent, so it does not replace the own name
    // even though it comes later.
    EXPECT_EQ(parse_xmp(packet("<folioark:series>Own</folioark:series><calibre:series> </calibre:series>"), fresh_budget())->series_name, "Own");
}

TEST(Xmp, value_rules_table) {
    // Every expectation is compared in each row: an empty optional or list means that the packet
    // must not yield that value, not that it goes unchecked.
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> title;
        std::vector<std::string> authors;
        std::optional<double> series_number;
        std::optional<std::string> asin;
    };
    // The two sides of the length limit for one name, counted in bytes. Different letters show
    // which of them was kept.
    const std::string li100(100, 'x'), li101(101, 'y');
    // The rows fix how blanks and repeats are settled. A blank li is passed over and "Zweiter"
    // wins although an x-default item follows. A repeated dc:title keeps the first value, but a
    // repeated asin takes the last, so B1 followed by an empty element ends as no asin. An index
    // of "abc" is no number and leaves the place to the own number 2.
    const Case cases[] = {
        {"first li with text wins, language ignored",
         "<dc:title><rdf:Alt><rdf:li xml:lang='de'> </rdf:li><rdf:li xml:lang='de'>Zweiter</rdf:li>"
         "<rdf:li xml:lang='x-default'>Default</rdf:li></rdf:Alt></dc:title>",
         "Zweiter", {}, std::nullopt, std::nullopt},
        {"creator plain text split", "<dc:title>T</dc:title><dc:creator>Ann; Bob, Cy</dc:creator>", "T",
         {"Ann", "Bob", "Cy"}, std::nullopt, std::nullopt},
        {"li of 101 bytes dropped, 100 kept",
         "<dc:creator><rdf:Seq><rdf:li>" + li101 + "</rdf:li><rdf:li>" + li100 + "</rdf:li></rdf:Seq></dc:creator>",
         std::nullopt, {li100}, std::nullopt, std::nullopt},
        {"bad calibre index then own number",
         "<dc:title>T</dc:title><calSI:series_index>abc</calSI:series_index><folioark:seriesNumber>2</folioark:seriesNumber>",
         "T", {}, 2.0, std::nullopt},
        {"second empty asin clears it",
         "<folioark:asin>B1</folioark:asin><folioark:asin></folioark:asin><dc:title>T</dc:title>", "T", {},
         std::nullopt, std::nullopt},
        {"first dc:title stays", "<dc:title>One</dc:title><dc:title>Two</dc:title>", "One", {}, std::nullopt,
         std::nullopt},
        {"title as CDATA", "<dc:title><![CDATA[Cdata & Co]]></dc:title>", "Cdata & Co", {}, std::nullopt, std::nullopt},
        {"attribute values are not read", "<dc:title>T</dc:title><rdf:Description folioark:asin='B9'/>", "T", {},
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        const auto got = parse_xmp(packet(c.body), fresh_budget());
        // A row without a record ends the whole test, and the rows after it are not run.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->title, c.title);
        EXPECT_EQ(got->authors, c.authors);
        EXPECT_EQ(got->series_number, c.series_number);
        EXPECT_EQ(got->asin, c.asin);
    }
}

TEST(Xmp, date_inside_seq_is_not_read) {
    // The full packet above has its date in a Bag and is read; here only the container differs.
    // The title makes sure that there is a record to look at.
    const auto got = parse_xmp(packet("<dc:title>T</dc:title><dc:date><rdf:Seq><rdf:li>2020</rdf:li></rdf:Seq></dc:date>"), fresh_budget());
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->published_date.has_value());
}

TEST(Xmp, nested_calibre_series_value_gives_no_name_but_index_is_found) {
    // The name sits one element deeper, in rdf:value, so the series element has no text of its
    // own. The index is still found, although it is inside the series element and not beside it.
    const auto got = parse_xmp(packet(
        "<dc:title>T</dc:title><calibre:series rdf:parseType='Resource'><rdf:value>Nested</rdf:value>"
        "<calSI:series_index>3</calSI:series_index></calibre:series>"), fresh_budget());
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->series_name.has_value());
    EXPECT_EQ(got->series_number, 3.0);
}

TEST(Xmp, nothing_for_packets_without_identifying_values) {
    // The first packet is well formed, but language, subjects, a Google id and a series number do
    // not make a record by themselves, whereas the series name alone did in the calibre test. The
    // others fail for their form: a doctype before a good packet, an unclosed element, a title in
    // no namespace, and empty text.
    const std::string cases[] = {
        packet("<dc:language>en</dc:language><dc:subject>a, b</dc:subject><folioark:googleId>g</folioark:googleId>"
               "<folioark:seriesNumber>2</folioark:seriesNumber>"),
        "<!DOCTYPE x [<!ENTITY e 'boom'>]>" + packet("<dc:title>T</dc:title>"),
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><dc:title>unclosed",
        "<title>No namespace</title>",
        "",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        // Broken input also has to come back as an empty result; an exception from the XML reader
        // would fail the test.
        EXPECT_FALSE(parse_xmp(c, fresh_budget()).has_value());
    }
}

TEST(Xmp, other_versions_of_the_namespaces_count) {
    // The Dublin Core address differs from the usual one in scheme and version, and the own
    // namespace has a different form as well. The prefixes d and o are arbitrary and there is no
    // RDF wrapper, so elements are recognised by namespace and local name wherever they stand.
    const auto got = parse_xmp(
        "<r xmlns:d='https://purl.org/dc/elements/1.0/' xmlns:o='urn:x:folioark.app:v2'>"
        "<d:title>Old DC</d:title><o:asin>B2</o:asin></r>", fresh_budget());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, "Old DC");
    EXPECT_EQ(got->asin, "B2");
}

TEST(ListSplit, trims_and_drops_empty_and_long_pieces) {
    // The pieces are " a ", "b", an empty one, a blank one, 101 x and 100 y. Trimming leaves "a"
    // and "b", the empty and blank pieces go, and the limit drops the x but keeps the y.
    EXPECT_EQ(split_list(" a ;b,, ;" + std::string(101, 'x') + "," + std::string(100, 'y')),
              strings({"a", "b", std::string(100, 'y').c_str()}));
    // Empty text gives no pieces, not a single empty one.
    EXPECT_TRUE(split_list("").empty());
}

TEST(Xmp, exiftool_packet_from_fixture) {
    // This packet comes from a fixture file and not from packet(), so it tests the reader on a
    // layout that the helper above did not shape.
    const auto got = parse_xmp(testing::read_file(testing::fixture2("pdf/exiftool_xmp.pdf.meta.xml")), fresh_budget());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, "XMP Title");
    EXPECT_EQ(got->publisher, "XMP House");
    EXPECT_EQ(got->language, "fr");
    EXPECT_EQ(got->categories, strings({"alpha", "beta"}));
}

}  // namespace
}  // namespace folioark::media
