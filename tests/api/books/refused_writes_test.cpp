// Writes that name something missing or taken, over real HTTP: a name or rule already taken is
// the caller's 409 naming it, a book that is not there (never was, or was deleted while the
// request waited for the writer) is a 404, and nothing is written in either case.

#include "../libraries/api_client.hpp"

#include <thread>

namespace folioark::api::testing {
namespace {

class RefusedWrites : public ::testing::Test {
protected:
    void SetUp() override {
        const auto lib = s.call("POST", "/api/v1/libraries", s.admin, R"({"name":"Main","paths":[{"path":"/main"}]})");
        ASSERT_EQ(lib.status, 201) << lib.text;
        library = lib.body["id"];
        path = lib.body["paths"][0]["id"];
        // The new library's first scan runs in the background; the tests start from its end, so
        // that the only caller queued for the writer is the request under test.
        for (int i = 0; i < 1500 && s.scalar("SELECT COUNT(*) FROM tasks WHERE type = 'SYNC_LIBRARY_FILES' AND status IN "
                                             "('ACCEPTED', 'IN_PROGRESS')") > 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(s.reader_id) +
                   ", " + std::to_string(library) + ")");
    }

    // Sends the call while the test holds the writer, deletes the book once the call queues
    // for the writer (its checks are done by then), and returns the answer.
    Answer with_book_deleted_meanwhile(std::int64_t book, const std::string& method, const std::string& path_,
                                       const std::string& token, const std::string& body) {
        Answer answer;
        auto writer = s.hold_writer();
        std::thread calling([&] { answer = s.call(method, path_, token, body); });
        EXPECT_TRUE(s.wait_for_writer_queue());
        writer->execute("DELETE FROM book WHERE id = ?", book);
        { auto released = std::move(writer); }
        calling.join();
        return answer;
    }

    ServedApp s;
    std::int64_t library = 0, path = 0;
};

TEST_F(RefusedWrites, TakenNamesAndRulesAreConflictsThatNameThem) {
    const auto restrictions = "/api/v1/users/" + std::to_string(s.reader_id) + "/content-restrictions";
    const std::string rule = R"({"restrictionType":"TAG","mode":"EXCLUDE","value":"Sand"})";
    const struct {
        const char* why;
        std::string path, token, body, message;
    } cases[] = {
        {"shelf", "/api/v1/shelves", s.reader, R"({"name":"Later"})", "A shelf named Later already exists"},
        {"magic shelf", "/api/magic-shelves", s.reader, R"({"name":"Smart","filterJson":"{\"rules\":[]}"})",
         "A magic shelf named Smart already exists"},
        {"library", "/api/v1/libraries", s.admin, R"({"name":"Shelf B","paths":[{"path":"/b"}]})",
         "A library named Shelf B already exists"},
        {"e-mail at registration", "/api/v1/auth/register", s.admin,
         R"({"username":"u1","password":"password-1","name":"U","email":"u@example.org"})",
         "A user with the e-mail address u@example.org already exists"},
        {"content restriction", restrictions, s.admin, rule, "The user already has a TAG restriction on Sand"},
    };
    for (const auto& c : cases) {
        const auto first = s.call("POST", c.path, c.token, c.body);
        ASSERT_LT(first.status, 300) << c.why << ": " << first.text;
        std::string again = c.body;
        // A registration repeats the address under another user name.
        if (std::string_view(c.why) == "e-mail at registration") again.replace(again.find("u1"), 2, "u2");
        const auto second = s.call("POST", c.path, c.token, again);
        EXPECT_EQ(second.status, 409) << c.why << ": " << second.text;
        EXPECT_EQ(second.body["message"], c.message) << c.why;
    }
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM users WHERE username = 'u2'"), 0);
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM user_content_restriction"), 1);

    // A rename onto a taken name is refused the same way.
    const auto other = s.call("POST", "/api/v1/shelves", s.reader, R"({"name":"Other"})");
    const auto renamed = s.call("PUT", "/api/v1/shelves/" + std::to_string(other.body["id"].get<std::int64_t>()),
                                s.reader, R"({"name":"Later"})");
    EXPECT_EQ(renamed.status, 409) << renamed.text;
    EXPECT_EQ(renamed.body["message"], "A shelf named Later already exists");
}

// Two requests claiming one name at once: both pass their look for the name before either
// writes (the test holds the writer until both queue for it), so the write itself must refuse
// the second, with the same 409 as when they come one after the other.
TEST_F(RefusedWrites, TwoClaimsOfOneNameAtOnceAreOneWriteAndOneConflict) {
    s.app.exec("UPDATE user_permissions SET permission_sync_koreader = 1 WHERE user_id = " + std::to_string(s.reader_id));
    const struct {
        const char* why;
        std::string method, path, first_token, second_token, body, message, left;
    } cases[] = {
        {"OPDS account", "POST", "/api/v2/opds-users", s.admin, s.admin, R"({"username":"feeds","password":"feed-password"})",
         "OPDS username already exists", "SELECT COUNT(*) FROM opds_user_v2 WHERE username = 'feeds'"},
        {"KOReader user name", "PUT", "/api/v1/koreader-users/me", s.admin, s.reader,
         R"({"username":"ereader","password":"pass"})", "KOReader username already exists",
         "SELECT COUNT(*) FROM koreader_user WHERE username = 'ereader'"},
        {"shelf", "POST", "/api/v1/shelves", s.reader, s.reader, R"({"name":"Soon"})", "A shelf named Soon already exists",
         "SELECT COUNT(*) FROM shelf WHERE name = 'Soon'"},
        {"magic shelf", "POST", "/api/magic-shelves", s.reader, s.reader, R"({"name":"Clever","filterJson":"{\"rules\":[]}"})",
         "A magic shelf named Clever already exists", "SELECT COUNT(*) FROM magic_shelf WHERE name = 'Clever'"},
    };
    for (const auto& c : cases) {
        // Rounds of each: every one lined up the same way and checked on its own.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.why) + " round " + std::to_string(round));
            Answer first, second;
            {
                auto writer = s.hold_writer();
                std::thread claiming_first([&] { first = s.call(c.method, c.path, c.first_token, c.body); });
                EXPECT_TRUE(s.wait_for_writer_queue(1)) << "the first claim did not reach the writer";
                std::thread claiming_second([&] { second = s.call(c.method, c.path, c.second_token, c.body); });
                EXPECT_TRUE(s.wait_for_writer_queue(2)) << "the second claim did not reach the writer";
                { auto released = std::move(writer); }
                claiming_first.join();
                claiming_second.join();
            }
            EXPECT_LT(first.status, 300) << first.text;
            EXPECT_EQ(second.status, 409) << second.text;
            EXPECT_EQ(second.body["message"], c.message) << second.text;
            EXPECT_EQ(s.scalar(c.left), 1) << c.left;
            // Cleared for the next round.
            s.app.script("DELETE FROM opds_user_v2; DELETE FROM koreader_user; DELETE FROM shelf; DELETE FROM magic_shelf;");
        }
    }
}

TEST_F(RefusedWrites, AnAdministratorsWriteForABookThatIsNotThereIsNotFound) {
    const struct {
        const char* why;
        std::string method, path, body;
    } cases[] = {
        {"award", "POST", "/api/v1/books/999999/awards",
         R"({"name":"Prize","awardedAt":"2020","category":"Novel","designation":"WINNER"})"},
        {"personal rating", "PUT", "/api/v1/books/personal-rating", R"({"bookIds":[999999],"rating":3})"},
        {"annotation", "POST", "/api/v1/annotations", R"J({"bookId":999999,"cfi":"epubcfi(/6/2)","text":"x"})J"},
    };
    for (const auto& c : cases) {
        const auto a = s.call(c.method, c.path, s.admin, c.body);
        EXPECT_EQ(a.status, 404) << c.why << ": " << a.text;
    }
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_award") + s.scalar("SELECT COUNT(*) FROM user_book_progress") +
                  s.scalar("SELECT COUNT(*) FROM annotation"),
              0);
}

// Each write reaches the writer after its checks passed; the book is deleted just then.
TEST_F(RefusedWrites, AWriteForABookDeletedMeanwhileIsNotFound) {
    const struct {
        const char* why;
        std::string method, path, body;
    } cases[] = {
        {"progress", "POST", "/api/v1/books/progress", R"({"bookId":BOOK,"dateFinished":"2026-01-02T00:00:00Z"})"},
        {"annotation", "POST", "/api/v1/annotations", R"J({"bookId":BOOK,"cfi":"epubcfi(/6/2)","text":"x"})J"},
        {"bookmark", "POST", "/api/v1/bookmarks", R"J({"bookId":BOOK,"cfi":"epubcfi(/6/4)","title":"Here"})J"},
        {"award", "POST", "/api/v1/books/BOOK/awards",
         R"({"name":"Prize","awardedAt":"2020","category":"Novel","designation":"WINNER"})"},
    };
    for (const auto& c : cases) {
        const auto book = s.add_book(library, path, c.why);
        const auto fill = [&](std::string text) {
            for (auto at = text.find("BOOK"); at != std::string::npos; at = text.find("BOOK"))
                text.replace(at, 4, std::to_string(book));
            return text;
        };
        const auto a = with_book_deleted_meanwhile(book, c.method, fill(c.path), s.admin, fill(c.body));
        EXPECT_EQ(a.status, 404) << c.why << ": " << a.text;
        EXPECT_EQ(a.body["message"], "Book not found") << c.why;
    }
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM book_marks"), 0);
}

}  // namespace
}  // namespace folioark::api::testing
