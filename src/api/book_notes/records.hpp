/*
 * Defines the JSON bodies the note routes accept and answer, and declares the conversions from
 * repository rows. Each struct lists its keys in json_record(), where required marks a value that
 * has to be there. Members that may be missing are std::optional, registered as defaulted in
 * requests and as optional in answers. The request structs have no user id: the handlers take it
 * from the caller.
 */
#pragma once
// The two generations of book notes: titled notes (version 1, `book_notes`) and notes
// anchored at a position with the passage they comment on (version 2, `book_notes_v2`).

#include "core/repository/book_note.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::book_notes {

// POST /api/v1/book-notes: creates a note, or replaces title and content of note "id".
struct CreateOrUpdateNoteV1Request {
    // Its presence turns the request into an update of that note; without it a note is created.
    std::optional<std::int64_t> id;
    // Required in both cases, though create_or_update reads it only when creating.
    std::int64_t book_id = 0;
    // Passed on as it came to both create and update, so a missing title arrives there as an empty
    // optional.
    std::optional<std::string> title;
    std::string content;

    static constexpr auto json_record() {
        using S = CreateOrUpdateNoteV1Request;
        using namespace json;
        return record("CreateOrUpdateNoteV1Request", defaulted("id", &S::id), required("bookId", &S::book_id),
                      defaulted("title", &S::title), required("content", &S::content));
    }
};

// The member order matters: book_note_dto fills this struct by position.
struct BookNoteDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> title;
    std::string content;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = BookNoteDto;
        using namespace json;
        // Only the title may be missing from an answer; the other six values are always set from
        // the row.
        return record("BookNoteDto", required("id", &S::id), required("userId", &S::user_id),
                      required("bookId", &S::book_id), optional("title", &S::title), required("content", &S::content),
                      required("createdAt", &S::created_at), required("updatedAt", &S::updated_at));
    }
};

// POST /api/v2/book-notes.
struct CreateNoteV2Request {
    std::int64_t book_id = 0;
    std::string cfi;
    std::optional<std::string> selected_text;
    std::string note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;

    static constexpr auto json_record() {
        using S = CreateNoteV2Request;
        using namespace json;
        // The position and the note's own text are required, while the quoted passage, color and
        // chapter title may be left out.
        return record("CreateNoteV2Request", required("bookId", &S::book_id), required("cfi", &S::cfi),
                      defaulted("selectedText", &S::selected_text), required("noteContent", &S::note_content),
                      defaulted("color", &S::color), defaulted("chapterTitle", &S::chapter_title));
    }
};

// PUT /api/v2/book-notes/{noteId}: present values replace stored ones.
struct UpdateNoteV2Request {
    // Optional here but required on creation: an update that only changes the color can send
    // {"color": "..."} and nothing else.
    std::optional<std::string> cfi;
    std::optional<std::string> selected_text;
    std::optional<std::string> note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;

    static constexpr auto json_record() {
        using S = UpdateNoteV2Request;
        using namespace json;
        // There is no "bookId" key, so an update cannot move a note to another book.
        return record("UpdateNoteV2Request", defaulted("cfi", &S::cfi), defaulted("selectedText", &S::selected_text),
                      defaulted("noteContent", &S::note_content), defaulted("color", &S::color),
                      defaulted("chapterTitle", &S::chapter_title));
    }
};

// Filled by position in book_note_v2_dto; a new member needs its value added there at the same
// place, and a key below.
struct BookNoteV2Dto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::optional<std::string> selected_text;
    std::string note_content;
    std::optional<std::string> color;
    std::optional<std::string> chapter_title;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = BookNoteV2Dto;
        using namespace json;
        return record("BookNoteV2Dto", required("id", &S::id), required("userId", &S::user_id),
                      required("bookId", &S::book_id), required("cfi", &S::cfi),
                      optional("selectedText", &S::selected_text), required("noteContent", &S::note_content),
                      optional("color", &S::color), optional("chapterTitle", &S::chapter_title),
                      required("createdAt", &S::created_at), required("updatedAt", &S::updated_at));
    }
};

// Both conversions consume their row: it is passed by value and its texts are moved into the
// answer.
BookNoteDto book_note_dto(core::repository::BookNoteRow row);
BookNoteV2Dto book_note_v2_dto(core::repository::BookNoteV2Row row);

}  // namespace folioark::api::book_notes
