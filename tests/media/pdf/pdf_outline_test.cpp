// Page counts and outlines of PDFs made by ghostscript (pdfmark outlines with UTF-16 titles and
// a named destination), checked against pdfinfo and qpdf --json, and of small hand-written
// documents that show one shape each: a cycle, destinations through actions and references,
// PDFDocEncoding titles, outlines that cannot be followed.

#include "media/pdf/pdf_outline.hpp"

#include "../fixture_path.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace folioark::media::pdf {
namespace {

using folioark::testing::run_process;
using media::testing::ScratchDir;

// A document from numbered object bodies (object i + 1 is bodies[i]) with a correct xref.
std::string build_pdf(const std::vector<std::string>& bodies) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, bodies[i]);
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
    for (auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, xref);
    return out;
}

// Catalog 1, pages 2, page objects 3..7 (five pages), then the outline objects from 8 on.
std::string document(const std::string& outlines_entry, const std::vector<std::string>& outline_objects) {
    std::vector<std::string> bodies = {
        "<< /Type /Catalog /Pages 2 0 R " + outlines_entry + " /Dests << /named [5 0 R /Fit] >> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] /Count 5 >>",
    };
    for (int i = 0; i < 5; ++i) bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    bodies.insert(bodies.end(), outline_objects.begin(), outline_objects.end());
    return build_pdf(bodies);
}

nlohmann::json outline_json(const std::vector<PdfOutlineItem>& items) {
    auto out = nlohmann::json::array();
    for (const auto& item : items) {
        out.push_back({{"title", item.title}, {"page", item.page ? nlohmann::json(*item.page) : nlohmann::json()},
                       {"children", outline_json(item.children)}});
    }
    return out;
}

TEST(PdfOutline, hand_written_shapes) {
    ScratchDir dir;
    // 8: Outlines; 9..13 entries; 14: a destination array reached through a reference.
    const auto path = dir.write("shapes.pdf", document("/Outlines 8 0 R", {
        "<< /Type /Outlines /First 9 0 R /Last 13 0 R >>",
        // Third page through a direct array; child reaches the fifth page through an action.
        "<< /Title (Third) /Dest [5 0 R /XYZ 0 0 0] /First 15 0 R /Next 10 0 R >>",
        // PDFDocEncoding: 0x84 is an em dash, 0xE9 an e acute.
        "<< /Title <43616684E9> /Dest 14 0 R /Next 11 0 R >>",
        // Dest wins over A even when it leads nowhere; the named destination resolves.
        "<< /Title (Nowhere) /Dest [99 0 R] /A << /S /GoTo /D [3 0 R /Fit] >> /Next 12 0 R >>",
        "<< /Title <FEFF004E0061006D00E9> /Dest /named /Next 13 0 R >>",
        // An empty title drops the entry with its children, its sibling loop ends the level.
        "<< /Title () /First 9 0 R /Next 9 0 R >>",
        "[4 0 R /Fit]",
        "<< /Title (Child) /A 16 0 R >>",
        "<< /S /GoTo /D [7 0 R /Fit] >>",
    }));
    EXPECT_EQ(count_pages(path), 5u);
    const auto info = read_pdf_info(path);
    EXPECT_EQ(info.page_count, 5u);
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"title":"Third","page":3,"children":[{"title":"Child","page":5,"children":[]}]},
        {"title":"Caf\u2014\u00e9","page":2,"children":[]},
        {"title":"Nowhere","page":null,"children":[]},
        {"title":"Nam\u00e9","page":3,"children":[]}
    ])");
    EXPECT_EQ(outline_json(info.outline), expected) << outline_json(info.outline).dump();
}

TEST(PdfOutline, cycles_and_depth_end_the_walk) {
    ScratchDir dir;
    // 9 -> 10 -> 9 through Next, and 10's First leads back to 9.
    const auto cycle = dir.write("cycle.pdf", document("/Outlines 8 0 R", {
        "<< /Type /Outlines /First 9 0 R >>",
        "<< /Title (A) /Dest [3 0 R /Fit] /Next 10 0 R >>",
        "<< /Title (B) /First 9 0 R /Next 9 0 R >>",
    }));
    const auto info = read_pdf_info(cycle);
    EXPECT_EQ(outline_json(info.outline), nlohmann::json::parse(
        R"([{"title":"A","page":1,"children":[]},{"title":"B","page":null,"children":[]}])"));

    // Every entry is its own first child, 200 levels deep.
    std::vector<std::string> objects = {"<< /Type /Outlines /First 9 0 R >>"};
    for (int i = 0; i < 200; ++i) objects.push_back(fmt::format("<< /Title (L{}) /First {} 0 R >>", i, 10 + i));
    objects.push_back("<< /Title (Bottom) >>");
    const auto deep = read_pdf_info(dir.write("deep.pdf", document("/Outlines 8 0 R", objects)));
    int depth = 0;
    for (const auto* level = &deep.outline; !level->empty(); level = &level->front().children) ++depth;
    EXPECT_EQ(depth, max_outline_depth + 1);
}

TEST(PdfOutline, many_string_destinations_are_found_in_one_read_of_the_name_tree) {
    // 20,000 entries, each a string destination among 20,000 names in two leaves of the Dests
    // tree (a search of the tree per entry would compare hundreds of millions of names). A name
    // met again later in the tree keeps its first value; a name not in the tree leads nowhere.
    constexpr int count = 20'000;
    std::string first_leaf, second_leaf = "(d0) [7 0 R /Fit] ";
    for (int i = 0; i < count; ++i) {
        (i < count / 2 ? first_leaf : second_leaf) += fmt::format("(d{}) [{} 0 R /Fit] ", i, 3 + i % 5);
    }
    std::vector<std::string> objects = {
        "<< /Type /Outlines /First 12 0 R >>",
        "<< /Kids [10 0 R 11 0 R] >>",
        "<< /Names [" + first_leaf + "] >>",
        "<< /Names [" + second_leaf + "] >>",
        "<< /Title (Missing) /Dest (nowhere) /Next 13 0 R >>",
    };
    for (int i = 0; i < count; ++i) {
        objects.push_back(fmt::format("<< /Title (E{}) /Dest (d{}){} >>", i, i,
                                      i + 1 < count ? fmt::format(" /Next {} 0 R", 14 + i) : ""));
    }
    ScratchDir dir;
    const auto info = read_pdf_info(dir.write("names.pdf", document("/Outlines 8 0 R /Names << /Dests 9 0 R >>", objects)));
    ASSERT_EQ(info.outline.size(), static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(info.outline[0].page, std::nullopt);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(info.outline[static_cast<std::size_t>(i) + 1].page, static_cast<std::uint32_t>(1 + i % 5)) << i;
    }
}

TEST(PdfOutline, a_page_tree_too_deep_for_the_librarys_walk_reads_as_no_pages) {
    // Page trees of one page under a chain of intermediate nodes. The library's walk recurses once
    // per level: 30,000 levels end the process on its stack. Up to 256 levels (the page's
    // included) the page is found; deeper, the tree is damaged, as one that cannot be read.
    auto chain = [](int levels, bool shared) {
        std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
        for (int i = 0; i < levels; ++i) {
            const int kid = i + 3;
            bodies.push_back(shared ? fmt::format("<< /Type /Pages /Kids [{} 0 R {} 0 R] /Count 2 >>", kid, kid)
                                    : fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", kid));
        }
        bodies.push_back("<< /Type /Page /MediaBox [0 0 200 200] >>");
        return build_pdf(bodies);
    };
    ScratchDir dir;
    struct Case {
        const char* name;
        int levels;
        bool shared;
        std::uint32_t pages;
    };
    // A node its parent names twice: a walk that does not remember heights would take 2^300 steps.
    for (const Case& c : {Case{"255 levels", 255, false, 1}, Case{"256 levels", 256, false, 0},
                          Case{"30,000 levels", 30'000, false, 0}, Case{"300 levels, each node named twice", 300, true, 0}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("chain.pdf", chain(c.levels, c.shared));
        EXPECT_EQ(count_pages(path), c.pages);
        EXPECT_EQ(read_pdf_info(path).page_count, c.pages);
    }
}

TEST(PdfOutline, unusable_outlines_and_broken_files) {
    ScratchDir dir;
    const auto direct = read_pdf_info(dir.write("direct.pdf", document("/Outlines << /First 8 0 R >>", {"<< /Title (X) >>"})));
    EXPECT_EQ(direct.page_count, 5u);
    EXPECT_TRUE(direct.outline.empty());
    EXPECT_TRUE(read_pdf_info(dir.write("none.pdf", document("", {}))).outline.empty());
    const auto junk = dir.write("junk.pdf", "not a pdf at all");
    try {
        count_pages(junk);
        ADD_FAILURE();
    } catch (const PdfOpenError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot open PDF: "));
    }
    EXPECT_THROW(read_pdf_info(junk), PdfOpenError);
}

TEST(PdfOutline, text_strings) {
    EXPECT_EQ(pdf_text_string(std::string("\xFE\xFF\x00H\x00i", 6)), "Hi");
    EXPECT_EQ(pdf_text_string("\xEF\xBB\xBFna\xC3\xAFve"), "na\xC3\xAFve");
    EXPECT_EQ(pdf_text_string("plain"), "plain");
    EXPECT_EQ(pdf_text_string("\x93\xA0"), "\xEF\xAC\x81\xE2\x82\xAC");  // fi ligature, euro sign
}

// The outline of qpdf's JSON (titles, 1-based destination pages, kids) in our shape. qpdf
// resolves a named destination to its dictionary but gives no page for it: the page is then
// the one its D array names, looked up in qpdf's page list.
nlohmann::json qpdf_outline(const nlohmann::json& items, const nlohmann::json& pages) {
    auto out = nlohmann::json::array();
    for (const auto& item : items) {
        nlohmann::json page = item["destpageposfrom1"];
        if (page.is_null() && item["dest"].is_object() && item["dest"].contains("/D")) {
            const auto target = item["dest"]["/D"][0];
            for (std::size_t i = 0; i < pages.size(); ++i) {
                if (pages[i]["object"] == target) page = i + 1;
            }
        }
        out.push_back({{"title", item["title"]}, {"page", page}, {"children", qpdf_outline(item["kids"], pages)}});
    }
    return out;
}

TEST(PdfOutline, ghostscript_outline_matches_qpdf_and_pdfinfo) {
    ScratchDir dir;
    const auto ps = dir.write("book.ps",
        "/Helvetica findfont 20 scalefont setfont\n"
        "[ /Dest /part2 /Page 4 /View [/XYZ null null null] /DEST pdfmark\n"
        "[ /Title <FEFF00C9007400E9> /Count 2 /Page 1 /View [/XYZ null null null] /OUT pdfmark\n"
        "[ /Title (Inner one) /Page 2 /View [/XYZ null null null] /OUT pdfmark\n"
        "[ /Title <FEFF004B00F6006C006E> /Page 3 /View [/XYZ null null null] /OUT pdfmark\n"
        "[ /Title (Named part) /Dest /part2 /OUT pdfmark\n"
        "1 1 6 { /n exch def 50 100 moveto (Page ) show n 3 string cvs show showpage } for\n");
    const auto pdf = dir.path() / "book.pdf";
    auto made = run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", pdf.string(), ps.string()});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("ghostscript could not make the PDF: " + made.err);
    // Through qpdf as well, with object streams, as many producers write them.
    const auto packed = dir.path() / "packed.pdf";
    made = run_process({"qpdf", "--object-streams=generate", pdf.string(), packed.string()});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("qpdf could not rewrite the PDF: " + made.err);

    for (const auto& path : {pdf, packed}) {
        SCOPED_TRACE(path.filename().string());
        const auto pdfinfo = run_process({"pdfinfo", path.string()});
        if (pdfinfo.exit_code != 0) FOLIOARK_PEER_MISSING("pdfinfo is needed: " + pdfinfo.err);
        const auto pages_at = pdfinfo.out.find("Pages:");
        ASSERT_NE(pages_at, std::string::npos);
        EXPECT_EQ(count_pages(path), static_cast<std::uint32_t>(std::stoul(pdfinfo.out.substr(pages_at + 6))));

        const auto json = run_process({"qpdf", "--json", "--json-key=outlines", "--json-key=pages", path.string()});
        ASSERT_EQ(json.exit_code, 0) << json.err;
        const auto parsed = nlohmann::json::parse(json.out);
        const auto expected = qpdf_outline(parsed["outlines"], parsed["pages"]);
        const auto info = read_pdf_info(path);
        EXPECT_EQ(info.page_count, 6u);
        EXPECT_EQ(outline_json(info.outline), expected) << outline_json(info.outline).dump() << "\n" << expected.dump();
        ASSERT_EQ(info.outline.size(), 2u);
        EXPECT_EQ(info.outline[0].title, "\xC3\x89t\xC3\xA9");
        EXPECT_EQ(info.outline[1].page, 4u);
    }
}

}  // namespace
}  // namespace folioark::media::pdf
