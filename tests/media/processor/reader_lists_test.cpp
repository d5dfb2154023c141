// Every list a reader yields, from its table, through the reader of a file made here: a name
// repeated past the bound is kept once and the names after the bound's reads are not read; a
// list of distinct names past the bound keeps the first ones. A list added to the table without
// a maker here fails, so no list goes untested.

#include "media/processor/media_processor.hpp"
#include "media/processor/reader_lists.hpp"

#include "media/fixture_path.hpp"
#include "service/kobo/kobo_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace folioark::media::processor {
namespace {

using testing::ScratchDir;
using Names = std::vector<std::string>;

// The separator goes in front of a name once the output is no longer empty, so {"A", "B"} with ",
// " gives "A, B" with nothing trailing.
std::string joined(const Names& names, std::string_view separator) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : std::string(separator)) + name;
    return out;
}

// Wraps each name with no separator and no escaping: {"A", "B"} in genre tags gives two adjacent
// elements. Names must therefore hold no markup characters.
std::string each(const Names& names, std::string_view open, std::string_view close) {
    std::string out;
    for (const auto& name : names) out += std::string(open) + name + std::string(close);
    return out;
}

// ---- files, each written from its format's own layout ----

std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xFF)); }
// Most significant byte first, so 2 becomes 00 02; u8 masks each part, and bits above the
// sixteenth are dropped.
std::string be16(unsigned v) { return u8(v >> 8) + u8(v); }
std::string be32(std::uint32_t v) { return u8(v >> 24) + u8(v >> 16) + u8(v >> 8) + u8(v); }
// ID3 sizes carry seven bits per byte with the top bit clear: 200 is 1 x 128 + 72 and becomes 00
// 00 01 48. Values of 2^28 and more would lose their high bits.
std::string syncsafe(std::uint32_t v) { return u8(v >> 21 & 0x7F) + u8(v >> 14 & 0x7F) + u8(v >> 7 & 0x7F) + u8(v & 0x7F); }

// The metadata text goes in unescaped after the title. The file name is fixed, so each call needs
// a directory of its own if both files are to be kept.
std::filesystem::path epub(ScratchDir& dir, const std::string& metadata) {
    const auto path = dir.path() / "lists.epub";
    // The mimetype entry is listed first, as the EPUB container format requires, and container.xml
    // must name the same content.opf that is written last.
    folioark::testing::kobo_files::write_zip(
        path, {{"mimetype", "application/epub+zip"},
               {"META-INF/container.xml",
                R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
                R"(<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"},
               {"content.opf", R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                               R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Lists</dc:title>)" +
                                   metadata + "</metadata><manifest/><spine/></package>"}});
    return path;
}

// Builds a JSON object inside an XML attribute, hence the &quot; entities. Once unescaped, the
// column "#moods" with names A and B reads {"#moods": {"#value#": ["A", "B"]}}.
std::string calibre_column(std::string_view column, const Names& names) {
    return R"(<meta name="calibre:user_metadata" content="{&quot;)" + std::string(column) + R"(&quot;: {&quot;#value#&quot;: [)" +
           joined([&] {
               // Quoting happens before joining, so the commas fall between the JSON strings and
               // not inside them.
               Names quoted;
               for (const auto& n : names) quoted.push_back("&quot;" + n + "&quot;");
               return quoted;
           }(),
                  ", ") +
           R"(]}}"/>)";
}

std::filesystem::path fb2(ScratchDir& dir, const std::string& title_info) {
    return dir.write("lists.fb2", R"(<?xml version="1.0" encoding="UTF-8"?><FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">)"
                                  "<description><title-info><book-title>Lists</book-title>" +
                                      title_info + "</title-info></description><body><section><p>x</p></section></body></FictionBook>");
}

// A PalmDB book of one MOBI header whose EXTH block holds these records.
std::filesystem::path mobi(ScratchDir& dir, std::uint32_t type, const Names& names) {
    std::string body;
    // A record's length counts its own eight bytes of type and length: "Name 0" has six characters
    // and is written with length 14.
    for (const auto& name : names) body += be32(type) + be32(static_cast<std::uint32_t>(name.size() + 8)) + name;
    // The block's length likewise includes its twelve-byte header, and the record count must match
    // the records in the body.
    const std::string exth = "EXTH" + be32(static_cast<std::uint32_t>(12 + body.size())) +
                             be32(static_cast<std::uint32_t>(names.size())) + body;
    const std::string title = "Lists";
    // Sixteen bytes of PalmDOC header and 232 of MOBI header, zero-filled; the replace calls below
    // use offsets from the start of this record and keep its size at 248.
    std::string record0(16 + 232, '\0');
    record0.replace(16, 4, "MOBI");
    // Header length, book type 2 and text encoding 65001, which is UTF-8.
    record0.replace(20, 12, be32(232) + be32(2) + be32(65001));
    // The full name's offset and length. The offset is 248 plus the EXTH size, so it has to be
    // worked out before the block is appended to record0.
    record0.replace(84, 8, be32(static_cast<std::uint32_t>(record0.size() + exth.size())) + be32(title.size()));
    // This flag announces the EXTH block; without it a reader has no sign that the records are
    // there.
    record0.replace(128, 4, be32(0x40));
    // EXTH comes directly after the header and the title after that, which is the order the name
    // offset above assumes.
    record0 += exth + title + std::string(4, '\0');
    // Record 0 starts after the 78-byte PalmDB header, two record entries of eight bytes and two
    // bytes of gap, at 96.
    const std::uint32_t first = 78 + 16 + 2;
    // The pieces must add up to 78: a 32-byte name field (5 + 27), 28 zero bytes, 8 of type and
    // creator, 8 more zeros and the two-byte record count.
    std::string head = std::string("lists") + std::string(27, '\0') + std::string(28, '\0') + "BOOKMOBI" +
                       std::string(8, '\0') + be16(2);
    return dir.write("lists.mobi", head + be32(first) + be32(0) + be32(first + static_cast<std::uint32_t>(record0.size())) +
                                       be32(1) + std::string(2, '\0') + record0 + "text record");
}

std::filesystem::path cbz(ScratchDir& dir, std::string_view element, const Names& names) {
    const auto path = dir.path() / "lists.cbz";
    // The page entry is just the eight-byte PNG signature, enough for a metadata read but not a
    // picture that could be decoded.
    folioark::testing::kobo_files::write_zip(
        path, {{"001.png", "\x89PNG\r\n\x1a\n"},
               {"ComicInfo.xml", "<ComicInfo><Title>Lists</Title><" + std::string(element) + ">" + joined(names, ", ") + "</" +
                                     std::string(element) + "></ComicInfo>"}});
    return path;
}

// An MP3 whose tag holds one frame of this kind per name, before the fixture's audio frames.
std::filesystem::path mp3(ScratchDir& dir, std::string_view id, const Names& names) {
    std::string frames;
    for (const auto& name : names) {
        // The leading 3 marks the text as UTF-8 in ID3v2.4, and it counts towards the frame size:
        // "Name 0" makes a frame of seven bytes.
        const std::string text = u8(3) + name;
        frames += std::string(id) + syncsafe(static_cast<std::uint32_t>(text.size())) + u8(0) + u8(0) + text;
    }
    std::string audio = testing::read_file(testing::fixture2("audio/book.mp3"));
    // The fixture's own tag is cut off first, so the file carries only the frames built here.
    if (audio.compare(0, 3, "ID3") == 0) {
        std::uint32_t size = 0;
        // Reverses syncsafe over bytes 6 to 9 of the tag header: 00 00 02 01 gives 2 x 128 + 1 =
        // 257. The size leaves out the ten-byte header, hence the 10 added below.
        for (int i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>(audio[i]) & 0x7F);
        audio = audio.substr(10 + size);
    }
    return dir.write("lists.mp3", "ID3" + u8(4) + u8(0) + u8(0) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames + audio);
}

// One page, the Info dictionary's entries and, when given, an XMP packet as the Metadata stream.
std::filesystem::path pdf(ScratchDir& dir, const std::string& info, const std::string& xmp = {}) {
    // Position decides the object number, index 0 being object 1, so the references inside these
    // strings and /Info 5 0 R in the trailer hold only in this order. Object 4 is written even
    // without a packet, but then the catalog does not point to it.
    std::vector<std::string> objects{
        xmp.empty() ? "<< /Type /Catalog /Pages 2 0 R >>" : "<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) + " >>\nstream\n" + xmp + "\nendstream",
        "<< /Title (Lists) " + info + " >>"};
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is written, because the cross-reference table needs the byte
        // where "N 0 obj" begins; the first is 9, right after the version line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The count is one more than the objects because entry 0, the head of the free list, is part
    // of the table.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        const std::string n = std::to_string(offset);
        // Each entry must be exactly 20 bytes, so the offset is padded to ten digits: 9 becomes
        // 0000000009. The space before the newline belongs to that length.
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return dir.write("lists.pdf", out);
}

// A packet that carries a publisher beside the list (one of subjects alone counts as nothing).
std::string xmp_packet(const std::string& inside) {
    return R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">)"
           R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="")"
           R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:fa="https://folioark.app/ns/1.0/">)"
           "<dc:publisher>P</dc:publisher>" +
           inside + R"(</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
}

// The names become rdf:li items in a container of the given kind: Seq is RDF's ordered list, used
// for creators, and Bag the unordered one, used for the rest.
std::string xmp_list(std::string_view element, std::string_view kind, const Names& names) {
    return "<" + std::string(element) + "><rdf:" + std::string(kind) + ">" + each(names, "<rdf:li>", "</rdf:li>") +
           "</rdf:" + std::string(kind) + "></" + std::string(element) + ">";
}

// ---- one maker per row: the file for the names, its extension ----

struct Made {
    // Lies under the ScratchDir handed to the maker, which belongs to the caller.
    std::filesystem::path path;
    std::string kind;  // the registry's key
};
using Maker = std::function<Made(ScratchDir&, const Names&)>;

// Keyed by the format and list names of the reader_lists table, which need not equal the
// registry's key: "ComicInfo" rows are read as CBZ, "Audio" as MP3 and "PDF XMP" as PDF. MOBI
// authors get one record per name, while MOBI categories share a single record joined with "; ".
const std::map<std::pair<std::string_view, std::string_view>, Maker>& makers() {
    static const std::map<std::pair<std::string_view, std::string_view>, Maker> all{
        {{"EPUB", "authors"},
         [](ScratchDir& d, const Names& n) {
             // Each with its own identifier, as the file that held the writer had them.
             std::string creators;
             for (std::size_t i = 0; i < n.size(); ++i) creators += "<dc:creator id=\"c" + std::to_string(i) + "\">" + n[i] + "</dc:creator>";
             return Made{epub(d, creators), "EPUB"};
         }},
        {{"EPUB", "categories"}, [](ScratchDir& d, const Names& n) { return Made{epub(d, each(n, "<dc:subject>", "</dc:subject>")), "EPUB"}; }},
        {{"EPUB", "moods"}, [](ScratchDir& d, const Names& n) { return Made{epub(d, calibre_column("#moods", n)), "EPUB"}; }},
        {{"EPUB", "tags"}, [](ScratchDir& d, const Names& n) { return Made{epub(d, calibre_column("#extra_tags", n)), "EPUB"}; }},
        {{"FB2", "authors"},
         [](ScratchDir& d, const Names& n) { return Made{fb2(d, each(n, "<author><first-name>", "</first-name></author>")), "FB2"}; }},
        {{"FB2", "categories"}, [](ScratchDir& d, const Names& n) { return Made{fb2(d, each(n, "<genre>", "</genre>")), "FB2"}; }},
        {{"MOBI", "authors"}, [](ScratchDir& d, const Names& n) { return Made{mobi(d, 100, n), "MOBI"}; }},
        {{"MOBI", "categories"}, [](ScratchDir& d, const Names& n) { return Made{mobi(d, 105, {joined(n, "; ")}), "MOBI"}; }},
        {{"ComicInfo", "authors"}, [](ScratchDir& d, const Names& n) { return Made{cbz(d, "Writer", n), "CBZ"}; }},
        {{"ComicInfo", "categories"}, [](ScratchDir& d, const Names& n) { return Made{cbz(d, "Genre", n), "CBZ"}; }},
        {{"ComicInfo", "tags"}, [](ScratchDir& d, const Names& n) { return Made{cbz(d, "Tags", n), "CBZ"}; }},
        {{"Audio", "authors"}, [](ScratchDir& d, const Names& n) { return Made{mp3(d, "TPE2", n), "MP3"}; }},
        {{"Audio", "categories"}, [](ScratchDir& d, const Names& n) { return Made{mp3(d, "TCON", n), "MP3"}; }},
        {{"PDF", "authors"}, [](ScratchDir& d, const Names& n) { return Made{pdf(d, "/Author (" + joined(n, "; ") + ")"), "PDF"}; }},
        {{"PDF", "categories"}, [](ScratchDir& d, const Names& n) { return Made{pdf(d, "/Keywords (" + joined(n, ", ") + ")"), "PDF"}; }},
        {{"PDF XMP", "authors"},
         [](ScratchDir& d, const Names& n) { return Made{pdf(d, "", xmp_packet(xmp_list("dc:creator", "Seq", n))), "PDF"}; }},
        {{"PDF XMP", "categories"},
         [](ScratchDir& d, const Names& n) { return Made{pdf(d, "", xmp_packet(xmp_list("dc:subject", "Bag", n))), "PDF"}; }},
        {{"PDF XMP", "moods"},
         [](ScratchDir& d, const Names& n) { return Made{pdf(d, "", xmp_packet(xmp_list("fa:moods", "Bag", n))), "PDF"}; }},
        {{"PDF XMP", "tags"},
         [](ScratchDir& d, const Names& n) { return Made{pdf(d, "", xmp_packet(xmp_list("fa:tags", "Bag", n))), "PDF"}; }},
    };
    return all;
}

const std::vector<std::string>& member(const ExtractedMetadata& m, std::string_view list) {
    if (list == "authors") return m.authors;
    if (list == "categories") return m.categories;
    if (list == "moods") return m.moods;
    if (list == "tags") return m.tags;
    // An unknown list is recorded as a failure and answered with a static empty vector, since the
    // function must return a reference that outlives the call.
    ADD_FAILURE() << "no member " << list;
    static const std::vector<std::string> none;
    return none;
}

// The names differ by number and contain no comma or semicolon, so formats that join a list into
// one string split it back into the same names.
Names numbered(std::size_t count) {
    Names names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("Name " + std::to_string(i));
    return names;
}

TEST(ReaderLists, EveryListDropsRepeatsAndStopsAtItsBound) {
    const auto registry = build_registry();
    for (const ReaderList& row : reader_lists) {
        SCOPED_TRACE(std::string(row.format) + " " + std::string(row.list));
        const auto found = makers().find({row.format, row.list});
        // Has to stop the test, as found is dereferenced below; the rows after a missing maker are
        // then not run.
        ASSERT_NE(found, makers().end()) << "a list of the table without a maker";
        auto read = [&](const Names& names) {
            // Makers reuse one file name per format, so each read starts in a new directory.
            ScratchDir dir;
            const Made made = found->second(dir, names);
            const MediaProcessor* reader = lookup(registry, made.kind);
            // EXPECT rather than ASSERT, because ASSERT returns nothing and this lambda returns a
            // list; the null case is therefore handled again in the return.
            EXPECT_NE(reader, nullptr);
            // member returns a reference into temporary metadata. The conditional makes a copy of
            // it before the temporary ends, which returning the reference itself would not.
            return reader ? member(reader->extract_metadata(made.path), row.list) : Names{};
        };
        // Three times the bound of one name, then another: the other is past the reads.
        Names repeated(3 * std::max<std::size_t>(row.bound, 2), "A B");
        // For a bound of 100 this follows 300 copies of "A B". Were only distinct names counted
        // against the bound, "C D" would be the second and would be kept.
        repeated.push_back("C D");
        EXPECT_EQ(read(repeated), Names{"A B"});
        // Distinct names past the bound: the first ones, in the file's order.
        const Names distinct = numbered(row.bound + 50);
        // With a bound of 100, 150 names are written and Name 0 to Name 99 must come back in
        // order.
        EXPECT_EQ(read(distinct), Names(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(row.bound)));
        // Under the bound, a list is read whole with its repeats dropped.
        if (row.bound > 1) {
            // Skipped for a bound of one, where "C D" would have no room.
            EXPECT_EQ(read({"A B", "C D", "A B"}), (Names{"A B", "C D"}));
        }
    }
}

TEST(ReaderLists, NameListCountsReadsRepeatsIncluded) {
    NameList list;
    // Only the first "same" is stored, yet each call returns true: the result says that the read
    // was accepted, not that the name was new.
    for (std::size_t i = 0; i < max_names_per_list - 1; ++i) EXPECT_TRUE(list.add("same"));
    // This is the read that reaches max_names_per_list, and it is still accepted.
    EXPECT_TRUE(list.add("other"));
    EXPECT_TRUE(list.full());
    // Refused although just two names are held, because the repeats used up the reads.
    EXPECT_FALSE(list.add("late"));
    EXPECT_EQ(list.names(), (Names{"same", "other"}));
}

}  // namespace
}  // namespace folioark::media::processor
