// Every streamed answer is whole or refused before its head. Over real HTTP (curl), on both
// store backends: for each route that sends a body it reads while the client takes it (a
// file, a store stream, an archive's page or resource inflated piece by piece, the book list a
// batch at a time; and an upload's spool file), with the places it needs held whole by the
// caller's own other work, the answer is the place's refusal, complete, with no 200 before
// it; once they are free it is 200 and whole. And through the router itself: with the head of
// a comic page, an EPUB
// resource and the book list out, the places they would need for their next pieces are filled
// (file work, answer files, heavy reads), and each body still comes whole.

#include "content_fixture.hpp"

#include "api/router/build_router.hpp"
#include "core/auth/password.hpp"
#include "core/db/database.hpp"
#include "service/auth/caller_key.hpp"
#include "service/ingest/spool.hpp"
#include "support/condition.hpp"
#include "support/held_file_share.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using folioark::testing::comes_to_hold;

constexpr const char* kFilesBusy = "Too many of your files are open at once; try again shortly";
constexpr const char* kFileWorkBusy = "Too many files are being read at once; try again shortly";
constexpr const char* kListsBusy = "Too many of your long queries are under way; try again shortly";

// The rest of one caller's share of the answer files, and their queue, held until the hold
// ends: the caller's next take is refused at once.
class HeldAnswerFiles {
public:
    HeldAnswerFiles(runtime::Runtime& rt, const runtime::CallerKey& caller) {
        const auto& files = runtime::open_files();
        const auto held = files.held_by(caller);
        for (std::size_t i = held; i < files.rules().caller_places; ++i) places_.push_back(rt.block_on(files.take(caller)));
        waiting_before_ = files.counts().waiting;
        for (std::size_t i = 0; i < runtime::kAnswerFilesCallerQueueLimit; ++i) {
            runtime::spawn(rt.executor(), [](runtime::CallerKey who, runtime::CancellationToken gone) -> runtime::Task<void> {
                try {
                    (void)co_await runtime::open_files().take(who, gone);
                } catch (...) {
                }
            }(caller, gone_), "waiting answer file");
        }
        filled_ = comes_to_hold([&] {
            return runtime::open_files().counts().waiting == waiting_before_ + runtime::kAnswerFilesCallerQueueLimit;
        });
    }
    ~HeldAnswerFiles() {
        gone_.cancel();
        places_.clear();
        comes_to_hold([&] { return runtime::open_files().counts().waiting == waiting_before_; });
    }
    bool filled() const { return filled_; }

private:
    std::vector<runtime::OpenFilePlace> places_;
    runtime::CancellationToken gone_;
    std::size_t waiting_before_ = 0;
    bool filled_ = false;
};

// Every claim one caller may hold on streamed lists, as lists that are still being sent hold them.
class HeldLists {
public:
    HeldLists(runtime::Runtime& rt, const core::db::Database& db, const runtime::CallerKey& caller) {
        for (std::size_t i = 0; i < runtime::place_row(runtime::Place::PagedAnswers).share; ++i) {
            auto handle = rt.block_on(db.within_heavy_read({}, caller));
            handle.keep_pages();
            handle.finish_heavy_read();
            lists_.push_back(std::move(handle));
        }
    }

private:
    std::vector<core::db::Database> lists_;
};

class StreamedAnswers : public ContentFixture {
protected:
    void SetUp() override {
        // Without presigned addresses: every download goes through the server.
        start(32, std::chrono::milliseconds(120000), false);
        if (!app_) return;
        caller_ = runtime::CallerKey::user(admin_);
        // Made by Python's zipfile: a comic whose one page (incompressible, so stored as it is
        // and sent in many pieces) is 300 KiB, and an EPUB whose chapter inflates to 700 KiB.
        const auto made = run_process(
            {"python3", "-c",
             "import random, sys, zipfile\n"
             "r = random.Random(7)\n"
             "page = bytes(r.getrandbits(8) for _ in range(300 * 1024))\n"
             "open(sys.argv[1] + '/page.jpg', 'wb').write(page)\n"
             "with zipfile.ZipFile(sys.argv[1] + '/comic.cbz', 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    z.writestr('p001.jpg', page)\n"
             "words = ' '.join('w%d' % r.randrange(100000) for _ in range(100000))\n"
             "chapter = '<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>' + words + '</p></body></html>'\n"
             "chapter = chapter[:700 * 1024 - 20] + '</p></body></html>'\n"
             "open(sys.argv[1] + '/chapter.xhtml', 'w').write(chapter)\n"
             "with zipfile.ZipFile(sys.argv[1] + '/book.epub', 'w') as z:\n"
             "    z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip')\n"
             "    z.writestr('META-INF/container.xml', '<?xml version=\"1.0\"?><container version=\"1.0\" "
             "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"OEBPS/c.opf\" "
             "media-type=\"application/oebps-package+xml\"/></rootfiles></container>', zipfile.ZIP_DEFLATED)\n"
             "    z.writestr('OEBPS/c.opf', '<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
             "version=\"3.0\" unique-identifier=\"u\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
             "id=\"u\">x</dc:identifier><dc:title>Long</dc:title></metadata><manifest><item id=\"c\" href=\"c.xhtml\" "
             "media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"c\"/></spine></package>', "
             "zipfile.ZIP_DEFLATED)\n"
             "    z.writestr('OEBPS/c.xhtml', chapter, zipfile.ZIP_DEFLATED)\n",
             scratch_.path().string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        page_ = read_file(scratch_.path() / "page.jpg");
        chapter_ = read_file(scratch_.path() / "chapter.xhtml");
        payload_ = read_file(scratch_.path() / "book.epub");
        comic_ = add_book("A comic");
        add_file(comic_, {"comic.cbz", read_file(scratch_.path() / "comic.cbz"), true, "CBX"});
        epub_ = add_book("A long chapter");
        epub_file_ = add_file(epub_, {"book.epub", payload_, true, "EPUB"});
        add_file(epub_, {"notes.txt", "a second file of the book", false, "EPUB"});
        audio_ = add_book("An audiobook");
        add_file(audio_, {"book.m4b", payload_, true, "AUDIOBOOK"});
        // Enough books for the list to go out in several batches.
        app_->runtime().block_on(app_->db().write([this](core::db::Connection& c) {
            for (int i = 0; i < 700; ++i) {
                c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library_, path_);
                c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", c.last_insert_rowid(),
                          "Book " + std::to_string(i));
            }
        }));
        books_ = app_->runtime().block_on(app_->db().read(
            [](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"); }));
        // The OPDS server and the Komga API, with the administrator's reading-app account.
        app_->exec("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')");
        app_->exec("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'true')");
        app_->exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(admin_) +
                   ", 'admin-app', '" + core::auth::hash_password("app-pass", 4) + "')");
    }

    struct Road {
        const char* name;
        std::string path;
        std::vector<std::string> args;  // credentials and headers
        // The answer when it is whole.
        std::function<void(const Fetched&)> whole;
    };

    std::vector<Road> file_roads() {
        const auto same = [](std::string expected) {
            return [expected](const Fetched& got) {
                EXPECT_EQ(got.body.size(), expected.size());
                EXPECT_TRUE(got.body == expected) << "the body is not the file";
            };
        };
        const auto bearer_args = bearer(admin_token_);
        const std::vector<std::string> basic{"-u", "admin-app:app-pass"};
        const auto b = [](std::int64_t id) { return std::to_string(id); };
        return {
            {"a book's download", "/api/v1/books/" + b(epub_) + "/download", bearer_args, same(payload_)},
            {"a book file's download", "/api/v1/books/" + b(epub_) + "/files/" + b(epub_file_) + "/download",
             bearer_args, same(payload_)},
            {"a book's content for the reader, a range of it",
             "/api/v1/books/" + b(epub_) + "/content",
             {"-H", "Authorization: Bearer " + admin_token_, "-H", "Range: bytes=100-"},
             same(payload_.substr(100))},
            {"a book's files as one ZIP", "/api/v1/books/" + b(epub_) + "/download-all", bearer_args,
             [](const Fetched& got) {
                 EXPECT_EQ(std::to_string(got.body.size()), got.headers.at("content-length"));
                 EXPECT_TRUE(got.body.starts_with("PK")) << "no ZIP";
             }},
            {"an audiobook's stream", "/api/v1/audiobook/" + b(audio_) + "/stream", bearer_args, same(payload_)},
            {"an audiobook's track", "/api/v1/audiobook/" + b(audio_) + "/track/0/stream",
             {"-H", "Authorization: Bearer " + admin_token_, "-H", "Range: bytes=0-"}, same(payload_)},
            {"an OPDS download", "/api/v1/opds/" + b(epub_) + "/download", basic, same(payload_)},
            {"a Komga book file", "/komga/api/v1/books/" + b(epub_) + "/file", basic, same(payload_)},
            {"a comic page", "/api/v1/media/book/" + b(comic_) + "/cbx/pages/1", bearer_args, same(page_)},
            {"an EPUB resource", "/api/v1/epub/" + b(epub_) + "/file/OEBPS/c.xhtml", bearer_args, same(chapter_)},
        };
    }

    // Asks `road` and checks that it was refused with `status` and `text`, whole and alone:
    // no 200 went out before it.
    void expect_refused(const Road& road, int status, const std::string& text) {
        auto got = fetch(scratch_.path(), url(road.path), road.args);
        EXPECT_EQ(got.status, status) << got.body.substr(0, 300);
        EXPECT_NE(got.body.find(text), std::string::npos) << got.body.substr(0, 300);
    }
    void expect_whole(const Road& road) {
        auto got = fetch(scratch_.path(), url(road.path), road.args);
        EXPECT_TRUE(got.status == 200 || got.status == 206) << got.status << " " << got.body.substr(0, 300);
        road.whole(got);
    }

    runtime::CallerKey caller_;
    std::string page_, chapter_, payload_;
    std::int64_t comic_ = 0, epub_ = 0, epub_file_ = 0, audio_ = 0, books_ = 0;
};

TEST_P(StreamedAnswers, EachRoadIsRefusedBeforeItsHeadWhileItsPlacesAreHeldAndWholeOnceTheyAreFree) {
    if (!app_) return;
    const auto roads = file_roads();
    // Each keeps a file or a store stream open while it is sent: the caller's answer files.
    {
        const HeldAnswerFiles held(app_->runtime(), caller_);
        ASSERT_TRUE(held.filled());
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            expect_refused(road, 429, kFilesBusy);
        }
        // An upload's spool file is one of them too: refused before it is made, nothing kept.
        const auto before = books_;
        const Road upload{"an upload into a library", "/api/v1/files/upload",
                          {"-H", "Authorization: Bearer " + admin_token_, "-F",
                           "file=@" + (scratch_.path() / "book.epub").string(), "-F",
                           "libraryId=" + std::to_string(library_), "-F", "pathId=" + std::to_string(path_)},
                          {}};
        expect_refused(upload, 429, kFilesBusy);
        EXPECT_EQ(app_->runtime().block_on(app_->db().read(
                      [](core::db::Connection& c) { return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM book"); })),
                  before);
    }
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        expect_whole(road);
    }
    // The archives' pieces are inflated as file work, and a book's files are read through for
    // their ZIP's CRC-32s as file work: with the user's share of it held, the page, the
    // resource and the ZIP are refused before their heads.
    {
        const folioark::testing::HeldFileShare held(app_->runtime(), admin_);
        ASSERT_TRUE(held.filled());
        for (const auto& road : roads) {
            if (road.path.find("/cbx/") == std::string::npos && road.path.find("/epub/") == std::string::npos &&
                !road.path.ends_with("/download-all")) {
                continue;
            }
            SCOPED_TRACE(road.name);
            expect_refused(road, 503, kFileWorkBusy);
        }
    }
    // The whole lists, with every claim of their caller on lists being sent held: the book
    // list, and the Komga API's series (a book without a series is one of its own) and a
    // series' books.
    const std::vector<std::string> basic{"-u", "admin-app:app-pass"};
    const auto whole_page = [](std::int64_t records) {
        return [records](const Fetched& got) {
            const auto page = nlohmann::json::parse(got.body, nullptr, false);
            ASSERT_TRUE(page.is_object()) << got.body.substr(0, 300);
            EXPECT_EQ(static_cast<std::int64_t>(page["content"].size()), records);
            EXPECT_EQ(page["totalElements"], records);
        };
    };
    const std::vector<Road> lists{
        {"the book list", "/api/v1/books", bearer(admin_token_),
         [this](const Fetched& got) {
             const auto books = nlohmann::json::parse(got.body, nullptr, false);
             ASSERT_TRUE(books.is_array()) << got.body.substr(0, 300);
             EXPECT_EQ(static_cast<std::int64_t>(books.size()), books_);
         }},
        {"the Komga series, whole", "/komga/api/v1/series?unpaged=true", basic, whole_page(books_)},
        {"a Komga series' books, whole", "/komga/api/v1/series/" + std::to_string(library_) + "-book-7/books?unpaged=true",
         basic, whole_page(1)},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        {
            const HeldLists held(app_->runtime(), app_->state().db, caller_);
            expect_refused(list, 429, kListsBusy);
        }
        expect_whole(list);
    }
}

// A picture uploaded in a form (a book's cover, one cover for many books, an author's photo) is
// spooled as it arrives, in one of its caller's answer files, and read into memory only to be
// decoded: one user's uploads held open at once once held their whole bytes in memory each,
// thirty-two uploads of 60 MB taking the server from 44 MB to 2 GB. With the caller's answer
// files held, each is refused before a byte of it is kept; once they are free each is taken in
// and leaves no spool file behind.
TEST_P(StreamedAnswers, APictureUploadIsSpooledInItsCallersAnswerFilesAndLeavesNoFileBehind) {
    if (!app_) return;
    const auto cover = scratch_.path() / "cover.jpg";
    const auto drawn = run_process({"convert", "-size", "300x450", "gradient:navy-gold", cover.string()});
    ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
    const auto author = app_->runtime().block_on(app_->db().write([](core::db::Connection& c) {
        c.execute("INSERT INTO author (name) VALUES ('A Painted Author')");
        return c.last_insert_rowid();
    }));
    const std::vector<std::string> bearer_form{"-H", "Authorization: Bearer " + admin_token_, "-F",
                                               "file=@" + cover.string()};
    auto with = [&](std::vector<std::string> more) {
        auto args = bearer_form;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<Road> roads{
        {"a cover upload", "/api/v1/books/" + std::to_string(epub_) + "/metadata/cover/upload", bearer_form, {}},
        {"one cover for many books", "/api/v1/books/bulk-upload-cover",
         with({"-F", "bookIds=" + std::to_string(epub_) + "," + std::to_string(comic_)}), {}},
        {"an author's photo", "/api/v1/authors/" + std::to_string(author) + "/photo/upload", bearer_form, {}},
    };
    const auto spool = service::ingest::spool_dir(app_->state().config.cache_dir());
    // The spool holds other work's files too (a cover's write-back into the books' files spools
    // them while it runs, after the cover's answer): what is judged is that none stays.
    auto spool_files = [&] {
        std::size_t n = 0;
        comes_to_hold([&] {
            n = 0;
            std::error_code ec;
            for (auto it = fs::directory_iterator(spool, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
            return n == 0;
        });
        return n;
    };
    {
        const HeldAnswerFiles held(app_->runtime(), caller_);
        ASSERT_TRUE(held.filled());
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            expect_refused(road, 429, kFilesBusy);
        }
    }
    EXPECT_EQ(spool_files(), 0u) << "a refused upload kept a spool file";
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        auto got = fetch(scratch_.path(), url(road.path), road.args);
        EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
        EXPECT_EQ(spool_files(), 0u) << "the picture's spool file was left behind";
    }
    const auto too_large = scratch_.path() / "too-large.jpg";
    {
        std::ofstream out(too_large, std::ios::binary);
        out << read_file(cover) << std::string(2 * 1024 * 1024, '\0');
    }
    app_->exec("INSERT INTO app_settings (category, name, val) VALUES ('general', 'max_file_upload_size_in_mb', '1')");
    const Road past_limit{"a cover past the upload limit",
                          "/api/v1/books/" + std::to_string(epub_) + "/metadata/cover/upload",
                          {"-H", "Authorization: Bearer " + admin_token_, "-F", "file=@" + too_large.string()},
                          {}};
    expect_refused(past_limit, 413, "File size exceeds maximum allowed size of 1 MB (the global setting MAX_FILE_UPLOAD_SIZE_IN_MB)");
    EXPECT_EQ(spool_files(), 0u) << "a refused picture's spool file was left behind";
}

// Through the router: the handler's answer is the head; the places the next pieces would need
// are then held whole, and the bodies still come whole.
TEST_P(StreamedAnswers, APieceAfterTheHeadWaitsForItsTurnAndIsNeverRefused) {
    if (!app_) return;
    AppState state = app_->state();
    const http::Handler handler = build_app(state);
    const auto answer_to = [&](const std::string& path) {
        http::Headers headers;
        headers.add("authorization", "Bearer " + admin_token_);
        headers.add("host", "127.0.0.1");
        auto req = std::make_shared<http::Request>("GET", path, std::move(headers));
        req->set_peer("127.0.0.1");
        auto res = app_->runtime().block_on(handler(*req));
        return std::make_pair(req, std::move(res));
    };
    // Every piece of a body, pulled on the runtime; the first is pulled before the places are
    // filled, as a head goes out with the first piece on its heels.
    struct Pulled {
        std::string bytes;
        std::atomic<bool> done{false};
        std::exception_ptr failure;
    };
    const auto pull = [&](http::StreamBody& body, std::shared_ptr<Pulled> out) {
        runtime::spawn(app_->runtime().executor(), [](http::StreamBody& b, std::shared_ptr<Pulled> o) -> runtime::Task<void> {
            try {
                while (auto piece = co_await b.next()) o->bytes += *piece;
            } catch (...) {
                o->failure = std::current_exception();
            }
            o->done = true;
        }(body, out), "pulling a body");
    };
    const auto failure_text = [](const std::exception_ptr& e) -> std::string {
        if (!e) return "";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return x.what();
        } catch (...) {
            return "?";
        }
    };

    for (const auto& [name, path, expected] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"a comic page", "/api/v1/media/book/" + std::to_string(comic_) + "/cbx/pages/1", page_},
             {"an EPUB resource", "/api/v1/epub/" + std::to_string(epub_) + "/file/OEBPS/c.xhtml", chapter_}}) {
        SCOPED_TRACE(name);
        auto [req, res] = answer_to(path);
        ASSERT_EQ(res.status(), 200);
        auto* body = std::get_if<http::StreamBody>(&res.body());
        ASSERT_NE(body, nullptr) << "answered whole, not streamed";
        std::string first = app_->runtime().block_on(body->next()).value_or("");
        ASSERT_FALSE(first.empty());
        auto out = std::make_shared<Pulled>();
        out->bytes = std::move(first);
        {
            const HeldAnswerFiles files(app_->runtime(), caller_);
            const folioark::testing::HeldFileShare work(app_->runtime(), admin_);
            ASSERT_TRUE(work.filled());
            const auto queued = runtime::file_work_counts().waiting;
            pull(*body, out);
            // The next piece waits for the user's share rather than being refused.
            ASSERT_TRUE(comes_to_hold([&] { return runtime::file_work_counts().waiting > queued || out->done.load(); }));
            EXPECT_FALSE(out->done.load()) << failure_text(out->failure);
        }
        ASSERT_TRUE(comes_to_hold([&] { return out->done.load(); }));
        EXPECT_EQ(failure_text(out->failure), "");
        EXPECT_EQ(out->bytes.size(), expected.size());
        EXPECT_TRUE(out->bytes == expected) << "the body is not the page";
    }

    // A book's files as one ZIP, its first piece out: the archive is read as it is sent, so no
    // copy of the book sits on disk (an unlinked one held open included) while its client
    // takes it, and it comes whole, of the length its head announced.
    {
        auto [req, res] = answer_to("/api/v1/books/" + std::to_string(epub_) + "/download-all");
        ASSERT_EQ(res.status(), 200);
        auto* body = std::get_if<http::StreamBody>(&res.body());
        ASSERT_NE(body, nullptr) << "the archive is not sent as it is read";
        std::string bytes = app_->runtime().block_on(body->next()).value_or("");
        ASSERT_TRUE(bytes.starts_with("PK"));
        std::size_t archives_open = 0;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = fs::read_symlink(fd.path(), ec).string();
            archives_open += !ec && target.find(".zip") != std::string::npos;
        }
        EXPECT_EQ(archives_open, 0u) << "an archive's copy is open";
        while (auto piece = app_->runtime().block_on(body->next())) bytes += *piece;
        EXPECT_EQ(std::to_string(bytes.size()), res.headers().get("content-length").value_or(""));
    }

    // The book list, with every heavy read's permit held and its caller's queue of heavy reads
    // full: its next batch waits for a permit in turn instead of being refused, and comes.
    auto [req, res] = answer_to("/api/v1/books");
    ASSERT_EQ(res.status(), 200);
    auto* body = std::get_if<http::StreamBody>(&res.body());
    ASSERT_NE(body, nullptr);
    auto out = std::make_shared<Pulled>();
    out->bytes = app_->runtime().block_on(body->next()).value_or("");
    {
        HeldHeavyReads heavy(*app_);
        const runtime::CancellationToken leave;
        const auto& db = app_->db();
        for (std::size_t i = 0; i < runtime::place_row(runtime::Place::HeavyReads).caller_queue; ++i) {
            runtime::spawn(app_->runtime().executor(), [](core::db::Database d, runtime::CallerKey who,
                                                          runtime::CancellationToken gone) -> runtime::Task<void> {
                try {
                    (void)co_await d.within_heavy_read(gone, who);
                } catch (...) {
                }
            }(db, caller_, leave), "caller's waiting heavy read");
        }
        ASSERT_TRUE(comes_to_hold([&] { return db.heavy_reads_waiting() == runtime::place_row(runtime::Place::HeavyReads).caller_queue; }));
        pull(*body, out);
        ASSERT_TRUE(comes_to_hold([&] {
            return db.heavy_reads_waiting() > runtime::place_row(runtime::Place::HeavyReads).caller_queue || out->done.load();
        }));
        EXPECT_FALSE(out->done.load()) << failure_text(out->failure);
        leave.cancel();
    }
    ASSERT_TRUE(comes_to_hold([&] { return out->done.load(); }));
    EXPECT_EQ(failure_text(out->failure), "");
    const auto books = nlohmann::json::parse(out->bytes, nullptr, false);
    ASSERT_TRUE(books.is_array()) << out->bytes.substr(0, 200);
    EXPECT_EQ(static_cast<std::int64_t>(books.size()), books_);
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamedAnswers, ::testing::Values(Backend::local, Backend::s3), backend_name);

}  // namespace
}  // namespace folioark::api::testing
