/*
 * Checks how an EPUB's package document is rebuilt around a metadata record and how the book file
 * is rewritten with it. The EpubPackageDocument tests feed small packages made by package() to
 * rebuild_package_document and match parts of the returned text. The EpubMetadataWriter tests run
 * write_metadata on scratch copies of whole books, then read them back with EpubProcessor, inspect
 * the package through package_of, and in several cases ask epubcheck. The last test drives
 * ZipRewriter directly to check its limit on decompressed bytes. Failure tests expect a MediaError
 * of a given kind, and those on whole books also expect unchanged bytes.
 */
#include "media/writer/epub_metadata_writer.hpp"

#include "media/opf/opf.hpp"
#include "media/processor/epub_processor.hpp"
#include "media/writer/writer_test_support.hpp"
#include "media/writer/zip_rewrite.hpp"
#include "media/xml/xml_document.hpp"
#include "media/zip/zip_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "media/test_budget.hpp"

#include <regex>

using folioark::media::testing::fresh_budget;

namespace folioark::media::writer {
namespace {

using namespace test_support;
using ::folioark::media::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Passed in as the modification time, so the rebuilt text is the same on each run and can be
// compared literally. write_metadata takes no such argument, so the whole-file tests count the
// dcterms:modified entries instead of comparing their value.
constexpr std::string_view modified = "2026-12-17T01:02:03Z";

// Finds the package through the archive itself, so the tests need not know where each book keeps
// its OPF. Finding the path and reading the entry each get a budget of their own.
std::string package_of(const std::filesystem::path& epub) {
    const auto archive = zip::ZipArchive::open(epub);
    return processor::epub::read_entry_text(archive, opf::find_package_path(archive, fresh_budget()), fresh_budget());
}

// The search resumes one character after the last hit, so overlapping matches count: "aa" occurs
// twice in "aaa". How the needle ends matters to callers: "<dc:identifier" also counts elements
// with attributes, "<dc:identifier>" only those without.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A package around the given metadata children and manifest.
std::string package(std::string_view metadata, std::string_view attributes = R"( version="3.0" unique-identifier="uid")",
                    std::string_view manifest = R"(<manifest><item id="ch1" href="c.xhtml" media-type="application/xhtml+xml"/></manifest>)") {
    // The attributes are pasted directly behind the xmlns value, so a caller's string has to begin
    // with a space. Metadata declares the opf prefix, without which a test's opf:scheme attribute
    // would not parse. The default manifest holds the item ch1, which gives refinements something
    // outside the metadata to point at.
    return std::string(R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf")") + std::string(attributes) +
           R"(><metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">)" +
           std::string(metadata) + "</metadata>" + std::string(manifest) + "<spine/></package>";
}

// A record with nothing but a title keeps other record values out of the output, so a test sees
// mainly what the rebuild takes over from the source.
MetadataForWrite titled(std::string title) {
    MetadataForWrite record;
    record.metadata.title = std::move(title);
    return record;
}

// ---- the package document --------------------------------------------------------------

TEST(EpubPackageDocument, WritesTheRecordInItsOrder) {
    const auto record = full_record();
    // The source has an old title and a unique identifier. The title gives way to the record's,
    // while the identifier is carried over and lands behind the elements made from the record.
    const std::string out = epub::rebuild_package_document(
        package(R"(<dc:identifier id="uid">urn:uuid:1111</dc:identifier><dc:title>Old</dc:title>)"), record, modified);
    // The text runs from the opening metadata tag to the closing one, so any extra, missing or
    // moved child fails the match. The series is written twice, as an EPUB 3 collection and as
    // calibre's name/content pair, for readers that know only one of them. The modification date
    // comes last.
    const std::string expected_metadata =
        R"(<metadata><dc:title>The Marram &amp; &lt;Dune&gt;</dc:title><dc:creator>Ines Marlowe</dc:creator>)"
        R"(<dc:creator>Teo Brandt</dc:creator><dc:publisher>Saltmarsh Books</dc:publisher><dc:language>en</dc:language>)"
        R"(<dc:description>Grasses that hold the coast together.</dc:description><dc:date>2021-03-07</dc:date>)"
        R"(<dc:subject>Nature</dc:subject><dc:subject>Botany</dc:subject>)"
        R"(<dc:identifier id="isbn13">urn:isbn:9781234567897</dc:identifier>)"
        R"(<meta property="belongs-to-collection">Coastal Botany</meta><meta property="group-position">3</meta>)"
        R"(<meta name="calibre:series" content="Coastal Botany"/><meta name="calibre:series_index" content="3"/>)"
        R"(<meta property="folioark:subtitle">A Field Guide</meta><meta property="folioark:ISBN10">123456789X</meta>)"
        R"(<meta property="folioark:pageCount">212</meta><meta property="folioark:asin">B00TESTASN</meta>)"
        R"(<meta property="folioark:seriesTotal">7</meta><meta property="folioark:moods">calm; dark</meta>)"
        R"(<meta property="folioark:tags">coast; field guide</meta><meta property="folioark:amazonRating">4.50</meta>)"
        R"(<meta property="folioark:goodreadsId">4242</meta><dc:identifier id="uid">urn:uuid:1111</dc:identifier>)"
        R"(<meta property="dcterms:modified">2026-12-17T01:02:03Z</meta></metadata>)";
    EXPECT_THAT(out, HasSubstr(expected_metadata));
    // Properties such as folioark:subtitle need their prefix declared on the package, hence the
    // prefix attribute next to the book's own version and unique-identifier.
    EXPECT_THAT(out, HasSubstr(
                         R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" )"
                         R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:folioark="http://folioark.app/ns/opf/1.0/" )"
                         R"(version="3.0" unique-identifier="uid" prefix="folioark: http://folioark.app/ns/opf/1.0/">)"));
}

TEST(EpubPackageDocument, NumbersUseTheirShortestForms) {
    struct Case {
        double series_number;
        double rating;
        const char* position;
        const char* rating_text;
    };
    // The series number drops needless digits, 3.0 becoming 3, while a rating always shows two
    // decimals. 4.125 is exact in binary and lies halfway between 4.12 and 4.13, so rounding to
    // the even digit gives 4.12.
    for (const Case& c : {Case{3.0, 4.5, "3", "4.50"}, Case{2.5, 3.0, "2.5", "3.00"}, Case{0.1, 4.125, "0.1", "4.12"}}) {
        auto record = titled("T");
        record.metadata.series_name = "S";
        record.metadata.series_number = c.series_number;
        record.metadata.goodreads_rating = c.rating;
        const std::string out = epub::rebuild_package_document(package(""), record, modified);
        // The same number is checked in both places it is written: the EPUB 3 group-position and
        // the content of calibre:series_index.
        EXPECT_THAT(out, HasSubstr(std::string(R"(<meta property="group-position">)") + c.position + "</meta>"));
        EXPECT_THAT(out, HasSubstr(std::string(R"(content=")") + c.position + R"("/>)"));
        EXPECT_THAT(out, HasSubstr(std::string(R"(goodreadsRating">)") + c.rating_text + "<"));
    }
}

TEST(EpubPackageDocument, ClearFlagsKeepFieldsOutButNotTheSeries) {
    auto record = full_record();
    record.clear_flags.authors = true;
    record.clear_flags.publisher = true;
    record.clear_flags.description = true;
    record.clear_flags.published_date = true;
    record.clear_flags.categories = true;
    record.clear_flags.isbn_13 = true;
    // Set on purpose although they have no effect: the series must appear in the output all the
    // same.
    record.clear_flags.series_name = true;
    record.clear_flags.series_number = true;
    const std::string out = epub::rebuild_package_document(package(""), record, modified);
    // "isbn13" is the id given to the written ISBN-13. The ISBN-10 is not cleared, and its
    // property is spelled ISBN10, so it cannot match this needle.
    for (const char* gone : {"dc:creator", "dc:publisher", "dc:description", "dc:date", "dc:subject", "isbn13"}) {
        EXPECT_THAT(out, Not(HasSubstr(gone))) << gone;
    }
    EXPECT_THAT(out, HasSubstr(R"(<meta property="belongs-to-collection">Coastal Botany</meta>)"));
}

// A package must keep a title and a language: a cleared or empty value falls back to the
// book's own, not to nothing.
TEST(EpubPackageDocument, ClearedTitleAndLanguageFallBackToTheBooksOwn) {
    // The first title holds only blanks and must be passed over, so the fallback is the first
    // title with text and not simply the first element.
    const std::string source = package(R"(<dc:title>  </dc:title><dc:title>Kept Title</dc:title><dc:language>fr</dc:language>)");
    auto record = titled("Record Title");
    record.clear_flags.title = true;
    record.clear_flags.language = true;
    std::string out = epub::rebuild_package_document(source, record, modified);
    EXPECT_THAT(out, HasSubstr("<dc:title>Kept Title</dc:title>"));
    EXPECT_THAT(out, Not(HasSubstr("Record Title")));
    EXPECT_THAT(out, HasSubstr("<dc:language>fr</dc:language>"));

    // Here neither the record nor the book offers a value. The title then becomes "Untitled", but
    // no language is invented and the element is left out.
    record = titled("");
    record.metadata.language = "";
    out = epub::rebuild_package_document(package(""), record, modified);
    EXPECT_THAT(out, HasSubstr("<dc:title>Untitled</dc:title>"));
    EXPECT_THAT(out, Not(HasSubstr("<dc:language")));
}

// The record has no ISBN, so dropping an old one does not depend on a replacement being written.
TEST(EpubPackageDocument, IdentifiersKeptOrDropped) {
    struct Case {
        const char* identifier;
        bool kept;
    };
    // Recognition goes by form, not by check digit: 0-306-40615-X is dropped although the right
    // digit for that number is 2. A bare 979 number stays unless an opf:scheme marks it as an
    // ISBN, and "ISBN" followed by a space is not a recognised prefix. A scheme attribute without
    // the opf prefix is in no namespace, so it does not count as a mark. An empty identifier is
    // dropped.
    const Case cases[] = {
        {"<dc:identifier>0-306-40615-X</dc:identifier>", false},
        {"<dc:identifier>urn:isbn:0306406152</dc:identifier>", false},
        {"<dc:identifier opf:scheme=\"ISBN\">9780306406157</dc:identifier>", false},
        {"<dc:identifier>979-10-90636-07-1</dc:identifier>", true},
        {"<dc:identifier>ISBN 9780306406157</dc:identifier>", true},
        // The forms the reader also takes an ISBN from: left in, they would be read back in
        // place of the ISBN written.
        {"<dc:identifier>ISBN:9788417890339</dc:identifier>", false},
        {"<dc:identifier>isbn:978-84-17890-33-9</dc:identifier>", false},
        {"<dc:identifier>URN:ISBN:9780306406157</dc:identifier>", false},
        {"<dc:identifier opf:scheme=\"isbn\">979-10-90636-07-1</dc:identifier>", false},
        {"<dc:identifier opf:scheme=\"ISBN13\">9791090636071</dc:identifier>", false},
        {"<dc:identifier scheme=\"ISBN\">979-10-90636-07-1</dc:identifier>", true},
        {"<dc:identifier></dc:identifier>", false},
        {"<dc:identifier opf:scheme=\"uuid\">urn:uuid:abcd</dc:identifier>", true},
    };
    for (const Case& c : cases) {
        // The unique identifier is there so that the rebuild need not make one up. It is written
        // with its id attribute, so the count of bare tags below sees only the identifier under
        // test.
        const std::string source =
            package(std::string(R"(<dc:identifier id="uid">urn:uuid:main</dc:identifier>)") + c.identifier);
        const std::string out = epub::rebuild_package_document(source, titled("T"), modified);
        // Everything kept is written as a bare dc:identifier: the scheme attribute is gone.
        EXPECT_EQ(count(out, "<dc:identifier>"), c.kept ? 1u : 0u) << c.identifier;
        EXPECT_THAT(out, Not(HasSubstr("scheme")));
    }
}

TEST(Epub2PackageDocument, KeepsVersionUniqueIdentifierAndCover) {
    // The source mixes what must survive, the unique identifier and the cover entry, with what
    // must go: the old title, a non-unique ISBN and a calibre timestamp. The cover entry matters
    // because EPUB 2 books commonly name their cover image through it.
    const std::string source = package(
        R"(<dc:title>Old</dc:title><dc:identifier id="uuid_id" opf:scheme="uuid">urn:uuid:e0c5</dc:identifier>)"
        R"(<dc:identifier opf:scheme="ISBN">9780306406157</dc:identifier><meta name="cover" content="cover-img"/>)"
        R"(<meta name="calibre:timestamp" content="2020"/>)",
        R"( version="2.0" unique-identifier="uuid_id")");
    auto record = titled("New");
    record.metadata.isbn_13 = "9780306406157";
    record.metadata.series_name = "S";
    record.metadata.series_number = 2.0;
    record.metadata.subtitle = "Sub";
    record.metadata.amazon_rating = 4.0;
    const std::string out = epub::rebuild_package_document(source, record, modified);
    // The closing bracket directly after unique-identifier is part of the match, so a further
    // package attribute would break it.
    EXPECT_THAT(out, HasSubstr(R"(version="2.0" unique-identifier="uuid_id">)"));
    // EPUB 2 metas have a name and a content, never a property.
    EXPECT_THAT(out, HasSubstr(R"(<meta name="calibre:series" content="S"/><meta name="calibre:series_index" content="2"/>)"
                               R"(<meta name="folioark:subtitle" content="Sub"/><meta name="folioark:amazonRating" content="4.00"/>)"));
    EXPECT_THAT(out, Not(HasSubstr("property=")));
    EXPECT_THAT(out, HasSubstr(R"(<dc:identifier id="uuid_id">urn:uuid:e0c5</dc:identifier>)"));
    EXPECT_THAT(out, HasSubstr(R"(<dc:identifier id="isbn13">urn:isbn:9780306406157</dc:identifier>)"));
    // The old ISBN equals the new one here. Exactly two elements show that it was replaced and not
    // written next to its own copy.
    EXPECT_EQ(count(out, "<dc:identifier"), 2u);
    EXPECT_THAT(out, HasSubstr(R"(<meta name="cover" content="cover-img"/>)"));
    EXPECT_THAT(out, Not(HasSubstr("calibre:timestamp")));
    // EPUB 2 knows neither the prefix attribute nor dcterms:modified.
    EXPECT_THAT(out, Not(HasSubstr("prefix=")));
    EXPECT_THAT(out, Not(HasSubstr("dcterms:modified")));
}

TEST(EpubPackageDocument, UniqueIdentifierNeverPointsAtNothing) {
    // The publication's identifier is an ISBN: it stays, under its id, beside the new ISBN-13.
    auto record = titled("T");
    // The unique identifier may not be dropped like other old ISBNs, because the package's
    // unique-identifier attribute names it by id and would then refer to a missing element.
    record.metadata.isbn_13 = "9781234567897";
    std::string out = epub::rebuild_package_document(
        package(R"(<dc:identifier id="uid">978-0-306-40615-7</dc:identifier>)"), record, modified);
    // Ahead of ours, so that a reader taking the last ISBN finds the record's.
    EXPECT_THAT(out, HasSubstr(R"(<dc:identifier id="uid">978-0-306-40615-7</dc:identifier>)"
                               R"(<dc:identifier id="isbn13">urn:isbn:9781234567897</dc:identifier>)"));
    EXPECT_EQ(count(out, "<dc:identifier"), 2u);

    // No version, no unique-identifier, no identifier: "3.0", "bookid", and an identifier for it.
    out = epub::rebuild_package_document(package("<dc:title>T</dc:title>", ""), titled("T"), modified);
    EXPECT_THAT(out, HasSubstr(R"(version="3.0" unique-identifier="bookid")"));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(<dc:identifier id="bookid">urn:uuid:[0-9a-f-]{36}</dc:identifier>)")))
        << out;

    // A package whose unique identifier is our own ISBN-13 from an earlier write: one element
    // with that id, the new value.
    out = epub::rebuild_package_document(
        package(R"(<dc:identifier id="isbn13">urn:isbn:9780306406157</dc:identifier>)",
                R"( version="3.0" unique-identifier="isbn13")"),
        record, modified);
    EXPECT_EQ(count(out, R"(id="isbn13")"), 1u);
    EXPECT_THAT(out, HasSubstr("urn:isbn:9781234567897"));
}

TEST(EpubPackageDocument, RefinementsSurviveOnlyWithTheirTarget) {
    // The chain is listed back to front: m3 refines m2, which comes later and refines the manifest
    // item ch1. A single forward pass would meet m3 before knowing that m2 is kept and would lose
    // it. The other three point at an old creator, at the ISBN this writer may add, and at the
    // unique identifier.
    const std::string source = package(
        R"(<dc:identifier id="uid">urn:uuid:1</dc:identifier><dc:creator id="c1">Old Author</dc:creator>)"
        R"(<meta refines="#m2" property="ex:depth" id="m3">2</meta>)"
        R"(<meta refines="#ch1" property="ex:note" id="m2">chapter</meta>)"
        R"(<meta refines="#c1" property="role">aut</meta>)"
        R"(<meta refines="#isbn13" property="identifier-type">15</meta>)"
        R"(<meta refines="#uid" property="identifier-type">uuid</meta>)");
    auto record = titled("T");
    // Without an ISBN in the record no element has the id isbn13, so the entry refining it goes,
    // as does the one for the old creator: creators are written without ids. Targets in the
    // manifest count as much as those in the metadata.
    std::string out = epub::rebuild_package_document(source, record, modified);
    EXPECT_THAT(out, HasSubstr(R"(ex:depth)"));
    EXPECT_THAT(out, HasSubstr(R"(<meta refines="#ch1" property="ex:note" id="m2")"));
    EXPECT_THAT(out, HasSubstr(R"(refines="#uid")"));
    EXPECT_THAT(out, Not(HasSubstr(R"(refines="#c1")")));
    EXPECT_THAT(out, Not(HasSubstr(R"(refines="#isbn13")")));
    // Document order is kept: the chain's first link still comes first.
    EXPECT_LT(out.find("ex:depth"), out.find("ex:note"));

    // Same source, but now an ISBN is written under the id isbn13, so the refinement that was
    // dropped before has a target and stays.
    record.metadata.isbn_13 = "9781234567897";
    out = epub::rebuild_package_document(source, record, modified);
    EXPECT_THAT(out, HasSubstr(R"(refines="#isbn13")"));
}

TEST(EpubPackageDocument, KeepsRenditionAndExactlyOneModified) {
    // The source has two modification dates, and its prefix attribute binds folioark to a foreign
    // address. Left as it is, that binding would give the properties written here another meaning.
    const std::string source = package(
        R"(<dc:identifier id="uid">x</dc:identifier><meta property="dcterms:modified">2001-01-01T00:00:00Z</meta>)"
        R"(<meta property="dcterms:modified">2002-01-01T00:00:00Z</meta>)"
        R"(<meta property="rendition:layout">pre-paginated</meta><meta property="rendition:spread">none</meta>)"
        R"(<meta property="media:duration">0:01:00</meta><meta property="ibooks:version">1</meta>)",
        R"( version="3.0" unique-identifier="uid" prefix="ibooks: http://vocabulary.itunes.apple.com/rdf/ibooks/vocabulary-extensions-1.0/ folioark: http://elsewhere/")");
    const std::string out = epub::rebuild_package_document(source, titled("T"), modified);
    // Both old dates are removed before the new one is added. EPUB 3 allows only one
    // dcterms:modified that refines nothing.
    EXPECT_EQ(count(out, "dcterms:modified"), 1u);
    EXPECT_THAT(out, HasSubstr(R"(<meta property="dcterms:modified">2026-12-17T01:02:03Z</meta>)"));
    EXPECT_THAT(out, HasSubstr(R"(property="rendition:layout")"));
    EXPECT_THAT(out, HasSubstr(R"(property="rendition:spread")"));
    EXPECT_THAT(out, HasSubstr(R"(property="media:duration")"));
    // The ibooks entry is not carried over although its prefix declaration is; a declared but
    // unused prefix does no harm.
    EXPECT_THAT(out, Not(HasSubstr("ibooks:version")));
    // The book's own prefixes stay declared; ours is bound to our namespace, once.
    EXPECT_THAT(out, HasSubstr(R"(prefix="ibooks: http://vocabulary.itunes.apple.com/rdf/ibooks/vocabulary-extensions-1.0/ )"
                               R"(folioark: http://folioark.app/ns/opf/1.0/")"));
}

TEST(EpubPackageDocument, CopiesPackageChildrenUnderLocalNames) {
    // Elements here carry the opf prefix, whereas the rebuilt package uses a default namespace, so
    // children are written under their local names. The item has media-type twice, once with the
    // prefix and once without: legal in the source, but a duplicate attribute once the prefix is
    // gone.
    const std::string source =
        R"(<?xml version="1.0"?><opf:package xmlns:opf="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">)"
        R"(<opf:metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">x</dc:identifier></opf:metadata>)"
        R"(<!-- gone --><opf:manifest><opf:item id="a" href="a.xhtml" opf:media-type="application/xhtml+xml" media-type="text/plain"/></opf:manifest>)"
        R"(<opf:spine xml:lang="en"><opf:itemref idref="a"/></opf:spine></opf:package>)";
    const std::string out = epub::rebuild_package_document(source, titled("T"), modified);
    // Only one media-type comes through, here the prefixed one, which also stands first. The
    // prefix declaration is repeated on the copied elements, and xml:lang keeps its prefix, since
    // without it the attribute would mean something else.
    EXPECT_THAT(out, HasSubstr(R"(<manifest xmlns:opf="http://www.idpf.org/2007/opf"><item id="a" href="a.xhtml" )"
                               R"(media-type="application/xhtml+xml" xmlns:opf="http://www.idpf.org/2007/opf"/></manifest>)"));
    EXPECT_THAT(out, HasSubstr(R"(<spine xml:lang="en" xmlns:opf="http://www.idpf.org/2007/opf">)"));
    EXPECT_THAT(out, Not(HasSubstr("gone")));
    EXPECT_THAT(out, Not(HasSubstr("text/plain")));
    // The whole output reads back as XML.
    EXPECT_NO_THROW(xml::parse(out, fresh_budget()));
}

TEST(EpubPackageDocument, RefusesWhatCannotBeWritten) {
    try {
        // The source is cut off before its closing tags, so it fails while being read. The second
        // half has a sound source and fails on output, because XML 1.0 has no way to write the
        // character 0x07. Different messages tell the two apart.
        epub::rebuild_package_document("<package><metadata>", titled("T"), modified);
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
        EXPECT_THAT(e.message(), HasSubstr("Invalid OPF XML: "));
    }
    try {
        epub::rebuild_package_document(package(""), titled("Bell\x07"), modified);
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Parse);
        EXPECT_THAT(e.message(), HasSubstr("XML write error: "));
    }
}

// ---- whole files ----------------------------------------------------------------------

struct EpubFixture {
    std::filesystem::path source;
    bool fixed_layout;
};

// The parameter is a fixture's file name. The suite is instantiated further down, so a new book is
// added there and runs through the same checks.
class EpubFixtureWrite : public ::testing::TestWithParam<const char*> {};

// Books made by pandoc and calibre, EPUB 2 and EPUB 3, and a fixed-layout book: written with
// the full record, each reads back with our reader and passes epubcheck.
TEST_P(EpubFixtureWrite, ReadsBackAndPassesEpubcheck) {
    const std::string name = GetParam();
    // The pandoc book comes from the general fixtures, the others from the writer's own.
    const auto source = name == "pandoc3.epub" ? test::fixture("books/pandoc3.epub") : writer_fixture(name);
    ScratchDir dir;
    const auto path = scratch_copy(dir, source, "book.epub");
    // Taken before the write because the file is changed in place. The record says nothing about
    // layout or cover, so both must come through the rebuild as they were.
    const auto before = processor::EpubProcessor().extract_metadata(path);
    const bool had_cover = processor::EpubProcessor().extract_cover(path).has_value();

    EpubMetadataWriter().write_metadata(path.string(), full_record());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "book.epub.tmp"));

    const auto after = processor::EpubProcessor().extract_metadata(path);
    EXPECT_EQ(after.title, "The Marram & <Dune>");
    EXPECT_EQ(after.authors, (std::vector<std::string>{"Ines Marlowe", "Teo Brandt"}));
    EXPECT_EQ(after.publisher, "Saltmarsh Books");
    EXPECT_EQ(after.language, "en");
    EXPECT_EQ(after.published_date, "2021-03-07");
    EXPECT_EQ(after.categories, (std::vector<std::string>{"Nature", "Botany"}));
    EXPECT_EQ(after.isbn_13, "9781234567897");
    EXPECT_EQ(after.series_name, "Coastal Botany");
    EXPECT_EQ(after.series_number, 3.0);
    // EPUB 2 carries the subtitle as a named entry, which the reader does not look at.
    if (name != "calibre-epub2.epub") {
        EXPECT_EQ(after.subtitle, "A Field Guide");
    }
    EXPECT_EQ(after.fixed_layout, before.fixed_layout);
    // Compares presence only: a book without a cover must not gain one, and a book with one must
    // still lead the reader to it.
    EXPECT_EQ(processor::EpubProcessor().extract_cover(path).has_value(), had_cover);

    // "mimetype" first and stored, once; every other entry deflated.
    const auto archive = zip::ZipArchive::open(path);
    // Must hold before entry(0) is touched, and it shows that the loop below has something to look
    // at.
    ASSERT_GT(archive.entry_count(), 1u);
    // The EPUB container format asks for mimetype as the first entry, uncompressed, so that the
    // type can be told from the file's first bytes. mimetype-last.epub shows that the writer moves
    // the entry there and does not merely keep the order it finds.
    EXPECT_EQ(archive.entry(0).name, "mimetype");
    EXPECT_EQ(archive.entry(0).method, 0);
    for (std::size_t i = 1; i < archive.entry_count(); ++i) {
        EXPECT_NE(archive.entry(i).name, "mimetype");
        // Directory entries have no content to compress, so their method is left open.
        if (!archive.entry(i).is_directory()) {
            EXPECT_EQ(archive.entry(i).method, 8) << archive.entry(i).name;
        }
    }

    // Stands after the checks that need no outside tool, so those run on a machine without
    // epubcheck too.
    if (!epubcheck_present()) FOLIOARK_PEER_MISSING("epubcheck is not installed (scripts/setup installs it)");
    // The fixtures pass it themselves (but mimetype-last.epub, which is there for its order).
    EXPECT_TRUE(epubcheck_clean(path));
}

// calibre writes the ISBN as "ISBN:…": an edited ISBN must be the one read back, not the old.
TEST(EpubMetadataWriter, CalibresIsbnIsReplacedByTheEditedOne) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, writer_fixture("calibre-isbn.epub"), "book.epub");
    // Makes sure the reader really takes the old ISBN from this book; otherwise the comparison
    // after the write would prove little.
    ASSERT_EQ(processor::EpubProcessor().extract_metadata(path).isbn_13, "9788417890339");
    auto record = titled("Paper Lanterns");
    record.metadata.isbn_13 = "9780306406157";
    EpubMetadataWriter().write_metadata(path.string(), record);
    EXPECT_EQ(processor::EpubProcessor().extract_metadata(path).isbn_13, "9780306406157");
    const std::string opf = package_of(path);
    // The reader could return the new ISBN with the old one still in the package, so the package
    // text is searched as well.
    EXPECT_THAT(opf, Not(HasSubstr("9788417890339")));
    EXPECT_EQ(count(opf, "<dc:identifier"), 2u);  // the UUID and the ISBN written
    if (!epubcheck_present()) FOLIOARK_PEER_MISSING("epubcheck is not installed (scripts/setup installs it)");
    EXPECT_TRUE(epubcheck_clean(path));
}

// Our own output written again: still one modification date, still valid.
TEST(EpubMetadataWriter, SecondWriteStaysValid) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, test::fixture("books/pandoc3.epub"), "book.epub");
    EpubMetadataWriter().write_metadata(path.string(), full_record());
    // The second record differs only in its title, so what else appears twice can only come from
    // the first write's output being carried over.
    auto record = full_record();
    record.metadata.title = "Second Pass";
    EpubMetadataWriter().write_metadata(path.string(), record);
    const std::string opf = package_of(path);
    EXPECT_EQ(count(opf, "dcterms:modified"), 1u);
    EXPECT_EQ(count(opf, "<dc:title>"), 1u);
    // epub-id-1 is the id of the identifier in pandoc's book. It has to survive both writes
    // without being doubled.
    EXPECT_EQ(count(opf, R"(id="epub-id-1")"), 1u);
    EXPECT_EQ(processor::EpubProcessor().extract_metadata(path).title, "Second Pass");
    if (!epubcheck_present()) FOLIOARK_PEER_MISSING("epubcheck is not installed (scripts/setup installs it)");
    EXPECT_TRUE(epubcheck_clean(path));
}

INSTANTIATE_TEST_SUITE_P(Books, EpubFixtureWrite,
                         ::testing::Values("pandoc3.epub", "calibre-epub2.epub", "calibre-epub3.epub",
                                           "fixed-layout.epub", "mimetype-last.epub"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // calibre-epub2.epub becomes calibre_epub2_epub. Names must also stay
                             // distinct after the replacement.
                             std::string n = info.param;
                             for (char& c : n) {
                                 // std::isalnum is undefined for negative values other than EOF,
                                 // and a plain char may be negative, hence the cast.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

TEST(EpubMetadataWriter, FixedLayoutBookStaysFixedLayout) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, writer_fixture("fixed-layout.epub"), "book.epub");
    // The record has only a title, so the layout data checked below can come from nowhere but the
    // book itself.
    EpubMetadataWriter().write_metadata(path.string(), titled("Panels"));
    EXPECT_TRUE(processor::EpubProcessor().extract_metadata(path).fixed_layout);
    const std::string opf = package_of(path);
    EXPECT_THAT(opf, HasSubstr(R"(property="rendition:orientation")"));
    // The spine's itemrefs carry per-page layout in their attributes, so the spine must be copied
    // with them and not rebuilt from ids alone.
    EXPECT_THAT(opf, HasSubstr(R"(<itemref idref="page1" properties="rendition:page-spread-center")"));
    // This ISBN stays because it is the book's unique identifier; any other old ISBN of this form
    // would be dropped.
    EXPECT_THAT(opf, HasSubstr(R"(<dc:identifier id="pub-id">urn:isbn:9780306406157</dc:identifier>)"));
    // A refinement of a manifest item survives, and so must the declaration of its ex prefix, or
    // the property would have no defined meaning.
    EXPECT_THAT(opf, HasSubstr(R"(refines="#page1" property="ex:panel-count")"));
    EXPECT_THAT(opf, HasSubstr("ex: http://example.org/vocab/ibk#"));
    EXPECT_EQ(count(opf, "dcterms:modified"), 1u);
    EXPECT_THAT(opf, Not(HasSubstr("2020-01-01T00:00:00Z")));
}

TEST(EpubMetadataWriter, PackageStoredWithXzIsRewritten) {
    ScratchDir dir;
    // The package entry is compressed with XZ, not deflate, so it has to be decoded before it can
    // be rebuilt. Reading the title back shows that the new entry is readable too.
    const auto path = scratch_copy(dir, test::fixture("epub/xz-package.epub"), "book.epub");
    EpubMetadataWriter().write_metadata(path.string(), titled("Through the Shim"));
    EXPECT_EQ(processor::EpubProcessor().extract_metadata(path).title, "Through the Shim");
}

TEST(EpubMetadataWriter, DoctypeIsDropped) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, test::fixture("epub/doctype.epub"), "book.epub");
    // The package is written anew from the parsed document, and the document type declaration is
    // not part of what is carried over.
    EpubMetadataWriter().write_metadata(path.string(), titled("No Doctype"));
    const std::string opf = package_of(path);
    EXPECT_THAT(opf, Not(HasSubstr("DOCTYPE")));
    EXPECT_EQ(processor::EpubProcessor().extract_metadata(path).title, "No Doctype");
}

// Every failure leaves the book as it was.
TEST(EpubMetadataWriter, FailuresLeaveTheFileUntouched) {
    // Parse stands for content that was read and refused, Io for failures while reading or
    // expanding the data.
    struct Case {
        std::filesystem::path source;
        std::string title;
        processor::MediaErrorKind kind;
        std::string message;
    };
    // The failures come from different stages: a JPEG is no archive, the broken package fails
    // while parsing, and the last two fail while the new XML is written. The bytes EF BF BE are
    // the UTF-8 form of U+FFFE, which XML 1.0 excludes just like the control character 0x07.
    const std::vector<Case> cases = {
        {test::fixture("books/cover.jpg"), "T", processor::MediaErrorKind::Parse, "Invalid EPUB/ZIP: "},
        {test::fixture("epub/broken-opf.epub"), "T", processor::MediaErrorKind::Parse, "Invalid OPF XML: "},
        {test::fixture("epub/bomb.epub"), "T", processor::MediaErrorKind::Io, ""},
        {test::fixture("books/pandoc3.epub"), "Bell\x07", processor::MediaErrorKind::Parse, "XML write error: "},
        {test::fixture("books/pandoc3.epub"), "\xEF\xBF\xBEmark", processor::MediaErrorKind::Parse,
         "XML write error: character U+FFFE"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto path = scratch_copy(dir, c.source, "book.epub");
        const auto before = test::read_file(path);
        try {
            EpubMetadataWriter().write_metadata(path.string(), titled(c.title));
            ADD_FAILURE() << c.source << " was written";
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
            EXPECT_THAT(e.message(), HasSubstr(c.message)) << c.source;
        }
        EXPECT_EQ(test::read_file(path), before) << c.source;
        // Failures found before the archive is started leave no temporary file either.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "book.epub.tmp")) << c.source;
    }

    ScratchDir dir;
    try {
        // Nothing exists at this path, so the failure happens on opening and is reported as Io,
        // not as a bad archive.
        EpubMetadataWriter().write_metadata((dir.path() / "absent.epub").string(), titled("T"));
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Io);
    }
}

// A damaged page found only while copying: the temporary file may stay, the book does not change.
TEST(EpubMetadataWriter, DamagedEntryFailsTheCopyNotTheBook) {
    ScratchDir dir;
    const auto path = scratch_copy(dir, writer_fixture("fixed-layout.epub"), "book.epub");
    auto bytes = test::read_file(path);
    // Corrupt the deflated data of the cover image, the one binary entry.
    const std::string content(bytes.begin(), bytes.end());
    // The first hit is taken as the name in the entry's local header, which stands just before the
    // data.
    const auto header = content.find("OPS/cover.jpg");
    ASSERT_NE(header, std::string::npos);
    // The name is 13 characters long, so starting 40 bytes after its beginning leaves it and the
    // header fields before it alone; only the 80 bytes from there are changed. XOR with a nonzero
    // value alters each of them, which a random overwrite would not guarantee.
    for (std::size_t i = header + 40; i < header + 120; ++i) bytes[i] ^= 0x5a;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the writer opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    try {
        EpubMetadataWriter().write_metadata(path.string(), titled("T"));
        FAIL();
    } catch (const MediaError& e) {
        EXPECT_EQ(e.kind(), processor::MediaErrorKind::Io) << e.what();
    }
    // The comparison is with the damaged bytes, not with the fixture: the failed write must leave
    // exactly what it found.
    EXPECT_EQ(test::read_file(path), bytes);
}

// The bound on expansion: entries that decompress past it fail the copy.
TEST(ZipRewriter, StopsAtTheUncompressedBudget) {
    // An empty source still gets 512 MiB, so small books have room to expand. For 100 MiB the
    // limit is 1600 MiB, sixteen times the size.
    EXPECT_EQ(uncompressed_budget_for(0), 512ull << 20);
    EXPECT_EQ(uncompressed_budget_for(100ull << 20), 1600ull << 20);

    ScratchDir dir;
    // Declared outside the block so that the source archive outlives the rewriter copying from it.
    const auto source = zip::ZipArchive::open(writer_fixture("fixed-layout.epub"));
    const auto target = dir.path() / "out.zip";
    {
        ZipRewriter output(target.string(), 1000);
        // These calls stand outside the try block: queuing a copy must not fail, even though the
        // book is larger than 1000 bytes. The limit is met in finish(), when the entries are
        // really expanded.
        for (std::size_t i = 0; i < source.entry_count(); ++i) output.add_copy(source, i, source.entry(i).name);
        try {
            output.finish();
            FAIL();
        } catch (const MediaError& e) {
            EXPECT_EQ(e.kind(), processor::MediaErrorKind::Io);
            EXPECT_THAT(e.message(), HasSubstr("Archive expands beyond 1000 bytes"));
        }
    }
    {
        // The first rewriter is gone by now, so the same target can be used again. Eleven bytes
        // against a limit of ten fail in add_bytes itself, without waiting for finish(), and
        // storing them uncompressed does not exempt them.
        ZipRewriter output(target.string(), 10);
        EXPECT_THROW(output.add_bytes("big", std::string(11, 'x'), EntryCompression::Stored), MediaError);
    }
}

}  // namespace
}  // namespace folioark::media::writer
