// A book's awards over real HTTP: listing, adding and removing them, the book access test and
// the metadata-editing right.

#include "reading_fixture.hpp"

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// Fixture for the award tests. It adds an account that holds the metadata-editing right and is
// mapped to library 1, beside the reader and admin tokens the tests also use. Writes go through
// the editor and most reads through the reader, so the tests can tell a missing right from a
// library out of reach.
class BookAwardsApi : public ReadingFixture {
protected:
    void SetUp() override {
        ReadingFixture::SetUp();
        editor_id = app.add_user("editor", {"permission_edit_metadata"});
        editor = app.token_for(editor_id, "editor");
        // The right and the library are separate grants: the access cases below expect 403 when
        // this editor posts to a book in another library. This row brings library 1 within reach.
        app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(editor_id) + ", 1)");
    }
    std::string awards(std::int64_t book) { return "/api/v1/books/" + std::to_string(book) + "/awards"; }
    // Dates travel as plain strings, so a year such as "1966" and a full date such as "1966-03-11"
    // are both valid arguments.
    static std::string award(const std::string& name, const std::string& at, const std::string& category = "Novel",
                             const std::string& designation = "WINNER") {
        return json{{"name", name}, {"awardedAt", at}, {"category", category}, {"designation", designation}}.dump();
    }
    std::int64_t editor_id = 0;
    std::string editor;
};

TEST_F(BookAwardsApi, AddListAndDelete) {
    EXPECT_EQ(call("GET", awards(visible), reader).text, "[]");
    const auto hugo = call("POST", awards(visible), editor, award("Hugo", "1966"));
    ASSERT_EQ(hugo.status, 200) << hugo.text;
    // The id is spliced in from the answer because the server assigns it. Both sides are parsed
    // JSON, so key order does not matter, but a missing or extra field fails.
    EXPECT_EQ(hugo.body, json::parse(R"({"id":)" + id_of(hugo) + R"(,"bookId":)" + std::to_string(visible) +
                                     R"(,"name":"Hugo","awardedAt":"1966","category":"Novel","designation":"WINNER"})"));
    // With Hugo already posted, the insertion order is Hugo, Nebula, Award, which differs from the
    // order expected below, so an unsorted list cannot pass.
    ASSERT_EQ(call("POST", awards(visible), editor, award("Nebula", "1966-03-11", "Novel", "")).status, 200);
    ASSERT_EQ(call("POST", awards(visible), editor, award("Award", "1966")).status, 200);
    const auto list = call("GET", awards(visible), reader);
    std::vector<std::string> names;
    for (const auto& a : list.body) names.push_back(a["name"].get<std::string>());
    // Dates as text, the longer first; equal dates by name.
    EXPECT_EQ(names, (std::vector<std::string>{"Nebula", "Award", "Hugo"}));
    // An empty designation comes back as an empty string, not as null or a missing field.
    EXPECT_EQ(list.body[0]["designation"], "");

    // The same book, name, category and date once only; another designation does not count.
    const auto again = call("POST", awards(visible), editor, award("Hugo", "1966", "Novel", "NOMINEE"));
    EXPECT_EQ(again.status, 409) << again.text;
    EXPECT_EQ(again.body["message"], "The book already has this award for that category and date");
    // Leaving the designation out is refused, while the empty one sent for Nebula was accepted.
    EXPECT_EQ(call("POST", awards(visible), editor, R"({"name":"x","awardedAt":"y","category":"z"})").status, 422);

    // An award id of another book is left alone and answered like one that does not exist:
    // a success would claim a deletion that never happened.
    const auto elsewhere = call("POST", awards(in_other_library), admin, award("Other", "2000"));
    ASSERT_EQ(elsewhere.status, 200);
    const auto wrong_book = call("DELETE", awards(visible) + "/" + id_of(elsewhere), editor);
    EXPECT_EQ(wrong_book.status, 404);
    EXPECT_EQ(wrong_book.body["message"], "Award not found");
    EXPECT_EQ(call("GET", awards(in_other_library), admin).body.size(), 1u);
    EXPECT_EQ(call("DELETE", awards(visible) + "/999", editor).status, 404);
    const auto removed = call("DELETE", awards(visible) + "/" + id_of(hugo), editor);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["message"], "Award deleted");
    EXPECT_EQ(call("DELETE", awards(visible) + "/" + id_of(hugo), editor).status, 404);
    // Three awards were added and one removed; the refused posts and deletes changed nothing.
    EXPECT_EQ(call("GET", awards(visible), reader).body.size(), 2u);
}

TEST_F(BookAwardsApi, AccessAndRightChecks) {
    const auto body = award("Hugo", "1966");
    struct Case {
        std::string why, method, path;
        std::optional<std::string> body;
        std::string token;
        int status;
    };
    // The table also pins the order of checks. No award exists here, so a 403 rather than a 404
    // for deleting award 1 shows that right and library are checked before the award is looked up.
    const std::vector<Case> cases{
        {"no token", "GET", awards(visible), std::nullopt, "", 401},
        {"a book in another library", "GET", awards(in_other_library), std::nullopt, reader, 403},
        {"a restricted book", "GET", awards(restricted), std::nullopt, reader, 403},
        {"an unknown book", "GET", awards(unknown_book), std::nullopt, reader, 404},
        {"no editing right", "POST", awards(visible), body, reader, 403},
        {"the body before the right", "POST", awards(visible), R"({"name":"x"})", reader, 422},
        {"right, but another library", "POST", awards(in_other_library), body, editor, 403},
        {"right, but an unknown book", "POST", awards(unknown_book), body, editor, 404},
        {"no right to delete", "DELETE", awards(visible) + "/1", std::nullopt, reader, 403},
        {"delete on a book out of reach", "DELETE", awards(in_other_library) + "/1", std::nullopt, editor, 403},
        {"a path id that is no number", "GET", "/api/v1/books/x/awards", std::nullopt, reader, 400},
    };
    for (const auto& c : cases) {
        const auto a = call(c.method, c.path, c.token, c.body);
        EXPECT_EQ(a.status, c.status) << c.why << ": " << a.text;
    }
    // A 403 can mean the right or the library, so the message is checked to show which one
    // refused.
    EXPECT_EQ(call("POST", awards(visible), reader, body).body["message"], "No permission to edit metadata");
    // Every POST in the table is refused, so a single row here would mean that a refusal came
    // after the write.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM book_award"), 0);
}

}  // namespace
}  // namespace folioark::api::testing
