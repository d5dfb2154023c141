/*
 * Checks read_pdf_document against stored pdfinfo reports and, for hand-written files, against
 * literals, then feeds byte strings straight to the text helpers behind titles, authors and dates.
 * The reader hands back Info values and the XMP packet side by side, so a title inside the packet
 * does not change the title field here. Each read is given its own fresh_budget().
 */
#include "media/pdf/pdf_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "media/fixture_path.hpp"
#include "media/pdf/pdf_info.hpp"
#include "media/test_budget.hpp"

using folioark::media::testing::fresh_budget;

namespace folioark::media::pdf {
namespace {

using testing::fixture2;

using testing::strings;

// "Key:   value" lines of pdfinfo's report.
std::map<std::string, std::string> pdfinfo(const std::string& name) {
    // A report that cannot be opened leaves the map empty; at() in the caller then throws and
    // fails the test instead of comparing blanks.
    std::ifstream in(fixture2("pdf/" + name + ".pdfinfo.txt"));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        // Only the first colon separates key from value, so the colons of a time such as 12:30:00
        // stay in the value.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(' ', colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// The parameter is a file name under pdf/; it picks both the PDF and the report stored beside it.
class ToolMadePdf : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolMadePdf, info_matches_pdfinfo) {
    const auto info = read_pdf_document(fixture2(std::string("pdf/") + GetParam()), fresh_budget());
    const auto expected = pdfinfo(GetParam());
    EXPECT_EQ(info.page_count, std::stoi(expected.at("Pages")));
    EXPECT_EQ(info.title, expected.at("Title"));
    EXPECT_EQ(info.description, expected.at("Subject"));
    // The first ten characters are the YYYY-MM-DD part, so the stored reports must carry ISO
    // dates; the time is not compared.
    EXPECT_EQ(info.published_date, expected.at("CreationDate").substr(0, 10));
    // Literals, because the reader returns authors and keywords already split into lists.
    EXPECT_EQ(info.authors, strings({"Ann Author", "Ben Writer", "Cat Poet", "Dee Smith"}));
    EXPECT_EQ(info.categories, strings({"fiction", "ghosts", "test"}));
    ASSERT_TRUE(info.xmp_packet.has_value());
    EXPECT_NE(info.xmp_packet->find("x:xmpmeta"), std::string::npos);
}

// ghostscript's pdfmark file, rewritten with object streams, with exiftool's XMP added and
// encrypted with an empty user password.
INSTANTIATE_TEST_SUITE_P(Fixtures, ToolMadePdf,
                         ::testing::Values("ghostscript.pdf", "object_streams.pdf", "exiftool_xmp.pdf", "encrypted_open.pdf"));

TEST(PdfReader, exiftool_packet_is_the_one_pdfinfo_shows) {
    const auto info = read_pdf_document(fixture2("pdf/exiftool_xmp.pdf"), fresh_budget());
    ASSERT_TRUE(info.xmp_packet.has_value());
    // Cutting the stored text to the packet's length makes this a prefix check, so extra bytes at
    // the end of the stored file do not matter. The next line makes sure the prefix reaches the
    // title.
    EXPECT_EQ(*info.xmp_packet, testing::read_file(fixture2("pdf/exiftool_xmp.pdf.meta.xml")).substr(0, info.xmp_packet->size()));
    EXPECT_NE(info.xmp_packet->find("XMP Title"), std::string::npos);
}

TEST(PdfReader, hand_written_info_dictionaries) {
    const auto utf16 = read_pdf_document(fixture2("pdf/utf16_title.pdf"), fresh_budget());
    EXPECT_EQ(utf16.page_count, 2);
    // The last character is U+1F600, which UTF-16 stores as a surrogate pair; the two halves must
    // be joined into one four-byte UTF-8 sequence.
    EXPECT_EQ(utf16.title, "T\xC3\xAFtle \xF0\x9F\x98\x80");
    EXPECT_EQ(utf16.authors, strings({"Ann", "Bob", "Cy", "Di", "Ed"}));
    EXPECT_FALSE(utf16.xmp_packet.has_value());

    const auto latin1 = read_pdf_document(fixture2("pdf/latin1_title.pdf"), fresh_budget());
    EXPECT_EQ(latin1.title, "Caf\xC3\xA9 \xC2\x85 Cr\xC3\xA8me");  // 0x85 stays U+0085, not an ellipsis
    EXPECT_EQ(latin1.description, "Name Subject");                // a name object
    EXPECT_EQ(latin1.published_date, "2021-03-07");
    EXPECT_EQ(latin1.categories, strings({"a", "b"}));             // 101-byte keyword dropped
}

TEST(PdfReader, missing_or_direct_info_gives_only_the_page_count) {
    for (const char* name : {"pdf/no_info.pdf", "pdf/direct_info.pdf"}) {
        SCOPED_TRACE(name);
        const auto info = read_pdf_document(fixture2(name), fresh_budget());
        // The page count does not depend on the Info dictionary, so it is still right when no Info
        // value can be used.
        EXPECT_EQ(info.page_count, 2);
        EXPECT_FALSE(info.title.has_value());
        EXPECT_TRUE(info.authors.empty());
        EXPECT_FALSE(info.published_date.has_value());
    }
}

TEST(PdfReader, xmp_stream_is_decoded_or_taken_as_stored_when_its_filter_breaks) {
    for (const char* name : {"pdf/flate_xmp.pdf", "pdf/broken_flate_xmp.pdf"}) {
        SCOPED_TRACE(name);
        const auto info = read_pdf_document(fixture2(name), fresh_budget());
        // The reader does not merge: the Info title stays in its field while the other title is
        // found only in the packet.
        EXPECT_EQ(info.title, "Info Title");
        ASSERT_TRUE(info.xmp_packet.has_value());
        EXPECT_NE(info.xmp_packet->find("Title From Raw XMP"), std::string::npos);
    }
}

TEST(PdfReader, unloadable_files_throw_the_library_text) {
    for (const char* name : {"pdf/not_a.pdf", "pdf/encrypted_locked.pdf", "pdf/missing.pdf"}) {
        SCOPED_TRACE(name);
        try {
            read_pdf_document(fixture2(name), fresh_budget());
            ADD_FAILURE() << "loaded";
        } catch (const PdfLoadError& e) {
            // The wording belongs to the library, so only its presence is checked.
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

TEST(PdfInfoText, string_rules) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    };
    // A leading FE FF selects UTF-16. Other bytes are taken as UTF-8 when all of them are valid,
    // else byte by byte: 0xE9 becomes U+00E9, written C3 A9. The s suffix keeps the zero bytes, at
    // which a plain C string would end.
    const Case cases[] = {
        {"\xFE\xFF\x00H\x00i\x00"s, "Hi"},                    // odd trailing byte ignored
        {"\xFE\xFF\xD8\x00\x00X"s, std::nullopt},             // unpaired high surrogate
        {"\xFE\xFF\xDC\x00"s, std::nullopt},                  // lone low surrogate
        {"\xFE\xFF"s, std::nullopt},                          // empty after the mark
        {"  caf\xC3\xA9  "s, "caf\xC3\xA9"},                  // valid UTF-8, trimmed
        {"\x80\x9F"s, "\xC2\x80\xC2\x9F"},                    // bytes keep their code points
        {"\xE9t\xE9"s, "\xC3\xA9t\xC3\xA9"},
        {" \t\n"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(info_text_from_string(c.bytes), c.text);
    }
    EXPECT_EQ(info_text_from_name("Plain"), "Plain");
    // Unlike a string, a name that is not valid UTF-8 gives no text; its 0xFF is not read as
    // U+00FF.
    EXPECT_FALSE(info_text_from_name("bad\xFF").has_value());
}

TEST(PdfInfoText, author_split) {
    EXPECT_EQ(split_authors("Ann and Bob & Cy; Dee"), strings({"Ann", "Bob", "Cy", "Dee"}));
    // "and" separates only as a word between spaces, so the letters inside Sandy, Anderson and
    // Brandon do not split the names.
    EXPECT_EQ(split_authors("Sandy Anderson, Brandon Sanderson"), strings({"Sandy Anderson", "Brandon Sanderson"}));
    EXPECT_EQ(split_authors("Ann AND Bob"), strings({"Ann AND Bob"}));
    // "&" without spaces around it stays in the name, and the empty pieces between the other
    // separators are dropped.
    EXPECT_EQ(split_authors("Ann&Bob;;  ,"), strings({"Ann&Bob"}));
    // Authors have no length limit like the one that drops a 101-byte keyword.
    EXPECT_EQ(split_authors(std::string(300, 'x')).front().size(), 300u);
}

TEST(PdfInfoText, creation_date_forms) {
    struct Case {
        const char* stored;
        const char* date;
    };
    // After an optional "D:", bytes 0-3, 4-5 and 6-7 are year, month and day; with fewer than
    // eight bytes the stored text is returned whole, prefix included. In "20201\xC3\xA9" "15" the
    // month slice is "1\xC3" and the day slice "\xA9" "1"; both cut the character, so each becomes
    // "01". Literals are split after \xA9 because a hex escape would swallow the digits that
    // follow.
    const Case cases[] = {
        {"D:20200115123000+02'00'", "2020-01-15"},
        {"20200115", "2020-01-15"},
        {"D:2020", "D:2020"},
        {"2020011", "2020011"},
        {"D:2020AB15", "2020-AB-15"},                   // digits are not checked
        {"2020\xC3\xA9" "15xx", "2020-\xC3\xA9-15"},    // a whole character is a month
        {"20201\xC3\xA9" "15", "2020-01-01"},           // month cut inside a character takes the day
        {"2020021\xC3\xA9", "2020-02-01"},              // day cut inside a character
        {"202\xC3\xA9" "0115", "202\xC3\xA9" "0115"},   // year cut inside a character: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(normalize_creation_date(c.stored), c.date);
    }
}

}  // namespace
}  // namespace folioark::media::pdf
