// The request bodies of the reading-record routes as their JSON reader takes them: both
// forms, what may be left out, and the refusal texts a client sees.

#include "api/annotations/records.hpp"
#include "api/book_notes/records.hpp"
#include "api/bookmarks/records.hpp"
#include "api/pdf_annotations/records.hpp"
#include "api/reading_sessions/records.hpp"
#include "metadata/fetched_chapter.hpp"
#include "platform/json/body.hpp"
#include "platform/json/write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace folioark::api::testing {
namespace {

using ::testing::HasSubstr;

// 200 when the body reads, else the refusal's status; `text` holds the refusal.
template <class T>
int reading_status(std::string_view body, std::string& text) {
    auto read = folioark::json::decode_json_body<T>(body);
    if (auto* refused = std::get_if<folioark::json::Rejection>(&read)) {
        text = refused->text;
        return refused->status;
    }
    return 200;
}

struct BodyCase {
    std::string why;
    std::function<int(std::string&)> read;
    int status;
    std::string refusal;
};

template <class T>
std::function<int(std::string&)> body(std::string text) {
    return [text](std::string& out) { return reading_status<T>(text, out); };
}

TEST(ReadingRecordBodies, FormsPresenceAndRefusals) {
    using annotations::CreateAnnotationRequest;
    using annotations::UpdateAnnotationRequest;
    using book_notes::CreateNoteV2Request;
    using book_notes::CreateOrUpdateNoteV1Request;
    using bookmarks::CreateBookmarkRequest;
    using bookmarks::UpdateBookmarkRequest;
    using pdf_annotations::SavePdfAnnotationRequest;
    using reading_sessions::ReadingSessionRequest;
    const std::vector<BodyCase> cases{
        {"audio bookmark", body<CreateBookmarkRequest>(R"({"bookId":4,"positionMs":93000,"trackIndex":2})"), 200, ""},
        {"bookmark with only its book", body<CreateBookmarkRequest>(R"({"bookId":4})"), 200, ""},
        {"bookmark array with only its book", body<CreateBookmarkRequest>("[4]"), 200, ""},
        {"empty bookmark array", body<CreateBookmarkRequest>("[]"), 422,
         "invalid length 0, expected struct CreateBookmarkRequest with 8 elements"},
        {"bookmark book null", body<CreateBookmarkRequest>(R"({"bookId":null})"), 422, ""},
        {"repeated key", body<CreateBookmarkRequest>(R"({"bookId":1,"bookId":2})"), 422, "duplicate field `bookId`"},
        {"track past 32 bits", body<CreateBookmarkRequest>(R"({"bookId":1,"trackIndex":2147483648})"), 422, ""},
        {"text after the record", body<CreateBookmarkRequest>(R"({"bookId":1} x)"), 400, ""},
        {"empty bookmark update", body<UpdateBookmarkRequest>("{}"), 200, ""},
        {"update array left short", body<UpdateBookmarkRequest>(R"(["t"])"), 200, ""},
        {"priority with a fraction", body<UpdateBookmarkRequest>(R"({"priority":1.5})"), 422, ""},
        {"highlight without text", body<CreateAnnotationRequest>(R"({"bookId":4,"cfi":"c"})"), 422, "missing field `text`"},
        {"highlight without cfi and text", body<CreateAnnotationRequest>(R"({"bookId":4})"), 422, "missing field `cfi`"},
        {"highlight note null", body<CreateAnnotationRequest>(R"({"bookId":4,"cfi":"c","text":"t","note":null})"), 200, ""},
        {"highlight array without text", body<CreateAnnotationRequest>(R"([4,"c"])"), 422,
         "invalid length 2, expected struct CreateAnnotationRequest with 7 elements"},
        {"highlight update, empty", body<UpdateAnnotationRequest>("{}"), 200, ""},
        {"snake case is another key", body<UpdateAnnotationRequest>(R"({"chapter_title":5})"), 200, ""},
        {"document only", body<SavePdfAnnotationRequest>(R"({"data":"{}"})"), 200, ""},
        {"version only", body<SavePdfAnnotationRequest>(R"({"version":2})"), 422, "missing field `data`"},
        {"document array too short", body<SavePdfAnnotationRequest>("[]"), 422,
         "invalid length 0, expected struct SavePdfAnnotationRequest with 2 elements"},
        {"version past 64 bits", body<SavePdfAnnotationRequest>(R"({"data":"","version":9223372036854775808})"), 422, ""},
        {"first note", body<CreateOrUpdateNoteV1Request>(R"({"bookId":4,"content":"x"})"), 200, ""},
        {"first note array", body<CreateOrUpdateNoteV1Request>(R"([null,4,null,"x"])"), 200, ""},
        {"first note array too short", body<CreateOrUpdateNoteV1Request>("[null,4]"), 422,
         "invalid length 3, expected struct CreateOrUpdateNoteV1Request with 4 elements"},
        {"anchored note", body<CreateNoteV2Request>(R"([4,"c",null,"n"])"), 200, ""},
        {"anchored note without content", body<CreateNoteV2Request>(R"({"bookId":4,"cfi":"c"})"), 422,
         "missing field `noteContent`"},
        {"session", body<ReadingSessionRequest>(R"([4,"EPUB","a","b",60])"), 200, ""},
        {"session type in lower case", body<ReadingSessionRequest>(
                                           R"({"bookId":4,"bookType":"epub","startTime":"a","endTime":"b","durationSeconds":60})"),
         422, "unknown variant `epub`, expected one of `PDF`, `EPUB`, `CBX`, `FB2`, `MOBI`, `AZW3`, `AZW`, `AUDIOBOOK`"},
        {"session duration with a fraction",
         body<ReadingSessionRequest>(R"({"bookId":4,"bookType":"EPUB","startTime":"a","endTime":"b","durationSeconds":60.5})"),
         422, ""},
        {"session without a duration", body<ReadingSessionRequest>(R"({"bookId":4,"bookType":"EPUB","startTime":"a","endTime":"b"})"),
         422, "missing field `durationSeconds`"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(c.read(text), c.status) << c.why << ": " << text;
        if (!c.refusal.empty()) {
            EXPECT_THAT(text, HasSubstr(c.refusal)) << c.why;
        }
    }
}

TEST(ReadingRecordBodies, ValuesReadIntoTheirMembers) {
    auto note = std::get<book_notes::CreateOrUpdateNoteV1Request>(
        folioark::json::decode_json_body<book_notes::CreateOrUpdateNoteV1Request>(R"({"id":9,"bookId":4,"content":"y"})"));
    EXPECT_EQ(note.id, 9);
    EXPECT_FALSE(note.title.has_value());
    auto session = std::get<reading_sessions::ReadingSessionRequest>(folioark::json::decode_json_body<reading_sessions::ReadingSessionRequest>(
        R"({"bookId":4,"bookType":"AUDIOBOOK","startTime":"a","endTime":"b","durationSeconds":-1,"startProgress":1,"endLocation":null,"userId":3})"));
    EXPECT_EQ(session.book_type, core::models::enums::BookFileType::Audiobook);
    EXPECT_EQ(session.start_progress, 1.0);
    EXPECT_FALSE(session.end_location.has_value());
    EXPECT_EQ(folioark::json::write_json(metadata::FetchedAudiobookChapter{"Intro", 0, 5000}),
              R"({"title":"Intro","startMs":0,"endMs":5000})");
}

}  // namespace
}  // namespace folioark::api::testing
