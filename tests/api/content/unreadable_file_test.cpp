// Books whose stored file is random bytes under an EPUB, PDF, comic or audiobook name: the
// catalogue keeps them, and every route that reads or converts the file answers the same client
// error naming the file and what the reader found, never a server fault and never the random
// bytes dressed up as a converted book.

#include "content_fixture.hpp"

#include "core/auth/password.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <random>

namespace folioark::api::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

class UnreadableFiles : public ContentFixture {
protected:
    void TearDown() override { ::unsetenv("KEPUBIFY_PATH"); }

    // The converter is our stub: the refusal must come before it runs, whatever it would do.
    void install_converter() {
        const auto dir = scratch_.path() / "stub";
        fs::create_directories(dir);
        fs::copy_file(fs::path(FOLIOARK_SOURCE_DIR) / "tests/support/kepub_stub.py", dir / "kepubify");
        fs::permissions(dir / "kepubify", fs::perms::owner_all, fs::perm_options::add);
        std::ofstream(dir / "stub.json") << R"({"mode": "ok", "version": "v1-stub", "log": ")" << (dir / "calls.jsonl").string()
                                         << "\"}";
        ::setenv("KEPUBIFY_PATH", (dir / "kepubify").c_str(), 1);
    }
    std::size_t converter_runs() {
        std::istringstream in(read_file(scratch_.path() / "stub" / "calls.jsonl"));
        std::size_t runs = 0;
        for (std::string line; std::getline(in, line);) runs += line.find("\"-o\"") != std::string::npos;
        return runs;
    }
};

TEST_P(UnreadableFiles, EveryReaderAndConversionRouteNamesTheFile) {
    start();
    if (!app_) return;
    install_converter();
    insert("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_cbx_to_epub', 'true')");
    insert("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE')");
    insert("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')");
    insert(fmt::format("INSERT INTO kobo_user_settings (user_id, token) VALUES ({}, 'tok-admin')", admin_));
    insert(fmt::format("UPDATE user_permissions SET permission_access_opds = 1 WHERE user_id = {}", admin_));
    insert(fmt::format("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES ({}, 'app', '{}')", admin_,
                       core::auth::hash_password("app-pass", 4)));

    struct Broken {
        const char* name;
        const char* type;
        std::int64_t book = 0;
    } files[] = {{"broken.epub", "EPUB"}, {"broken.pdf", "PDF"}, {"broken.cbz", "CBX"},
                 {"broken.cb7", "CBX"},   {"broken.m4b", "AUDIOBOOK"}};
    unsigned seed = 1;
    for (auto& f : files) {
        f.book = add_book(std::string("Title of ") + f.name);
        // Large enough for every reader to look for its structures and not find them.
        add_file(f.book, {f.name, random_bytes(64 * 1024, seed++), true, f.type});
    }
    const auto book_of = [&](std::string_view name) {
        for (const auto& f : files)
            if (f.name == name) return f.book;
        return std::int64_t{0};
    };

    enum class Via { api, kobo, komga, opds };
    struct Case {
        const char* file;
        Via via;
        std::string path;  // {} is the book id
        int status;
        std::string text;  // in the body; "" when the body is not checked
    };
    const std::string cannot = "Could not read ";
    const Case cases[] = {
        {"broken.cbz", Via::api, "/api/v1/cbx/{}/pages", 400, cannot + "broken.cbz: Invalid ZIP"},
        {"broken.cbz", Via::api, "/api/v1/cbx/{}/page-info", 400, cannot + "broken.cbz: Invalid ZIP"},
        {"broken.cbz", Via::api, "/api/v1/media/book/{}/cbx/pages/1", 400, cannot + "broken.cbz: "},
        {"broken.cb7", Via::api, "/api/v1/cbx/{}/pages", 400, cannot + "broken.cb7: "},
        {"broken.cb7", Via::api, "/api/v1/media/book/{}/cbx/pages/1", 400, cannot + "broken.cb7: "},
        {"broken.pdf", Via::api, "/api/v1/pdf/{}/info", 400, cannot + "broken.pdf: Cannot open PDF"},
        {"broken.pdf", Via::api, "/api/v1/pdf/{}/pages", 400, cannot + "broken.pdf: Cannot open PDF"},
        {"broken.epub", Via::api, "/api/v1/epub/{}/info", 400, cannot + "broken.epub: "},
        {"broken.epub", Via::api, "/api/v1/epub/{}/file/OEBPS/c.xhtml", 400, cannot + "broken.epub: invalid ZIP"},
        {"broken.epub", Via::api, "/api/v1/books/{}/file-metadata", 400, "Could not read metadata from broken.epub: "},
        {"broken.pdf", Via::api, "/api/v1/books/{}/file-metadata", 400, "Could not read metadata from broken.pdf: "},
        {"broken.cbz", Via::api, "/api/v1/books/{}/file-metadata", 400, "Could not read metadata from broken.cbz: "},
        {"broken.m4b", Via::api, "/api/v1/books/{}/file-metadata", 400, "Could not read metadata from broken.m4b: "},
        // The ComicInfo reader answers that there is none, as for a comic without one.
        {"broken.cbz", Via::api, "/api/v1/books/{}/cbx/metadata/comicinfo", 200, "null"},
        // The player's info answers the facts stored so far (none), and its streams serve the
        // stored bytes as they are: the player is the one to find them unplayable.
        {"broken.m4b", Via::api, "/api/v1/audiobook/{}/info", 200, R"("bookId":)"},
        {"broken.m4b", Via::api, "/api/v1/audiobook/{}/stream", 200, ""},
        // The Kobo is handed converted books: random bytes are refused rather than frozen.
        {"broken.epub", Via::kobo, "/books/{}/download", 400, cannot + "broken.epub: "},
        {"broken.cbz", Via::kobo, "/books/{}/download", 400, cannot + "broken.cbz: "},
        // Komga and OPDS never open the file for pages: every page is the book's cover.
        {"broken.cbz", Via::komga, "/v1/books/{}/pages", 200, "broken.cbz"},
        {"broken.cbz", Via::komga, "/v1/books/{}/pages/1", 404, ""},
        {"broken.cbz", Via::komga, "/v1/books/{}/thumbnail", 404, ""},
        {"broken.cbz", Via::opds, "/{}/cover", 404, ""},
        {"broken.cbz", Via::opds, "/{}/download", 200, ""},
    };
    for (const auto& c : cases) {
        const auto path = fmt::format(fmt::runtime(c.path), book_of(c.file));
        SCOPED_TRACE(std::string(c.file) + " " + path);
        Fetched got;
        switch (c.via) {
            case Via::api: got = get(path); break;
            case Via::kobo: got = fetch(scratch_.path(), url("/api/kobo/tok-admin/v1" + path)); break;
            case Via::komga: got = fetch(scratch_.path(), url("/komga/api" + path), {"-u", "app:app-pass"}); break;
            case Via::opds: got = fetch(scratch_.path(), url("/api/v1/opds" + path), {"-u", "app:app-pass"}); break;
        }
        EXPECT_EQ(got.status, c.status) << got.body.substr(0, 300);
        if (!c.text.empty()) {
            EXPECT_THAT(got.body, HasSubstr(c.text));
        }
        // What the reader found, never where the server keeps its copy.
        if (c.status == 400) {
            EXPECT_THAT(got.body, ::testing::Not(HasSubstr(scratch_.path().string()))) << got.body;
        }
    }
    // Nothing was converted, so nothing random sits in the conversion cache either.
    EXPECT_EQ(converter_runs(), 0u);
    // The books are still there, titled as before.
    EXPECT_THAT(get(fmt::format("/api/v1/books/{}", book_of("broken.cbz"))).body, HasSubstr("Title of broken.cbz"));
}

// A page past the last of a good comic is the request's fault, not the archive's: it keeps the
// reader's own answer and is not worded as an unreadable file.
TEST_P(UnreadableFiles, APagePastTheEndIsNotAnUnreadableFile) {
    start();
    if (!app_) return;
    auto made = run_process({"sh", "-c", "cd '" + scratch_.path().string() +
                                             "' && head -c 3000 /dev/urandom > p1.jpg && zip -q good.cbz p1.jpg"});
    if (made.exit_code != 0) {
        report_missing_peer("zip: " + made.err, __FILE__, __LINE__);
        return;
    }
    const auto book = add_book();
    add_file(book, {"good.cbz", read_file(scratch_.path() / "good.cbz"), true, "CBX"});
    EXPECT_EQ(get(fmt::format("/api/v1/media/book/{}/cbx/pages/1", book)).status, 200);
    const auto past = get(fmt::format("/api/v1/media/book/{}/cbx/pages/2", book));
    EXPECT_EQ(past.status, 500);
    EXPECT_THAT(past.body, ::testing::Not(HasSubstr("Could not read")));
}

INSTANTIATE_TEST_SUITE_P(Backends, UnreadableFiles, ::testing::Values(Backend::local), backend_name);

}  // namespace
}  // namespace folioark::api::testing
