// The Kobo book download served on loopback and fetched with curl as a device would: KEPUB
// through a stub converter of our own, the plain file when no conversion applies, ranges,
// the refusals, books the user may not see, and a device token that never reaches a log, not
// even the transport's line about a device that stops reading.

#include "api/kobo/download.hpp"

#include "core/blob/blob_store.hpp"
#include "core/blob/file_hash.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/kobo_span_map.hpp"
#include "media/zip/zip_archive.hpp"
#include "service/content/content_resolver.hpp"
#include "service/kobo/reading_state_records.hpp"
#include "service/kobo/span_map.hpp"
#include "service/kobo/entitlements.hpp"
#include "service/kobo/kobo_files.hpp"
#include "support/condition.hpp"
#include "support/h2_raw_client.hpp"
#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An EPUB of one chapter, written by Python's zipfile.
std::string make_epub(const fs::path& dir) {
    const fs::path target = dir / "made.epub";
    const std::string script = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('mimetype', 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
    z.writestr('META-INF/container.xml', '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('OEBPS/content.opf', '<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c"/></spine></package>', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('OEBPS/c.xhtml', '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>One. Two.</p></body></html>', compress_type=zipfile.ZIP_DEFLATED)
)";
    const auto made = run_process({"python3", "-c", script, target.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return file_bytes(target);
}

class KoboDownload : public ::testing::Test {
protected:
    AppFixture fx{"*", 4000, true};
    fs::path stub_dir = fx.dir() / "stub";
    fs::path calls_log = stub_dir / "calls.jsonl";
    std::string epub_bytes;
    std::int64_t reader = 0, book = 0;

    void SetUp() override {
        fs::create_directories(stub_dir);
        fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/support/kepub_stub.py", stub_dir / "kepubify");
        fs::permissions(stub_dir / "kepubify", fs::perms::owner_all, fs::perm_options::add);
        stub("ok");
        ::setenv("KEPUBIFY_PATH", (stub_dir / "kepubify").c_str(), 1);
        epub_bytes = make_epub(fx.dir());
        fx.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Other', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b'), (2, 2, '/o');");
        reader = fx.add_user("reader", {"permission_sync_kobo"});
        fx.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1)");
        fx.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(reader) + ", 'tok-reader-secret')");
        book = add_book(1, "EPUB", "book.epub", epub_bytes);
    }
    void TearDown() override { ::unsetenv("KEPUBIFY_PATH"); }

    void stub(const std::string& mode) {
        write_file(stub_dir / "stub.json", "{\"mode\": \"" + mode + "\", \"version\": \"v1.2.3-stub\", \"log\": \"" +
                                               calls_log.string() + "\"}");
    }
    // Conversions only: the version probe runs once per process, whichever test comes first.
    std::size_t converter_runs() {
        std::istringstream in(file_bytes(calls_log));
        std::size_t runs = 0;
        for (std::string line; std::getline(in, line);) runs += line.find("\"-o\"") != std::string::npos;
        return runs;
    }
    // A book in `library` with one book file whose payload is stored.
    std::int64_t add_book(int library, const std::string& type, const std::string& name, const std::string& payload,
                          bool is_book = true) {
        fx.exec("INSERT INTO book (library_id, library_path_id) VALUES (" + std::to_string(library) + ", " +
                std::to_string(library) + ")");
        const auto id = last_id("book");
        fx.exec("INSERT INTO book_metadata (book_id, title) VALUES (" + std::to_string(id) + ", 'Title " + name + "')");
        fx.exec("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, file_size_kb, current_hash, "
                "file_size_bytes) VALUES (" + std::to_string(id) + ", '" + name + "', '', '" + type + "', " +
                (is_book ? "1" : "0") + ", 1, '" + core::blob::sha256_hex(payload) + "', " + std::to_string(payload.size()) + ")");
        const auto files = fx.runtime().block_on(fx.db().read(
            [id](core::db::Connection& c) { return core::repository::book_file::find_by_book(c, id); }));
        fx.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*fx.state().blob, folioark::core::blob::payload_key_of(files.at(0)), payload));
        return id;
    }
    std::int64_t last_id(const std::string& table) {
        return fx.runtime().block_on(fx.db().read(
            [table](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT MAX(id) FROM " + table); }));
    }

    struct Answer {
        int status = 0;
        std::string body;
        std::string headers;  // lower case
        std::string raw_headers;
    };
    Answer get(const std::string& path, std::vector<std::string> extra = {}, const std::string& token = "tok-reader-secret") {
        const auto head = (fx.dir() / "head.txt").string();
        const auto body = (fx.dir() / "body.bin").string();
        std::vector<std::string> args{"-D", head, "-o", body, "-w", "%{http_code}",
                                      fx.url("/api/kobo/" + token + "/v1" + path)};
        args.insert(args.end(), extra.begin(), extra.end());
        Answer a;
        a.status = std::stoi(curl(args).out);
        a.body = file_bytes(body);
        a.raw_headers = a.headers = file_bytes(head);
        for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return a;
    }
    std::string download(std::int64_t id) { return "/books/" + std::to_string(id) + "/download"; }
    void setting(const std::string& name, const std::string& value) {
        fx.exec("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', '" + name + "', '" + value +
                "') ON CONFLICT(category, name) DO UPDATE SET val = excluded.val");
    }
};

TEST_F(KoboDownload, EpubGoesOutAsKepubConvertedOnce) {
    const auto first = get(download(book));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.headers.find("content-type: application/epub+zip"), std::string::npos);
    const std::regex disposition("content-disposition: attachment; filename=\"(\\d+)-[0-9a-f]{64}\\.kepub\\.epub\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.headers, m, disposition)) << first.headers;
    write_file(fx.dir() / "got.kepub.epub", first.body);
    const auto archive = media::zip::ZipArchive::open(fx.dir() / "got.kepub.epub");
    const auto chapter = archive.read_entry(*archive.find("OEBPS/c.xhtml"));
    EXPECT_NE(std::string(chapter.begin(), chapter.end()).find("<span class=\"koboSpan\" id=\"kobo.1.1\">One.</span>"),
              std::string::npos);

    // The span map of what was sent is stored against the file's hash.
    const auto file_id = std::stoll(m[1].str());
    const auto stored = fx.runtime().block_on(fx.db().read(
        [file_id](core::db::Connection& c) { return core::repository::kobo_span_map::find_by_book_file(c, file_id); }));
    ASSERT_TRUE(stored);
    const auto recorded = fx.runtime().block_on(fx.db().read(
        [file_id](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, file_id); }));
    ASSERT_TRUE(recorded && recorded->current_hash);
    EXPECT_EQ(stored->file_hash, *recorded->current_hash);
    EXPECT_EQ(service::kobo::span_map::from_json(stored->span_map_json)->chapters.at(0).spans.size(), 2u);

    // Later downloads and ranges come from the cache.
    EXPECT_EQ(get(download(book)).body, first.body);
    const auto part = get(download(book), {"-H", "Range: bytes=0-3"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, first.body.substr(0, 4));
    EXPECT_NE(part.headers.find("content-range: bytes 0-3/" + std::to_string(first.body.size())), std::string::npos);
    const auto refused = get(download(book), {"-H", "Range: bytes=999999-"});
    EXPECT_EQ(refused.status, 416);
    EXPECT_NE(refused.headers.find("content-range: bytes */" + std::to_string(first.body.size())), std::string::npos);
    EXPECT_EQ(converter_runs(), 1u);
}

TEST_F(KoboDownload, WithoutConversionTheStoredFileIsSent) {
    setting("convert_to_kepub", "false");
    const auto plain = get(download(book));
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, epub_bytes);
    EXPECT_NE(plain.headers.find("filename=\"book.epub\""), std::string::npos);
    const auto pdf = add_book(1, "PDF", "doc.pdf", "%PDF-1.4 tiny");
    EXPECT_EQ(get(download(pdf)).body, "%PDF-1.4 tiny");
    EXPECT_FALSE(fs::exists(fx.dir() / "cache" / "conversions"));
}

TEST_F(KoboDownload, AFailedConversionServesTheEpubAndIsNotRetried) {
    stub("fail");
    LogCapture logs;
    const auto first = get(download(book));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, epub_bytes);
    stub("ok");
    EXPECT_EQ(get(download(book)).body, epub_bytes);
    EXPECT_EQ(converter_runs(), 1u);
    // The device token is a secret in the path: no log line carries it.
    bool warned = false, traced = false;
    for (const auto& e : logs.events()) {
        warned = warned || e.message == "EPUB→KEPUB conversion failed, freezing the EPUB as the artifact";
        for (const auto& [key, value] : e.fields) {
            traced = traced || (value.find("/api/kobo/") != std::string::npos && value.find("/books/") != std::string::npos);
        }
        EXPECT_EQ(e.message.find("tok-reader-secret"), std::string::npos) << e.message;
        for (const auto& [key, value] : e.fields) EXPECT_EQ(value.find("tok-reader-secret"), std::string::npos) << key;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(traced) << "the request lines were logged, without the token";
}

// The value of a header in an answer's raw head, by its lower-case name.
std::string header_value(const std::string& raw, const std::string& name) {
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (key != name) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value;
    }
    return {};
}

// The Kobo shelf of the reader, holding `books`.
void shelve(AppFixture& fx, std::int64_t reader, std::int64_t shelf_id, std::initializer_list<std::int64_t> books) {
    fx.exec("UPDATE kobo_user_settings SET sync_enabled = 1 WHERE user_id = " + std::to_string(reader));
    fx.exec("INSERT INTO shelf (id, user_id, name, icon) VALUES (" + std::to_string(shelf_id) + ", " + std::to_string(reader) +
            ", 'Kobo', 'heart')");
    for (const auto id : books) {
        fx.exec("INSERT INTO book_shelf_mapping (book_id, shelf_id) VALUES (" + std::to_string(id) + ", " +
                std::to_string(shelf_id) + ")");
    }
}

// A device's first sync as a Kobo runs it: from no token, again with the token it was given
// for as long as it is told to continue (at most `rounds` times). Each new entitlement's
// download size by book, and how often a book was announced.
struct FirstSync {
    std::map<std::int64_t, std::int64_t> sizes;
    std::map<std::int64_t, int> announced;
    int rounds = 0;
    bool ended = false;
};

// What a device is told a book's download weighs, in its first library sync on a fresh
// catalogue and in the book's metadata, against the bytes the download then sends: a comic
// converted to EPUB and an EPUB converted to KEPUB are told the converted file's size, built
// once each whoever asks first.
TEST_F(KoboDownload, TheSizeToldIsTheSizeSent) {
    setting("convert_cbx_to_epub", "true");
    const fs::path pics = fx.dir() / "pics";
    const fs::path cbz = fx.dir() / "comic.cbz";
    folioark::testing::kobo_files::write_zip(cbz, {{"p1.png", folioark::testing::kobo_files::make_picture(pics, "p1.png", 64, 96)},
                                          {"p2.png", folioark::testing::kobo_files::make_picture(pics, "p2.png", 48, 80)}});
    const auto comic = add_book(1, "CBX", "comic.cbz", file_bytes(cbz));
    const auto pdf = add_book(1, "PDF", "doc.pdf", "%PDF-1.4 tiny");
    const auto second = add_book(1, "CBX", "second.cbz", file_bytes(cbz));
    shelve(fx, reader, 70, {book, comic, pdf});
    const auto told_by_metadata = [&](std::int64_t id) {
        const auto got = get("/library/" + std::to_string(id) + "/metadata");
        EXPECT_EQ(got.status, 200) << got.body;
        return nlohmann::json::parse(got.body).at(0).at("DownloadUrls").at(0).at("Size").get<std::int64_t>();
    };
    const auto first_sync = [&] {
        FirstSync out;
        std::string token;
        // Each round waits a second at most for a build, and the device is asked back for a
        // minute of building at most: bounded far past that.
        for (; out.rounds < 200; ++out.rounds) {
            std::vector<std::string> extra;
            if (!token.empty()) extra = {"-H", "X-Kobo-SyncToken: " + token};
            const auto got = get("/library/sync", extra);
            EXPECT_EQ(got.status, 200) << got.body;
            for (const auto& item : nlohmann::json::parse(got.body)) {
                if (!item.contains("NewEntitlement")) continue;
                const auto& md = item["NewEntitlement"]["BookMetadata"];
                const auto id = std::stoll(md["EntitlementId"].get<std::string>());
                out.sizes[id] = md["DownloadUrls"].at(0)["Size"].get<std::int64_t>();
                ++out.announced[id];
            }
            token = header_value(got.raw_headers, "x-kobo-synctoken");
            if (header_value(got.raw_headers, "x-kobo-sync") != "continue") {
                out.ended = true;
                break;
            }
        }
        return out;
    };

    // Nothing is converted before the sync; the device learns the sizes of what it will fetch.
    const auto synced = first_sync();
    ASSERT_TRUE(synced.ended) << "the sync ended within " << synced.rounds << " rounds";
    // The metadata of a book no sync met builds its file as well.
    const auto second_told = told_by_metadata(second);
    std::map<std::int64_t, std::int64_t> sent;
    for (const auto id : {book, comic, pdf, second}) {
        const auto got = get(download(id));
        ASSERT_EQ(got.status, 200) << got.body;
        sent[id] = static_cast<std::int64_t>(got.body.size());
    }
    EXPECT_NE(sent[comic], static_cast<std::int64_t>(fs::file_size(cbz))) << "the comic went out converted";
    EXPECT_NE(sent[book], static_cast<std::int64_t>(epub_bytes.size())) << "the EPUB went out as a KEPUB";
    EXPECT_EQ(sent[pdf], 13);
    // The sync takes only the books a Kobo reads (EPUB and, converted, comics), each once.
    EXPECT_EQ(synced.sizes, (std::map<std::int64_t, std::int64_t>{{book, sent[book]}, {comic, sent[comic]}}));
    EXPECT_EQ(synced.announced, (std::map<std::int64_t, int>{{book, 1}, {comic, 1}}));
    EXPECT_EQ(second_told, sent[second]);
    for (const auto id : {book, comic, pdf, second}) EXPECT_EQ(told_by_metadata(id), sent[id]) << id;
    // One conversion per book: the downloads took what the sync and the metadata had built.
    EXPECT_EQ(converter_runs(), 3u);
}

// A conversion that fails leaves the last good input as what the download sends, and the
// device is told that file's size: an EPUB the converter fails on goes out as the EPUB, a comic
// whose KEPUB step fails as the EPUB made of its pages.
TEST_F(KoboDownload, AFailedConversionIsAnnouncedWithTheSizeOfWhatIsSent) {
    setting("convert_cbx_to_epub", "true");
    stub("fail");
    const fs::path pics = fx.dir() / "pics";
    const fs::path cbz = fx.dir() / "comic.cbz";
    folioark::testing::kobo_files::write_zip(cbz, {{"p1.png", folioark::testing::kobo_files::make_picture(pics, "p1.png", 64, 96)}});
    const auto comic = add_book(1, "CBX", "comic.cbz", file_bytes(cbz));
    shelve(fx, reader, 71, {book, comic});
    std::map<std::int64_t, std::int64_t> told;
    std::string token;
    bool ended = false;
    for (int round = 0; round < 200 && !ended; ++round) {
        std::vector<std::string> extra;
        if (!token.empty()) extra = {"-H", "X-Kobo-SyncToken: " + token};
        const auto got = get("/library/sync", extra);
        ASSERT_EQ(got.status, 200) << got.body;
        for (const auto& item : nlohmann::json::parse(got.body)) {
            if (!item.contains("NewEntitlement")) continue;
            const auto& md = item["NewEntitlement"]["BookMetadata"];
            told[std::stoll(md["EntitlementId"].get<std::string>())] = md["DownloadUrls"].at(0)["Size"].get<std::int64_t>();
        }
        token = header_value(got.raw_headers, "x-kobo-synctoken");
        ended = header_value(got.raw_headers, "x-kobo-sync") != "continue";
    }
    ASSERT_TRUE(ended);
    const auto comic_sent = get(download(comic));
    const auto book_sent = get(download(book));
    ASSERT_EQ(comic_sent.status, 200) << comic_sent.body;
    ASSERT_EQ(book_sent.status, 200) << book_sent.body;
    EXPECT_NE(comic_sent.body, file_bytes(cbz)) << "the pages went out as an EPUB";
    EXPECT_EQ(book_sent.body, epub_bytes);
    EXPECT_EQ(told, (std::map<std::int64_t, std::int64_t>{{book, static_cast<std::int64_t>(epub_bytes.size())},
                                                          {comic, static_cast<std::int64_t>(comic_sent.body.size())}}));
}

// While the converted file is being built the sync leaves the book out and asks the device to
// sync again, waiting for the build a second at most each time; once it is built, a round tells
// the book at the size its download sends, converted once.
TEST_F(KoboDownload, ABookBeingConvertedIsLeftForALaterRoundOfTheSameSync) {
    const fs::path gate = stub_dir / "gate";
    write_file(stub_dir / "stub.json", "{\"mode\": \"gate\", \"gate\": \"" + gate.string() + "\", \"version\": \"v1.2.3-stub\", \"log\": \"" +
                                           calls_log.string() + "\"}");
    shelve(fx, reader, 72, {book});
    std::string token;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> extra;
        if (!token.empty()) extra = {"-H", "X-Kobo-SyncToken: " + token};
        const auto got = get("/library/sync", extra);
        ASSERT_EQ(got.status, 200) << got.body;
        for (const auto& item : nlohmann::json::parse(got.body)) EXPECT_FALSE(item.contains("NewEntitlement")) << round;
        EXPECT_EQ(header_value(got.raw_headers, "x-kobo-sync"), "continue") << round;
        token = header_value(got.raw_headers, "x-kobo-synctoken");
    }
    write_file(gate, "open");
    std::optional<std::int64_t> told;
    bool ended = false;
    for (int round = 0; round < 200 && !ended; ++round) {
        const auto got = get("/library/sync", {"-H", "X-Kobo-SyncToken: " + token});
        ASSERT_EQ(got.status, 200) << got.body;
        for (const auto& item : nlohmann::json::parse(got.body)) {
            if (item.contains("NewEntitlement")) told = item["NewEntitlement"]["BookMetadata"]["DownloadUrls"].at(0)["Size"].get<std::int64_t>();
        }
        token = header_value(got.raw_headers, "x-kobo-synctoken");
        ended = header_value(got.raw_headers, "x-kobo-sync") != "continue";
    }
    ASSERT_TRUE(ended);
    const auto sent = get(download(book));
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(told, static_cast<std::int64_t>(sent.body.size()));
    EXPECT_NE(sent.body, epub_bytes) << "it went out converted";
    EXPECT_EQ(converter_runs(), 1u);
}

// A sync page is built a step at a time, and waits for its builds a round in all: the first
// step that waits sets the page's end of waiting, and a later step of the page waits no longer.
// (Each step waiting its own round made a first sync of a hundred books to convert wait the
// round a dozen times.)
TEST_F(KoboDownload, APageWaitsForItsBuildsOneRoundHoweverManyStepsBuildIt) {
    const fs::path gate = stub_dir / "gate";
    write_file(stub_dir / "stub.json", "{\"mode\": \"gate\", \"gate\": \"" + gate.string() + "\", \"version\": \"v1.2.3-stub\", \"log\": \"" +
                                           calls_log.string() + "\"}");
    namespace ent = service::kobo::entitlements;
    const ent::DeviceContext device{reader, "tok-reader-secret", "http://127.0.0.1", false};
    ent::LeftOut page;
    const auto build = [&] {
        return fx.runtime().block_on(ent::build_entitlements(fx.db(), fx.state().blob, device, {book}, &page));
    };
    EXPECT_TRUE(build().empty()) << "the book was told while its build is held";
    ASSERT_TRUE(page.waits_until.has_value());
    const auto until = *page.waits_until;
    // The build held, the first step waited out the whole round.
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    EXPECT_TRUE(build().empty()) << "the book was told while its build is held";
    EXPECT_EQ(*page.waits_until, until) << "a later step of the page waited a round of its own";
    EXPECT_EQ(page.ids, (std::vector<std::int64_t>{book, book}));
    // Once the build ends, a step of the page tells the book.
    write_file(gate, "open");
    EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return !build().empty(); }));
    EXPECT_EQ(converter_runs(), 1u);
}

// A build ahead past its user's share of the builds (the share running and the user's part of
// their queue waiting, held here) is not started: the sync leaves the book out and runs no
// converter for it; once the user's builds are done, a later sync tells the book at the size its
// download sends.
TEST_F(KoboDownload, ABuildPastItsUsersShareOfTheBuildsIsLeftForALaterRoundOfTheSync) {
    shelve(fx, reader, 73, {book});
    auto& places = service::kobo::entitlements::build_ahead_places();
    const auto user = runtime::CallerKey::user(reader);
    std::vector<runtime::SharedPlace> held;
    while (auto place = places.try_take(user)) held.push_back(std::move(*place));
    ASSERT_EQ(held.size(), places.rules().caller_places);
    const std::size_t queued = places.rules().caller_queue_limit;
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < queued; ++i) {
        runtime::spawn(fx.runtime().executor(),
                       [](runtime::CallerKey key, std::shared_ptr<std::atomic<std::size_t>> done) -> runtime::Task<void> {
                           try {
                               auto taking = service::kobo::entitlements::build_ahead_places().take(key);
                               auto place = co_await std::move(taking);
                           } catch (...) {
                           }
                           ++*done;
                       }(user, ended),
                       "queued build");
    }
    const auto waiting = [&] { return places.waiting_of(user); };
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return waiting() == queued; })) << waiting();

    // Left out, and the device asked to come back.
    const auto first = get("/library/sync");
    ASSERT_EQ(first.status, 200) << first.body;
    for (const auto& item : nlohmann::json::parse(first.body)) EXPECT_FALSE(item.contains("NewEntitlement")) << first.body;
    EXPECT_EQ(header_value(first.raw_headers, "x-kobo-sync"), "continue");
    EXPECT_EQ(converter_runs(), 0u);
    std::string token = header_value(first.raw_headers, "x-kobo-synctoken");

    held.clear();
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return ended->load() == queued; })) << ended->load();
    // The user's builds done, a later round of the same sync tells the book.
    std::optional<std::int64_t> told;
    bool again = true;
    for (int round = 0; round < 200 && again; ++round) {
        const auto got = get("/library/sync", {"-H", "X-Kobo-SyncToken: " + token});
        ASSERT_EQ(got.status, 200) << got.body;
        for (const auto& item : nlohmann::json::parse(got.body)) {
            if (item.contains("NewEntitlement")) told = item["NewEntitlement"]["BookMetadata"]["DownloadUrls"].at(0)["Size"].get<std::int64_t>();
        }
        token = header_value(got.raw_headers, "x-kobo-synctoken");
        again = header_value(got.raw_headers, "x-kobo-sync") == "continue";
    }
    ASSERT_TRUE(told.has_value()) << "the book left out was never told";
    const auto sent = get(download(book));
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(*told, static_cast<std::int64_t>(sent.body.size()));
    EXPECT_EQ(converter_runs(), 1u);
}

// A sync page holds its bytes, not only its count: books at their bounds (100 authors of 1,000
// characters, which a book's entitlement names twice, and a 64 KiB description) go out a page of
// about 256 KiB and one book at most, the rest told as "continue", every book once; ordinary books
// share a page. The same holds for the books a later sync finds changed.
TEST_F(KoboDownload, ASyncPageHoldsItsBytesAndEveryBookGoesOutOnce) {
    setting("convert_to_kepub", "false");
    constexpr std::size_t kPiece = 256 * 1024;
    const auto plain = add_book(1, "EPUB", "plain.epub", epub_bytes);
    std::vector<std::int64_t> fat;
    for (int i = 0; i < 4; ++i) fat.push_back(add_book(1, "EPUB", "fat" + std::to_string(i) + ".epub", epub_bytes));
    for (const auto id : fat) {
        const std::string b = std::to_string(id);
        fx.script("UPDATE book_metadata SET description = replace(hex(zeroblob(32768)), '0', 'd') WHERE book_id = " + b + ";"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                  "INSERT INTO author (name) SELECT printf('%d-%03d-', " + b + ", i) || replace(hex(zeroblob(494)), '0', 'w') FROM n;"
                  "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT " + b + ", id FROM author "
                  "WHERE name LIKE '" + b + "-%';");
    }
    shelve(fx, reader, 74, {book, plain, fat[0], fat[1], fat[2], fat[3]});

    // Every round of one sync: what each book was told as, and the largest page.
    struct Rounds {
        std::map<std::int64_t, int> told;
        std::size_t largest_page = 0, largest_entitlement = 0;
        int pages = 0;
        bool ended = false;
    };
    std::string token;
    const auto sync = [&](const std::string& kind) {
        Rounds out;
        for (; out.pages < 40 && !out.ended; ++out.pages) {
            std::vector<std::string> extra;
            if (!token.empty()) extra = {"-H", "X-Kobo-SyncToken: " + token};
            const auto got = get("/library/sync", extra);
            EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
            out.largest_page = std::max(out.largest_page, got.body.size());
            for (const auto& item : nlohmann::json::parse(got.body)) {
                if (!item.contains(kind)) continue;
                out.largest_entitlement = std::max(out.largest_entitlement, item.dump().size());
                ++out.told[std::stoll(item[kind]["BookMetadata"]["EntitlementId"].get<std::string>())];
            }
            token = header_value(got.raw_headers, "x-kobo-synctoken");
            out.ended = header_value(got.raw_headers, "x-kobo-sync") != "continue";
        }
        return out;
    };
    const auto each_once = [](std::initializer_list<std::int64_t> ids) {
        std::map<std::int64_t, int> out;
        for (const auto id : ids) out[id] = 1;
        return out;
    };

    const auto first = sync("NewEntitlement");
    ASSERT_TRUE(first.ended);
    ASSERT_GT(first.largest_entitlement, kPiece) << "the books are not at their bounds";
    EXPECT_EQ(first.told, each_once({book, plain, fat[0], fat[1], fat[2], fat[3]}));
    // The two ordinary books and the first fat one fill a page, then a fat one a page.
    EXPECT_EQ(first.pages, 4);
    EXPECT_LE(first.largest_page, kPiece + first.largest_entitlement + 1024);

    fx.exec("UPDATE book SET metadata_updated_at = '2030-01-01T00:00:00Z'");
    const auto changed = sync("ChangedProductMetadata");
    ASSERT_TRUE(changed.ended);
    EXPECT_EQ(changed.told, each_once({book, plain, fat[0], fat[1], fat[2], fat[3]}));
    EXPECT_EQ(changed.pages, 4);
    EXPECT_LE(changed.largest_page, kPiece + changed.largest_entitlement + 1024);
}

// The last pages of a sync hold their bytes too: many changed reading states and collections,
// among them a shelf whose tag alone is past a page, take several pages after the books, each
// within about 256 KiB and one record, the large tag alone on its page; every state and tag is
// told once, and a later sync tells no state again (and the collections once more, as every
// sync does).
TEST_F(KoboDownload, ReadingStatesAndTagsGoOutInPagesOfTheirBytesEachOnce) {
    setting("convert_to_kepub", "false");
    constexpr std::size_t kPiece = 256 * 1024;
    // A tag item is about 55 bytes: 5,200 books make a tag past the page.
    constexpr int kBooks = 5200, kStates = 1500;
    fx.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kBooks) +
              ") INSERT INTO book (library_id, library_path_id) SELECT 1, 1 FROM n;"
              "INSERT INTO book_metadata (book_id, title) SELECT id, 'Title ' || id FROM book WHERE id <> " +
              std::to_string(book) + ";"
              "INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, file_size_kb, current_hash, "
              "file_size_bytes) SELECT id, 'b' || id || '.epub', '', 'EPUB', 1, 1, 'h' || id, 1000 FROM book WHERE id <> " +
              std::to_string(book) + ";");
    shelve(fx, reader, 80, {});
    const std::string r = std::to_string(reader);
    fx.script("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 80 FROM book;"
              "INSERT INTO shelf (id, user_id, name, icon) VALUES (81, " + r + ", 'A small', 'heart'), (82, " + r +
              ", 'B all', 'heart'), (83, " + r + ", 'C half', 'heart'), (84, " + r + ", 'D empty', 'heart');"
              "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 81 FROM book WHERE id <= 3;"
              "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 82 FROM book;"
              "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 83 FROM book WHERE id % 2 = 0;"
              "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time) SELECT " + r +
              ", id, 'READING', '2024-01-01 10:00:00' FROM book ORDER BY id LIMIT " + std::to_string(kStates) + ";");

    struct Rounds {
        std::map<std::int64_t, int> books, states;
        std::map<std::string, int> tags;
        std::map<std::string, std::size_t> tag_items;
        std::size_t over = 0;  // the most a page passed 256 KiB by, less its largest record
        std::size_t largest_tag = 0;
        bool big_tag_alone = false;
        int pages = 0;
        bool ended = false;
    };
    std::string token;
    const auto sync = [&] {
        Rounds out;
        for (; out.pages < 200 && !out.ended; ++out.pages) {
            std::vector<std::string> extra;
            if (!token.empty()) extra = {"-H", "X-Kobo-SyncToken: " + token};
            const auto got = get("/library/sync", extra);
            EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
            std::size_t largest = 0;
            const auto items = nlohmann::json::parse(got.body);
            for (const auto& item : items) {
                largest = std::max(largest, item.dump().size());
                if (item.contains("NewEntitlement")) {
                    ++out.books[std::stoll(item["NewEntitlement"]["BookMetadata"]["EntitlementId"].get<std::string>())];
                } else if (item.contains("ChangedReadingState")) {
                    ++out.states[std::stoll(item["ChangedReadingState"]["ReadingState"]["EntitlementId"].get<std::string>())];
                } else {
                    const auto& tag = item.contains("ChangedTag") ? item["ChangedTag"]["Tag"] : item.at("DeletedTag")["Tag"];
                    const auto id = tag["Id"].get<std::string>();
                    ++out.tags[id];
                    out.tag_items[id] = tag["Items"].size();
                    out.largest_tag = std::max(out.largest_tag, item.dump().size());
                    if (id == "FA-S-82") out.big_tag_alone = items.size() == 1;
                }
            }
            if (got.body.size() > kPiece) out.over = std::max(out.over, got.body.size() - kPiece - std::min(largest, got.body.size() - kPiece));
            token = header_value(got.raw_headers, "x-kobo-synctoken");
            out.ended = header_value(got.raw_headers, "x-kobo-sync") != "continue";
        }
        return out;
    };

    const auto first = sync();
    ASSERT_TRUE(first.ended);
    ASSERT_EQ(first.books.size(), static_cast<std::size_t>(kBooks + 1));
    ASSERT_EQ(first.states.size(), static_cast<std::size_t>(kStates));
    for (const auto& [id, times] : first.states) EXPECT_EQ(times, 1) << "state of book " << id;
    const std::map<std::string, int> each_tag_once{{"FA-S-81", 1}, {"FA-S-82", 1}, {"FA-S-83", 1}, {"FA-S-84", 1}};
    EXPECT_EQ(first.tags, each_tag_once);
    EXPECT_EQ(first.tag_items.at("FA-S-81"), 3u);
    EXPECT_EQ(first.tag_items.at("FA-S-82"), static_cast<std::size_t>(kBooks + 1));
    EXPECT_EQ(first.tag_items.at("FA-S-83"), static_cast<std::size_t>((kBooks + 1) / 2));
    EXPECT_GT(first.largest_tag, kPiece) << "the shelf's tag is not past a page";
    EXPECT_TRUE(first.big_tag_alone);
    // Past 256 KiB by at most one record (and the array's brackets and commas).
    EXPECT_LE(first.over, 1024u);
    const auto pending = fx.runtime().block_on(fx.db().read([&](core::db::Connection& c) {
        return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM user_book_progress WHERE kobo_status_sent_time IS NULL");
    }));
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(fx.runtime().block_on(fx.db().read(
                  [](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM kobo_snapshot_tag"); })),
              0) << "a finished sync keeps no tags sent";

    const auto later = sync();
    ASSERT_TRUE(later.ended);
    EXPECT_TRUE(later.books.empty());
    EXPECT_TRUE(later.states.empty());
    EXPECT_EQ(later.tags, each_tag_once);
    EXPECT_LE(later.over, 1024u);
}

TEST_F(KoboDownload, Refusals) {
    const auto hidden = add_book(2, "EPUB", "other.epub", epub_bytes);
    const auto restricted = add_book(1, "EPUB", "adult.epub", epub_bytes);
    fx.script("INSERT INTO tag (id, name) VALUES (1, 'Adult');"
              "INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(restricted) + ", 1);"
              "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
              std::to_string(reader) + ", 'TAG', 'EXCLUDE', 'Adult');");
    const auto no_file = add_book(1, "EPUB", "cover.jpg", "x", false);
    fx.exec("INSERT INTO book (library_id, library_path_id, deleted) VALUES (1, 1, 1)");
    const auto deleted = last_id("book");
    const auto nosync = fx.add_user("nosync", {});
    fx.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(nosync) + ", 'tok-nosync')");

    struct Case {
        std::string why, path, token;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"not a number", "/books/abc/download", "tok-reader-secret", 404, "Invalid book ID"},
        {"beyond 64 bits", "/books/9223372036854775808/download", "tok-reader-secret", 404, "Invalid book ID"},
        {"no such book", download(4711), "tok-reader-secret", 404, "Book not found"},
        {"another library", download(hidden), "tok-reader-secret", 404, "Book not found"},
        {"content restriction", download(restricted), "tok-reader-secret", 404, "Book not found"},
        {"soft-deleted", download(deleted), "tok-reader-secret", 404, "Book not found"},
        {"no book file", download(no_file), "tok-reader-secret", 404, "No book file found"},
        {"no sync right", download(book), "tok-nosync", 403, "Kobo sync permission required"},
        {"unknown token", download(book), "tok-unknown", 401, "Invalid Kobo token"},
    };
    for (const auto& c : cases) {
        const auto a = get(c.path, {}, c.token);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
        EXPECT_NE(a.body.find(c.text), std::string::npos) << c.why << ": " << a.body;
    }
    EXPECT_EQ(get("/books/+" + std::to_string(book) + "/download").status, 200);
}

TEST(KoboBookId, SignedDecimalOnly) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"42", 42}, {"+42", 42}, {"-3", -3}, {"", std::nullopt}, {"+", std::nullopt}, {" 4", std::nullopt},
        {"4 ", std::nullopt}, {"+-4", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(service::kobo::reading_state::parse_book_id(text), id) << text;
}

constexpr std::string_view kDeviceToken = "tok-stalling-device-secret";

// The lines the transport writes about a request show its path as the access log does, the
// token replaced by its placeholder: here a device that stops reading a book download, over
// HTTP/1.1 and over HTTP/2.
TEST(KoboTokenInLogs, AReaderDroppedForStallingIsLoggedWithoutTheDeviceToken) {
    TempDir store;
    http::ServerOptions options;
    // The write timeout alone drops the readers that stop.
    options.io_timeout = std::chrono::milliseconds(300);
    options.stall_after = std::chrono::hours(1);
    AppFixture fx(
        [&](AppState& state) {
            state.blob = folioark::core::blob::open_local_store(store.path() / "objects", store.path() / "cache", {});
            state.config.storage.cache_dir = (store.path() / "cache").string();
        },
        options);
    fx.script(
        "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b');"
        "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1);"
        "INSERT INTO book_metadata (book_id, title) VALUES (1, 'Large');");
    const auto reader = fx.add_user("reader", {"permission_sync_kobo"});
    fx.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader) + ", 1)");
    fx.exec("INSERT INTO kobo_user_settings (user_id, token) VALUES (" + std::to_string(reader) + ", '" +
            std::string(kDeviceToken) + "')");
    // Far more than the kernel's buffers take of an answer nobody reads; a PDF is sent as stored.
    const std::string payload = "%PDF-1.4\n" + std::string(32 << 20, 'p');
    fx.exec("INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, is_book, file_size_kb, current_hash, "
            "file_size_bytes) VALUES (1, 'large.pdf', '', 'PDF', 1, " + std::to_string(payload.size() >> 10) + ", '" +
            core::blob::sha256_hex(payload) + "', " + std::to_string(payload.size()) + ")");
    const auto files = fx.runtime().block_on(
        fx.db().read([](core::db::Connection& c) { return core::repository::book_file::find_by_book(c, 1); }));
    fx.runtime().block_on(folioark::core::blob::Unrecorded::put_bytes(*fx.state().blob, folioark::core::blob::payload_key_of(files.at(0)), payload));

    const std::string device_path = "/api/kobo/" + std::string(kDeviceToken) + "/v1/books/1/download";
    namespace h2 = folioark::testing::h2;
    LogCapture logs;
    // The path the stall line shows, once the server has written it.
    const auto dropped_path = [&]() -> std::optional<std::string> {
        for (const auto& e : logs.events()) {
            if (e.message == "client dropped for stalling" && e.fields.contains("path")) return e.fields.at("path");
        }
        return std::nullopt;
    };
    const auto no_line_holds_the_token = [&] {
        for (const auto& e : logs.events()) {
            EXPECT_EQ(e.message.find(kDeviceToken), std::string::npos) << e.message;
            for (const auto& [key, value] : e.fields) EXPECT_EQ(value.find(kDeviceToken), std::string::npos) << e.message << ": " << key;
        }
    };
    {
        SCOPED_TRACE("HTTP/1.1");
        const int fd = h2::connect_from(fx.port(), "127.0.0.1", 4096);
        ASSERT_GE(fd, 0);
        h2::send_all(fd, "GET " + device_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return dropped_path().has_value(); }));
        ::close(fd);
        EXPECT_EQ(dropped_path(), "/api/kobo/{kobo_token}/v1/books/1/download");
        no_line_holds_the_token();
    }
    logs.clear();
    {
        // Extra leading slashes reach the device routes as well, and the target's query is shown.
        SCOPED_TRACE("HTTP/2");
        h2::Client client(fx.port(), 4096);
        ASSERT_TRUE(client.ok());
        client.send(h2::stream_windows(0) + h2::headers_frames(1, h2::request_block("GET", "/" + device_path + "?x=1"), true));
        h2::Statuses statuses;
        const auto got = client.read_until([&](const h2::Received& r) { return statuses.of(r).contains(1); }, std::chrono::seconds(120));
        ASSERT_TRUE(statuses.of(got).contains(1));
        EXPECT_EQ(statuses.of(got).at(1), 200);
        EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return dropped_path().has_value(); }));
        EXPECT_EQ(dropped_path(), "//api/kobo/{kobo_token}/v1/books/1/download?x=1");
        no_line_holds_the_token();
    }
}

}  // namespace
}  // namespace folioark::api::testing
