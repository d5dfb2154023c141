// POST /api/v1/books/progress over real HTTP (curl): each in-browser reader's position read
// back through the book details, the read status and finish date it moves, what it refuses,
// and the carrying of a web-reader position to a KOReader account (converted through the
// book's EPUB in the local object store).

#include "../router/app_fixture.hpp"

#include "core/auth/koreader_key.hpp"
#include "core/blob/blob_store.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace folioark::api::testing::progress_endpoint {
namespace {

namespace repo = core::repository;
using Json = nlohmann::json;

struct Reply {
    int status = 0;
    Json body;
    std::string text;
    // The JSON error's message, or the whole text of a body refused before its handler ran.
    std::string message() const { return body.is_object() ? body.value("message", "") : text; }
};

Reply send(AppFixture& app, const std::string& method, const std::string& path, const std::string& token,
           std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args{"-X", method, "-w", "\n%{http_code}", app.url(path), "-H",
                                  "Authorization: Bearer " + token};
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    const auto out = curl(args).out;
    const auto nl = out.rfind('\n');
    Reply r;
    r.status = std::stoi(out.substr(nl + 1));
    r.text = out.substr(0, nl);
    if (!r.text.empty()) r.body = Json::parse(r.text, nullptr, false);
    return r;
}

class ProgressEndpoint : public ::testing::Test {
protected:
    ProgressEndpoint() : app("*", 4000, true) {}

    void SetUp() override {
        app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        reader_id = app.add_user("reader", {"permission_sync_koreader"});
        outsider_id = app.add_user("outsider", {});
        admin_id = app.add_user("admin", {"permission_admin"});
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader_id) +
                 ", 1), (" + std::to_string(outsider_id) + ", 2)");
        reader = app.token_for(reader_id, "reader");
        outsider = app.token_for(outsider_id, "outsider");
        admin = app.token_for(admin_id, "admin");
        epub = add_book(1, "EPUB", "Five Small Chapters.epub");
        pdf = add_book(1, "PDF", "Atlas.pdf");
        comic = add_book(1, "CBX", "Issue 1.cbz");
        audio = add_book(1, "AUDIOBOOK", "Voyage.m4b");
        foreign = add_book(2, "EPUB", "Elsewhere.epub");
    }

    struct Book {
        std::int64_t id = 0;
        std::int64_t file = 0;
    };

    Book add_book(std::int64_t library, const std::string& type, const std::string& name) {
        return app.runtime().block_on(app.db().transaction([&](core::db::Connection& c) {
            c.execute("INSERT INTO book (library_id, library_path_id) VALUES (?, ?)", library, library);
            const std::int64_t id = c.last_insert_rowid();
            c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, name);
            const auto file = repo::book_file::create(
                c, {.book_id = id, .file_name = name, .file_sub_path = "", .book_type = type, .file_size_kb = 3});
            return Book{id, file.id};
        }));
    }

    template <class T>
    T scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) { return c.fetch_one<T>(sql); }));
    }
    std::optional<repo::UserBookProgressRow> progress(std::int64_t user, std::int64_t book) {
        return app.runtime().block_on(app.db().read(
            [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user, book); }));
    }

    Reply save(const Book& book, const std::string& file_progress, const std::string& token = "") {
        return send(app, "POST", "/api/v1/books/progress", token.empty() ? reader : token,
                    R"({"bookId":)" + std::to_string(book.id) + R"(,"fileProgress":)" + file_progress + "}");
    }
    std::string file_progress(const Book& book, double percent, const std::string& extra = "") {
        return R"({"bookFileId":)" + std::to_string(book.file) + R"(,"progressPercent":)" + Json(percent).dump() +
               extra + "}";
    }
    Json details(const Book& book) { return send(app, "GET", "/api/v1/books/" + std::to_string(book.id), reader).body; }

    AppFixture app;
    std::int64_t reader_id = 0, outsider_id = 0, admin_id = 0;
    std::string reader, outsider, admin;
    Book epub, pdf, comic, audio, foreign;
};

TEST_F(ProgressEndpoint, EachReadersPositionComesBackInTheBookDetails) {
    const struct {
        const char* why;
        Book book;
        const char* extra;
        double percent;
        const char* key;
        const char* expected;
    } cases[] = {
        {"EPUB: the CFI and the spine item", epub,
         R"j(,"positionData":"epubcfi(/6/10!/4/2/8/1:12)","positionHref":"Text/five.xhtml")j", 12.5, "epubProgress",
         R"j({"cfi":"epubcfi(/6/10!/4/2/8/1:12)","href":"Text/five.xhtml","percentage":12.5})j"},
        {"PDF: the page", pdf, R"(,"positionData":"42")", 30, "pdfProgress",
         R"({"page":42,"percentage":30.0})"},
        {"comic: the page", comic, R"(,"positionData":"7","positionHref":null)", 70, "cbxProgress",
         R"({"page":7,"percentage":70.0})"},
        {"audiobook: the position and the track", audio,
         R"(,"positionData":"90500","positionHref":"2")", 40, "audiobookProgress",
         R"({"positionMs":90500,"trackIndex":2,"trackPositionMs":null,"percentage":40.0})"},
    };
    for (const auto& c : cases) {
        const Book& book = c.book;
        const auto saved = save(book, file_progress(book, c.percent, c.extra));
        ASSERT_EQ(saved.status, 204) << c.why << " " << saved.body;
        const auto read = details(book);
        EXPECT_EQ(read[c.key], Json::parse(c.expected)) << c.why << " " << read.dump();
        EXPECT_EQ(read.value("readStatus", ""), "READING") << c.why;
    }
}

TEST_F(ProgressEndpoint, TheBookLevelPositionIsTheLastFileRead) {
    const Book second{epub.id, app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
                          return repo::book_file::create(c, {.book_id = epub.id, .file_name = "b.pdf",
                                                             .file_sub_path = "", .book_type = "PDF"})
                              .id;
                      }))};
    ASSERT_EQ(save(epub, file_progress(epub, 10, R"j(,"positionData":"epubcfi(/6/2)")j")).status, 204);
    ASSERT_EQ(save(second, file_progress(second, 20, R"(,"positionData":"5")")).status, 204);
    // Both in the same second: the higher file id wins the tie.
    auto row = progress(reader_id, epub.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->epub_progress, "5");
    EXPECT_EQ(row->epub_progress_percent, 20.0);
}

TEST_F(ProgressEndpoint, ReadStatusFollowsThePercentButKeepsAStatusTheUserChose) {
    namespace ubp = repo::user_book_progress;
    using core::models::enums::ReadStatus;
    // Near the start: no row yet becomes UNREAD; a chosen PAUSED stays.
    ASSERT_EQ(save(pdf, file_progress(pdf, 0.1)).status, 204);
    EXPECT_EQ(progress(reader_id, pdf.id)->read_status, ReadStatus::Unread);
    app.runtime().block_on(app.db().write(
        [&](core::db::Connection& c) { ubp::set_read_status(c, reader_id, comic.id, ReadStatus::Paused); }));
    ASSERT_EQ(save(comic, file_progress(comic, 0.1)).status, 204);
    EXPECT_EQ(progress(reader_id, comic.id)->read_status, ReadStatus::Paused);

    // The end sets READ with a finish date, which a second save at the end leaves alone.
    ASSERT_EQ(save(epub, file_progress(epub, 99.5)).status, 204);
    auto row = progress(reader_id, epub.id);
    EXPECT_EQ(row->read_status, ReadStatus::Read);
    ASSERT_TRUE(row->date_finished);
    EXPECT_TRUE(row->date_finished->ends_with("+00:00")) << *row->date_finished;
    app.exec("UPDATE user_book_progress SET date_finished = '2020-01-01T00:00:00+00:00'");
    ASSERT_EQ(save(epub, file_progress(epub, 100)).status, 204);
    EXPECT_EQ(progress(reader_id, epub.id)->date_finished, "2020-01-01T00:00:00+00:00");

    // Reading again from the middle of a finished book.
    ASSERT_EQ(save(epub, file_progress(epub, 50)).status, 204);
    EXPECT_EQ(progress(reader_id, epub.id)->read_status, ReadStatus::Reading);
}

TEST_F(ProgressEndpoint, FinishDateIsSetClearedOrLeftByItsThreeForms) {
    const auto body = [&](const std::string& tail) { return R"({"bookId":)" + std::to_string(pdf.id) + tail + "}"; };
    ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader, body(R"(,"dateFinished":"2024-05-01")")).status, 204);
    EXPECT_EQ(progress(reader_id, pdf.id)->date_finished, "2024-05-01");
    ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader, body("")).status, 204);
    EXPECT_EQ(progress(reader_id, pdf.id)->date_finished, "2024-05-01");
    ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader, body(R"(,"dateFinished":null)")).status, 204);
    EXPECT_EQ(progress(reader_id, pdf.id)->date_finished, std::nullopt);
    // The array form: the book alone, then with a finish date.
    ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader, "[" + std::to_string(pdf.id) + "]").status, 204);
    ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader,
                   "[" + std::to_string(pdf.id) + R"(,null,"2025-02-03"])")
                  .status,
              204);
    EXPECT_EQ(progress(reader_id, pdf.id)->date_finished, "2025-02-03");
}

TEST_F(ProgressEndpoint, RefusalsWriteNothing) {
    const struct {
        const char* why;
        std::string token;
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {"a book in another library", outsider, R"({"bookId":)" + std::to_string(epub.id) + R"(,"fileProgress":)" +
                                                     file_progress(epub, 40) + "}",
         403, "No access to this library"},
        {"a file of another book", reader,
         R"({"bookId":)" + std::to_string(pdf.id) + R"(,"fileProgress":)" + file_progress(epub, 40) + "}", 404,
         "Book file not found"},
        {"a file of a book the caller may not see, named under a book they may", reader,
         R"({"bookId":)" + std::to_string(pdf.id) + R"(,"fileProgress":)" + file_progress(foreign, 40) + "}", 404,
         "Book file not found"},
        {"an administrator naming no book", admin, R"({"bookId":987654,"dateFinished":"2024-01-01"})", 404,
         "Book not found"},
        {"no percentage", reader,
         R"({"bookId":)" + std::to_string(pdf.id) + R"(,"fileProgress":{"bookFileId":)" + std::to_string(pdf.file) + "}}",
         422, ""},
        {"a percentage as text", reader,
         R"({"bookId":)" + std::to_string(pdf.id) + R"(,"fileProgress":{"bookFileId":)" + std::to_string(pdf.file) +
             R"(,"progressPercent":"50"}})",
         422, ""},
        {"no book", reader, "[]", 422, ""},
        {"a file position in array form that stops before its percentage", reader,
         R"({"bookId":)" + std::to_string(pdf.id) + R"(,"fileProgress":[)" + std::to_string(pdf.file) + ",null]}", 422,
         ""},
    };
    for (const auto& c : cases) {
        const auto r = send(app, "POST", "/api/v1/books/progress", c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.why << " " << r.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message) << c.why;
        }
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_file_progress"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM user_book_progress"), 0);
    const auto missing = send(app, "POST", "/api/v1/books/progress", reader,
                              R"({"bookId":1,"fileProgress":{"bookFileId":3}})");
    EXPECT_NE(missing.message().find("missing field `progressPercent`"), std::string::npos) << missing.text;
}

TEST_F(ProgressEndpoint, AcceptedBodyForms) {
    const auto book = std::to_string(pdf.id);
    const auto file = std::to_string(pdf.file);
    const struct {
        const char* why;
        std::string body;
        std::optional<double> stored;
    } cases[] = {
        {"a null file position is none", R"({"bookId":)" + book + R"(,"fileProgress":null})", std::nullopt},
        {"the array form of a file position", R"({"bookId":)" + book + R"(,"fileProgress":[)" + file + ",null,null,50]}",
         50.0},
        {"keys of other readers are skipped", R"({"bookId":)" + book + R"(,"epubProgress":{"cfi":"x"},"fileProgress":)" +
                                                  R"({"bookFileId":)" + file + R"(,"progressPercent":51,"extra":[1]}})",
         51.0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(send(app, "POST", "/api/v1/books/progress", reader, c.body).status, 204) << c.why;
        const auto stored = app.runtime().block_on(app.db().read([&](core::db::Connection& conn) {
            return repo::user_book_file_progress::find(conn, reader_id, pdf.file);
        }));
        EXPECT_EQ(stored ? stored->progress_percent : std::nullopt, c.stored) << c.why;
    }
}

TEST_F(ProgressEndpoint, PersonalRatingTakesItsBooksUnderEitherName) {
    const auto ids = std::to_string(pdf.id);
    EXPECT_EQ(send(app, "PUT", "/api/v1/books/personal-rating", reader, R"({"ids":[)" + ids + R"(],"rating":8})").status,
              200);
    EXPECT_EQ(progress(reader_id, pdf.id)->personal_rating, 8);
    const auto both = send(app, "PUT", "/api/v1/books/personal-rating", reader,
                           R"({"ids":[)" + ids + R"(],"bookIds":[)" + ids + R"(],"rating":3})");
    EXPECT_EQ(both.status, 422);
    EXPECT_NE(both.message().find("duplicate field `bookIds`"), std::string::npos) << both.text;
    EXPECT_EQ(progress(reader_id, pdf.id)->personal_rating, 8);
}

class ProgressToKoreader : public ProgressEndpoint {
protected:
    void SetUp() override {
        ProgressEndpoint::SetUp();
        // The EPUB's payload in the local store, where the conversion reads it.
        std::ifstream in(std::string(FOLIOARK_SOURCE_DIR) + "/tests/service/koreader/fixtures/sync-chapters.epub",
                         std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const auto key = scalar<std::string>("SELECT object_key FROM book_file WHERE id = " + std::to_string(epub.file));
        auto put = folioark::core::blob::Unrecorded::put_bytes(*app.state().blob, key, bytes);
        app.runtime().block_on(std::move(put));
        const auto stored = core::auth::koreader_key_for_storage("secret");
        app.runtime().block_on(app.db().write([&](core::db::Connection& c) {
            c.execute("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, "
                      "sync_with_folioark_reader, folioark_user_id) VALUES ('kindle', '', ?, 1, 1, ?)",
                      stored, reader_id);
        }));
    }
};

TEST_F(ProgressToKoreader, AWebReaderPositionBecomesTheKoreaderPosition) {
    ASSERT_EQ(save(epub, file_progress(epub, 33, R"j(,"positionData":"epubcfi(/6/10!/4/2/8/1:12)")j")).status, 204);
    auto row = progress(reader_id, epub.id);
    EXPECT_EQ(row->koreader_progress, "/body/DocFragment[5]/body/div[1]/p[3]");
    EXPECT_EQ(row->koreader_progress_percent, 33.0);
    EXPECT_TRUE(row->koreader_last_sync_time);

    // A position the book does not hold still moves the percentage and clears the XPointer.
    ASSERT_EQ(save(epub, file_progress(epub, 40, R"j(,"positionData":"epubcfi(/6/40!/4)")j")).status, 204);
    row = progress(reader_id, epub.id);
    EXPECT_EQ(row->koreader_progress, std::nullopt);
    EXPECT_EQ(row->koreader_progress_percent, 40.0);

    // A PDF has no XPointer: only the percentage goes over.
    ASSERT_EQ(save(pdf, file_progress(pdf, 61, R"(,"positionData":"12")")).status, 204);
    EXPECT_EQ(progress(reader_id, pdf.id)->koreader_progress_percent, 61.0);
    EXPECT_EQ(progress(reader_id, pdf.id)->koreader_progress, std::nullopt);
}

TEST_F(ProgressToKoreader, NothingGoesOverWhenTheAccountDoesNotMirrorTheWebReader) {
    for (const char* off : {"sync_with_folioark_reader = 0", "sync_enabled = 0"}) {
        app.exec("UPDATE koreader_user SET sync_enabled = 1, sync_with_folioark_reader = 1");
        app.exec(std::string("UPDATE koreader_user SET ") + off);
        app.exec("DELETE FROM user_book_progress");
        ASSERT_EQ(save(epub, file_progress(epub, 33, R"j(,"positionData":"epubcfi(/6/10!/4/2/8/1:12)")j")).status, 204);
        const auto row = progress(reader_id, epub.id);
        EXPECT_EQ(row->koreader_progress_percent, std::nullopt) << off;
        EXPECT_EQ(row->koreader_last_sync_time, std::nullopt) << off;
    }
}

}  // namespace
}  // namespace folioark::api::testing::progress_endpoint
