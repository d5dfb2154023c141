// The readers' side in a real browser: pdf.js (npm pdfjs-dist) in headless Chromium opens a
// PDF from the content endpoint and moves on to range requests; an EPUB is fetched whole and
// by range despite its sandboxing policy; an HTML book file opened as a page runs no script,
// loads nothing from another site and sends no referrer where a link leads.

#include "content_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

class BrowserReader : public ContentFixture {};

TEST_P(BrowserReader, PdfJsSwitchesToRangesAndHtmlIsSandboxed) {
    const fs::path source(FOLIOARK_SOURCE_DIR);
    const auto script = source / "tests/e2e/content/browser_reader.mjs";
    if (!fs::exists("/usr/bin/chromium")) FOLIOARK_PEER_MISSING("chromium is not installed (scripts/setup installs it)");
    if (!fs::exists(source / "tests/e2e/node_modules/puppeteer-core") || !fs::exists(source / "tests/e2e/node_modules/pdfjs-dist"))
        FOLIOARK_PEER_MISSING("puppeteer-core and pdfjs-dist are not installed (run scripts/setup)");
    start(32, std::chrono::milliseconds(120000), false);
    if (!app_) return;

    // 400 pages, each saying its number, made by ghostscript and left uncompressed: large
    // enough that pdf.js stops the whole-file request and reads by ranges.
    const auto ps = scratch_.path() / "pages.ps";
    std::ofstream(ps) << "/Helvetica findfont 18 scalefont setfont\n"
                         "1 1 400 { /n exch def 72 700 moveto (Page number ) show n 10 string cvs show\n"
                         "72 650 moveto (A line of text so that every page carries a little content.) show showpage } for\n";
    const auto pdf = scratch_.path() / "pages.pdf";
    auto made = run_process({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-dCompressPages=false", "-o", pdf.string(), ps.string()});
    if (made.exit_code != 0) FOLIOARK_PEER_MISSING("ghostscript could not make the PDF: " + made.err);

    const auto pdf_book = add_book();
    add_file(pdf_book, {"pages.pdf", read_file(pdf), true, "PDF", "pdfhash1"});
    const auto epub_book = add_book();
    add_file(epub_book, {"book.epub", "PK\x03\x04 not really a book but bytes all the same"});
    const auto html_book = add_book();
    // What an uploader would plant to learn who reads the book: a style sheet and a picture of
    // another site, and a link out of it.
    add_file(html_book, {"page.html", "<html><head><title>inert</title><script>document.title = 'ran';</script>"
                                      "<link rel=\"stylesheet\" href=\"http://tracker.example/style.css\">"
                                      "<style>#text { color: rgb(1, 2, 3); }</style></head>"
                                      "<body><p id=\"text\">sandboxed page</p>"
                                      "<img src=\"http://tracker.example/pixel.png\" alt=\"\">"
                                      "<a id=\"out\" href=\"http://tracker.example/out\">out</a></body></html>",
                         false, "EPUB"});

    auto run = run_process({"node", script.string(), "http://127.0.0.1:" + std::to_string(app_->port()), admin_token_,
                            std::to_string(pdf_book), std::to_string(epub_book), std::to_string(html_book)},
                           std::nullopt, 120);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto seen = nlohmann::json::parse(run.out.substr(run.out.rfind("\n{") == std::string::npos ? 0 : run.out.rfind("\n{") + 1));

    EXPECT_EQ(seen["pdf"]["pages"], 400);
    EXPECT_THAT(seen["pdf"]["lastPageText"].get<std::string>(), ::testing::HasSubstr("Page number 400"));
    int ranged = 0;
    for (const auto& reply : seen["pdfReplies"]) {
        if (reply["status"] == 206 && !reply["range"].is_null()) ++ranged;
    }
    EXPECT_GT(ranged, 0) << seen["pdfReplies"].dump();

    EXPECT_EQ(seen["epub"]["status"], 200);
    EXPECT_EQ(seen["epub"]["csp"], "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; sandbox");
    EXPECT_EQ(seen["epub"]["partStatus"], 206);
    EXPECT_EQ(seen["epub"]["partBytes"], nlohmann::json::array({80, 75, 3, 4}));

    EXPECT_EQ(seen["html"]["title"], "inert");
    EXPECT_EQ(seen["html"]["text"], "sandboxed page");
    EXPECT_EQ(seen["html"]["colour"], "rgb(1, 2, 3)");
    EXPECT_EQ(seen["html"]["fetchedOnLoad"], nlohmann::json::array()) << seen["html"].dump();
    ASSERT_EQ(seen["html"]["followed"].size(), 1u) << seen["html"].dump();
    EXPECT_EQ(seen["html"]["followed"][0]["url"], "http://tracker.example/out");
    EXPECT_TRUE(seen["html"]["followed"][0]["referer"].is_null()) << seen["html"].dump();
}

INSTANTIATE_TEST_SUITE_P(Backends, BrowserReader, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
