// The reader endpoints on a served instance, over books made by outside tools: comics zipped by
// zip and 7z checked page by page against the archives' own extraction, PDFs by ghostscript
// against pdfinfo, EPUBs by pandoc and calibre, audiobooks by ffmpeg read back with ffprobe and
// ffmpeg seeks over HTTP.

#include "platform/crypto/crypto.hpp"
#include "../content/content_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives a served instance over HTTP with books built on the spot, and checks the answers against
// what outside tools read from the same files. Each test calls start() first and leaves when app_
// is empty. The tests that need real files then run a shell line through tool(), which leaves them
// in the scratch directory, and hand their bytes to add_book and add_file, so the server sees
// stored files and not the scratch copies. Requests through get are let in as the admin, while
// fetch sends only what it is given: a bare URL is answered 401 unless the token stands in its
// query. The suite runs once per storage backend.
class ReaderRoutes : public ContentFixture {
protected:
    // Runs a shell line in the scratch directory; the test is skipped (or fails under CI) when
    // the tool is missing or fails.
    bool tool(const std::string& line) {
        // The line is joined to the cd with &&, and callers chain their own steps the same way, so
        // the first failing step gives a non-zero exit code and a half-made set of files is not
        // used. The scratch path stands in single quotes inside the command.
        auto made = run_process({"sh", "-c", "cd '" + scratch_.path().string() + "' && " + line}, std::nullopt, 240);
        if (made.exit_code != 0) {
            // A skip raised in a helper ends only the helper, not the test, so this reports and
            // returns false, and the caller has to return at once. The file and line given here
            // are those of this helper; the command and its error output tell which test it was.
            folioark::testing::report_missing_peer(line + ": " + made.err, __FILE__, __LINE__);
            return false;
        }
        return true;
    }
    std::string scratch_file(const std::string& name) { return read_file(scratch_.path() / name); }
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. Parsing
    // runs with exceptions off: a body that is not JSON becomes a discarded value instead of a
    // throw, so the status failure above is still reported with the body.
    nlohmann::json get_json(const std::string& path) {
        auto got = get(path);
        EXPECT_EQ(got.status, 200) << path << ": " << got.body;
        return nlohmann::json::parse(got.body, nullptr, false);
    }
    // For clients that are given a URL and no header, such as ffprobe, ffmpeg or an image element.
    std::string token_query() const { return "token=" + admin_token_; }
};

TEST_P(ReaderRoutes, ComicPagesMatchTheArchives) {
    start();
    if (!app_) return;
    // Page names in an order that only a natural sort gets right, Finder debris and a non-page.
    if (!tool("mkdir -p comic/Vol1 comic/__MACOSX && for n in 1 2 10 11; do head -c $((n * 7000)) /dev/urandom > comic/Vol1/page$n.jpg; done"
              " && printf 'png' > comic/Vol1/page3.PNG && printf x > comic/__MACOSX/._page1.jpg && printf x > comic/info.txt"
              " && (cd comic && zip -q -r ../book.cbz Vol1/page10.jpg Vol1/page2.jpg Vol1/page1.jpg __MACOSX info.txt"
              " Vol1/page11.jpg Vol1/page3.PNG) && (cd comic && 7z a -bd -y ../book.cb7 Vol1 __MACOSX info.txt >/dev/null)"
              " && tar -cf book.cbt -C comic Vol1")) {
        return;
    }
    // The expected order takes numbers by value, 3 before 10, and counts the upper-case .PNG as a
    // page. The __MACOSX entry and info.txt are absent, which is why the listing below ends at 5.
    const std::vector<std::string> order = {"Vol1/page1.jpg", "Vol1/page2.jpg", "Vol1/page3.PNG", "Vol1/page10.jpg",
                                            "Vol1/page11.jpg"};
    struct Case {
        const char* file;
        const char* extract;  // prints the entry named in place of {}
    } cases[] = {{"book.cbz", "unzip -p book.cbz '{}'"}, {"book.cb7", "7z e -so book.cb7 '{}' 2>/dev/null"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto book = add_book();
        add_file(book, {c.file, scratch_file(c.file), true, "CBX"});
        EXPECT_EQ(get_json(fmt::format("/api/v1/cbx/{}/pages", book)), nlohmann::json::parse("[1,2,3,4,5]"));
        const auto info = get_json(fmt::format("/api/v1/cbx/{}/page-info", book));
        ASSERT_EQ(info.size(), order.size());
        EXPECT_EQ(info[0], nlohmann::json::parse(R"({"pageNumber":1,"displayName":"page1.jpg"})"));
        // The route counts pages from 1 while order is indexed from 0, hence i + 1 in the URL.
        for (std::size_t i = 0; i < order.size(); ++i) {
            // An image element sends the token in the query.
            auto page = fetch(scratch_.path(), url(fmt::format("/api/v1/media/book/{}/cbx/pages/{}?{}", book, i + 1, token_query())));
            ASSERT_EQ(page.status, 200) << order[i];
            // The extraction command is chosen at run time, so fmt::runtime is needed to use it as
            // a format string. The archive's own tool prints the entry to standard output, which
            // becomes the reference for the served bytes.
            auto expected = run_process({"sh", "-c", "cd '" + scratch_.path().string() + "' && " +
                                                         fmt::format(fmt::runtime(std::string(c.extract)), order[i])});
            ASSERT_EQ(expected.exit_code, 0) << expected.err;
            EXPECT_EQ(page.body.size(), expected.out.size()) << order[i];
            // Compared inside EXPECT_TRUE so that a mismatch does not print tens of kilobytes of
            // random bytes; the size check before it gives the readable part of the failure.
            EXPECT_TRUE(page.body == expected.out) << order[i];
            // Index 2 is page3.PNG. Its content is just the text "png" and the others are random
            // bytes, so the type can only follow from the file name, whatever the case of its
            // extension.
            EXPECT_EQ(page.headers["content-type"], i == 2 ? "image/png" : "image/jpeg");
            EXPECT_EQ(page.headers["cache-control"], "public, max-age=3600");
            EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
        }
        // The valid numbers are 1 to 5, so 0 and 6 are the nearest misses on either side.
        EXPECT_EQ(get(fmt::format("/api/v1/media/book/{}/cbx/pages/0", book)).status, 500);
        EXPECT_EQ(get(fmt::format("/api/v1/media/book/{}/cbx/pages/6", book)).status, 500);
    }

    // A tar comic is no archive kind the reader knows; a book without comic file has none.
    const auto tar_book = add_book();
    add_file(tar_book, {"book.cbt", scratch_file("book.cbt"), true, "CBX"});
    const auto tar = get(fmt::format("/api/v1/cbx/{}/pages", tar_book));
    EXPECT_EQ(tar.status, 400);
    EXPECT_THAT(tar.body, HasSubstr("Could not read book.cbt: Unsupported archive type: .cbt"));
    const auto epub_only = add_book();
    // Two bytes are no readable archive, yet the answer is 404 and not the 400 of an unreadable
    // comic: the book is asked for a file of the right kind before any content is opened.
    add_file(epub_only, {"x.epub", "PK"});
    auto none = get(fmt::format("/api/v1/cbx/{}/pages", epub_only));
    EXPECT_EQ(none.status, 404);
    EXPECT_THAT(none.body, HasSubstr("No CBX file found for this book"));
}

TEST_P(ReaderRoutes, MalformedPathsAnswer400BeforeTheToken) {
    start();
    if (!app_) return;
    // Sent without a token and without any book in place, so a 400 can come only from the form of
    // the path: a negative number, letters, or a fraction where a whole number belongs.
    for (const char* path : {"/api/v1/media/book/1/cbx/pages/-1", "/api/v1/media/book/1/cbx/pages/abc", "/api/v1/cbx/x/pages",
                             "/api/v1/audiobook/1/track/-1/stream", "/api/v1/audiobook/1/track/x/stream", "/api/v1/pdf/1.5/info",
                             "/api/v1/epub/abc/file/OEBPS/a.xhtml"}) {
        auto got = fetch(scratch_.path(), url(path));
        EXPECT_EQ(got.status, 400) << path;
    }
    // The control for the loop above: the same kind of request with a well-formed path is answered
    // 401, which shows that the 400s came ahead of the token check.
    EXPECT_EQ(fetch(scratch_.path(), url("/api/v1/cbx/1/pages")).status, 401);
}

TEST_P(ReaderRoutes, PdfInfoAndPages) {
    start();
    if (!app_) return;
    // The bookmark title is UTF-16 with a byte order mark: 004B, 00F6, 006C, 006E are K, ö, l, n.
    // The loop runs showpage three times, and the outline entry points at page 2.
    if (!tool("printf '[ /Title <FEFF004B00F6006C006E> /Page 2 /OUT pdfmark\\n1 1 3 { pop showpage } for\\n' > o.ps"
              " && gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o book.pdf o.ps && pdfinfo book.pdf > book.info")) {
        return;
    }
    const auto book = add_book();
    add_file(book, {"book.pdf", scratch_file("book.pdf"), true, "PDF"});
    const auto pdfinfo = scratch_file("book.info");
    // pdfinfo pads the number with spaces after "Pages:", which stoi skips. The value ties the
    // literal three pages expected below to what another reader finds in the same file.
    const int pages = std::stoi(pdfinfo.substr(pdfinfo.find("Pages:") + 6));
    EXPECT_EQ(pages, 3);
    // The body is compared as text, so the order of the keys, the compact form and the title's
    // UTF-8 encoding are all part of what is checked.
    EXPECT_EQ(get(fmt::format("/api/v1/pdf/{}/info", book)).body,
              R"({"pageCount":3,"outline":[{"title":"Köln","page":2,"children":[]}]})");
    EXPECT_EQ(get(fmt::format("/api/v1/pdf/{}/pages", book)).body, R"([{"pageNumber":1},{"pageNumber":2},{"pageNumber":3}])");

    const auto broken = add_book();
    // The header is that of a PDF but nothing usable follows. A file that exists and cannot be
    // read gives 400 with its name, while a book without any PDF gives 404.
    add_file(broken, {"broken.pdf", "%PDF-1.4 garbage", true, "PDF"});
    const auto unreadable = get(fmt::format("/api/v1/pdf/{}/info", broken));
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_THAT(unreadable.body, HasSubstr("Could not read broken.pdf: Cannot open PDF"));
    auto none = get(fmt::format("/api/v1/pdf/{}/pages", add_book()));
    EXPECT_EQ(none.status, 404);
    EXPECT_THAT(none.body, HasSubstr("No PDF file found for this book"));
}

TEST_P(ReaderRoutes, EpubInfoAndResources) {
    start();
    if (!app_) return;
    // The doubled percent signs reach the file as single ones, pandoc's marks for title and
    // author. calibre then rewrites the book as EPUB 2, so the same assertions run over books from
    // two different writers and two format versions.
    if (!tool("printf '%% Tool Book\\n%% An Author\\n\\n# One\\n\\nText.\\n\\n# Two\\n\\nMore.\\n' > b.md && pandoc b.md -o pandoc.epub"
              " && ebook-convert pandoc.epub calibre.epub --epub-version 2 >/dev/null")) {
        return;
    }
    for (const char* name : {"pandoc.epub", "calibre.epub"}) {
        SCOPED_TRACE(name);
        const auto book = add_book();
        const auto payload = scratch_file(name);
        // Recorded with the file and expected back, in quotes, as the ETag of the resources. The
        // revalidation below relies on the same value.
        const std::string hash = crypto::to_hex(crypto::sha256(payload));
        add_file(book, {name, payload, true, "EPUB", hash});
        const auto info = get_json(fmt::format("/api/v1/epub/{}/info", book));
        ASSERT_TRUE(info["toc"].contains("children")) << info.dump();
        // The top-level labels are joined and searched as substrings, since a tool may add entries
        // of its own, such as one for the title page.
        std::string labels;
        for (const auto& item : info["toc"]["children"]) labels += item["label"].get<std::string>() + "|";
        EXPECT_THAT(labels, HasSubstr("One"));
        EXPECT_THAT(labels, HasSubstr("Two"));
        // Every manifest item that the archive holds is served whole with its extension's type.
        for (const auto& item : info["manifest"]) {
            if (item["size"] == 0) continue;
            const auto href = item["href"].get<std::string>();
            auto got = get(fmt::format("/api/v1/epub/{}/file/{}", book, href));
            EXPECT_EQ(got.status, 200) << href;
            // The size announced in the manifest has to be the number of bytes delivered, so a
            // cut-off or padded resource fails here.
            EXPECT_EQ(got.body.size(), item["size"].get<std::size_t>()) << href;
            if (href.ends_with(".xhtml") || href.ends_with(".html")) {
                EXPECT_THAT(got.headers["content-type"], ::testing::AnyOf("application/xhtml+xml", "text/html")) << href;
            }
            if (href.ends_with(".css")) {
                EXPECT_EQ(got.headers["content-type"], "text/css");
            }
            if (href.ends_with(".ncx")) {
                EXPECT_EQ(got.headers["content-type"], "application/x-dtbncx+xml");
            }
            EXPECT_EQ(got.headers["cache-control"], "private, max-age=3600");
            EXPECT_EQ(got.headers["etag"], "\"" + hash + "\"");
        }
        // If-None-Match compares weakly, so the W/ form matches although the server sends the tag
        // without it.
        auto revalidated = get(fmt::format("/api/v1/epub/{}/info", book), {"-H", "If-None-Match: W/\"" + hash + "\""});
        EXPECT_EQ(revalidated.status, 304);
        // no-cache still lets the browser keep the answer but makes it ask again before use,
        // unlike the resources above, which may be reused for an hour.
        EXPECT_EQ(revalidated.headers["cache-control"], "private, no-cache");
        EXPECT_TRUE(revalidated.body.empty());
        EXPECT_EQ(get(fmt::format("/api/v1/epub/{}/file/META-INF/container.xml", book), {"-H", "If-None-Match: *"}).status, 304);
    }
}

// A resource larger than one piece is streamed rather than inflated whole, and arrives whole;
// one that declares more than the whole-entry cap is refused before any inflation.
TEST_P(ReaderRoutes, LargeEpubResourcesAreStreamedWholeAndOversizedOnesRefused) {
    start();
    if (!app_) return;
    // The newline is escaped twice because the program passes through a C++ literal and a
    // double-quoted shell string before Python sees \n. Each line is 8 bytes, so long.xhtml holds
    // 1,200,000 bytes. over.xhtml is 60 << 20 = 62,914,560 zero bytes, above the cap of
    // 52,428,800, though deflate makes it tiny in the archive. The container names no package
    // document, which the file route evidently does not need.
    if (!tool("python3 -c \"import zipfile\n"
              "with zipfile.ZipFile('big.epub', 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)\n"
              "    z.writestr('META-INF/container.xml', '<container/>')\n"
              "    z.writestr('Text/long.xhtml', b''.join(b'%07d\\\\n' % i for i in range(150000)))\n"
              "    z.writestr('Text/over.xhtml', bytes(60 << 20))\n\"")) {
        return;
    }
    // Rebuilt here independently of the archive, so a piece lost, repeated or out of order changes
    // the comparison.
    std::string expected;
    for (int i = 0; i < 150000; ++i) expected += fmt::format("{:07d}\n", i);
    const auto book = add_book();
    add_file(book, {"big.epub", scratch_file("big.epub"), true, "EPUB"});
    auto got = get(fmt::format("/api/v1/epub/{}/file/Text/long.xhtml", book));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), expected.size());
    EXPECT_TRUE(got.body == expected);
    EXPECT_EQ(got.headers["content-type"], "application/xhtml+xml");
    const auto over = get(fmt::format("/api/v1/epub/{}/file/Text/over.xhtml", book));
    EXPECT_EQ(over.status, 413);
    EXPECT_NE(over.body.find("Entry larger than 52428800 bytes"), std::string::npos) << over.body;
}

// The web reader's endpoints over a book whose navigation document, NCX and chapter each
// nest 300,000 deep: the book still opens with a table of contents of bounded depth (the
// XML reader refuses documents nested that deep, so it comes out empty), the chapter is
// served as stored, and the server lives on to answer the next request.
TEST_P(ReaderRoutes, DeeplyNestedNavigationAndChaptersAreServed) {
    start();
    if (!app_) return;
    // Written to a file so that the script's mix of quotes need not survive the shell. The stream
    // is a temporary that is destroyed at the end of this statement, which flushes and closes the
    // file before python3 reads it; a named stream would still be open then.
    std::ofstream(scratch_.path() / "deep.py") << R"(import zipfile
n = 300000
nav = ('<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">'
       '<body><nav epub:type="toc">' + '<ol><li><a href="c1.xhtml">x</a>' * n + '</li></ol>' * n + '</nav></body></html>')
ncx = ('<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>'
       + '<navPoint><navLabel><text>y</text></navLabel><content src="c1.xhtml"/>' * n + '</navPoint>' * n + '</navMap></ncx>')
chapter = '<html xmlns="http://www.w3.org/1999/xhtml"><body>' + '<div>' * n + 'deep' + '</div>' * n + '</body></html>'
opf = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
       '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">deep</dc:identifier>'
       '<dc:title>Deep</dc:title></metadata><manifest>'
       '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
       '<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>'
       '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>'
       '<spine toc="ncx"><itemref idref="c1"/></spine></package>')
container = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
with zipfile.ZipFile('deep.epub', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
    z.writestr('META-INF/container.xml', container)
    z.writestr('content.opf', opf)
    z.writestr('nav.xhtml', nav)
    z.writestr('toc.ncx', ncx)
    z.writestr('c1.xhtml', chapter)
)";
    if (!tool("python3 deep.py")) return;
    const auto book = add_book();
    add_file(book, {"deep.epub", scratch_file("deep.epub"), true, "EPUB"});
    const auto info = get(fmt::format("/api/v1/epub/{}/info", book));
    // Only the first 300 characters are printed, since the answer to such a book could be very
    // long.
    ASSERT_EQ(info.status, 200) << info.body.substr(0, 300);
    // The depth of the answer's table of contents, walked with a stack of our own.
    const auto toc = nlohmann::json::parse(info.body)["toc"];
    std::size_t deepest = 0;
    // Holds pointers into toc, which has to stay alive and unchanged during the walk. The root
    // counts as depth 0 and its children as 1.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&toc, 0}};
    while (!pending.empty()) {
        // A copy, not a reference: the element is popped on the next line, and adding the children
        // may move the vector's storage.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (node->contains("children")) {
            for (const auto& child : (*node)["children"]) pending.emplace_back(&child, depth + 1);
        }
    }
    // An upper bound only. An empty table of contents gives 0 and passes, and so would one cut at
    // some depth up to 70.
    EXPECT_LE(deepest, 70u);
    const auto chapter = get(fmt::format("/api/v1/epub/{}/file/c1.xhtml", book));
    EXPECT_EQ(chapter.status, 200);
    // Each level adds 5 bytes for the opening div and 6 for the closing one, 300,000 * 11 =
    // 3,300,000. The text "deep" adds 4, and the html and body tags around it 49 + 14 = 63, so
    // 3,300,067 bytes show that nothing was cut or rewritten.
    EXPECT_EQ(chapter.body.size(), 300000u * 11 + 4 + 63);
    EXPECT_EQ(get(fmt::format("/api/v1/epub/{}/info", book)).status, 200);
}

TEST_P(ReaderRoutes, EpubPathsStayInsideTheArchive) {
    start();
    if (!app_) return;
    // Two entry names hold a literal percent sign, and one of them looks like an escape. They tell
    // one decoding from two: a%2520b decoded once is the stored name a%20b, while decoded twice it
    // would be "a b", which is not in the archive.
    if (!tool("mkdir -p e/META-INF e/Text && printf x > e/mimetype && printf '<container/>' > e/META-INF/container.xml"
              " && printf 'full' > 'e/Text/100%.xhtml' && printf 'spaced' > 'e/Text/a%20b.xhtml'"
              " && (cd e && zip -q -r ../t.epub mimetype META-INF Text)")) {
        return;
    }
    const auto book = add_book();
    add_file(book, {"t.epub", scratch_file("t.epub"), true, "EPUB"});
    const std::string base = fmt::format("/api/v1/epub/{}/file/", book);
    // 400 means the path is refused for its form, 404 that the form is acceptable but no entry has
    // that exact name. META-INF/../mimetype would resolve to an existing entry and is still a 400,
    // so dot segments are refused rather than resolved.
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"META-INF/container.xml", 200},
        {"meta-inf/container.xml", 404},          // names are exact
        {"../../../etc/passwd", 400},
        {"META-INF/../mimetype", 400},
        {"%2e%2e/%2e%2e/etc/passwd", 400},        // decoded before the check
        {"%252e%252e/mimetype", 400},             // encoded twice
        {"%2Fetc%2Fpasswd", 400},                 // absolute once decoded
        {"..%5C..%5Cwindows", 400},               // backslashes
        {"META-INF%5Ccontainer.xml", 400},
        {"META-INF//container.xml", 400},
        {"META-INF/container.xml%00.jpg", 400},
        {"META-INF/container.xml%23frag", 404},   // a fragment names no entry
        {"Text/100%25.xhtml", 200},               // a name with a literal '%'
        {"Text/a%2520b.xhtml", 200},              // a name holding an escape of its own
        {"Text/%252e%252e%252fmimetype", 400},    // still no climb when decoded again
        {"Text/100%25", 404},
    };
    for (const auto& c : cases) {
        // --path-as-is keeps curl from resolving the dots itself.
        auto got = get(base + c.path, {"--path-as-is"});
        EXPECT_EQ(got.status, c.status) << c.path << ": " << got.body;
        if (c.status != 200) {
            // A passwd file has a line starting with "root:", so this would catch host file
            // content in an answer that has the expected status.
            EXPECT_THAT(got.body, ::testing::Not(HasSubstr("root:")));
        }
    }
}

TEST_P(ReaderRoutes, AudiobooksStreamSeekAndReport) {
    start();
    if (!app_) return;
    // The time base of 1/1000 makes the chapter marks milliseconds: Opening runs from 0 to 4 s and
    // Closing from 4 to 10 s. Metadata and chapters are taken from input 1, the text file, and the
    // sound from the generated sine.
    if (!tool("printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=4000\\ntitle=Opening\\n[CHAPTER]\\nTIMEBASE=1/1000\\n"
              "START=4000\\nEND=10000\\ntitle=Closing\\n' > chapters.txt"
              " && ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=10 -i chapters.txt -map_metadata 1 -map_chapters 1"
              " -c:a aac -b:a 64k book.m4b"
              " && ffmpeg -v error -y -f lavfi -i sine=frequency=330:duration=3 -c:a libmp3lame -b:a 64k t1.mp3"
              " && ffmpeg -v error -y -f lavfi -i sine=frequency=550:duration=5 -c:a libmp3lame -b:a 64k t2.mp3")) {
        return;
    }
    // A single-file audiobook whose facts were never recorded: the first info request reads them.
    const auto book = add_book("Sine Book");
    const auto file = add_file(book, {"book.m4b", scratch_file("book.m4b"), true, "AUDIOBOOK"});
    const auto info = get_json(fmt::format("/api/v1/audiobook/{}/info", book));
    EXPECT_EQ(info["bookFileId"], file);
    EXPECT_EQ(info["title"], "Sine Book");
    EXPECT_EQ(info["durationMs"], 10000);
    // ASSERT, because the lines below index the second chapter.
    ASSERT_EQ(info["chapters"].size(), 2u) << info.dump();
    EXPECT_EQ(info["chapters"][1]["title"], "Closing");
    EXPECT_EQ(info["chapters"][1]["startTimeMs"], 4000);
    EXPECT_EQ(info["tracks"], nlohmann::json::array());

    // ffprobe reads the container over HTTP (its index sits at the end: ranged reads).
    const std::string stream = url(fmt::format("/api/v1/audiobook/{}/stream?{}", book, token_query()));
    // ffprobe gets nothing but the URL, which is why the token is part of it. It works as an
    // independent reader of the stream: duration and chapters have to come out as ffmpeg wrote
    // them.
    auto probe = run_process({"ffprobe", "-v", "error", "-show_format", "-show_chapters", "-of", "json", stream});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto probed = nlohmann::json::parse(probe.out);
    EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), 10.0, 0.2);
    ASSERT_EQ(probed["chapters"].size(), 2u);
    EXPECT_EQ(probed["chapters"][0]["tags"]["title"], "Opening");
    // A seek into the stream decodes from there on.
    auto seek = run_process({"ffmpeg", "-v", "error", "-ss", "8", "-i", stream, "-f", "null", "-"});
    EXPECT_EQ(seek.exit_code, 0) << seek.err;

    // Both ends of a range are inclusive, so 0-99 is 100 bytes, and content-range gives the full
    // size after the slash.
    auto part = get(fmt::format("/api/v1/audiobook/{}/stream", book), {"-H", "Range: bytes=0-99"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, scratch_file("book.m4b").substr(0, 100));
    EXPECT_EQ(part.headers["content-range"], fmt::format("bytes 0-99/{}", scratch_file("book.m4b").size()));
    // A start far past the end of this file, which at 64 kbit/s for 10 s is only around 80 KB.
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/stream", book), {"-H", "Range: bytes=99999999-"}).status, 416);

    // A folder-based audiobook: tracks in id order with their offsets.
    const auto folder = add_book();
    const auto t1 = add_file(folder, {"01 - Intro.mp3", scratch_file("t1.mp3"), true, "AUDIOBOOK"});
    // Sits between the two tracks in id order, to show that a file of another kind neither appears
    // in the list nor takes up an index.
    add_file(folder, {"notes.pdf", "%PDF", false, "PDF"});
    const auto t2 = add_file(folder, {"chapter.two.mp3", scratch_file("t2.mp3"), false, "AUDIOBOOK"});
    // Sets the facts the listing is computed from: 3 s becomes 3000 ms, and 2 KB becomes 2048
    // bytes, whatever the real size of the file.
    app_->exec(fmt::format("UPDATE book_file SET is_folder_based = 1, duration_seconds = 3, file_size_kb = 2 WHERE id = {}", t1));
    app_->exec(fmt::format("UPDATE book_file SET is_folder_based = 1, duration_seconds = 5 WHERE id = {}", t2));
    const auto tracks = get_json(fmt::format("/api/v1/audiobook/{}/info", folder))["tracks"];
    // The second track starts where the first ends, at 3000 ms. Titles lose only the last
    // extension, so chapter.two.mp3 becomes chapter.two. The second size is expected in whole
    // kilobytes, rounded down: 41,000 bytes would be reported as 40 * 1024 = 40,960.
    EXPECT_EQ(tracks, nlohmann::json::parse(R"([
        {"index":0,"fileName":"01 - Intro.mp3","title":"01 - Intro","durationMs":3000,"fileSizeBytes":2048,"cumulativeStartMs":0},
        {"index":1,"fileName":"chapter.two.mp3","title":"chapter.two","durationMs":5000,"fileSizeBytes":)" +
        std::to_string(scratch_file("t2.mp3").size() / 1024 * 1024) + R"(,"cumulativeStartMs":3000}])"));
    // The track index in the URL counts from 0, unlike the comic pages. The two files differ in
    // length, 3 s and 5 s, so the duration shows which one was sent.
    for (int i = 0; i < 2; ++i) {
        const std::string track = url(fmt::format("/api/v1/audiobook/{}/track/{}/stream?{}", folder, i, token_query()));
        auto probe_track = run_process({"ffprobe", "-v", "error", "-show_format", "-of", "json", "-follow", "1", track});
        ASSERT_EQ(probe_track.exit_code, 0) << probe_track.err;
        EXPECT_NEAR(std::stod(nlohmann::json::parse(probe_track.out)["format"]["duration"].get<std::string>()), i == 0 ? 3.0 : 5.0, 0.2);
    }
    auto past = get(fmt::format("/api/v1/audiobook/{}/track/2/stream", folder));
    EXPECT_EQ(past.status, 404);
    auto none = get(fmt::format("/api/v1/audiobook/{}/stream", add_book()));
    EXPECT_EQ(none.status, 404);
    EXPECT_THAT(none.body, HasSubstr("No audiobook file found"));

    // Without a range, a track may come straight from a store that signs URLs.
    auto whole = get(fmt::format("/api/v1/audiobook/{}/track/0/stream", folder));
    // get does not follow redirects, so the 307 itself is seen here.
    if (GetParam() == Backend::s3) {
        EXPECT_EQ(whole.status, 307);
        EXPECT_FALSE(whole.headers["location"].empty());
    } else {
        EXPECT_EQ(whole.status, 200);
    }
    // This range covers the whole file and still gets 206 on both backends: a request with a range
    // is answered by the server itself, not redirected. The single-file stream below is answered
    // 200 on both, even without one.
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/track/0/stream", folder), {"-H", "Range: bytes=0-"}).status, 206);
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/stream", book)).status, 200);
}

TEST_P(ReaderRoutes, AudiobookCoverPrefersTheAudiobookCover) {
    start();
    if (!app_) return;
    const auto book = add_book();
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/cover", book)).status, 404);
    // Puts both pictures in the store while the book's row stays as it was. The steps below then
    // change only the row, so each change of answer comes from the recorded hash.
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*blob_, fmt::format("covers/{}.jpg", book), "ordinary"));
    app_->runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*blob_, fmt::format("covers/audiobook_{}.jpg", book), "audio"));
    // Stored pictures the book's row does not record are not its own (an earlier holder of the id).
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/cover", book)).status, 404);
    // Pictures an older version stored without a record are taken when they are the book's own:
    // their bytes have the hash its row records.
    app_->exec(fmt::format("UPDATE book SET book_cover_hash = 'o' WHERE id = {}", book));
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/cover", book)).status, 404);
    // The recorded hash now matches the bytes of the ordinary picture. The audiobook picture is in
    // the store as well but still has no hash in the row, so it is passed over.
    app_->exec(fmt::format("UPDATE book SET book_cover_hash = '{}' WHERE id = {}", crypto::to_hex(crypto::sha256("ordinary")), book));
    auto ordinary = get(fmt::format("/api/v1/audiobook/{}/cover?{}", book, token_query()));
    EXPECT_EQ(ordinary.body, "ordinary");
    EXPECT_EQ(ordinary.headers["content-type"], "image/jpeg");
    EXPECT_EQ(ordinary.headers["cache-control"], "public, max-age=86400");
    EXPECT_EQ(ordinary.headers["x-content-type-options"], "nosniff");
    // With both hashes recorded the two pictures are equally valid, and the audiobook's own one
    // wins.
    app_->exec(fmt::format("UPDATE book SET audiobook_cover_hash = '{}' WHERE id = {}", crypto::to_hex(crypto::sha256("audio")), book));
    EXPECT_EQ(get(fmt::format("/api/v1/audiobook/{}/cover", book)).body, "audio");
}

TEST_P(ReaderRoutes, OtherUsersBooksStayClosed) {
    start();
    if (!app_) return;
    const auto book = add_book();
    add_file(book, {"a.pdf", "%PDF", true, "PDF"});
    const auto reader = app_->add_user("reader", {});
    const auto token = app_->token_for(reader, "reader");
    // The book has only a PDF, yet the comic, EPUB and audiobook routes also answer 403 and not
    // 404: access is checked before the book's files are looked up, so the answer does not tell
    // this user what the book holds.
    for (const char* path : {"/api/v1/pdf/{}/info", "/api/v1/cbx/{}/pages", "/api/v1/epub/{}/info", "/api/v1/audiobook/{}/info",
                             "/api/v1/audiobook/{}/cover", "/api/v1/media/book/{}/cbx/pages/1"}) {
        auto got = fetch(scratch_.path(), url(fmt::format(fmt::runtime(path), book)), bearer(token));
        EXPECT_EQ(got.status, 403) << path;
    }
}

// The tests expect the same answers from both backends except for a track requested without a
// range, where the test branches on GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, ReaderRoutes, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
