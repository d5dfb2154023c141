// The review routes of metadata fetch jobs as a table of callers (the job's owner, an
// administrator, another editor), and the catalogue-wide consolidation and deletion of values:
// case variants merged, locked relations kept, hostile names matching nothing else.

#include "../libraries/api_client.hpp"

namespace folioark::api::testing::metadata_review_tests {
namespace {

using Json = nlohmann::json;

// Each test gets its own served application, seeded with two libraries and two editors who are
// both mapped to library 1 only. The tests send requests through the HTTP routes under one of the
// callers' tokens, then read the tables directly, so a right answer over wrong rows still fails.
// The job and its proposals are not part of the seeding: a test that needs them calls add_job
// first. The consolidation tests build on the same fixture and add helpers that link books to
// named values and list the links left after a request.
class MetadataReview : public ::testing::Test {
protected:
    void SetUp() override {
        s.app.exec("INSERT INTO library (id, name, icon) VALUES (1, 'One', 'book'), (2, 'Two', 'book')");
        s.app.exec("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/one'), (2, 2, '/two')");
        // The owner also holds the bulk-edit permission. The consolidation test relies on it: the
        // refusal there then shows that even this right is not enough without being an
        // administrator.
        owner_id = s.app.add_user("owner", {"permission_edit_metadata", "permission_bulk_edit_metadata"});
        other_id = s.app.add_user("other", {"permission_edit_metadata"});
        // Neither editor is mapped to library 2, which is what makes its book a hidden one for
        // them.
        for (const auto user : {owner_id, other_id}) {
            s.app.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(user) + ", 1)");
        }
        owner = s.app.token_for(owner_id, "owner");
        other = s.app.token_for(other_id, "other");
    }
    // A job of the owner with a proposal for a book of library 1 and one for library 2.
    void add_job() {
        visible_book = s.add_book(1, 1, "Visible");
        hidden_book = s.add_book(2, 2, "Hidden");
        // The stored total of 2 counts both books, including the one the owner cannot see.
        s.app.exec("INSERT INTO metadata_fetch_jobs (task_id, user_id, status, started_at, total_books_count) VALUES "
                   "('job-1', " + std::to_string(owner_id) + ", 'COMPLETED', '2026-01-01 10:00:00', 2)");
        // Proposal 11 carries a valid JSON object and proposal 12 text that does not parse, so
        // both ways of answering stored metadata are covered.
        s.app.exec("INSERT INTO metadata_fetch_proposals (proposal_id, task_id, book_id, status, metadata_json) VALUES "
                   "(11, 'job-1', " + std::to_string(visible_book) + ", 'FETCHED', '{\"title\":\"T\",\"b\":1}'), "
                   "(12, 'job-1', " + std::to_string(hidden_book) + ", 'FETCHED', 'not json')");
    }
    // Reads the table and not the route, so the caller's access rules cannot colour the result.
    // The count comes first to keep a deleted row, "<gone>", apart from a row whose status is
    // null, which gives an empty text.
    std::string proposal_status(int id) {
        const std::string where = " FROM metadata_fetch_proposals WHERE proposal_id = " + std::to_string(id);
        if (s.scalar("SELECT COUNT(*)" + where) == 0) return "<gone>";
        return s.text("SELECT status" + where).value_or("");
    }

    ServedApp s;
    // The book ids stay 0 until add_job has run.
    std::int64_t owner_id = 0, other_id = 0, visible_book = 0, hidden_book = 0;
    std::string owner, other;
};

TEST_F(MetadataReview, JobsAndProposalsAreTheOwnersAndTheAdministrators) {
    add_job();
    // One row per caller: whether the job is visible to them, and how many of its two proposals
    // remain once books of hidden libraries are left out.
    struct Case {
        const char* who;
        std::string token;
        bool sees;
        std::size_t proposals;
    };
    for (const Case& c : {Case{"owner", owner, true, 1}, Case{"administrator", s.admin, true, 2},
                          Case{"another editor", other, false, 0}}) {
        SCOPED_TRACE(c.who);
        const auto active = s.call("GET", "/api/metadata/tasks/active", c.token);
        ASSERT_EQ(active.status, 200) << active.text;
        // A caller with no jobs of their own gets an empty list with status 200 here, whereas
        // asking for the job by its id below gives 404.
        EXPECT_EQ(active.body.size(), c.sees ? 1u : 0u);
        if (c.sees) {
            EXPECT_EQ(active.body[0]["taskId"], "job-1");
            EXPECT_EQ(active.body[0]["review"], false);
            // The owner is told 2 as well, although only one proposal is shown to them below: the
            // total is the job's stored count and not the number of visible proposals.
            EXPECT_EQ(active.body[0]["total"], 2);
            EXPECT_EQ(active.body[0]["status"], "COMPLETED");
        }
        const auto task = s.call("GET", "/api/metadata/tasks/job-1", c.token);
        EXPECT_EQ(task.status, c.sees ? 200 : 404) << task.text;
        if (c.sees) {
            // An assertion and not an expectation, because indexing an empty constant array below
            // would be undefined behaviour.
            ASSERT_EQ(task.body["task"]["proposals"].size(), c.proposals) << task.text;
            EXPECT_EQ(task.body["task"]["proposals"][0]["bookId"], visible_book) << "books of hidden libraries drop out";
            // The stored text comes back as a parsed object. The comparison is between JSON
            // values, so the key order, "title" before "b" in the row, plays no part.
            EXPECT_EQ(task.body["task"]["proposals"][0]["metadataJson"], Json({{"b", 1}, {"title", "T"}}));
        } else {
            // The answer reads the same as for a job that does not exist, so it does not tell
            // another editor that the id is in use.
            EXPECT_EQ(task.body.value("message", ""), "Task job-1 not found");
        }
    }
    // The administrator comes last and sets a status that the owner has just set; repeating it
    // still answers 200.
    for (const Case& c : {Case{"another editor", other, false, 0}, Case{"owner", owner, true, 1},
                          Case{"administrator", s.admin, true, 2}}) {
        const auto status = s.call("POST", "/api/metadata/tasks/job-1/proposals/11/status?status=REJECTED", c.token);
        EXPECT_EQ(status.status, c.sees ? 200 : 404) << c.who << ": " << status.text;
        if (c.sees) {
            EXPECT_EQ(status.body.value("message", ""), "Proposal status updated");
        }
    }
    EXPECT_EQ(proposal_status(11), "REJECTED");
    // A proposal of a book the owner cannot see is not theirs to review.
    EXPECT_EQ(s.call("POST", "/api/metadata/tasks/job-1/proposals/12/status?status=ACCEPTED", owner).status, 404);
    // The 404 has to come with an unchanged row; the status alone would not show that nothing was
    // written.
    EXPECT_EQ(proposal_status(12), "FETCHED");
    // Proposal 12 now stands first, where proposal 11 stood before its rejection. Its text cannot
    // be parsed as JSON, so it is answered as a plain string instead of failing the whole request.
    EXPECT_EQ(s.call("GET", "/api/metadata/tasks/job-1", s.admin).body["task"]["proposals"][0]["metadataJson"], "not json");

    // Status names are matched with their case: "accepted" is a bad request, where the ACCEPTED
    // sent above is a known status.
    EXPECT_EQ(s.call("POST", "/api/metadata/tasks/job-1/proposals/11/status?status=accepted", owner).status, 400);
    // This runs while the job still exists, so the 404 comes from the caller not being its owner.
    // The same call after the owner's deletion would prove nothing.
    EXPECT_EQ(s.call("DELETE", "/api/metadata/tasks/job-1", other).status, 404);
    // This token is turned away with 403, unlike the other editor's, which may use the route and
    // merely finds an empty list.
    EXPECT_EQ(s.call("GET", "/api/metadata/tasks/active", s.reader).status, 403);
    EXPECT_EQ(s.call("DELETE", "/api/metadata/tasks/job-1", owner).status, 204);
    EXPECT_EQ(proposal_status(11), "<gone>") << "the proposals go with their job";
    EXPECT_EQ(s.call("DELETE", "/api/metadata/tasks/job-1", owner).status, 404);
}

TEST_F(MetadataReview, AProposalOfAnotherJobIsRefused) {
    add_job();
    // The second job belongs to the same owner, so the refusal below can only come from the
    // proposal and the job not matching, not from access. It also starts a day later than job-1,
    // which the order check at the end depends on.
    s.app.exec("INSERT INTO metadata_fetch_jobs (task_id, user_id, status, started_at) VALUES ('job-2', " +
               std::to_string(owner_id) + ", 'IN_PROGRESS', '2026-01-02 10:00:00')");
    const auto a = s.call("POST", "/api/metadata/tasks/job-2/proposals/11/status?status=ACCEPTED", owner);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.value("message", ""), "Proposal 11 does not belong to task job-2");
    // Proposal 11 is one the owner could review under job-1, so an update keyed on the proposal id
    // alone would have changed it here.
    EXPECT_EQ(proposal_status(11), "FETCHED");
    const auto active = s.call("GET", "/api/metadata/tasks/active", owner);
    // Both the IN_PROGRESS and the COMPLETED job count as active.
    ASSERT_EQ(active.body.size(), 2u);
    EXPECT_EQ(active.body[0]["taskId"], "job-2") << "newest first";
}

class MetadataConsolidation : public MetadataReview {
protected:
    // Returns the id of the row with exactly this name, adding it if needed; an existing name is
    // ignored by the insert and found by the select. Names that differ only in case get rows of
    // their own, which the merge tests need. The table name is joined into the statement because
    // SQL cannot bind identifiers, while the name itself is bound.
    std::int64_t term(const std::string& table, const std::string& name) {
        s.app.runtime().block_on(s.app.db().write([&](core::db::Connection& c) {
            c.execute("INSERT OR IGNORE INTO " + table + " (name) VALUES (?)", name);
        }));
        return s.app.runtime().block_on(s.app.db().read([&](core::db::Connection& c) {
            return c.fetch_one<std::int64_t>("SELECT id FROM " + table + " WHERE name = ?", name);
        }));
    }
    // The kind names both the mapping table and its id column: "tag" gives
    // book_metadata_tag_mapping and tag_id.
    void link(std::int64_t book, const std::string& kind, std::int64_t id) {
        s.app.exec("INSERT INTO book_metadata_" + kind + "_mapping (book_id, " + kind + "_id) VALUES (" + std::to_string(book) +
                   ", " + std::to_string(id) + ")");
    }
    // Sorted by name so that a whole list can be compared at once. A surplus or doubled link then
    // fails the test just as a missing one does.
    std::vector<std::string> names_of(std::int64_t book, const std::string& kind, const std::string& table) {
        return s.app.runtime().block_on(s.app.db().read([&](core::db::Connection& c) {
            return c.fetch_all<std::string>("SELECT t.name FROM book_metadata_" + kind + "_mapping m JOIN " + table +
                                                " t ON t.id = m." + kind + "_id WHERE m.book_id = ? ORDER BY t.name",
                                            book);
        }));
    }
    Answer consolidate(const Json& body, const std::string& token) {
        return s.call("POST", "/api/v1/books/metadata/manage/consolidate", token, body.dump());
    }
};

TEST_F(MetadataConsolidation, CaseVariantsMergeAndLockedRelationsStay) {
    // Book "B" will hold both a variant and the target value, and the locked book has a spelling
    // that no other book uses.
    const auto a = s.add_book(1, 1, "A"), b = s.add_book(1, 1, "B"), locked = s.add_book(1, 1, "Locked");
    link(a, "category", term("category", "Sci-Fi"));
    link(b, "category", term("category", "sci-fi"));
    link(b, "category", term("category", "Science Fiction"));
    link(locked, "category", term("category", "SCI-FI"));
    const auto unrelated = term("category", "Fantasy");
    link(a, "category", unrelated);
    // The lock is set after the link, so it guards a relation that already exists.
    s.app.exec("UPDATE book_metadata SET categories_locked = 1 WHERE book_id = " + std::to_string(locked));

    const Json request{{"metadataType", "categories"}, {"targetValues", {"Science Fiction"}}, {"valuesToMerge", {"sci-fi"}}};
    // The refused call goes first, while the data is still unmerged, so the check that follows can
    // show that it changed nothing.
    EXPECT_EQ(consolidate(request, owner).body.value("message", ""), "Admin permission required")
        << "the bulk-edit right does not reach across every library";
    EXPECT_EQ(names_of(a, "category", "category"), (std::vector<std::string>{"Fantasy", "Sci-Fi"}));

    ASSERT_EQ(consolidate(request, s.admin).status, 204);
    EXPECT_EQ(names_of(a, "category", "category"), (std::vector<std::string>{"Fantasy", "Science Fiction"}));
    // This book already had the target next to "sci-fi"; the two must collapse into one link and
    // not clash or appear twice.
    EXPECT_EQ(names_of(b, "category", "category"), (std::vector<std::string>{"Science Fiction"}));
    EXPECT_EQ(names_of(locked, "category", "category"), (std::vector<std::string>{"SCI-FI"})) << "its lock holds";
    // Of the rows "Sci-Fi", "sci-fi" and "SCI-FI", the first two lost their last link and are
    // removed, while the third is still held by the locked book.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM category WHERE LOWER(name) = 'sci-fi'"), 1) << "only the still-linked row stays";

    // Hostile names are values like any other: they match no other row and change nothing.
    for (const char* hostile : {"%", "_", "' OR '1'='1", "Fantasy\"; DROP TABLE category; --"}) {
        // A value that matches nothing still answers 204. Were "%" taken as a pattern, book A's
        // "Fantasy" would turn into "Odd", which the check after these calls would notice.
        ASSERT_EQ(consolidate({{"metadataType", "categories"}, {"targetValues", {"Odd"}}, {"valuesToMerge", {hostile}}},
                              s.admin)
                      .status,
                  204)
            << hostile;
    }
    // The length is given because the text holds a NUL: 3 + 1 + 4 characters make 8. Built without
    // it, the string would end at "Fan".
    const std::string with_nul("Fan\0tasy", 8);
    ASSERT_EQ(consolidate({{"metadataType", "categories"}, {"targetValues", {"Odd"}}, {"valuesToMerge", {with_nul}}}, s.admin)
                  .status,
              204);
    EXPECT_EQ(names_of(a, "category", "category"), (std::vector<std::string>{"Fantasy", "Science Fiction"}));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM category WHERE name = 'Fantasy'"), 1);
}

TEST_F(MetadataConsolidation, AuthorsSplitAndFieldsRenameUnlockedBooksOnly) {
    const auto a = s.add_book(1, 1, "A"), b = s.add_book(1, 1, "B");
    // The fixed id lets the test look for this very row after the merge, whatever its name.
    s.app.exec("INSERT INTO author (id, name) VALUES (80, 'Ann & Bo')");
    link(a, "author", 80);
    // One merged value with two targets splits: the single link is replaced by a link to each
    // target. "ann & bo" also finds "Ann & Bo", so authors match without regard to case too.
    ASSERT_EQ(consolidate({{"metadataType", "authors"}, {"targetValues", {"Ann Example", "Bo Grey"}},
                           {"valuesToMerge", {"ann & bo"}}},
                          s.admin)
                  .status,
              204);
    EXPECT_EQ(names_of(a, "author", "author"), (std::vector<std::string>{"Ann Example", "Bo Grey"}));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM author WHERE id = 80"), 0);
    // The new author row must come with a sort name. A null counts as empty here and fails as
    // well.
    EXPECT_NE(s.text("SELECT sort_name FROM author WHERE name = 'Bo Grey'").value_or(""), "");

    // A series is a text column of the book's metadata, not a linked row, so merging rewrites the
    // column. Both stored spellings differ from the requested "Silver tide" only by case, which
    // leaves the lock as the sole reason for the second book to keep its text.
    s.app.exec("UPDATE book_metadata SET series_name = 'silver tide' WHERE book_id = " + std::to_string(a));
    s.app.exec("UPDATE book_metadata SET series_name = 'SILVER TIDE', series_name_locked = 1 WHERE book_id = " +
               std::to_string(b));
    ASSERT_EQ(consolidate({{"metadataType", "series"}, {"targetValues", {"Silver Tide"}}, {"valuesToMerge", {"Silver tide"}}},
                          s.admin)
                  .status,
              204);
    EXPECT_EQ(s.text("SELECT series_name FROM book_metadata WHERE book_id = " + std::to_string(a)), "Silver Tide");
    EXPECT_EQ(s.text("SELECT series_name FROM book_metadata WHERE book_id = " + std::to_string(b)), "SILVER TIDE");
    EXPECT_NE(s.text("SELECT search_text FROM book_metadata WHERE book_id = " + std::to_string(a)).value_or("").find("Silver Tide"),
              std::string::npos)
        << "the changed book's search text follows";

    // Unlike a merge, deletion heeds case: "bo grey" leaves "Bo Grey" in place while "Ann Example"
    // goes. The request still succeeds although one of its values matched nothing.
    const auto del = s.call("POST", "/api/v1/books/metadata/manage/delete", s.admin,
                            R"({"metadataType":"authors","valuesToDelete":["bo grey","Ann Example"]})");
    ASSERT_EQ(del.status, 204) << del.text;
    EXPECT_EQ(names_of(a, "author", "author"), (std::vector<std::string>{"Bo Grey"})) << "deletion matches exactly";
    EXPECT_EQ(s.call("POST", "/api/v1/books/metadata/manage/delete", s.admin, R"({"metadataType":"genres","valuesToDelete":[]})")
                  .status,
              422);
    // The body may also be an array, read by position as type, targets and values to merge. Two
    // elements leave out the last and are refused; the three below are accepted.
    EXPECT_EQ(consolidate(Json::array({"tags", {"Fantasy"}}), s.admin).status, 422);
    EXPECT_EQ(consolidate(Json::array({"tags", {"Fantasy"}, {"fantasy-books"}}), s.admin).status, 204);
}

// A consolidation changes what the books' files should say: the change and each book's mark for
// its write-back are one, so a crash or a failed write between them never leaves a book changed
// in the catalogue and its file never written. A mark that cannot be written leaves the change
// undone; once marks can be written, the change holds with a mark on every changed book.
TEST_F(MetadataConsolidation, TheChangeAndItsWriteBackMarksAreOne) {
    const auto a = s.add_book(1, 1, "A"), b = s.add_book(1, 1, "B"), untouched = s.add_book(1, 1, "C");
    link(a, "tag", term("tag", "sea"));
    link(b, "tag", term("tag", "Sea"));
    link(untouched, "tag", term("tag", "land"));
    // The single value "sea" covers both "sea" and "Sea", so two books change and two marks are
    // due.
    const Json request{{"metadataType", "tags"}, {"targetValues", {"Ocean"}}, {"valuesToMerge", {"sea"}}};
    // The marks as they were written: the follow-up may have cleared them by the time they are read.
    s.app.exec("CREATE TABLE marks_seen (book_id INTEGER)");
    // The trigger's insert belongs to the same transaction as the mark, so a rollback takes this
    // note away too. What marks_seen holds is therefore the marks that were committed.
    s.app.exec("CREATE TRIGGER note_marks AFTER INSERT ON book_write_back_pending "
               "BEGIN INSERT INTO marks_seen (book_id) VALUES (NEW.book_id); END");
    const auto marked = [&](std::int64_t book) {
        return s.scalar("SELECT COUNT(*) FROM marks_seen WHERE book_id = " + std::to_string(book));
    };

    // ABORT undoes only the failing statement and leaves the transaction's earlier changes
    // standing. The tags therefore return to their old state only if the whole transaction is
    // rolled back, which is what the checks below look for.
    s.app.exec("CREATE TRIGGER refuse_marks BEFORE INSERT ON book_write_back_pending "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    const auto refused = consolidate(request, s.admin);
    EXPECT_NE(refused.status, 204) << "a change whose marks could not be written was answered as done";
    EXPECT_EQ(names_of(a, "tag", "tag"), (std::vector<std::string>{"sea"})) << "the change stood without its mark";
    EXPECT_EQ(names_of(b, "tag", "tag"), (std::vector<std::string>{"Sea"}));
    EXPECT_EQ(marked(a) + marked(b), 0);

    // Only the refusal is lifted; the noting trigger stays, and the same request is sent again.
    s.app.exec("DROP TRIGGER refuse_marks");
    ASSERT_EQ(consolidate(request, s.admin).status, 204);
    EXPECT_EQ(names_of(a, "tag", "tag"), (std::vector<std::string>{"Ocean"}));
    EXPECT_EQ(names_of(b, "tag", "tag"), (std::vector<std::string>{"Ocean"}));
    // Exactly one, so a book marked twice by a single consolidation would fail too.
    EXPECT_EQ(marked(a), 1);
    EXPECT_EQ(marked(b), 1);
    EXPECT_EQ(marked(untouched), 0);
}

}  // namespace
}  // namespace folioark::api::testing::metadata_review_tests
