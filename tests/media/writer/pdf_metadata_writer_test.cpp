/*
 * Writes metadata into copies of PDF fixtures and examines the results with qpdf, pdfinfo,
 * exiftool and the project's own readers, so those tools must be installed. The packet and text
 * string tests need no file: they compare generated text with literals. Most of the others go
 * through write_copy, which puts a fixture into a scratch directory and runs the writer on it, and
 * then open the output with Loaded to look at object numbers, the Info dictionary and the XMP
 * stream. The failure tests make loading or saving go wrong and compare the file's bytes with
 * those from before the call.
 */
#include "media/writer/pdf_metadata_writer.hpp"

#include <gtest/gtest.h>

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "media/fixture_path.hpp"
#include "media/pdf/pdf_reader.hpp"
#include "media/writer/writer_test_support.hpp"
#include "media/xmp/xmp.hpp"
#include "media/test_budget.hpp"

using folioark::media::testing::fresh_budget;

namespace folioark::media::writer {
namespace {

using testing::fixture2;
using testing::ScratchDir;

std::filesystem::path writer_fixture(const std::string& name) {
    return std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/writer/pdf_fixtures" / name;
}

// Both reader fixtures (fixtures2/pdf) and the writer's own.
std::filesystem::path any_fixture(const std::string& name) {
    // The writer's own fixture wins when both directories have a file of that name.
    const auto own = writer_fixture(name);
    return std::filesystem::exists(own) ? own : fixture2("pdf/" + name);
}

using test_support::quoted;
using test_support::run;

// The title reaches beyond ASCII and, with the emoji, beyond 16 bits, so each test using it also
// covers the UTF-16 path with surrogates. Language, series and ids stay unset.
MetadataForWrite book() {
    MetadataForWrite m;
    m.metadata.title = "Ünïcødé Tïtle 日本 😀";
    m.authors = {"Ann Author", "Ben Writer"};
    m.categories = {"Fiction", "Ghosts"};
    m.metadata.description = "A description";
    m.metadata.publisher = "House";
    return m;
}

struct Written {
    std::filesystem::path path;
    // The fixture's bytes as they were before the write, for comparison with the file now at path.
    std::string before;
};

// The writer changes files in place, so it gets a copy under the fixture's own name and the source
// tree stays as it is. An exception from the writer passes through to the test.
Written write_copy(const ScratchDir& dir, const std::string& fixture, const MetadataForWrite& metadata) {
    const auto source = any_fixture(fixture);
    const auto before = testing::read_file(source);
    const auto path = dir.write(fixture, before);
    PdfMetadataWriter{}.write_metadata(path.string(), metadata);
    return {path, before};
}

// The document loaded by qpdf, with the bytes it reads from kept alive beside it.
struct Loaded {
    std::string bytes;
    // Has to come after bytes: members are destroyed in reverse order, so the QPDF goes first,
    // while the buffer it reads from still exists.
    std::unique_ptr<QPDF> pdf = std::make_unique<QPDF>();
    explicit Loaded(const std::filesystem::path& path) : bytes(testing::read_file(path)) {
        // Some fixtures are irregular on purpose; their warnings would only clutter the test
        // output.
        pdf->setSuppressWarnings(true);
        pdf->processMemoryFile(path.c_str(), bytes.data(), bytes.size());
    }
    // A missing key gives a null object here, not an error, and its object number reads as 0 0.
    QPDFObjectHandle info() { return pdf->getTrailer().getKey("/Info"); }
    QPDFObjectHandle metadata() { return pdf->getRoot().getKey("/Metadata"); }
    // Looks at object numbers and ignores generations, so object 4 generation 1 counts as 4. An
    // empty table gives 0.
    int highest() {
        int highest = 0;
        for (const auto& [og, entry] : pdf->getXRefTable()) highest = std::max(highest, og.getObj());
        return highest;
    }
    std::string packet() {
        // Raw data is the stream as stored, with no filter undone, so a compressed packet would
        // not match the expected text.
        const auto data = metadata().getRawStreamData();
        return {reinterpret_cast<const char*>(data->getBuffer()), data->getSize()};
    }
};

// The marker keeps a missing entry apart from an empty string; an entry that is not a string
// counts as missing too. The value is returned as stored, so UTF-16 text still has its byte-order
// mark.
std::string info_string(QPDFObjectHandle info, const char* key) {
    auto value = info.getKey(key);
    return value.isString() ? value.getStringValue() : "<absent>";
}

// ---------------------------------------------------------------------------------------
// The packet

TEST(PdfXmpPacket, full_record_is_laid_out_line_by_line) {
    MetadataForWrite m;
    m.metadata.title = "T & <b>";
    m.metadata.description = "D \"q\"";
    m.authors = {"A One", "B Two"};
    m.metadata.publisher = "P";
    m.metadata.language = "en";
    m.metadata.published_date = "2020-01-15";
    m.categories = {"c1", "c2"};
    m.metadata.series_name = "S";
    m.metadata.series_number = 3.0;
    m.metadata.subtitle = "Sub";
    m.metadata.isbn_13 = "9780000000001";
    m.metadata.isbn_10 = "0000000001";
    m.metadata.asin = "B0";
    m.metadata.page_count = 321;
    m.metadata.series_total = 7;
    m.moods = {"dark", "tense"};
    m.tags = {"t1"};
    m.metadata.amazon_rating = 4;
    // Ratings are written with two decimals: 3.456 becomes 3.46. 4.125 is exact in binary, a true
    // tie, and goes to the even 4.12, while the double nearest 0.005 lies slightly above it and
    // becomes 0.01.
    m.metadata.goodreads_rating = 3.456;
    m.metadata.hardcover_rating = 4.125;
    m.metadata.lubimyczytac_rating = 0.005;
    m.metadata.ranobedb_rating = 10;
    m.metadata.goodreads_id = "g";
    m.metadata.hardcover_id = "h";
    m.metadata.google_id = "go";
    m.metadata.comicvine_id = "cv";
    m.metadata.audible_id = "au";
    m.metadata.lubimyczytac_id = "lc";
    m.metadata.ranobedb_id = "rb";
    // These two fields have no element in the packet; the comparison of the whole text below would
    // show them if they did.
    m.metadata.narrator = "not written";
    m.metadata.hardcover_book_id = "not written";

    // Title and description are language alternatives, while creators, publisher, language and
    // subjects are bags. The series appears twice, once for calibre and once in the folioark
    // namespace. In text, & < > are escaped but quotes stay, and several moods are joined with ";
    // ".
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "    <rdf:Description\n"
        "      xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        "      xmlns:calibre=\"http://calibre-ebook.com/xmp-namespace\"\n"
        "      xmlns:folioark=\"http://folioark.app/\">\n"
        "      <dc:title>\n"
        "        <rdf:Alt>\n"
        "          <rdf:li xml:lang=\"x-default\">T &amp; &lt;b&gt;</rdf:li>\n"
        "        </rdf:Alt>\n"
        "      </dc:title>\n"
        "      <dc:description>\n"
        "        <rdf:Alt>\n"
        "          <rdf:li xml:lang=\"x-default\">D \"q\"</rdf:li>\n"
        "        </rdf:Alt>\n"
        "      </dc:description>\n"
        "      <dc:creator>\n"
        "        <rdf:Bag>\n"
        "          <rdf:li>A One</rdf:li>\n"
        "          <rdf:li>B Two</rdf:li>\n"
        "        </rdf:Bag>\n"
        "      </dc:creator>\n"
        "      <dc:publisher>\n"
        "        <rdf:Bag>\n"
        "          <rdf:li>P</rdf:li>\n"
        "        </rdf:Bag>\n"
        "      </dc:publisher>\n"
        "      <dc:language>\n"
        "        <rdf:Bag>\n"
        "          <rdf:li>en</rdf:li>\n"
        "        </rdf:Bag>\n"
        "      </dc:language>\n"
        "      <dc:date>2020-01-15</dc:date>\n"
        "      <dc:subject>\n"
        "        <rdf:Bag>\n"
        "          <rdf:li>c1</rdf:li>\n"
        "          <rdf:li>c2</rdf:li>\n"
        "        </rdf:Bag>\n"
        "      </dc:subject>\n"
        "      <calibre:series>S</calibre:series>\n"
        "      <calibre:series_index>3</calibre:series_index>\n"
        "      <folioark:series>S</folioark:series>\n"
        "      <folioark:seriesNumber>3</folioark:seriesNumber>\n"
        "      <folioark:subtitle>Sub</folioark:subtitle>\n"
        "      <folioark:isbn13>9780000000001</folioark:isbn13>\n"
        "      <folioark:isbn10>0000000001</folioark:isbn10>\n"
        "      <folioark:asin>B0</folioark:asin>\n"
        "      <folioark:pageCount>321</folioark:pageCount>\n"
        "      <folioark:seriesTotal>7</folioark:seriesTotal>\n"
        "      <folioark:moods>dark; tense</folioark:moods>\n"
        "      <folioark:tags>t1</folioark:tags>\n"
        "      <folioark:amazonRating>4.00</folioark:amazonRating>\n"
        "      <folioark:goodreadsRating>3.46</folioark:goodreadsRating>\n"
        "      <folioark:hardcoverRating>4.12</folioark:hardcoverRating>\n"
        "      <folioark:lubimyczytacRating>0.01</folioark:lubimyczytacRating>\n"
        "      <folioark:ranobedbRating>10.00</folioark:ranobedbRating>\n"
        "      <folioark:goodreadsId>g</folioark:goodreadsId>\n"
        "      <folioark:hardcoverId>h</folioark:hardcoverId>\n"
        "      <folioark:googleId>go</folioark:googleId>\n"
        "      <folioark:comicvineId>cv</folioark:comicvineId>\n"
        "      <folioark:audibleId>au</folioark:audibleId>\n"
        "      <folioark:lubimyczytacId>lc</folioark:lubimyczytacId>\n"
        "      <folioark:ranobedbId>rb</folioark:ranobedbId>\n"
        "    </rdf:Description>\n"
        "  </rdf:RDF>\n"
        "</x:xmpmeta>";
    EXPECT_EQ(pdf_xmp_packet(m), expected);

    // The XMP reader takes back what the packet carries.
    const auto read = parse_xmp(expected, fresh_budget());
    // Stops the test here if parsing failed, since the lines below dereference the optional.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->title, "T & <b>");
    EXPECT_EQ(read->authors, m.authors);
    EXPECT_EQ(read->series_name, "S");
    EXPECT_EQ(read->series_number, 3.0);
    EXPECT_EQ(read->isbn_13, "9780000000001");
    // 3.46 and not 3.456: the second rounding step already happened in the packet.
    EXPECT_EQ(read->goodreads_rating, 3.46);
    EXPECT_EQ(read->moods, (std::vector<std::string>{"dark", "tense"}));
    EXPECT_EQ(read->ranobedb_id, "rb");
}

TEST(PdfXmpPacket, numbers_are_written_in_their_short_forms) {
    struct Case {
        double series_number;
        std::string text;
    };
    // Whole values lose their fraction, others keep the shortest digits that name them, and 1e21
    // is spelled out as a 1 with 21 zeros instead of an exponent.
    for (const auto& [value, text] : {Case{3.0, "3"}, Case{2.5, "2.5"}, Case{0.1, "0.1"}, Case{1e21, "1000000000000000000000"},
                                      Case{12.75, "12.75"}}) {
        MetadataForWrite m;
        m.metadata.series_name = "S";
        m.metadata.series_number = value;
        // Searching up to the closing tag makes the match exact: "2.5" would not be found in an
        // element holding 2.55.
        EXPECT_NE(pdf_xmp_packet(m).find("<folioark:seriesNumber>" + text + "</"), std::string::npos) << text;
    }
}

TEST(PdfXmpPacket, series_number_without_a_name_writes_no_series) {
    MetadataForWrite m;
    m.metadata.series_number = 2;
    const auto packet = pdf_xmp_packet(m);
    // The bare word covers the calibre and folioark elements at once, index and number included;
    // the namespace declarations do not contain it.
    EXPECT_EQ(packet.find("series"), std::string::npos);
    EXPECT_EQ(packet.find("dc:title"), std::string::npos);  // empty title
}

TEST(PdfXmpPacket, clear_flags_drop_their_elements) {
    auto m = book();
    // Every field below gets a value, so an element that is missing afterwards was dropped because
    // of its flag.
    m.metadata.language = "en";
    m.metadata.published_date = "2001";
    m.metadata.isbn_13 = "978";
    m.metadata.isbn_10 = "123";
    m.metadata.asin = "kept: no clear test";
    auto& c = m.clear_flags;
    c.title = c.description = c.authors = c.publisher = c.language = c.published_date = c.categories = c.isbn_13 =
        c.isbn_10 = c.asin = true;
    const auto packet = pdf_xmp_packet(m);
    for (const char* gone : {"dc:title", "dc:description", "dc:creator", "dc:publisher", "dc:language", "dc:date",
                             "dc:subject", "isbn13", "isbn10"}) {
        EXPECT_EQ(packet.find(gone), std::string::npos) << gone;
    }
    // The asin flag is set like the others, yet the element stays: the packet does not consult
    // that flag.
    EXPECT_NE(packet.find("<folioark:asin>"), std::string::npos);
}

TEST(PdfXmpPacket, control_characters_xml_cannot_carry_are_dropped) {
    MetadataForWrite m;
    // The explicit length of 10 carries the text past its embedded zero byte. The literal is split
    // so that the letters b and e are not read as further hex digits. Of the control characters,
    // tab and newline survive.
    m.metadata.description = std::string("a\x01" "b\tc\x1f" "\nd\x00" "e", 10);
    m.tags = {"t\x0b"};
    const auto packet = pdf_xmp_packet(m);
    EXPECT_NE(packet.find(">ab\tc\nde</rdf:li>"), std::string::npos) << packet;
    EXPECT_NE(packet.find("<folioark:tags>t</folioark:tags>"), std::string::npos) << packet;
}

TEST(PdfXmpPacket, empty_publisher_is_a_bag_with_an_empty_item) {
    auto m = book();
    // An empty publisher still counts as a value, whereas an empty title produces no element.
    m.metadata.publisher = "";
    EXPECT_NE(pdf_xmp_packet(m).find("<dc:publisher>\n        <rdf:Bag>\n          <rdf:li></rdf:li>"), std::string::npos);
}

TEST(PdfTextString, ascii_stays_and_the_rest_becomes_utf16_with_a_mark) {
    EXPECT_EQ(pdf_text_string("Plain (title) & more"), "Plain (title) & more");
    // U+00E9 becomes 00 E9 after the mark FE FF. The length must be given because the bytes
    // contain a zero.
    EXPECT_EQ(pdf_text_string("é"), std::string("\xFE\xFF\x00\xE9", 4));
    // One character outside ASCII switches the whole string, the plain a included. U+1F600 less
    // 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
    EXPECT_EQ(pdf_text_string("a😀"), std::string("\xFE\xFF\x00" "a" "\xD8\x3D\xDE\x00", 8));
    // Control characters mean other things in PDFDocEncoding.
    EXPECT_EQ(pdf_text_string("\x18"), std::string("\xFE\xFF\x00\x18", 4));
}

// ---------------------------------------------------------------------------------------
// Written files, checked by outside tools

struct ToolCase {
    const char* fixture;
    // Whether the fixture ends in a cross-reference stream instead of a classic table; the output
    // is expected to keep the same form.
    bool xref_stream;
};
// gtest finds this by argument type, so it must share the namespace of ToolCase. Without it,
// failures would show the struct as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.fixture; }

// Runs the same checks on each fixture in the list below; the parameter names the file and its
// cross-reference form.
class WrittenPdf : public ::testing::TestWithParam<ToolCase> {};

TEST_P(WrittenPdf, passes_the_outside_checkers_and_keeps_every_object_number) {
    ScratchDir dir;
    const auto m = book();
    const auto written = write_copy(dir, GetParam().fixture, m);
    // After a successful write the temporary file is gone: for ghostscript.pdf that would be
    // ghostscript.pdf.tmp.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / (std::filesystem::path(GetParam().fixture).stem().string() + ".pdf.tmp")));

    const auto check = run("qpdf --check " + quoted(written.path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;

    // The encoding is fixed so that the title comes out as the same UTF-8 bytes the record holds,
    // whatever the locale.
    const auto info = run("pdfinfo -enc UTF-8 " + quoted(written.path));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Title:           " + m.metadata.title + "\n"), std::string::npos) << info.output;
    // The Info dictionary has one string per entry, so authors are joined with a comma and
    // categories with a semicolon.
    EXPECT_NE(info.output.find("Author:          Ann Author, Ben Writer\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Keywords:        Fiction; Ghosts\n"), std::string::npos) << info.output;
    const auto meta = run("pdfinfo -meta " + quoted(written.path));
    EXPECT_NE(meta.output.find(pdf_xmp_packet(m)), std::string::npos) << meta.output;
    // An XMP parser of its own reads the packet.
    const auto xmp = run("exiftool -s3 -sep '|' -XMP-dc:Title -XMP-dc:Creator -XMP-dc:Subject " + quoted(written.path));
    EXPECT_EQ(xmp.output, m.metadata.title + "\nAnn Author|Ben Writer\nFiction|Ghosts\n");

    // Read back by our own reader.
    const auto read = pdf::read_pdf_document(written.path, fresh_budget());
    EXPECT_EQ(read.title, m.metadata.title);
    EXPECT_EQ(read.authors, m.authors);
    EXPECT_EQ(read.categories, m.categories);
    ASSERT_TRUE(read.xmp_packet.has_value());
    EXPECT_EQ(*read.xmp_packet, pdf_xmp_packet(m));

    // Version header and cross-reference form as loaded.
    EXPECT_EQ(written.before.substr(written.before.find("%PDF-"), 8), testing::read_file(written.path).substr(0, 8));
    Loaded before_pdf(any_fixture(GetParam().fixture));
    Loaded after_pdf(written.path);
    // The dictionary of a cross-reference stream doubles as the trailer, so its /Type shows which
    // form was written.
    EXPECT_EQ(after_pdf.pdf->getTrailer().getKey("/Type").isNameAndEquals("/XRef"), GetParam().xref_stream);
    // The leading newline keeps "startxref" from matching, since that keyword is present in both
    // forms.
    EXPECT_EQ(after_pdf.bytes.find("\nxref\n") != std::string::npos, !GetParam().xref_stream);

    // Every object the file had is still there under its number, unchanged unless it is
    // one the writer rewrites.
    const auto rewritten = std::set<QPDFObjGen>{before_pdf.info().getObjGen(), before_pdf.pdf->getRoot().getObjGen(),
                                                before_pdf.metadata().getObjGen()};
    auto after_table = after_pdf.pdf->getXRefTable();
    int compared = 0;
    for (const auto& [og, entry] : before_pdf.pdf->getXRefTable()) {
        auto old_object = before_pdf.pdf->getObjectByObjGen(og);
        // Object streams and cross-reference streams are packaging for other objects, so they need
        // not survive the write.
        if (old_object.isStream() && (old_object.getDict().isDictionaryOfType("/ObjStm") ||
                                      old_object.getDict().isDictionaryOfType("/XRef"))) {
            continue;
        }
        // Checked before the lookup below, because operator[] on the map would add a missing
        // entry.
        ASSERT_EQ(after_table.count(og), 1u) << og.unparse();
        // Type 1 is an object at its own offset in the file, so objects that came out of an object
        // stream are now written singly.
        EXPECT_EQ(after_table[og].getType(), 1) << og.unparse();
        if (rewritten.count(og) != 0) continue;
        auto new_object = after_pdf.pdf->getObjectByObjGen(og);
        if (old_object.isStream()) {
            // Streams are compared by length twice, as stored and after decoding.
            EXPECT_EQ(old_object.getRawStreamData()->getSize(), new_object.getRawStreamData()->getSize()) << og.unparse();
            EXPECT_EQ(old_object.getStreamData()->getSize(), new_object.getStreamData()->getSize()) << og.unparse();
        } else {
            // Prints the object's content instead of its reference. References inside it still
            // show as numbers, so a renumbered target would make the texts differ.
            EXPECT_EQ(old_object.unparseResolved(), new_object.unparseResolved()) << og.unparse();
        }
        ++compared;
    }
    // Guards against a loop that skipped everything and so proved nothing.
    EXPECT_GE(compared, 2);
    EXPECT_EQ(after_pdf.pdf->getAllPages().size(), before_pdf.pdf->getAllPages().size());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WrittenPdf,
    ::testing::Values(ToolCase{"ghostscript.pdf", false},   // ghostscript's pdfwrite
                      ToolCase{"object_streams.pdf", true},  // qpdf: object streams, xref stream
                      ToolCase{"exiftool_xmp.pdf", false},   // exiftool's incremental update
                      ToolCase{"calibre.pdf", false},        // pandoc's HTML printed by calibre
                      ToolCase{"linearized.pdf", false},     // qpdf --linearize
                      ToolCase{"no_info.pdf", false}, ToolCase{"direct_info.pdf", false},
                      ToolCase{"metadata_dict.pdf", false}, ToolCase{"dangling.pdf", false}),
    [](const auto& info) {
        std::string name = info.param.fixture;
        // gtest test names may not contain a dot, so "no_info.pdf" becomes "no_info".
        return name.substr(0, name.find('.'));
    });

// ---------------------------------------------------------------------------------------
// Object numbers of the Info dictionary and the Metadata stream

TEST(PdfMetadataWriter, new_objects_take_the_numbers_above_the_highest) {
    ScratchDir dir;
    // Measured on the fixture itself, as write_copy hands back a file that already has the new
    // objects.
    const auto highest = Loaded(any_fixture("no_info.pdf")).highest();
    const auto written = write_copy(dir, "no_info.pdf", book());
    Loaded after(written.path);
    // The Info dictionary is numbered first and the Metadata stream second, with no gap.
    EXPECT_EQ(after.info().getObjGen(), QPDFObjGen(highest + 1, 0));
    EXPECT_EQ(after.metadata().getObjGen(), QPDFObjGen(highest + 2, 0));
    EXPECT_EQ(after.highest(), highest + 2);
    auto keys = after.info().getKeys();
    // Exactly the entries the record supplies; a new dictionary gets no producer or dates of its
    // own.
    EXPECT_EQ(keys, (std::set<std::string>{"/Author", "/Keywords", "/Publisher", "/Subject", "/Title"}));
}

TEST(PdfMetadataWriter, a_number_that_a_reference_already_names_is_not_taken) {
    // The catalog refers to object 9, which the file lacks: a new object numbered 9 would
    // silently become the target of that reference, so new objects go above every number in
    // use or referred to.
    ScratchDir dir;
    const auto written = write_copy(dir, "dangling.pdf", book());
    Loaded after(written.path);
    // The missing object 9 counts as the highest number, so the new ones are 10 and 11.
    EXPECT_EQ(after.info().getObjGen(), QPDFObjGen(10, 0));
    EXPECT_EQ(after.metadata().getObjGen(), QPDFObjGen(11, 0));
    // The reference still leads nowhere, and qpdf reads such a reference as null.
    EXPECT_TRUE(after.pdf->getRoot().getKey("/Extra").isNull());
}

TEST(PdfMetadataWriter, a_number_reused_by_an_update_keeps_its_newest_generation) {
    ScratchDir dir;
    const auto written = write_copy(dir, "reused_number.pdf", book());
    const auto check = run("qpdf --check " + quoted(written.path));
    EXPECT_EQ(check.status, 0) << check.output;
    Loaded after(written.path);
    const auto table = after.pdf->getXRefTable();
    // Object 4 exists in the output as generation 1 alone; the replaced generation 0 must not come
    // back.
    EXPECT_EQ(table.count(QPDFObjGen(4, 1)), 1u);
    EXPECT_EQ(table.count(QPDFObjGen(4, 0)), 0u);
    auto page = after.pdf->getAllPages().at(0);
    EXPECT_EQ(page.getKey("/Extra").getStringValue(), "new four");
    // The second generation does not raise the highest number, so the next free one is 5.
    EXPECT_EQ(after.info().getObjGen(), QPDFObjGen(5, 0));
}

TEST(PdfMetadataWriter, a_direct_info_gives_way_to_a_new_empty_dictionary) {
    ScratchDir dir;
    const auto highest = Loaded(any_fixture("direct_info.pdf")).highest();
    MetadataForWrite m;
    m.metadata.title = "Fresh";
    const auto written = write_copy(dir, "direct_info.pdf", m);
    Loaded after(written.path);
    // A dictionary written straight into the trailer has no number to keep, so it gets the next
    // free one.
    EXPECT_EQ(after.info().getObjGen(), QPDFObjGen(highest + 1, 0));
    // The record sets just a title, so any further key here would have come from the old
    // dictionary.
    EXPECT_EQ(after.info().getKeys(), (std::set<std::string>{"/Title"}));
    EXPECT_EQ(info_string(after.info(), "/Title"), "Fresh");
}

TEST(PdfMetadataWriter, an_existing_metadata_stream_keeps_its_number_and_loses_its_packet) {
    for (const char* fixture : {"exiftool_xmp.pdf", "calibre.pdf", "object_streams.pdf"}) {
        ScratchDir dir;
        Loaded before(any_fixture(fixture));
        const auto number = before.metadata().getObjGen();
        const auto info_number = before.info().getObjGen();
        const auto highest = before.highest();
        const auto written = write_copy(dir, fixture, book());
        Loaded after(written.path);
        EXPECT_EQ(after.metadata().getObjGen(), number) << fixture;
        EXPECT_EQ(after.info().getObjGen(), info_number) << fixture;
        // At most the old highest: object stream containers may disappear and lower it, but no new
        // number may be added.
        EXPECT_LE(after.highest(), highest) << fixture;
        const auto packet = after.packet();
        EXPECT_EQ(packet, pdf_xmp_packet(book())) << fixture;
        auto dict = after.metadata().getDict();
        // The exact key set shows that nothing of the old stream dictionary remains, such as a
        // /Filter, which would make readers decode plain text.
        EXPECT_EQ(dict.getKeys(), (std::set<std::string>{"/Length", "/Subtype", "/Type"})) << fixture;
        EXPECT_EQ(dict.getKey("/Length").getIntValue(), static_cast<long long>(packet.size())) << fixture;
        // The closing tag is 12 characters long; the stream ends right after it, without padding.
        EXPECT_EQ(packet.substr(packet.size() - 12), "</x:xmpmeta>");
    }
}

TEST(PdfMetadataWriter, a_metadata_entry_that_is_no_stream_is_replaced_under_its_number) {
    ScratchDir dir;
    const auto written = write_copy(dir, "metadata_dict.pdf", book());
    Loaded after(written.path);
    // Object 4 was a dictionary in the fixture; keeping the number lets the catalog's reference
    // stand.
    EXPECT_EQ(after.metadata().getObjGen(), QPDFObjGen(4, 0));
    ASSERT_TRUE(after.metadata().isStream());
    EXPECT_EQ(after.packet(), pdf_xmp_packet(book()));
    EXPECT_EQ(after.highest(), 5);  // the displaced dictionary is not written anywhere
    // An entry that was already in the Info dictionary and has no counterpart in the record
    // survives.
    EXPECT_EQ(info_string(after.info(), "/Creator"), "hand");
}

// ---------------------------------------------------------------------------------------
// Info entries

TEST(PdfMetadataWriter, info_entries_follow_the_record_and_its_clear_flags) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer. Each one alters or
        // replaces the record that book() returns.
        void (*edit)(MetadataForWrite&);
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"absent fields keep the old values",
         [](MetadataForWrite& m) { m = MetadataForWrite{}; },
         {{"/Title", "Ghost Title"},
          {"/Author", "Ann Author and Ben Writer & Cat Poet; Dee Smith"},
          {"/Subject", "A subject line"},
          {"/Keywords", "fiction; ghosts, test"},
          {"/Publisher", "<absent>"}}},
        {"clear flags remove the entries even without values",
         [](MetadataForWrite& m) {
             // The title has a value and a clear flag together, and the flag wins.
             m = MetadataForWrite{};
             m.metadata.title = "Ignored";
             auto& c = m.clear_flags;
             c.title = c.authors = c.description = c.categories = c.publisher = true;
         },
         {{"/Title", "<absent>"}, {"/Author", "<absent>"}, {"/Subject", "<absent>"}, {"/Keywords", "<absent>"}}},
        {"raw characters in the Info, ASCII as it stands",
         [](MetadataForWrite& m) {
             m.metadata.title = "Cats & <Dogs>";
             // An empty publisher writes an empty string, unlike an unset one, which leaves the
             // entry out in the first case.
             m.metadata.publisher = "";
         },
         {{"/Title", "Cats & <Dogs>"}, {"/Publisher", ""}, {"/Subject", "A description"}}},
        {"non-ASCII text as UTF-16BE with a byte-order mark",
         [](MetadataForWrite& m) { m.authors = {"Zoë"}; },
         {{"/Author", std::string("\xFE\xFF\x00Z\x00o\x00\xEB", 8)}}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // Built anew for each case, so that one case's edits do not reach the next.
        auto m = book();
        c.edit(m);
        const auto written = write_copy(dir, "ghostscript.pdf", m);
        Loaded after(written.path);
        for (const auto& [key, value] : c.expected) EXPECT_EQ(info_string(after.info(), key.c_str()), value) << c.name << key;
        // Entries the writer does not own stay.
        EXPECT_EQ(info_string(after.info(), "/CreationDate"), "D:20200115123000+02'00'") << c.name;
        // The value depends on the tool that made the fixture, so its presence as a string is
        // enough.
        EXPECT_TRUE(after.info().getKey("/Producer").isString()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Failures leave the file as it was

TEST(PdfMetadataWriter, unreadable_documents_are_parse_errors_and_stay_untouched) {
    for (const char* fixture : {"not_a.pdf", "damaged.pdf", "encrypted_open.pdf", "encrypted_locked.pdf"}) {
        ScratchDir dir;
        const auto bytes = testing::read_file(any_fixture(fixture));
        const auto path = dir.write(fixture, bytes);
        // Caught by hand instead of with EXPECT_THROW, because the kind and the message are
        // examined as well.
        try {
            PdfMetadataWriter{}.write_metadata(path.string(), book());
            // ADD_FAILURE does not end the test, so the remaining fixtures still run.
            ADD_FAILURE() << fixture << " was written";
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse) << fixture;
            // rfind with position 0 can match at the very start alone, so this tests for a prefix.
            EXPECT_EQ(e.message().rfind("Invalid PDF: ", 0), 0u) << fixture << ": " << e.message();
        }
        EXPECT_EQ(testing::read_file(path), bytes) << fixture;
    }
    ScratchDir dir;
    try {
        PdfMetadataWriter{}.write_metadata((dir.path() / "missing.pdf").string(), book());
        ADD_FAILURE() << "a missing file was written";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
        EXPECT_EQ(e.message().rfind("Invalid PDF: ", 0), 0u) << e.message();
    }
    // The failed call must not leave a new file at the path either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.pdf"));
}

TEST(PdfMetadataWriter, a_failing_save_leaves_the_original_byte_for_byte) {
    ScratchDir dir;
    const auto bytes = testing::read_file(fixture2("pdf/ghostscript.pdf"));
    const auto path = dir.write("book.pdf", bytes);
    // A directory where the temporary file should go: it cannot be created, whoever runs.
    std::filesystem::create_directory(dir.path() / "book.pdf.tmp");
    try {
        PdfMetadataWriter{}.write_metadata(path.string(), book());
        ADD_FAILURE() << "the save did not fail";
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
        // Loading and saving both report the kind Parse; the message prefix tells the two apart.
        EXPECT_EQ(e.message().rfind("PDF save error: ", 0), 0u) << e.message();
    }
    EXPECT_EQ(testing::read_file(path), bytes);
}

TEST(PdfMetadataWriter, a_file_whose_cross_reference_is_off_comes_out_whole) {
    // A wrong startxref offset, as left by an editor that appended without fixing it: the
    // loader rebuilds the table from the objects, and the output has a correct one.
    ScratchDir dir;
    auto bytes = testing::read_file(fixture2("pdf/ghostscript.pdf"));
    // The last startxref is the one a reader starts from, so the search runs from the end.
    const auto at = bytes.rfind("startxref\n");
    ASSERT_NE(at, std::string::npos);
    // Replaces the keyword and its offset up to the line break before %%EOF, so the end marker
    // stays in place.
    bytes.replace(at, bytes.find("\n%%EOF", at) - at, "startxref\n17");
    const auto path = dir.write("book.pdf", bytes);
    PdfMetadataWriter{}.write_metadata(path.string(), book());
    const auto check = run("qpdf --check " + quoted(path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
    const auto read = pdf::read_pdf_document(path, fresh_budget());
    // All three pages are found, so the rebuilt table covered the page tree.
    EXPECT_EQ(read.page_count, 3);
    EXPECT_EQ(read.title, book().metadata.title);
}

TEST(PdfMetadataWriter, writing_twice_keeps_the_numbers_of_the_first_write) {
    // The first fixture gains its Info and Metadata objects in the first write; the second already
    // has both.
    for (const char* fixture : {"no_info.pdf", "object_streams.pdf"}) {
        ScratchDir dir;
        const auto first = write_copy(dir, fixture, book());
        // Holds its own copy of the bytes, so the writes that follow do not change what it
        // reports.
        Loaded once(first.path);
        MetadataForWrite m = book();
        m.metadata.title = "Second";
        PdfMetadataWriter{}.write_metadata(first.path.string(), m);
        Loaded twice(first.path);
        EXPECT_EQ(twice.info().getObjGen(), once.info().getObjGen()) << fixture;
        EXPECT_EQ(twice.metadata().getObjGen(), once.metadata().getObjGen()) << fixture;
        EXPECT_EQ(twice.highest(), once.highest()) << fixture;
        // Nothing accumulates: the same metadata written again gives the same bytes.
        PdfMetadataWriter{}.write_metadata(first.path.string(), m);
        // The file now holds the result of the third write, while twice still has the bytes of the
        // second.
        EXPECT_EQ(testing::read_file(first.path), twice.bytes) << fixture;
        EXPECT_EQ(info_string(twice.info(), "/Title"), "Second") << fixture;
        EXPECT_EQ(run("qpdf --check " + quoted(first.path)).status, 0) << fixture;
    }
}

}  // namespace
}  // namespace folioark::media::writer
