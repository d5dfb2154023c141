// Bookmarks, highlights, notes (both generations), the PDF annotation document and reading
// sessions over real HTTP: round trips as the readers make them, rows that stay their owner's
// alone, and books the caller may not see.

#include "reading_fixture.hpp"

#include <gmock/gmock.h>

namespace folioark::api::testing {
namespace {

using nlohmann::json;

// The tests draw the tokens, user and book ids, the HTTP call and the SQL helpers from
// ReadingFixture. The two members added here only build a route and count a table. Tests mix real
// requests with direct SQL where a row needs a date or an origin that the routes do not let them
// set.
class PersonalRecords : public ReadingFixture {
protected:
    // Nothing is put between the two parts, so the prefix must end where the id begins, as in
    // "/api/v1/bookmarks/book/".
    std::string book_path(const std::string& prefix, std::int64_t book) { return prefix + std::to_string(book); }
    // Counts the rows of all users together, so an expected number has to include whatever any
    // user has stored in that table during the test.
    std::int64_t rows(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }
};

TEST_F(PersonalRecords, BookmarksKeepTextAndAudioPositionsInPriorityOrder) {
    const auto b = std::to_string(visible);
    // The position ends in a bracket followed by a quote, which would close a plain R"( literal
    // early. The extra j in the delimiter keeps that pair inside the text.
    const auto epub = call("POST", "/api/v1/bookmarks", reader,
                           R"({"bookId":)" + b + R"j(,"cfi":"epubcfi(/6/4!/4/2/1:0)","title":"Start","priority":2})j");
    ASSERT_EQ(epub.status, 200) << epub.text;
    // Every key, in its order, with null for what was not sent.
    EXPECT_THAT(epub.text, ::testing::StartsWith(R"({"id":)" + id_of(epub) + R"(,"userId":)" +
                                                 std::to_string(reader_id) + R"(,"bookId":)" + b +
                                                 R"j(,"cfi":"epubcfi(/6/4!/4/2/1:0)","positionMs":null,"trackIndex":null,)j"
                                                 R"("title":"Start","color":null,"notes":null,"priority":2,"createdAt":")"));
    // A position in audio is a time plus a track and has no text position, so cfi has to come back
    // null rather than empty.
    const auto audio = call("POST", "/api/v1/bookmarks", reader, R"({"bookId":)" + b + R"(,"positionMs":93000,"trackIndex":2})");
    ASSERT_EQ(audio.status, 200) << audio.text;
    EXPECT_EQ(audio.body["positionMs"], 93000);
    EXPECT_EQ(audio.body["trackIndex"], 2);
    EXPECT_TRUE(audio.body["cfi"].is_null());
    // The comic and PDF readers keep the page number as text in the same key.
    const auto page = call("POST", "/api/v1/bookmarks", reader, R"({"bookId":)" + b + R"(,"cfi":"12","priority":3})");
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(page.body["cfi"], "12");
    // A JSON array is taken as well as an object, its elements read in field order. One element
    // gives bookId alone, and the optional fields after it may be absent.
    const auto bare = call("POST", "/api/v1/bookmarks", reader, "[" + b + "]");
    ASSERT_EQ(bare.status, 200) << bare.text;
    const auto first = call("POST", "/api/v1/bookmarks", reader, R"({"bookId":)" + b + R"(,"priority":1})");
    ASSERT_EQ(first.status, 200);
    // The audio and the bare bookmark both lack a priority, so only their creation times separate
    // them. Moving one of them back to 2024 fixes their order, however quickly the two requests
    // ran.
    app.exec("UPDATE book_marks SET created_at = '2024-01-01 00:00:00' WHERE id = " + id_of(audio));

    // No priority first (newest of them first), then by priority.
    const auto list = call("GET", book_path("/api/v1/bookmarks/book/", visible), reader);
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> order;
    for (const auto& item : list.body) order.push_back(std::to_string(item["id"].get<std::int64_t>()));
    // Bare and audio have no priority, bare being the newer. Then come first with 1, epub with 2
    // and page with 3, although they were created in the order epub, page, first.
    EXPECT_EQ(order, (std::vector<std::string>{id_of(bare), id_of(audio), id_of(first), id_of(epub), id_of(page)}));

    const auto path = "/api/v1/bookmarks/" + id_of(epub);
    // A null in an update counts as a key that was not sent: the title stays "Start", while notes
    // and positionMs take their new values. A bookmark can therefore hold a text position and an
    // audio position at once.
    auto updated = call("PUT", path, reader, R"({"title":null,"notes":"re-read","positionMs":5})");
    ASSERT_EQ(updated.status, 200) << updated.text;
    EXPECT_EQ(updated.body["title"], "Start");
    EXPECT_EQ(updated.body["notes"], "re-read");
    EXPECT_EQ(updated.body["positionMs"], 5);
    EXPECT_EQ(updated.body["bookId"], visible);
    EXPECT_EQ(call("GET", path, reader).body, updated.body);
    // trackIndex is held to the signed 32-bit range. 2147483648 is one past the end and is
    // refused, while 2147483647, the largest value, is stored and returned unchanged.
    EXPECT_EQ(call("PUT", path, reader, R"({"trackIndex":2147483648})").status, 422);
    EXPECT_EQ(call("PUT", path, reader, R"({"trackIndex":2147483647})").body["trackIndex"], 2147483647);
    // None of these three bodies supplies bookId: the object and the array are empty, and "BookId"
    // does not match because keys are case-sensitive.
    EXPECT_EQ(call("POST", "/api/v1/bookmarks", reader, "{}").status, 422);
    EXPECT_EQ(call("POST", "/api/v1/bookmarks", reader, "[]").status, 422);
    EXPECT_EQ(call("POST", "/api/v1/bookmarks", reader, R"({"BookId":1})").status, 422);
    // The five are epub, audio, page, bare and first. The three refused creates above must not
    // have added a row.
    EXPECT_EQ(rows("book_marks"), 5);

    EXPECT_EQ(call("DELETE", path, reader).status, 204);
    // Deleting a bookmark twice is reported as not found, unlike the PDF annotation document,
    // where a repeated delete succeeds.
    EXPECT_EQ(call("DELETE", path, reader).body["message"], "Bookmark not found");
    EXPECT_EQ(call("GET", path, reader).status, 404);
}

TEST_F(PersonalRecords, HighlightsKeepStoredValuesThatAnUpdateLeavesOut) {
    const auto b = std::to_string(visible);
    const auto made = call("POST", "/api/v1/annotations", reader,
                           R"({"bookId":)" + b + R"j(,"cfi":"epubcfi(/6/2!/4/1:0,/1:12)","text":"Call me Ishmael"})j");
    ASSERT_EQ(made.status, 200) << made.text;
    // No default colour or style is filled in for a new highlight; what was not sent is reported
    // as null.
    for (const auto* key : {"color", "style", "note", "chapterTitle"}) EXPECT_TRUE(made.body[key].is_null()) << key;
    EXPECT_EQ(made.body["source"], "WEB");
    EXPECT_EQ(made.body["createdAt"], made.body["updatedAt"]);

    const auto path = "/api/v1/annotations/" + id_of(made);
    // The body also names a book the reader may not see. The update still answers 200 because it
    // ignores bookId instead of checking it.
    auto changed = call("PUT", path, reader, R"({"note":"whale","color":"#ff0","bookId":)" +
                                                 std::to_string(restricted) + "}");
    ASSERT_EQ(changed.status, 200) << changed.text;
    EXPECT_EQ(changed.body["note"], "whale");
    EXPECT_EQ(changed.body["bookId"], visible);  // an update never moves a highlight
    // Null and empty text differ. Null leaves "whale" in place, an empty string overwrites it, and
    // an empty object changes nothing, so the colour set earlier is still there. A client clears a
    // note by sending "".
    EXPECT_EQ(call("PUT", path, reader, R"({"note":null})").body["note"], "whale");
    EXPECT_EQ(call("PUT", path, reader, R"({"note":""})").body["note"], "");
    EXPECT_EQ(call("PUT", path, reader, "{}").body["color"], "#ff0");

    // Missing keys name the first one missing; keys of other records are not taken for them.
    const auto refused = call("POST", "/api/v1/annotations", reader, R"({"bookId":)" + b + R"(,"selectedText":"x"})");
    EXPECT_EQ(refused.status, 422);
    // Both cfi and text are absent here, and selectedText, a key of the version 2 notes, does not
    // stand in for text. The message names cfi because it comes first in field order.
    EXPECT_THAT(refused.text, ::testing::HasSubstr("missing field `cfi`"));
    // In array form two elements cover bookId and cfi but not the required text, so the array is
    // refused with the full element count in the message.
    EXPECT_THAT(call("POST", "/api/v1/annotations", reader, "[" + b + R"(,"c"])").text,
                ::testing::HasSubstr("struct CreateAnnotationRequest with 7 elements"));

    // A highlight a Kobo device sent is listed with its own source and without its device id.
    app.exec("INSERT INTO annotation (user_id, book_id, cfi, text, source, external_id, created_at) VALUES (" +
             std::to_string(reader_id) + ", " + b + ", 'k', 'from kobo', 'KOBO', 'dev-1', '2020-01-01 00:00:00')");
    // The device row is dated 2020, so it has to sort after the highlight made through the route a
    // moment ago.
    const auto list = call("GET", book_path("/api/v1/annotations/book/", visible), reader);
    ASSERT_EQ(list.body.size(), 2u) << list.text;
    EXPECT_EQ(list.body[0]["id"], made.body["id"]);  // newest first
    EXPECT_EQ(list.body[1]["source"], "KOBO");
    // The row does hold an external_id, 'dev-1'. The key must be left out of the answer
    // altogether, not sent as null.
    EXPECT_FALSE(list.body[1].contains("externalId"));
    // A highlight from a device belongs to its user like any other, so the ordinary update route
    // may change its note.
    EXPECT_EQ(call("PUT", "/api/v1/annotations/" + std::to_string(list.body[1]["id"].get<std::int64_t>()), reader,
                   R"({"note":"edited"})").body["note"], "edited");

    EXPECT_EQ(call("DELETE", path, reader).status, 204);
    EXPECT_EQ(call("DELETE", path, reader).body["message"], "Annotation not found");
}

TEST_F(PersonalRecords, NotesOfBothGenerationsRoundTrip) {
    const auto b = std::to_string(visible);
    // Version 1: created without a title, then replaced whole; the book stays.
    auto v1 = call("POST", "/api/v1/book-notes", reader, R"({"bookId":)" + b + R"(,"content":"first"})");
    ASSERT_EQ(v1.status, 200) << v1.text;
    EXPECT_TRUE(v1.body["title"].is_null());
    // A version 1 post that carries an id replaces that note instead of creating one. The bookId
    // sent is a book the reader may not see, yet the request succeeds and the note keeps its own
    // book.
    auto replaced = call("POST", "/api/v1/book-notes", reader,
                         R"({"id":)" + id_of(v1) + R"(,"bookId":)" + std::to_string(in_other_library) +
                             R"(,"title":"T","content":"second"})");
    ASSERT_EQ(replaced.status, 200) << replaced.text;
    EXPECT_EQ(replaced.body["title"], "T");
    EXPECT_EQ(replaced.body["bookId"], visible);
    // Replacing the content keeps the row and its creation time, so the note is not deleted and
    // made anew.
    EXPECT_EQ(replaced.body["createdAt"], v1.body["createdAt"]);
    // The array order is id, bookId, title, content. Here a null title clears the stored "T",
    // because version 1 replaces the whole note, while in a version 2 update a null leaves the
    // stored value alone.
    auto untitled = call("POST", "/api/v1/book-notes", reader, "[" + id_of(v1) + "," + b + R"(,null,"third"])");
    EXPECT_TRUE(untitled.body["title"].is_null()) << untitled.text;
    // The array has two elements but the message says 3. Positions count from 0: the title at 2
    // may be absent, so the first required element not found is the content at 3.
    EXPECT_THAT(call("POST", "/api/v1/book-notes", reader, "[null," + b + "]").text,
                ::testing::HasSubstr("invalid length 3, expected struct CreateOrUpdateNoteV1Request with 4 elements"));
    // Content is required for a replacement too. The list read next still shows "third", so the
    // refused request left the note as it was.
    EXPECT_EQ(call("POST", "/api/v1/book-notes", reader, R"({"id":)" + id_of(v1) + R"(,"bookId":1})").status, 422);
    auto list = call("GET", book_path("/api/v1/book-notes/book/", visible), reader);
    // Two replacements went through after the first create, and there is still a single note.
    ASSERT_EQ(list.body.size(), 1u);
    EXPECT_EQ(list.body[0]["content"], "third");
    EXPECT_EQ(call("DELETE", "/api/v1/book-notes/" + id_of(v1), reader).status, 204);
    EXPECT_EQ(call("DELETE", "/api/v1/book-notes/" + id_of(v1), reader).body["message"], "Note not found");

    // Version 2: anchored notes, changed key by key.
    auto v2 = call("POST", "/api/v2/book-notes", reader,
                   R"({"bookId":)" + b + R"j(,"cfi":"epubcfi(/6/8!/4/2)","noteContent":"","id":77})j");
    ASSERT_EQ(v2.status, 200) << v2.text;
    // Version 2 creates ignore an id in the body, whereas version 1 uses it to choose the note to
    // replace. Empty noteContent is accepted and stored as empty text.
    EXPECT_NE(v2.body["id"], 77);
    EXPECT_EQ(v2.body["noteContent"], "");
    for (const auto* key : {"selectedText", "color", "chapterTitle"}) EXPECT_TRUE(v2.body[key].is_null()) << key;
    const auto path = "/api/v2/book-notes/" + id_of(v2);
    auto edited = call("PUT", path, reader, R"({"selectedText":"quoted","color":"red"})");
    EXPECT_EQ(edited.body["selectedText"], "quoted");
    // Null keeps "red" and an empty string replaces it, the same rule as for highlights.
    EXPECT_EQ(call("PUT", path, reader, R"({"color":null})").body["color"], "red");
    EXPECT_EQ(call("PUT", path, reader, R"({"color":""})").body["color"], "");
    EXPECT_EQ(call("GET", path, reader).body["cfi"], "epubcfi(/6/8!/4/2)");
    // A version 2 note must be anchored, so a body without cfi is refused even though it has a
    // book and content.
    EXPECT_EQ(call("POST", "/api/v2/book-notes", reader, R"({"bookId":)" + b + R"(,"noteContent":"x"})").status, 422);
    auto older = call("POST", "/api/v2/book-notes", reader, R"({"bookId":)" + b + R"(,"cfi":"2","noteContent":"page"})");
    app.exec("UPDATE book_notes_v2 SET created_at = '2020-01-01 00:00:00' WHERE id = " + id_of(older));
    // The update comes after the older note was dated back to 2020. If the list were sorted by
    // last change, this note would now come first and the check on the first id below would fail.
    call("PUT", "/api/v2/book-notes/" + id_of(older), reader, R"({"noteContent":"page two"})");
    auto list_v2 = call("GET", book_path("/api/v2/book-notes/book/", visible), reader);
    ASSERT_EQ(list_v2.body.size(), 2u);
    EXPECT_EQ(list_v2.body[0]["id"], v2.body["id"]);  // by creation, an update does not move a note
    EXPECT_EQ(call("DELETE", path, reader).status, 204);
    EXPECT_EQ(call("GET", path, reader).body["message"], "Note not found");
}

TEST_F(PersonalRecords, PdfAnnotationDocumentIsOpaqueAndTheLastSaveWins) {
    const auto path = book_path("/api/v1/pdf-annotations/book/", visible);
    // A book the reader may see but has no document for answers 204 with an empty body. A 404 is
    // kept for books out of reach.
    auto none = call("GET", path, reader);
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.text, "");

    const std::string document = R"([{"page":1,"rect":[1,2,3,4],"note":"\u00e9"}])";
    ASSERT_EQ(call("PUT", path, reader, json{{"data", document}}.dump()).status, 204);
    auto first = call("GET", path, reader);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body["data"], document);
    // The save carried no version number, and the document is then given version 1.
    EXPECT_EQ(first.body["version"], 1);
    EXPECT_EQ(first.body["userId"], reader_id);

    ASSERT_EQ(call("PUT", path, reader, json{{"data", "v9"}, {"version", 9}}.dump()).status, 204);
    // An older version number is no reason to refuse: the last save wins.
    ASSERT_EQ(call("PUT", path, reader, json{{"data", "v3"}, {"version", 3}}.dump()).status, 204);
    auto last = call("GET", path, reader);
    EXPECT_EQ(last.body["data"], "v3");
    EXPECT_EQ(last.body["version"], 3);
    // The same id and createdAt after three saves show that a save updates the one row for this
    // user and book. The row count below confirms that none was added.
    EXPECT_EQ(last.body["id"], first.body["id"]);
    EXPECT_EQ(last.body["createdAt"], first.body["createdAt"]);
    EXPECT_EQ(rows("pdf_annotations"), 1);

    // The data key is required, so a version number alone is refused, and the stored "v3" must
    // survive the attempt.
    EXPECT_EQ(call("PUT", path, reader, R"({"version":4})").status, 422);
    EXPECT_EQ(call("GET", path, reader).body["data"], "v3");
    // Another user's document of the same book is theirs alone.
    EXPECT_EQ(call("GET", path, other).status, 204);
    ASSERT_EQ(call("PUT", path, other, R"({"data":"theirs"})").status, 204);
    EXPECT_EQ(call("GET", path, reader).body["data"], "v3");
    // The path names only the book, so the caller's identity has to pick the document. This delete
    // may remove the other user's copy and must leave the reader's.
    EXPECT_EQ(call("DELETE", path, other).status, 204);
    EXPECT_EQ(call("GET", path, reader).body["data"], "v3");
    EXPECT_EQ(call("DELETE", path, reader).status, 204);
    // Deleting is repeatable here: with no document left, the answer is still 204.
    EXPECT_EQ(call("DELETE", path, reader).status, 204);
    EXPECT_EQ(call("GET", path, reader).status, 204);
}

TEST_F(PersonalRecords, ReadingSessionsAreStoredInOneTimeFormAndPagedNewestFirst) {
    const auto b = std::to_string(visible);
    // Builds a session on day i of May 2024 that lasts i seconds by its own count but starts and
    // ends at the same instant. It is accepted, so durationSeconds is not compared with the span
    // between the two times.
    const auto session = [&](int i) {
        // The formatted text takes 24 characters and its terminator, which fits for the two-digit
        // days used here.
        char start[32];
        std::snprintf(start, sizeof start, "2024-05-%02dT10:00:00.000Z", i);
        return json{{"bookId", visible}, {"bookType", "EPUB"}, {"startTime", start}, {"endTime", start},
                    {"durationSeconds", i}}.dump();
    };
    for (int i = 1; i <= 12; ++i) {
        const auto made = call("POST", "/api/v1/reading-sessions", reader, session(i));
        // A stored session is answered with 202 and no body, so there is no id to follow up with.
        // The checks below use SQL counts and the list instead.
        ASSERT_EQ(made.status, 202) << made.text;
        EXPECT_EQ(made.text, "");
    }
    // Times in another form or zone are stored as RFC 3339 UTC, the form the statistics compare.
    auto full = call("POST", "/api/v1/reading-sessions", reader,
                     json{{"bookId", visible}, {"bookType", "AUDIOBOOK"}, {"startTime", "2023-01-01 01:00:00"},
                          {"endTime", "2023-01-01T02:00:05.5+01:00"}, {"durationSeconds", 5}, {"durationFormatted", "5s"},
                          {"startProgress", 0.25}, {"endProgress", 0.5}, {"progressDelta", 0.25},
                          {"startLocation", "a"}, {"endLocation", "b"}, {"userId", other_id}}.dump());
    ASSERT_EQ(full.status, 202) << full.text;
    // Twelve sessions from the loop and the full one make 13. The full one named the other user in
    // its body, so counting it for the reader shows that the owner comes from the token.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reading_sessions WHERE user_id = " + std::to_string(reader_id)), 13);
    // This session is dated 20 May, later than all of the reader's. If it leaked into the reader's
    // list it would appear first and raise the total to 14.
    call("POST", "/api/v1/reading-sessions", other, session(20));
    // A lower-case book type, a fractional duration and an absent book type are faults of form and
    // give 422. The times "a" and "b" are invalid as well, but that would be a 400, so the form is
    // judged first.
    for (const auto* bad : {R"({"bookId":1,"bookType":"epub","startTime":"a","endTime":"b","durationSeconds":60})",
                            R"({"bookId":1,"bookType":"EPUB","startTime":"a","endTime":"b","durationSeconds":60.5})",
                            R"({"bookId":1,"startTime":"a","endTime":"b","durationSeconds":60})"}) {
        EXPECT_EQ(call("POST", "/api/v1/reading-sessions", reader, bad).status, 422) << bad;
    }
    // Sessions the statistics could not place on a calendar, or that run backwards, are refused
    // and nothing is stored.
    struct Refused {
        // One refused request per entry: name labels a failure, and message is compared with the
        // whole answer, so a change of wording in the server has to be made here too.
        std::string name, start, end;
        int duration;
        std::string message;
    };
    // The shared end of the message. Each entry puts the name of the offending field in front,
    // which also proves that the right one of the two times was blamed.
    const std::string not_a_time =
        " must be a date and time in the years 0000 to 9999, such as 2024-03-04T08:00:00Z";
    // Each entry breaks a single rule. 00:30 on the first day of year 0000 at +01:00 is 23:30 UTC
    // the day before, so it falls out of range after conversion. In the last entry 11:00+01:00
    // equals 10:00Z, the start itself; the end is therefore allowed and only the duration of -1 is
    // refused.
    const std::vector<Refused> refused{
        {"words", "yesterday evening", "2024-05-01T10:00:00Z", 60, "startTime" + not_a_time},
        {"a bare date", "2024-05-01", "2024-05-01T10:00:00Z", 60, "startTime" + not_a_time},
        {"no such day", "2024-02-30T10:00:00Z", "2024-03-01T10:00:00Z", 60, "startTime" + not_a_time},
        {"a year before 0000", "-9999-01-01T00:00:00Z", "2024-05-01T10:00:00Z", 60, "startTime" + not_a_time},
        {"a year past 9999", "2024-05-01T10:00:00Z", "10000-01-01T00:00:00Z", 60, "endTime" + not_a_time},
        {"an offset that leaves year 0000", "0000-01-01T00:30:00+01:00", "2024-05-01T10:00:00Z", 60,
         "startTime" + not_a_time},
        {"a trailing word", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z later", 60, "endTime" + not_a_time},
        {"an end before the start", "2024-05-01T10:00:00Z", "2024-05-01T09:59:59Z", 60,
         "endTime must not be before startTime"},
        {"the same instant in another zone is not earlier", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+01:00", -1,
         "durationSeconds must not be negative"},
    };
    // Taken over all users just before the refused requests, so that any row they leave behind
    // shows up in the comparison after the loop.
    const auto stored_before = scalar("SELECT COUNT(*) FROM reading_sessions");
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const auto got = call("POST", "/api/v1/reading-sessions", reader,
                              json{{"bookId", visible}, {"bookType", "EPUB"}, {"startTime", r.start}, {"endTime", r.end},
                                   {"durationSeconds", r.duration}}.dump());
        EXPECT_EQ(got.status, 400) << got.text;
        EXPECT_EQ(got.body["message"], r.message) << got.text;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM reading_sessions"), stored_before);

    const auto path = book_path("/api/v1/reading-sessions/book/", visible);
    auto page0 = call("GET", path, reader);
    ASSERT_EQ(page0.status, 200) << page0.text;
    // Thirteen sessions at the default size of 5 need three pages: 5, 5 and 3. Pages are numbered
    // from 0.
    EXPECT_EQ(page0.body["page"], json::parse(R"({"totalElements":13,"totalPages":3,"number":0,"size":5})"));
    ASSERT_EQ(page0.body["content"].size(), 5u);
    EXPECT_EQ(page0.body["content"][0]["startTime"], "2024-05-12T10:00:00.000Z");
    EXPECT_EQ(page0.body["content"][0]["bookTitle"], "Dune");
    auto last = call("GET", path + "?page=2", reader);
    ASSERT_EQ(last.body["content"].size(), 3u);
    // Page 2 holds items 10 to 12, so index 2 is the last of the 13, the session from 2023.
    const auto& oldest = last.body["content"][2];
    EXPECT_EQ(oldest["bookType"], "AUDIOBOOK");
    // The start was sent without a zone and is read as UTC. The end, 02:00:05.5 at +01:00, becomes
    // 01:00:05.500Z. Both come back with three decimals and a Z.
    EXPECT_EQ(oldest["startTime"], "2023-01-01T01:00:00.000Z");
    EXPECT_EQ(oldest["endTime"], "2023-01-01T01:00:05.500Z");
    EXPECT_EQ(oldest["durationSeconds"], 5);
    EXPECT_EQ(oldest["progressDelta"], 0.25);
    // The request carried both of these keys. They are accepted without complaint but do not
    // appear in the list.
    EXPECT_FALSE(oldest.contains("durationFormatted"));
    EXPECT_FALSE(oldest.contains("userId"));

    // number and size are the values the answer must report after limits are applied, which may
    // differ from those in the query. items is the length of the content.
    struct Paging {
        std::string query;
        std::int64_t number, size;
        std::size_t items;
    };
    // Sizes below 1 become 1 and sizes above 100 become 100; a negative page becomes 0. A page
    // past the end is kept as asked and is empty. The largest 64-bit page guards the offset:
    // multiplied by 5 it would overflow, and it must still give an empty page.
    for (const auto& p : std::vector<Paging>{{"?size=0", 0, 1, 1}, {"?size=-4", 0, 1, 1}, {"?size=1000", 0, 100, 13},
                                             {"?page=-3", 0, 5, 5}, {"?page=9", 9, 5, 0}, {"?page=9223372036854775807", 9223372036854775807, 5, 0}}) {
        auto got = call("GET", path + p.query, reader);
        ASSERT_EQ(got.status, 200) << p.query << got.text;
        EXPECT_EQ(got.body["page"]["number"], p.number) << p.query;
        EXPECT_EQ(got.body["page"]["size"], p.size) << p.query;
        EXPECT_EQ(got.body["page"]["totalElements"], 13) << p.query;
        EXPECT_EQ(got.body["content"].size(), p.items) << p.query;
    }
    // Numbers out of range are adjusted, but a value that is not a number, or a parameter given
    // twice, is refused.
    EXPECT_EQ(call("GET", path + "?page=abc", reader).status, 400);
    EXPECT_EQ(call("GET", path + "?page=1&page=2", reader).status, 400);

    // Without a metadata row the title is empty text, never null.
    app.exec("DELETE FROM book_metadata WHERE book_id = " + b);
    // The session itself must stay in the list when the metadata row is gone, so the title lookup
    // may not drop sessions without a match.
    EXPECT_EQ(call("GET", path, reader).body["content"][0]["bookTitle"], "");
    auto none = call("GET", path, admin);
    // With no sessions there are 0 pages, not one empty page.
    EXPECT_EQ(none.body["page"], json::parse(R"({"totalElements":0,"totalPages":0,"number":0,"size":5})"));
}

// Each route that names one record, for its owner, another user, an administrator and no one.
TEST_F(PersonalRecords, RecordsAreTheirOwnersAloneAdministratorsIncluded) {
    const auto b = std::to_string(visible);
    const auto bookmark = id_of(call("POST", "/api/v1/bookmarks", reader, R"({"bookId":)" + b + "}"));
    const auto highlight = id_of(call("POST", "/api/v1/annotations", reader, R"({"bookId":)" + b + R"(,"cfi":"c","text":"t"})"));
    const auto note = id_of(call("POST", "/api/v1/book-notes", reader, R"({"bookId":)" + b + R"(,"content":"c"})"));
    const auto note_v2 = id_of(call("POST", "/api/v2/book-notes", reader, R"({"bookId":)" + b + R"(,"cfi":"c","noteContent":"n"})"));

    // An empty body means the request is sent without one. owner_status is what the owner gets,
    // and not_found is the message for everyone else.
    struct Route {
        std::string method, path;
        std::optional<std::string> body;
        int owner_status;
        std::string not_found;
    };
    const std::vector<Route> routes{
        {"GET", "/api/v1/bookmarks/" + bookmark, std::nullopt, 200, "Bookmark not found"},
        {"PUT", "/api/v1/bookmarks/" + bookmark, R"({"title":"x"})", 200, "Bookmark not found"},
        {"GET", "/api/v1/annotations/" + highlight, std::nullopt, 200, "Annotation not found"},
        {"PUT", "/api/v1/annotations/" + highlight, R"({"note":"x"})", 200, "Annotation not found"},
        {"POST", "/api/v1/book-notes", R"({"id":)" + note + R"(,"bookId":1,"content":"x"})", 200, "Note not found"},
        {"GET", "/api/v2/book-notes/" + note_v2, std::nullopt, 200, "Note not found"},
        {"PUT", "/api/v2/book-notes/" + note_v2, R"({"noteContent":"x"})", 200, "Note not found"},
        // Deletes last: the owner's own delete ends the row.
        {"DELETE", "/api/v1/bookmarks/" + bookmark, std::nullopt, 204, "Bookmark not found"},
        {"DELETE", "/api/v1/annotations/" + highlight, std::nullopt, 204, "Annotation not found"},
        {"DELETE", "/api/v1/book-notes/" + note, std::nullopt, 204, "Note not found"},
        {"DELETE", "/api/v2/book-notes/" + note_v2, std::nullopt, 204, "Note not found"},
    };
    // The order within a round matters. Strangers go first, while the row still exists, so their
    // 404 comes from ownership. Were the owner's delete to run first, the row would be gone and
    // the 404 would prove nothing.
    for (const auto& r : routes) {
        const auto label = r.method + " " + r.path;
        EXPECT_EQ(call(r.method, r.path, "", r.body).status, 401) << label;
        for (const auto* token : {&other, &admin}) {
            // The answer is 404 with the ordinary not-found message, so a stranger cannot tell
            // that the record exists. The administrator gets no exception.
            const auto refused = call(r.method, r.path, *token, r.body);
            EXPECT_EQ(refused.status, 404) << label;
            EXPECT_EQ(refused.body["message"], r.not_found) << label;
        }
        EXPECT_EQ(call(r.method, r.path, reader, r.body).status, r.owner_status) << label;
    }
    // Counts cannot be negative, so a sum of 0 means that each of the four tables is empty after
    // the owner's deletes.
    EXPECT_EQ(rows("book_marks") + rows("annotation") + rows("book_notes") + rows("book_notes_v2"), 0);

    // The lists of a book show the caller's rows only; others see none of the owner's.
    call("POST", "/api/v1/bookmarks", reader, R"({"bookId":)" + b + "}");
    call("POST", "/api/v1/annotations", reader, R"({"bookId":)" + b + R"(,"cfi":"c","text":"t"})");
    call("POST", "/api/v1/book-notes", reader, R"({"bookId":)" + b + R"(,"content":"c"})");
    call("POST", "/api/v2/book-notes", reader, R"({"bookId":)" + b + R"(,"cfi":"c","noteContent":"n"})");
    for (const auto* prefix : {"/api/v1/bookmarks/book/", "/api/v1/annotations/book/", "/api/v1/book-notes/book/",
                               "/api/v2/book-notes/book/"}) {
        EXPECT_EQ(call("GET", book_path(prefix, visible), reader).body.size(), 1u) << prefix;
        // The other users may see the book, so the answer is an empty list and not a 404.
        EXPECT_EQ(call("GET", book_path(prefix, visible), other).text, "[]") << prefix;
        EXPECT_EQ(call("GET", book_path(prefix, visible), admin).text, "[]") << prefix;
        EXPECT_EQ(call("GET", book_path(prefix, visible), "").status, 401) << prefix;
    }
    ASSERT_EQ(call("PUT", book_path("/api/v1/pdf-annotations/book/", visible), reader, R"({"data":"mine"})").status, 204);
    ASSERT_EQ(call("POST", "/api/v1/reading-sessions", reader,
                   R"({"bookId":)" + b +
                       R"(,"bookType":"PDF","startTime":"2024-05-01T10:00:00Z","endTime":"2024-05-01T10:00:01Z","durationSeconds":1})")
                  .status,
              202);
    for (const auto* token : {&other, &admin}) {
        EXPECT_EQ(call("GET", book_path("/api/v1/pdf-annotations/book/", visible), *token).status, 204);
        EXPECT_EQ(call("GET", book_path("/api/v1/reading-sessions/book/", visible), *token).body["page"]["totalElements"], 0);
        // The notebook has its own routes, so the rule that records belong to their owner is
        // checked there separately.
        EXPECT_EQ(call("GET", "/api/v1/notebook", *token).body["page"]["totalElements"], 0);
        EXPECT_EQ(call("GET", "/api/v1/notebook/books", *token).text, "[]");
    }
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", book_path("/api/v1/pdf-annotations/book/", visible)},
             {"PUT", book_path("/api/v1/pdf-annotations/book/", visible)},
             {"DELETE", book_path("/api/v1/pdf-annotations/book/", visible)},
             {"GET", book_path("/api/v1/reading-sessions/book/", visible)},
             {"POST", "/api/v1/reading-sessions"},
             {"GET", "/api/v1/notebook/export"},
             {"GET", "/api/v1/notebook/books"}}) {
        // The body "{" is broken JSON. An answer of 401 shows that the caller is checked before
        // the body is parsed.
        EXPECT_EQ(call(method, target, "", method == "GET" || method == "DELETE" ? std::nullopt : std::optional<std::string>("{")).status,
                  401) << method << " " << target;
    }
    // The reader has several records on the book, and the notebook still lists that book once.
    EXPECT_EQ(call("GET", "/api/v1/notebook/books", reader).body.size(), 1u);
}

TEST_F(PersonalRecords, RecordsGoWithTheirBookAndTheirOwner) {
    const auto b = std::to_string(visible);
    for (const auto* token : {&reader, &other}) {
        call("POST", "/api/v1/bookmarks", *token, R"({"bookId":)" + b + "}");
        call("POST", "/api/v1/annotations", *token, R"({"bookId":)" + b + R"(,"cfi":"c","text":"t"})");
        call("POST", "/api/v2/book-notes", *token, R"({"bookId":)" + b + R"(,"cfi":"c","noteContent":"n"})");
        call("PUT", book_path("/api/v1/pdf-annotations/book/", visible), *token, R"({"data":"d"})");
    }
    const auto all = [&] {
        return rows("book_marks") + rows("annotation") + rows("book_notes_v2") + rows("pdf_annotations");
    };
    // The statuses in the loop above are not looked at, so this check is what proves that all
    // eight rows, four for each of two users, were stored.
    ASSERT_EQ(all(), 8);
    // Both deletes go straight to the database and not through a route, so the database has to
    // remove the dependent rows itself. The user takes four rows along, and the book takes the
    // reader's four.
    app.exec("DELETE FROM users WHERE id = " + std::to_string(other_id));
    EXPECT_EQ(all(), 4);
    app.exec("DELETE FROM book WHERE id = " + b);
    EXPECT_EQ(all(), 0);
}

// Every route that makes a record on a book, and every list of one book, answers 404 for a
// book the caller may not see, and writes nothing.
TEST_F(PersonalRecords, BooksOutOfReachAreNotFoundOnEveryCreateAndBookList) {
    struct Book {
        std::string why;
        std::int64_t id;
        std::string token;
    };
    // The administrator appears only with the unknown id, because no existing book is out of reach
    // for that account; the end of the test uses it on the book of the other library.
    const std::vector<Book> out_of_reach{{"another library", in_other_library, reader},
                                         {"a content restriction", restricted, reader},
                                         {"an unknown id", unknown_book, reader},
                                         {"an unknown id, administrator", unknown_book, admin}};
    // Gives the method, path and body of a valid create for any book. The bodies must stay valid:
    // a 422 would hide the 404 under test, and the same requests have to succeed at the end.
    const auto creates = [](std::int64_t book) {
        const auto b = std::to_string(book);
        return std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
            {"POST", {"/api/v1/bookmarks", R"({"bookId":)" + b + "}"}},
            {"POST", {"/api/v1/annotations", R"({"bookId":)" + b + R"(,"cfi":"c","text":"t"})"}},
            {"POST", {"/api/v1/book-notes", R"({"bookId":)" + b + R"(,"content":"c"})"}},
            {"POST", {"/api/v2/book-notes", R"({"bookId":)" + b + R"(,"cfi":"c","noteContent":"n"})"}},
            {"POST", {"/api/v1/reading-sessions",
                      R"({"bookId":)" + b +
                          R"(,"bookType":"EPUB","startTime":"2024-05-01T10:00:00Z","endTime":"2024-05-01T10:00:01Z","durationSeconds":1})"}},
            {"PUT", {"/api/v1/pdf-annotations/book/" + b, R"({"data":"d"})"}},
        };
    };
    // Each entry ends where the book id is appended. The notebook takes it as a query parameter
    // and not as part of the path.
    const std::vector<std::string> lists{"/api/v1/bookmarks/book/",       "/api/v1/annotations/book/",
                                         "/api/v1/book-notes/book/",      "/api/v2/book-notes/book/",
                                         "/api/v1/reading-sessions/book/", "/api/v1/pdf-annotations/book/",
                                         "/api/v1/notebook?bookId="};
    // Rows a user has made on a book stay out of sight once the book is hidden from them.
    app.exec("INSERT INTO book_marks (user_id, book_id, title) VALUES (" + std::to_string(reader_id) + ", " +
             std::to_string(restricted) + ", 'old')");
    // Counted after the direct insert, so the hidden bookmark is included and the total to match
    // later is not 0.
    const auto before = rows("book_marks") + rows("annotation") + rows("book_notes") + rows("book_notes_v2") +
                        rows("reading_sessions") + rows("pdf_annotations");
    for (const auto& book : out_of_reach) {
        for (const auto& [method, target] : creates(book.id)) {
            const auto a = call(method, target.first, book.token, target.second);
            EXPECT_EQ(a.status, 404) << book.why << ": " << method << " " << target.first << " " << a.text;
            // The message is the same for a hidden book and an unknown one, so the answer does not
            // reveal which of the two it was.
            EXPECT_EQ(a.body["message"], "Book not found") << book.why << ": " << target.first;
        }
        for (const auto& list : lists) {
            const auto a = call("GET", list + std::to_string(book.id), book.token);
            // For the restricted book the reader does own a bookmark row, and the list must answer
            // 404 all the same.
            EXPECT_EQ(a.status, 404) << book.why << ": " << list << " " << a.text;
        }
    }
    EXPECT_EQ(rows("book_marks") + rows("annotation") + rows("book_notes") + rows("book_notes_v2") +
                  rows("reading_sessions") + rows("pdf_annotations"),
              before);

    // The same routes on the book the reader may see, and the administrator on any live book.
    for (const auto& [token, book] : std::vector<std::pair<std::string, std::int64_t>>{{reader, visible}, {admin, in_other_library}}) {
        for (const auto& [method, target] : creates(book)) {
            const auto a = call(method, target.first, token, target.second);
            // The successful creates answer with different codes, 200, 202 or 204, so only the
            // range is checked.
            EXPECT_LT(a.status, 300) << method << " " << target.first << " " << a.text;
        }
        // This has to follow the creates. Without a saved document the PDF annotation route would
        // answer 204 and not 200.
        for (const auto& list : lists) EXPECT_EQ(call("GET", list + std::to_string(book), token).status, 200) << list;
    }
}

}  // namespace
}  // namespace folioark::api::testing
