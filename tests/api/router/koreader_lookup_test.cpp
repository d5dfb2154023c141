// KOReader names a file it cannot hash by the MD5 of its file name, and thousands of files may
// share a name ("book.epub"). A reader whose content restriction hides all but the oldest of
// them finds that one, and one who may see none of them is told the document is unknown, on
// both the download and the upload of a position; an administrator finds the newest.

#include "app_fixture.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/repository/book_file.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

constexpr int kHiddenFiles = 16'000;

struct Answer {
    int status = 0;
    std::string body;
};

class SharedDocumentId : public ::testing::Test {
protected:
    void SetUp() override {
        document = core::repository::book_file::file_name_md5("book.epub");
        const std::string last = std::to_string(kHiddenFiles + 1);
        // Book 1 is the reader's own; books 2 .. 16,001 carry a rating the reader's restriction
        // hides, each with a file of the same name, all newer than book 1's.
        fx.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") "
            "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
            "INSERT INTO book_metadata (book_id, title, content_rating) SELECT id, 'Book ' || id, "
            "CASE WHEN id = 1 THEN NULL ELSE 'Mature' END FROM book;"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, is_book, file_name_md5) "
            "SELECT id, id, 'book.epub', 'b' || id, 'EPUB', 1, '" + document + "' FROM book;");
        reader = fx.add_user("reader", {"permission_sync_koreader"});
        admin = fx.add_user("admin", {"permission_admin"});
        for (const auto user : {reader, admin}) {
            const auto id = std::to_string(user);
            fx.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + id + ", 1)");
            fx.exec("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, "
                    "sync_with_folioark_reader, folioark_user_id) VALUES ('kr" + id + "', '', '" +
                    core::auth::koreader_key_for_storage("pass") + "', 1, 0, " + id + ")");
        }
        fx.exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
                std::to_string(reader) + ", 'CONTENT_RATING', 'EXCLUDE', 'mature')");
    }

    Answer send(std::int64_t user, const std::string& method, const std::string& path, const std::string& body = {}) {
        std::vector<std::string> args{"-X", method, fx.url(path), "-w", "\n%{http_code}",
                                      "-H", "x-auth-user: kr" + std::to_string(user),
                                      "-H", "x-auth-key: " + crypto::to_hex(crypto::md5("pass")),
                                      "-H", "Accept: application/vnd.koreader.v1+json",
                                      "-H", "Content-Type: application/json"};
        if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {};
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }
    Answer put(std::int64_t user, const std::string& position) {
        return send(user, "PUT", "/api/koreader/syncs/progress",
                    R"({"document":")" + document + R"(","progress":")" + position +
                        R"(","percentage":0.25,"device":"KOReader","device_id":"k1"})");
    }
    std::vector<std::int64_t> books_with_progress(std::int64_t user) {
        return fx.runtime().block_on(fx.db().read([user](core::db::Connection& c) {
            return c.fetch_all<std::int64_t>(
                "SELECT book_id FROM user_book_progress WHERE user_id = ? AND koreader_progress IS NOT NULL ORDER BY book_id",
                user);
        }));
    }

    AppFixture fx{"*", 4000, true};
    std::string document;
    std::int64_t reader = 0;
    std::int64_t admin = 0;
};

TEST_F(SharedDocumentId, TheReaderFindsTheOneFileTheRestrictionLeavesVisible) {
    const auto stored = put(reader, "/body/DocFragment[2]");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(books_with_progress(reader), (std::vector<std::int64_t>{1}));
    const auto got = send(reader, "GET", "/api/koreader/syncs/progress/" + document);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body).value("progress", ""), "/body/DocFragment[2]");

    // The administrator's upload lands on the newest file of that name.
    ASSERT_EQ(put(admin, "/body/DocFragment[3]").status, 200);
    EXPECT_EQ(books_with_progress(admin), (std::vector<std::int64_t>{kHiddenFiles + 1}));
}

TEST_F(SharedDocumentId, AReaderWhoMaySeeNoneOfThemIsToldTheDocumentIsUnknown) {
    fx.exec("UPDATE book_metadata SET content_rating = 'Mature' WHERE book_id = 1");
    const auto got = send(reader, "GET", "/api/koreader/syncs/progress/" + document);
    EXPECT_EQ(got.status, 404) << got.body;
    EXPECT_NE(got.body.find("Book not found for hash: " + document), std::string::npos) << got.body;
    EXPECT_EQ(put(reader, "/body/DocFragment[2]").status, 404);
    EXPECT_TRUE(books_with_progress(reader).empty());
    // Nor does a library the reader lost show its files.
    fx.exec("UPDATE book_metadata SET content_rating = NULL WHERE book_id = 1");
    fx.exec("DELETE FROM user_library_mapping WHERE user_id = " + std::to_string(reader));
    EXPECT_EQ(send(reader, "GET", "/api/koreader/syncs/progress/" + document).status, 404);
}

}  // namespace
}  // namespace folioark::api::testing
