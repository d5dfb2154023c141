// Comic archives turned into EPUB packages: which entries are pages, their order, the exact
// documents written, and whole conversions of CBZ and 7z archives made by outside tools, read
// back by our EPUB reader and checked by epubcheck.

#include "service/kobo/conversion.hpp"

#include "media/image/image_decoder.hpp"

#include "media/readers/epub_package.hpp"
#include "media/zip/zip_archive.hpp"
#include "service/kobo/kobo_files.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace folioark::service::kobo::conversion {
namespace {

namespace fs = std::filesystem;
namespace files = testing::kobo_files;

// Checks the conversion of comics to EPUB from its small parts up to whole archives. The first
// tests call the page filter and the document builders directly and compare exact texts. The
// ComicConversion tests then make archives in a directory of their own, convert them into its work
// folder and read the written package back, using layout for entry order and failure for the text
// of a refusal. Several of them depend on outside programs, which they look for before using them.
TEST(IsImageEntry, PagesAndTheRest) {
    // The extension is compared without regard to case. What is ruled out goes by path: a __MACOSX
    // folder at any depth, and a last name, after the final "/", that starts with "._". In
    // "sub\\._p1.jpg" there is no "/", so the name starts with "sub" and passes.
    const std::pair<const char*, bool> cases[] = {
        {"p1.jpg", true}, {"COVER.JPG", true}, {"x/y.WebP", true}, {"a.jpeg", true}, {"a.png", true},
        {"a.gif", true}, {"a.bmp", true}, {"a.avif", true}, {"a.heic", true}, {"a.HEIF", true},
        {"__MACOSX/._p1.jpg", false}, {"dir/__MACOSX/p.jpg", false}, {"._p1.jpg", false},
        {"sub/._p1.jpg", false}, {".DS_Store", false}, {"notes.txt", false}, {"ComicInfo.xml", false},
        {"jpg", true},  // no dot: the whole name is the extension
        {"sub\\._p1.jpg", true},  // "\" separates nothing here
        {"a.jpg.txt", false},
    };
    for (const auto& [name, image] : cases) EXPECT_EQ(is_image_entry(name), image) << name;
}

// The package document with the two variable parts (identifier and time) replaced by markers.
std::string stable(std::string text) {
    // The pattern insists on the version digit 4 and a variant digit from 8 to b. An identifier of
    // another form stays in the text and makes the comparison fail.
    text = std::regex_replace(text, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"),
                              "urn:uuid:U");
    // Whole seconds and a closing Z are required, so a time with fractions or an offset would not
    // be replaced.
    return std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"), "T");
}

TEST(PackageDocuments, ExactTexts) {
    const std::string uid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // Two pages show the order: the navigation items come first, then for each page its document
    // followed by its picture, while the spine lists the page documents alone. Title and author
    // are escaped on the way in.
    EXPECT_EQ(stable(build_opf("A & B", std::string("Ann <Lee>"), {"page_0001.jpg", "page_0002.jpg"}, uid)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"BookId\">\n"
              "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
              "    <dc:title>A &amp; B</dc:title>\n"
              "    <dc:creator>Ann &lt;Lee&gt;</dc:creator>\n"
              "    <dc:language>en</dc:language>\n"
              "    <dc:identifier id=\"BookId\">urn:uuid:U</dc:identifier>\n"
              "    <meta property=\"dcterms:modified\">T</meta>\n"
              "  </metadata>\n"
              "  <manifest>\n"
              "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
              "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
              "    <item id=\"page_0001\" href=\"page_0001.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"img_0001\" href=\"images/page_0001.jpg\" media-type=\"image/jpeg\"/>\n"
              "    <item id=\"page_0002\" href=\"page_0002.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
              "    <item id=\"img_0002\" href=\"images/page_0002.jpg\" media-type=\"image/jpeg\"/>\n"
              "  </manifest>\n"
              "  <spine toc=\"ncx\">\n"
              "    <itemref idref=\"page_0001\"/>\n"
              "    <itemref idref=\"page_0002\"/>\n"
              "  </spine>\n"
              "</package>");
    // Without an author the language line follows the title line.
    EXPECT_NE(build_opf("T", std::nullopt, {"page_0001.jpg"}, uid).find("</dc:title>\n    <dc:language>"), std::string::npos);
    // The uid is written in the same urn:uuid form as the package identifier, and the title is
    // escaped here as well.
    EXPECT_EQ(stable(build_ncx("A & B", 1, uid)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">\n"
              "  <head>\n"
              "    <meta name=\"dtb:uid\" content=\"urn:uuid:U\"/>\n"
              "    <meta name=\"dtb:depth\" content=\"1\"/>\n"
              "    <meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
              "    <meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
              "  </head>\n"
              "  <docTitle><text>A &amp; B</text></docTitle>\n"
              "  <navMap>\n"
              "    <navPoint id=\"navpoint-1\" playOrder=\"1\">\n"
              "      <navLabel><text>Page 1</text></navLabel>\n"
              "      <content src=\"page_0001.xhtml\"/>\n"
              "    </navPoint>\n"
              "  </navMap>\n"
              "</ncx>");
    // File names carry four digits while the labels show the plain number.
    EXPECT_EQ(build_nav(2),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
              "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
              "<head><title>Table of Contents</title></head>\n<body>\n  <nav epub:type=\"toc\" id=\"toc\">\n"
              "    <h1>Table of Contents</h1>\n    <ol>\n"
              "        <li><a href=\"page_0001.xhtml\">Page 1</a></li>\n"
              "        <li><a href=\"page_0002.xhtml\">Page 2</a></li>\n"
              "    </ol>\n  </nav>\n</body>\n</html>");
    // The page number makes the title, and the picture's name is passed in separately and placed
    // under images/.
    EXPECT_EQ(build_page(12, "page_0012.jpg"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
              "<head>\n  <title>Page 12</title>\n  <style type=\"text/css\">\n    body { margin: 0; padding: 0; }\n"
              "    img { max-width: 100%; max-height: 100%; display: block; margin: auto; }\n  </style>\n</head>\n"
              "<body>\n  <div><img src=\"images/page_0012.jpg\" alt=\"\"/></div>\n</body>\n</html>");
    // Four digits are a minimum width, not a limit: page 12 becomes page_0012, and page 10000
    // grows to five digits instead of being cut.
    EXPECT_EQ(page_image_name(10000), "page_10000.jpg");
}

TEST(PackageDocuments, TheNcxAndTheOpfNameOneIdentifier) {
    // A loose pattern that captures the 36 characters after the prefix, whatever their version
    // digits.
    const std::regex uuid("urn:uuid:([0-9a-f-]{36})");
    const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    std::smatch a, b;
    // No pages are needed, since the identifier stands in the head of both documents.
    const std::string opf = build_opf("T", std::nullopt, {}, id), ncx = build_ncx("T", 0, id);
    ASSERT_TRUE(std::regex_search(opf, a, uuid));
    ASSERT_TRUE(std::regex_search(ncx, b, uuid));
    // Both are compared with the id passed in, so two documents that agree on some other
    // identifier would still fail.
    EXPECT_EQ(a[1].str(), id);
    EXPECT_EQ(b[1].str(), id);
}

class ComicConversion : public ::testing::Test {
protected:
    // Process id and test name together keep tests apart when several processes run at once on the
    // same temporary directory.
    fs::path dir = fs::temp_directory_path() /
                   ("folioark-cbx-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path work = dir / "work";
    void SetUp() override {
        if (!testing::run_process({"vips", "--version"}).out.size()) FOLIOARK_PEER_MISSING("vips is not installed");
        fs::create_directories(work);
    }
    // remove_all does not fail on a path that does not exist, so this also suits a test whose
    // SetUp made no directory.
    void TearDown() override { fs::remove_all(dir); }

    // Returns the message of a ConversionError, or "converted" if nothing was thrown. An exception
    // of another type passes through and fails the test, so comparing the text also checks the
    // type.
    std::string failure(const fs::path& source, std::string_view declared = "CBZ") {
        try {
            convert_cbx_to_epub(source, work, declared, "T", std::nullopt, 85);
        } catch (const ConversionError& e) {
            return e.what();
        }
        return "converted";
    }
    // What a device is given passes epubcheck without a single message: a strict reader
    // refuses a package with errors.
    static void expect_epubcheck_passes(const fs::path& epub) {
        const std::string jar = "/usr/share/java/epubcheck.jar";
        if (!fs::exists(jar) || testing::run_process({"java", "-version"}).exit_code != 0) {
            FOLIOARK_PEER_MISSING("epubcheck is not installed (scripts/setup installs it)");
        }
        // The two -XX options shorten the start of the Java machine, which counts for more than
        // peak speed in a run this brief.
        const auto check = testing::run_process(
            {"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", jar, epub.string()}, std::nullopt, 180);
        // Both streams are joined, so the summary is found whichever one it is printed on.
        const std::string report = check.out + check.err;
        EXPECT_EQ(check.exit_code, 0) << report;
        // A zero exit code does not rule out warnings, so the summary line has to match as well.
        EXPECT_NE(report.find("Messages: 0 fatals / 0 errors / 0 warnings"), std::string::npos) << report;
    }
    // Entry names and methods of the written package, in order.
    static std::vector<std::string> layout(const fs::path& epub) {
        const auto archive = media::zip::ZipArchive::open(epub);
        std::vector<std::string> out;
        // Walks the archive by index, so the result keeps the order of the entries and not just
        // their names.
        for (std::size_t i = 0; i < archive.entry_count(); ++i) {
            const auto e = archive.entry(i);
            // Method 0 is ZIP's code for stored data; any other method is reported as deflated.
            out.push_back(e.name + (e.method == 0 ? " stored" : " deflated"));
        }
        return out;
    }
};

TEST_F(ComicConversion, CbzPagesInByteOrderWithTheLayoutOfAPackage) {
    const std::string png = files::make_picture(dir / "pics", "a.png", 20, 30, 4);
    const std::string grey = files::make_picture(dir / "pics", "g.png", 20, 30, 2);
    const std::string jpeg = files::make_picture(dir / "pics", "c.jpg");
    const fs::path cbz = dir / "comic.cbr";  // a ZIP whatever its extension says
    // Byte order puts "." before "0", so the pages are 1.png, 10.jpg and 2.png, not the numeric
    // order 1, 2, 10. The folder entry, the resource fork, the notes and the metadata file must
    // not become pages.
    files::write_zip(cbz, {{"10.jpg", jpeg}, {"2.png", png}, {"sub/", ""}, {"1.png", grey}, {"__MACOSX/._1.png", "x"},
                           {".DS_Store", "x"}, {"notes.txt", "x"}, {"ComicInfo.xml", "<ComicInfo/>"}});
    const fs::path epub = convert_cbx_to_epub(cbz, work, "CBR", "Tom & Jerry", std::string("Ann"), 250);
    // The name of the result is fixed and does not follow the source, so conversions sharing a
    // work folder share this path.
    EXPECT_EQ(epub, work / "converted.epub");
    // EPUB requires mimetype to be the first entry and uncompressed. The pictures are stored too,
    // as JPEG data hardly shrinks any further.
    EXPECT_EQ(layout(epub), (std::vector<std::string>{
                                "mimetype stored", "META-INF/container.xml deflated", "OEBPS/content.opf deflated",
                                "OEBPS/toc.ncx deflated", "OEBPS/nav.xhtml deflated",
                                "OEBPS/images/page_0001.jpg stored", "OEBPS/page_0001.xhtml deflated",
                                "OEBPS/images/page_0002.jpg stored", "OEBPS/page_0002.xhtml deflated",
                                "OEBPS/images/page_0003.jpg stored", "OEBPS/page_0003.xhtml deflated"}));
    const auto archive = media::zip::ZipArchive::open(epub);
    const auto text = [&](std::string_view name) {
        const auto bytes = archive.read_entry(*archive.find(name));
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text("mimetype"), "application/epub+zip");
    EXPECT_EQ(text("META-INF/container.xml").size(), 251u);
    EXPECT_NE(text("OEBPS/content.opf").find("<dc:title>Tom &amp; Jerry</dc:title>"), std::string::npos);
    // Every page is a JPEG now; 1.png (grey with alpha) stays one grey channel.
    for (const char* page : {"OEBPS/images/page_0001.jpg", "OEBPS/images/page_0002.jpg", "OEBPS/images/page_0003.jpg"}) {
        // FF D8 is the JPEG start-of-image marker, and FF begins the marker that follows it.
        EXPECT_TRUE(text(page).starts_with("\xFF\xD8\xFF")) << page;
    }
    const std::string first = text("OEBPS/images/page_0001.jpg");
    // Start-of-frame of a baseline JPEG: the component count follows height and width.
    const auto sof = first.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // Offset 9 from the marker: two bytes of marker, two of length, one of precision, two of
    // height and two of width come before the component count.
    EXPECT_EQ(first[sof + 9], 1);  // one component: grey
    const std::string second = text("OEBPS/images/page_0002.jpg");
    // Page 2 is 10.jpg, a colour picture, so it keeps three components where page 1 has one.
    EXPECT_EQ(second[second.find("\xFF\xC0") + 9], 3);

    // Our own reader takes the package as it is, and so does epubcheck.
    const auto info = media::readers::parse_epub(epub);
    EXPECT_EQ(info.spine.size(), 3u);
    // The title comes back with a plain "&", so it was escaped exactly once when written.
    EXPECT_EQ(info.metadata.at("title"), "Tom & Jerry");
    EXPECT_EQ(info.metadata.at("creator"), "Ann");
    expect_epubcheck_passes(epub);
}

TEST_F(ComicConversion, QualityIsCappedAndFloored) {
    const std::string jpeg = files::make_picture(dir / "pics", "p.jpg", 64, 64);
    files::write_zip(dir / "c.cbz", {{"p.jpg", jpeg}});
    // The quantisation table of quality 100 is all ones, of quality 1 all large.
    const auto luma_table = [&](std::uint32_t quality) {
        // Each call uses the same source and output path, so the table is read here before another
        // quality is converted.
        const fs::path epub = convert_cbx_to_epub(dir / "c.cbz", work, "CBZ", "T", std::nullopt, quality);
        const auto archive = media::zip::ZipArchive::open(epub);
        const auto bytes = archive.read_entry(*archive.find("OEBPS/images/page_0001.jpg"));
        const std::string data(bytes.begin(), bytes.end());
        const auto dqt = data.find("\xFF\xDB");
        // Offset 5 from the marker: two bytes of marker, two of length and one naming the table
        // and its precision come before the first coefficient.
        return static_cast<unsigned char>(data.at(dqt + 5));  // the first coefficient of table 0
    };
    // 250 gives the same table as 100, so a quality above the range is lowered to 100 and not
    // refused.
    EXPECT_EQ(luma_table(250), 1);
    EXPECT_EQ(luma_table(100), 1);
    // Zero is raised to 1, the lowest quality there is.
    EXPECT_EQ(luma_table(0), luma_table(1));
    // At quality 1 the IJG scale is 5000 percent: 16 becomes 800, before the limit of 255 that an
    // 8-bit table sets.
    EXPECT_GT(luma_table(1), 100);
    EXPECT_EQ(luma_table(85), 5);  // IJG scaling: 16 × 30 / 100, rounded
}

TEST_F(ComicConversion, RefusalsAndEmptyArchives) {
    // The reason at the end is the system's own text for a missing file.
    EXPECT_EQ(failure(dir / "missing.cbz"), "Failed to open CBZ: No such file or directory");
    files::write_file(dir / "unknown.bin", "neither zip nor rar nor 7z");
    // Content without a known signature leaves the declared type to decide, and it is matched
    // exactly: "cbz" in small letters and "ZIP" are no known types, while "CB7" below is accepted
    // and fails later, when the archive is extracted.
    EXPECT_EQ(failure(dir / "unknown.bin", "cbz"), "Unsupported CBX type: cbz");
    EXPECT_EQ(failure(dir / "unknown.bin", "ZIP"), "Unsupported CBX type: ZIP");
    // Just the start is compared, as the rest comes from the failed extraction.
    EXPECT_TRUE(failure(dir / "unknown.bin", "CB7").starts_with("Failed to extract CB7 archive: ")) << failure(dir / "unknown.bin", "CB7");
    // An archive that opens correctly but holds no page is refused instead of giving an empty
    // book.
    files::write_zip(dir / "dirs.cbz", {{"a/", ""}, {"ComicInfo.xml", "<ComicInfo/>"}});
    EXPECT_EQ(failure(dir / "dirs.cbz"), "No images found in CBX archive");
    // One byte more than 50 MiB (50 × 1,048,576 = 52,428,800). A picture past that size is passed
    // over without an error of its own, and as nothing else is left the comic counts as having no
    // images.
    files::write_zip_of_zeros(dir / "big.cbz", "huge.jpg", 52'428'801);
    EXPECT_EQ(failure(dir / "big.cbz"), "No images found in CBX archive");
}

// Pages of zeros inflate without being pictures: each becomes a page saying so, and a comic
// whose pages inflate past its archive's budget (512 MiB for a small file) is refused as a whole,
// nothing of it held beyond the page at hand.
TEST_F(ComicConversion, WhatAComicInflatesIsBudgeted) {
    const std::string jpeg = files::make_picture(dir / "pics", "c.jpg");
    // Packs c.jpg as a.jpg, followed by the given number of pages of 50 MiB of zeros. That is
    // exactly the largest size a single page may have, so the pages are taken in and count towards
    // the budget.
    const auto zeros = [&](const fs::path& target, int pages) {
        const auto made = testing::run_process(
            {"python3", "-c",
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    z.write(sys.argv[2], 'a.jpg')\n"
             "    for i in range(int(sys.argv[3])):\n"
             "        with z.open('p%03d.jpg' % i, 'w') as f:\n"
             "            for _ in range(50): f.write(bytes(1 << 20))\n",
             target.string(), (dir / "pics" / "c.jpg").string(), std::to_string(pages)});
        // A fatal assertion leaves the lambda alone; the test itself goes on to the conversion.
        ASSERT_EQ(made.exit_code, 0) << made.err;
    };
    // Nine pages inflate to 450 MiB, and with the small JPEG the comic stays below 512 MiB.
    zeros(dir / "within.cbz", 9);
    const fs::path epub = convert_cbx_to_epub(dir / "within.cbz", work, "CBZ", "T", std::nullopt, 85);
    const auto entries = layout(epub);
    // The nine pages of zeros and a.jpg each have a page document, while a.jpg is the one entry
    // that yields a picture.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("OEBPS/page_"); }), 10);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("OEBPS/images/"); }), 1);
    // Eleven pages come to 550 MiB, past the budget before the last one is done.
    zeros(dir / "past.cbz", 11);
    // 536870912 is 512 × 1,048,576. The exceeded budget reaches the caller as a ConversionError,
    // which is why failure can return its text.
    EXPECT_EQ(failure(dir / "past.cbz"), "Failed to extract CBZ image: Archive inflates past 536870912 bytes");
}

// A page's re-encode is charged to the comic's budget beside its decode, a pass over the page's
// blocks: with the steps left for its decode alone, the comic costs too much.
TEST_F(ComicConversion, APagesReencodeIsChargedToTheComic) {
    const std::string page = files::make_picture(dir / "pics", "p.png", 512, 512, 3);
    const std::uint64_t blocks = media::image::pass_blocks(512, 512);
    // Limits far above the need, so that this run measures what the page really costs.
    core::budget::WorkBudget roomy({1ull << 40, 1u << 20, 1ull << 40}, "CBZ");
    const std::string jpeg = reencode_page(page, 85, roomy);
    EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
    const std::uint64_t decode_and_encode = roomy.spent().steps;
    // If the encode were not charged, the total could be as low as the decode's single pass.
    EXPECT_GE(decode_and_encode, 2 * blocks) << "the decode's pass and the encode's";
    // Half a pass short of the measured cost: enough for the decode, too little for the encode
    // after it. The other two limits stay as they were, so the steps are what runs out.
    core::budget::WorkBudget tight({1ull << 40, 1u << 20, decode_and_encode - blocks / 2}, "CBZ");
    // Called directly, reencode_page lets BudgetExceeded through instead of turning it into a
    // ConversionError.
    EXPECT_THROW(reencode_page(page, 85, tight), core::budget::BudgetExceeded);
}

TEST_F(ComicConversion, BitmapPagesConvertAndAPageThatCannotBeDecodedStaysAPage) {
    // Prefers the full path of the ImageMagick 6 binary and otherwise takes whatever convert the
    // search path offers.
    const std::string im = fs::exists("/usr/bin/convert-im6.q16") ? "/usr/bin/convert-im6.q16" : "convert";
    // Judged by its output, since another program could also be called convert.
    if (testing::run_process({im, "-version"}).out.find("ImageMagick") == std::string::npos) {
        FOLIOARK_PEER_MISSING("ImageMagick is not installed");
    }
    fs::create_directories(dir / "pics");
    // Scanned pages as bitmaps: plain 24-bit, and 8-bit with a palette and run-length coding.
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1.bmp", {"-type", "TrueColor"}}, {"2.bmp", {"-type", "Palette", "-compress", "RLE"}}}) {
        std::vector<std::string> argv{im, "-size", "40x60", "gradient:navy-gold"};
        argv.insert(argv.end(), options.begin(), options.end());
        // The BMP3: prefix sets the output format to version 3 of the bitmap format, whatever the
        // file name says.
        argv.push_back("BMP3:" + (dir / "pics" / name).string());
        const auto made = testing::run_process(argv);
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    // "3 & more.png" counts as a page by its extension; that it is no picture shows only when it
    // is decoded.
    files::write_zip(dir / "c.cbz", {{"1.bmp", files::read_file(dir / "pics" / "1.bmp")},
                                     {"2.bmp", files::read_file(dir / "pics" / "2.bmp")},
                                     {"3 & more.png", "not a picture"}});
    const fs::path epub = convert_cbx_to_epub(dir / "c.cbz", work, "CBZ", "Scans", std::nullopt, 85);
    // Page 3 has a document but no picture, so the numbers still follow the pages of the source.
    EXPECT_EQ(layout(epub), (std::vector<std::string>{
                                "mimetype stored", "META-INF/container.xml deflated", "OEBPS/content.opf deflated",
                                "OEBPS/toc.ncx deflated", "OEBPS/nav.xhtml deflated",
                                "OEBPS/images/page_0001.jpg stored", "OEBPS/page_0001.xhtml deflated",
                                "OEBPS/images/page_0002.jpg stored", "OEBPS/page_0002.xhtml deflated",
                                "OEBPS/page_0003.xhtml deflated"}));
    const auto archive = media::zip::ZipArchive::open(epub);
    const auto text = [&](std::string_view name) {
        const auto bytes = archive.read_entry(*archive.find(name));
        return std::string(bytes.begin(), bytes.end());
    };
    for (const char* page : {"OEBPS/images/page_0001.jpg", "OEBPS/images/page_0002.jpg"}) {
        EXPECT_TRUE(text(page).starts_with("\xFF\xD8\xFF")) << page;
    }
    // The reader is told which entry failed, by its name in the archive, escaped for XHTML.
    EXPECT_NE(text("OEBPS/page_0003.xhtml").find("Page 3 (3 &amp; more.png)"), std::string::npos)
        << text("OEBPS/page_0003.xhtml");
    // A manifest item without its file would be an error in the package, so the picture is left
    // out of the list as well.
    EXPECT_EQ(text("OEBPS/content.opf").find("img_0003"), std::string::npos) << "no picture listed for page 3";
    EXPECT_EQ(media::readers::parse_epub(epub).spine.size(), 3u);
    expect_epubcheck_passes(epub);
}

TEST_F(ComicConversion, RarComicConverts) {
    const fs::path cbr = fs::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2/comics/book4.cbr";
    // Named as a zip: the archive's own signature decides.
    const fs::path epub = convert_cbx_to_epub(cbr, work, "CBZ", "Rar", std::string("Ann"), 85);
    // 001.jpg, 002.jpg and Comic/cover.png in byte order; the resource fork under __MACOSX and
    // the ComicInfo.xml are no pages.
    EXPECT_EQ(layout(epub), (std::vector<std::string>{
                                "mimetype stored", "META-INF/container.xml deflated", "OEBPS/content.opf deflated",
                                "OEBPS/toc.ncx deflated", "OEBPS/nav.xhtml deflated",
                                "OEBPS/images/page_0001.jpg stored", "OEBPS/page_0001.xhtml deflated",
                                "OEBPS/images/page_0002.jpg stored", "OEBPS/page_0002.xhtml deflated",
                                "OEBPS/images/page_0003.jpg stored", "OEBPS/page_0003.xhtml deflated"}));
    const auto info = media::readers::parse_epub(epub);
    EXPECT_EQ(info.spine.size(), 3u);
    EXPECT_EQ(info.metadata.at("creator"), "Ann");
    expect_epubcheck_passes(epub);
}

TEST_F(ComicConversion, SevenZipComicsConvertAndEpubcheckFindsOnlyTheFixedTexts) {
    if (testing::run_process({"7z", "i"}).exit_code != 0) FOLIOARK_PEER_MISSING("7z is not installed");
    files::make_picture(dir / "src", "b.png", 30, 40, 3);
    files::make_picture(dir / "src" / "x", "a.jpg", 30, 40, 1);
    // x is packed as a folder, so its picture is stored under the path x/a.jpg.
    files::write_7z(dir / "comic.cb7", dir / "src", {"b.png", "x"});
    // Declared as "CBZ" too: the 7z signature is recognised before the declared type matters.
    const fs::path epub = convert_cbx_to_epub(dir / "comic.cb7", work, "CBZ", "Seven", std::nullopt, 80);
    const auto info = media::readers::parse_epub(epub);
    // Fatal, so a package with the wrong number of pages stops here.
    ASSERT_EQ(info.spine.size(), 2u);
    // "b.png" sorts before "x/a.jpg".
    EXPECT_EQ(layout(epub).at(5), "OEBPS/images/page_0001.jpg stored");
    expect_epubcheck_passes(epub);
}

}  // namespace
}  // namespace folioark::service::kobo::conversion
