// Reading the chapters of a KEPUB (container, package, spine, hrefs) and the span map built
// from them: the anchor scan, the chapter shares, its JSON text and its storage per book file
// on a real migrated database.

#include "service/kobo/epub_util.hpp"
#include "service/kobo/span_map.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/kobo_span_map.hpp"
#include "core/repository/store_fixture.hpp"
#include "media/zip/zip_archive.hpp"
#include "platform/log/log.hpp"
#include "service/kobo/kobo_files.hpp"
#include "support/held_file_share.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

namespace fs = std::filesystem;
namespace files = testing::kobo_files;
using epub_util::SpineItem;

TEST(NormalizeHref, FragmentsBackslashesAndEscapes) {
    // Each pair is a raw href and its normalized form: the fragment is cut, backslashes become
    // slashes and percent escapes are decoded. Decoding applies to the whole text or not at all
    // when the result would not be UTF-8, so %FF is kept as written.
    const std::pair<const char*, const char*> cases[] = {
        {"Text/ch%201.xhtml#start", "Text/ch 1.xhtml"},
        {"#only", ""},
        {"Text\\ch1.xhtml", "Text/ch1.xhtml"},
        {"a%FFb.xhtml", "a%FFb.xhtml"},          // decodes to invalid UTF-8: left undecoded
        {"a%2", "a%2"},                          // an escape cut short stays literal
        {"a%zz+b", "a%zz+b"},                    // "+" is no space
        {"caf%C3%A9.xhtml", "caf\xC3\xA9.xhtml"},
    };
    for (const auto& [href, normalized] : cases) EXPECT_EQ(epub_util::normalize_href(href), normalized) << href;
    // For entry paths the leading slashes are removed too, both of them here, since the names of
    // archive entries start without one.
    EXPECT_EQ(epub_util::normalize_entry_path("//OEBPS/a%20b.xhtml#x"), "OEBPS/a b.xhtml");
}

TEST(ReadSpine, PathsResolveAgainstThePackageFolder) {
    struct Case {
        const char* opf_path;
        const char* href;
        SpineItem item;
    };
    // The item holds the normalized href first and then the path inside the archive. Dot segments
    // are resolved in the path alone, and steps above the root are dropped, so "../../x.xhtml"
    // from OEBPS ends at "x.xhtml". A leading slash skips the package folder and just one slash is
    // removed, which is why "//c.xhtml" keeps one.
    const Case cases[] = {
        {"OEBPS/content.opf", "Text/ch%201.xhtml#start", {"Text/ch 1.xhtml", "OEBPS/Text/ch 1.xhtml"}},
        {"content.opf", "./a/../b.xhtml", {"./a/../b.xhtml", "b.xhtml"}},
        {"OEBPS/content.opf", "../../x.xhtml", {"../../x.xhtml", "x.xhtml"}},
        {"OEBPS/content.opf", "/OEBPS/c.xhtml", {"/OEBPS/c.xhtml", "OEBPS/c.xhtml"}},
        {"OEBPS/content.opf", "//c.xhtml", {"//c.xhtml", "/c.xhtml"}},
        {"OEBPS/content.opf", "Text\\ch1.xhtml", {"Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml"}},
    };
    for (const auto& c : cases) {
        const auto spine = epub_util::read_spine(files::package_document({{"a", c.href}}), c.opf_path);
        // An assertion rather than an expectation, because the next line reads the first element
        // and an empty spine would make that invalid.
        ASSERT_EQ(spine.size(), 1u) << c.href;
        EXPECT_EQ(spine[0], c.item) << c.href;
    }
}

TEST(ReadSpine, UnusableItemsAreLeftOut) {
    const std::string opf =
        "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>"
        "<item id=\"\" href=\"empty-id.xhtml\"/><item id=\"blank\" href=\"  \"/>"
        "<item id=\"twice\" href=\"first.xhtml\"/><item id=\"twice\" href=\"second.xhtml\"/>"
        "<item id=\"ok\" href=\"ok.xhtml\"/></manifest>"
        "<spine><itemref idref=\"\"/><itemref idref=\"blank\"/><itemref idref=\"missing\"/><itemref/>"
        "<itemref idref=\"twice\" linear=\"no\"/><itemref idref=\"ok\"/></spine></package>";
    // Of six itemrefs two remain. An empty id, a blank href, an id missing from the manifest and
    // an itemref without idref are passed over without an error. When an id occurs twice the later
    // href wins, and linear="no" does not remove an item from the spine.
    EXPECT_EQ(epub_util::read_spine(opf, "p.opf"),
              (std::vector<SpineItem>{{"second.xhtml", "second.xhtml"}, {"ok.xhtml", "ok.xhtml"}}));
}

TEST(ReadSpine, DocumentTypesWithAnInternalSubsetAreRefused) {
    // An internal subset can declare entities, and the document is refused for having one even
    // though the entity is not used.
    const std::string subset = "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY x \"y\">]><package/>";
    try {
        epub_util::read_spine(subset, "p.opf");
        ADD_FAILURE() << "parsed";
    } catch (const epub_util::EpubUtilError& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to parse OPF: ")) << e.what();
    }
    // A document type that merely names an external definition is accepted, and the spine is read
    // as usual.
    const std::string plain =
        "<?xml version=\"1.0\"?><!DOCTYPE package PUBLIC \"-//x//y\" \"http://x/y.dtd\"><package><manifest>"
        "<item id=\"a\" href=\"a.xhtml\"/></manifest><spine><itemref idref=\"a\"/></spine></package>";
    EXPECT_EQ(epub_util::read_spine(plain, "p.opf").size(), 1u);
}

// Gives each test a folder of its own for archives and files, and removes it with its contents
// afterwards.
class KoboArchive : public ::testing::Test {
protected:
    // The process id and the test's name keep test processes that run side by side apart. The name
    // is available this early because the framework sets the current test before it constructs the
    // fixture.
    fs::path dir = fs::temp_directory_path() / ("folioark-kobo-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    fs::path zip(const std::string& name, const files::Entries& entries) {
        const fs::path path = dir / name;
        files::write_zip(path, entries);
        return path;
    }
    // Returns the package path, or the error message behind "error: ", so successes and failures
    // compare in the same way. The same file name is used for each call, so the archive opened
    // here is not kept beyond it.
    std::string opf_error(const files::Entries& entries) {
        const auto archive = media::zip::ZipArchive::open(zip("c.zip", entries));
        try {
            return epub_util::find_opf_path(archive);
        } catch (const epub_util::EpubUtilError& e) {
            return std::string("error: ") + e.what();
        }
    }
};

TEST_F(KoboArchive, ContainerFindsThePackage) {
    const auto container = [](const std::string& rootfiles) {
        return "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>" + rootfiles +
               "</rootfiles></container>";
    };
    EXPECT_EQ(opf_error({{"META-INF/container.xml", container("<rootfile full-path=\"a/b.opf\"/>")}}), "a/b.opf");
    // The first rootfile decides: when it has no full-path the search fails, although the second
    // one names a package.
    EXPECT_EQ(opf_error({{"META-INF/container.xml", container("<rootfile/><rootfile full-path=\"b.opf\"/>")}}),
              "error: No rootfile full-path in container.xml");
    EXPECT_EQ(opf_error({{"other.xml", "x"}}), "error: No META-INF/container.xml in archive");
    EXPECT_TRUE(opf_error({{"META-INF/container.xml", "<container"}}).starts_with("error: Failed to parse container.xml: "));
}

TEST_F(KoboArchive, EntryTextReplacesInvalidBytes) {
    // The byte E9 is an accented letter in Latin-1 but not valid UTF-8 on its own, so it is
    // replaced by U+FFFD, whose bytes are EF BF BD. The text is still returned, not refused.
    const auto archive = media::zip::ZipArchive::open(zip("t.zip", {{"latin1.txt", "caf\xE9"}}));
    EXPECT_EQ(epub_util::read_zip_entry_text(archive, "latin1.txt"), "caf\xEF\xBF\xBD");
    // Entry names are case-sensitive, and a missing entry gives no value rather than an exception.
    EXPECT_EQ(epub_util::read_zip_entry_text(archive, "LATIN1.txt"), std::nullopt);
}

TEST_F(KoboArchive, ZipEntryLookupPrefersExactThenShortest) {
    const auto both = media::zip::ZipArchive::open(
        zip("a.zip", {{"OEBPS/Text/ch1.xhtml", "a"}, {"Text/ch1.xhtml", "b"}, {"Text/", ""}}));
    // Both files end in the wanted path, but the entry with exactly that name is taken before
    // endings are considered.
    EXPECT_EQ(span_map::find_zip_entry(both, "Text/ch1.xhtml"), "Text/ch1.xhtml");
    const auto nested = media::zip::ZipArchive::open(
        zip("b.zip", {{"A/OEBPS/Text/ch1.xhtml", "a"}, {"OEBPS/Text/ch1.xhtml", "b"}, {"OEBPS/Text/xch1.xhtml", "c"}}));
    // Without an exact name, entries whose path ends in the wanted one are candidates, and the
    // shortest wins: "OEBPS/Text/ch1.xhtml" over the one below "A/". "xch1.xhtml" does not count,
    // because the match must begin right after a slash.
    EXPECT_EQ(span_map::find_zip_entry(nested, "ch1.xhtml"), "OEBPS/Text/ch1.xhtml");
    const auto spaced = media::zip::ZipArchive::open(zip("c.zip", {{"OEBPS/my ch.xhtml", "a"}}));
    // The wanted path is normalized before it is compared: the leading slash and the fragment go
    // and %20 becomes a space.
    EXPECT_EQ(span_map::find_zip_entry(spaced, "/OEBPS/my%20ch.xhtml#frag"), "OEBPS/my ch.xhtml");
    // "my ch.xhtml" does end in "ch.xhtml", but the character before it is a space and not a
    // slash, so the file name differs.
    EXPECT_EQ(span_map::find_zip_entry(spaced, "ch.xhtml"), std::nullopt);
}

TEST(FindAttributeValue, NamesQuotesAndEnds) {
    struct Case {
        const char* tag;
        const char* name;
        std::optional<std::string> value;
    };
    // The tag is passed without its angle brackets. Attribute names match in either case while the
    // value keeps its own, and a name counts when white space stands before it, which rules out
    // data-id and xml:id. The search goes on after such a near miss, so the real id further along
    // is found. A quoted empty value is a value; an unquoted empty one is not.
    const Case cases[] = {
        {"span class=\"koboSpan\" id=\"kobo.1.1\"", "id", "kobo.1.1"},
        {"SPAN CLASS='koboSpan' ID='k'", "class", "koboSpan"},
        {"span data-id=\"x\"", "id", std::nullopt},      // another attribute's name ending in id
        {"span xml:id=\"x\" id=y", "id", "y"},
        {"span id =\"x\"", "id", std::nullopt},          // a space before "=" does not match
        {"span id=\"open", "id", std::nullopt},          // no closing quote
        {"span id=\"\"", "id", ""},
        {"span id=bare/", "id", "bare"},
        {"span id=bare>", "id", "bare"},
        {"span id=", "id", std::nullopt},
        {"span id=a\xC2\xA0rest", "id", "a"},            // a no-break space ends an unquoted value
    };
    for (const auto& c : cases) EXPECT_EQ(span_map::find_attribute_value(c.tag, c.name), c.value) << c.tag;
}

TEST(ScanSpans, OnlyKoboSpansWithAnIdCount) {
    // 37 bytes of opening tag at the start of a 100-byte chapter: progression 0.37.
    std::string text = "<span class=\"koboSpan\" id=\"kobo.1.1\">";
    ASSERT_EQ(text.size(), 37u);
    // The padding holds no tags, so the chapter reaches 100 bytes without adding anchors.
    text.resize(100, 'x');
    auto spans = span_map::scan_spans(text, 100);
    ASSERT_EQ(spans.size(), 1u);
    // The position is measured at the end of the opening tag, not at its start, which would give
    // 0: 37 bytes of 100 is 0.37.
    EXPECT_EQ(spans[0], (span_map::SpanMarker{"kobo.1.1", 0.37}));

    const std::string mixed =
        "<SPAN CLASS=\"a koboSpan b\" ID=\"up\">"          // upper case counts, several words
        "<span class=\"kobospan\" id=\"lower\">"           // the class word is case-sensitive
        "<spanx class=\"koboSpan\" id=\"x\">"              // not a span element
        "<span/>"                                          // qualifies, but has no class
        "<span class=\"koboSpan\" title=\"a>b\" id=\"q\">"  // ">" inside quotes does not end the tag
        "<span class=\"koboSpan\" id=\"   \">"             // blank id
        "<span class=\"koboSpan\" id=\" w \">"             // kept as written
        "<span\vclass=\"koboSpan\" id=\"vt\">"             // a vertical tab does not qualify
        "<span class=\"koboSpan\" data-id=\"d\">"          // no id
        "<span class=\"koboSpan\" id=\"cut";               // the tag never closes
    std::vector<std::string> ids;
    // The positions depend on the length of the whole sample, so just the ids are gathered and
    // compared. The scan must carry on after each rejected tag, since accepted ones follow later
    // in the text.
    for (const auto& s : span_map::scan_spans(mixed, static_cast<double>(mixed.size()))) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"up", "q", " w "}));
}

TEST_F(KoboArchive, ChaptersShareTheBookByBytes) {
    // The fixed text takes 44 bytes: 3 for the opening paragraph tag, 37 for the span tag and 4
    // for the closing paragraph tag. With 256 letters the chapter is 300 bytes, and the anchor's
    // tag ends at byte 40.
    const std::string first = "<p><span class=\"koboSpan\" id=\"kobo.1.1\">" + std::string(300 - 44, 'a') + "</p>";
    ASSERT_EQ(first.size(), 300u);
    const std::string second(100, 'b');
    // The spine names four chapters, but missing.xhtml has no entry in the archive. The others
    // weigh 300, 1 and 100 bytes, so the book's total is 401.
    const auto kepub = zip("book.kepub.epub",
                           {{"mimetype", "application/epub+zip"},
                            {"META-INF/container.xml", files::container_xml()},
                            {"OEBPS/content.opf", files::package_document({{"a", "one.xhtml"},
                                                                           {"gone", "missing.xhtml"},
                                                                           {"ws", "blank.xhtml"},
                                                                           {"b", "two%20b.xhtml"}})},
                            {"OEBPS/one.xhtml", first},
                            {"OEBPS/blank.xhtml", " \n\t "},
                            {"OEBPS/two b.xhtml", second}});
    std::vector<std::string> skipped;
    // The sink receives the vector through its untyped pointer and stores the field values of the
    // skip message alone. The vector has to live until the sink is removed.
    const int sink = log::add_sink(
        [](const log::Event& e, void* out) {
            if (e.message == "Skipping missing Kobo span chapter") {
                for (const auto& f : e.fields) static_cast<std::vector<std::string>*>(out)->push_back(f.value);
            }
        },
        &skipped);
    const log::Filter previous = log::current_filter();
    // The skip message is awaited at Debug level, so that level is switched on for the span map's
    // target during the build. The earlier filter is put back right after it, so the rest of the
    // run logs as before.
    log::Filter debug = previous;
    log::init(debug.target(std::string(span_map::kTarget), log::Level::Debug));
    const auto chapters = span_map::build_span_map(kepub);
    log::init(previous);
    log::remove_sink(sink);
    // The skip message carries one field, the resolved path in the archive and not the bare href
    // from the manifest.
    EXPECT_EQ(skipped, std::vector<std::string>{"OEBPS/missing.xhtml"});
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0].source_href, "OEBPS/one.xhtml");
    EXPECT_EQ(chapters[0].spine_index, 0u);
    EXPECT_EQ(chapters[0].global_start_progress, 0.0);
    // The bounds are compared exactly, which works because the running weight is divided by the
    // total. Adding up rounded shares could differ in the last digit.
    EXPECT_EQ(chapters[0].global_end_progress, 300.0 / 401);
    EXPECT_EQ(chapters[0].spans, (std::vector<span_map::SpanMarker>{{"kobo.1.1", 40.0 / 300}}));
    // The spine indexes stay those of the package, 0, 2 and 3, so the missing chapter leaves a gap
    // instead of moving the later ones forward.
    EXPECT_EQ(chapters[1].spine_index, 2u);  // white space only: weight 1, still a chapter
    EXPECT_TRUE(chapters[1].spans.empty());
    EXPECT_EQ(chapters[1].global_end_progress, 301.0 / 401);
    EXPECT_EQ(chapters[2].source_href, "OEBPS/two b.xhtml");
    EXPECT_EQ(chapters[2].normalized_href, "OEBPS/two b.xhtml");
    EXPECT_EQ(chapters[2].spine_index, 3u);
    // The running weight has reached 401 of 401, so the last chapter ends at exactly 1.
    EXPECT_EQ(chapters[2].global_end_progress, 1.0);
}

TEST_F(KoboArchive, BuildFailures) {
    // Joins the kind of the error and its payload in one text, so a check covers both. An
    // exception other than ApiError is not caught and fails the test.
    const auto message = [&](const fs::path& path) {
        try {
            span_map::build_span_map(path);
        } catch (const ApiError& e) {
            return std::string(to_string(e.kind())) + ": " + e.payload();
        }
        return std::string("built");
    };
    // A path without a file is a bad request; a file that exists but cannot be read as a KEPUB is
    // an internal error.
    EXPECT_EQ(message(dir / "none.kepub.epub"), "BadRequest: Invalid KEPUB file: " + (dir / "none.kepub.epub").string());
    files::write_file(dir / "text.kepub.epub", "not a zip");
    EXPECT_TRUE(message(dir / "text.kepub.epub").starts_with("Internal: Failed to read KEPUB archive: "));
    // The container points to OEBPS/content.opf, which the archive lacks, so the failure comes one
    // step later than a missing container.
    EXPECT_EQ(message(zip("noopf.zip", {{"META-INF/container.xml", files::container_xml()}})),
              "Internal: OPF entry missing: OEBPS/content.opf");
    EXPECT_EQ(message(zip("nocontainer.zip", {{"x", "y"}})), "Internal: No META-INF/container.xml in archive");
}

TEST(SpanMapJson, WrittenCompactAndReadLeniently) {
    // The second chapter has index 2 and no anchors, so the text must show a gap in the spine and
    // an empty list of spans as they are.
    const span_map::KoboSpanMap map{{{"OEBPS/a.xhtml", "OEBPS/a.xhtml", 0, 0.0, 0.75, {{"kobo.1.1", 0.2}}},
                                     {"b.xhtml", "b.xhtml", 2, 0.75, 1.0, {}}}};
    const std::string text =
        R"({"chapters":[{"sourceHref":"OEBPS/a.xhtml","normalizedHref":"OEBPS/a.xhtml","spineIndex":0,)"
        R"("globalStartProgress":0.0,"globalEndProgress":0.75,"spans":[{"id":"kobo.1.1","progression":0.2}]},)"
        R"({"sourceHref":"b.xhtml","normalizedHref":"b.xhtml","spineIndex":2,"globalStartProgress":0.75,)"
        R"("globalEndProgress":1.0,"spans":[]}]})";
    // The text is compared byte by byte: no white space, a fixed order of keys, and whole numbers
    // among the progress values written with a fraction, as 0.0 and 1.0.
    EXPECT_EQ(span_map::to_json(map), text);
    EXPECT_EQ(span_map::from_json(text), map);
    EXPECT_EQ(span_map::from_json("{}"), span_map::KoboSpanMap{});
    // The list of spans may be absent, an unknown key is passed over and a whole number is
    // accepted where a fraction is usual.
    const auto no_spans = span_map::from_json(
        R"({"chapters":[{"sourceHref":"a","normalizedHref":"a","spineIndex":1,"globalStartProgress":0,"globalEndProgress":1,"extra":[1]}]})");
    ASSERT_TRUE(no_spans);
    EXPECT_TRUE(no_spans->chapters.at(0).spans.empty());
    // The spine index has no default, so a chapter without it makes the whole text unreadable. A
    // repeated key does the same, even when both values are equal.
    EXPECT_FALSE(span_map::from_json(R"({"chapters":[{"sourceHref":"a","normalizedHref":"a","globalStartProgress":0,"globalEndProgress":1}]})"));
    EXPECT_FALSE(span_map::from_json(R"({"chapters":[],"chapters":[]})"));
}

// Sets up a database with one EPUB book and a row for its file. The tests change the hash in that
// row and pass different archives to imitate a file that was replaced.
class KoboSpanMapStore : public repository::testing::StoreTest {
protected:
    fs::path dir;
    void SetUp() override {
        // The base fixture is set up first, because the folder, the book and the file id that
        // follow are taken from it.
        StoreTest::SetUp();
        dir = fs::path(dir_) / "files";
        fs::create_directories(dir);
        book = add_book("Book", {"EPUB"});
        file.id = file_of(book);
        file.book_id = book;
        file.current_hash = "hash-1";
    }
    // Writes a book of one chapter around the given body, so whether the map has anchors depends
    // on that body alone.
    fs::path kepub(const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        files::write_zip(path, {{"mimetype", "application/epub+zip"},
                                {"META-INF/container.xml", files::container_xml()},
                                {"OEBPS/content.opf", files::package_document({{"a", "a.xhtml"}})},
                                {"OEBPS/a.xhtml", files::chapter(body)}});
        return path;
    }
    // Looks the row up by book file and not by hash, so a row kept from an earlier hash is found
    // as well.
    std::optional<repository::kobo_span_map::StoredSpanMap> stored() {
        return read([&](db::Connection& c) { return repository::kobo_span_map::find_by_book_file(c, file.id); });
    }
    // Runs the task to its end before returning, so a test can look at the table straight away.
    // The user is the one whose share of file work the build counts against.
    void ensure(const fs::path& path, std::int64_t user = 0) {
        rt_.block_on(span_map::ensure_span_map(*db_, file, path, runtime::FileWorkFor({}, user)));
    }

    std::int64_t book = 0;
    // Handed to each ensure call as it stands; changing current_hash here touches this copy and
    // not the database.
    repository::book_file::BookFileRow file;
};

TEST_F(KoboSpanMapStore, StoredOncePerHashAndReplacedWhenTheFileChanges) {
    const auto anchored = kepub("a.kepub.epub", "<p><span class=\"koboSpan\" id=\"kobo.1.1\">Hi</span></p>");
    ensure(anchored);
    auto row = stored();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_hash, "hash-1");
    const auto map = span_map::from_json(row->span_map_json);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->chapters.at(0).spans.at(0).id, "kobo.1.1");
    const auto created = read([&](db::Connection& c) {
        return c.fetch_one<std::string>("SELECT created_at FROM kobo_span_map WHERE book_file_id = ?", file.id);
    });

    // Same hash: the file is not even read again.
    fs::remove(anchored);
    ensure(anchored);
    // The archive is gone by now, so an unchanged row and no exception show that the matching hash
    // settled the matter before the file was needed.
    EXPECT_EQ(stored()->span_map_json, row->span_map_json);

    // A new hash with an artifact without anchors keeps the old row.
    file.current_hash = "hash-2";
    ensure(kepub("plain.epub", "<p>No anchors</p>"));
    // The row still carries hash-1, so the stored hash tells which content the map was built from,
    // not which one was looked at last.
    EXPECT_EQ(stored()->file_hash, "hash-1");

    // With anchors the row is replaced in place, created_at kept.
    sql("UPDATE kobo_span_map SET created_at = '2001-01-01 00:00:00'");
    // The creation time was set to a day in 2001 just before, so a row deleted and inserted anew
    // would show itself by another time.
    ensure(kepub("b.kepub.epub", "<p><span class=\"koboSpan\" id=\"kobo.9.9\">Hi</span></p>"));
    row = stored();
    EXPECT_EQ(row->file_hash, "hash-2");
    EXPECT_NE(row->span_map_json.find("kobo.9.9"), std::string::npos);
    EXPECT_EQ(read([&](db::Connection& c) {
                  return c.fetch_one<std::string>("SELECT created_at FROM kobo_span_map WHERE book_file_id = ?", file.id);
              }),
              "2001-01-01 00:00:00");
    (void)created;
}

// The build is the device's user's file work: with their share held by a loop of theirs it is
// refused and stores nothing, while another device's user has it built at once.
TEST_F(KoboSpanMapStore, ABuildTakesTheDevicesUsersShare) {
    const auto anchored = kepub("a.kepub.epub", "<p><span class=\"koboSpan\" id=\"kobo.1.1\">Hi</span></p>");
    constexpr std::int64_t looping = 7;
    const folioark::testing::HeldFileShare held(rt_, looping);
    // If the share were not full, the refusal expected next would prove nothing, so the test stops
    // here in that case.
    ASSERT_TRUE(held.filled());
    EXPECT_THROW(ensure(anchored, looping), runtime::FileWorkBusy);
    EXPECT_FALSE(stored());
    // The share of user 7 is still held at this point, and user 8 gets the map all the same: the
    // limit is counted per user.
    ensure(anchored, 8);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->file_hash, "hash-1");
}

TEST_F(KoboSpanMapStore, NoMapWithoutAHashOrAFile) {
    file.current_hash = "   ";
    // The archive has an anchor and would give a map, so the blank hash is the sole reason that
    // nothing is stored.
    ensure(kepub("a.kepub.epub", "<p><span class=\"koboSpan\" id=\"kobo.1.1\">Hi</span></p>"));
    EXPECT_FALSE(stored());
    file.current_hash = std::nullopt;
    // Uses the archive written a few lines above, so the file does exist and the absent hash alone
    // stops the build.
    ensure(dir / "a.kepub.epub");
    EXPECT_FALSE(stored());
    file.current_hash = "hash-1";
    // The hash is usable again and the file is missing. That ends without an exception, unlike
    // build_span_map, which reports a missing path as a bad request.
    ensure(dir / "missing.kepub.epub");
    EXPECT_FALSE(stored());
    // A file that is no archive is an error for the caller to log; nothing is stored.
    files::write_file(dir / "broken.kepub.epub", "junk");
    EXPECT_THROW(ensure(dir / "broken.kepub.epub"), ApiError);
    EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace folioark::service::kobo
