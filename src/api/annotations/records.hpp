/*
 * Declares two request bodies and one answer record, each with a json_record table that pairs a
 * JSON key with a member pointer. The keys are spelled out there, so renaming a C++ member leaves
 * the JSON name as it was, and a new member stays out of the JSON until it is added to the table.
 */
#pragma once
// The highlight bodies and the highlight as every annotations route answers it.

#include "core/repository/annotation.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::annotations {

// POST /api/v1/annotations.
struct CreateAnnotationRequest {
    // A client cannot choose the owner or the source of a highlight: neither is a field here, and
    // the create handler takes the user id from the caller.
    std::int64_t book_id = 0;
    std::string cfi;
    std::string text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;

    static constexpr auto json_record() {
        using S = CreateAnnotationRequest;
        using namespace json;
        // A body with just bookId, cfi and text is enough; the four members marked defaulted then
        // stay empty optionals.
        return record("CreateAnnotationRequest", required("bookId", &S::book_id), required("cfi", &S::cfi),
                      required("text", &S::text), defaulted("color", &S::color), defaulted("style", &S::style),
                      defaulted("note", &S::note), defaulted("chapterTitle", &S::chapter_title));
    }
};

// PUT /api/v1/annotations/{annotationId}: present values replace stored ones.
struct UpdateAnnotationRequest {
    // Each field is optional, so an edit can name just the values it changes. There is no book id,
    // so an edit cannot move a highlight to another book.
    std::optional<std::string> cfi;
    std::optional<std::string> text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;

    static constexpr auto json_record() {
        using S = UpdateAnnotationRequest;
        using namespace json;
        return record("UpdateAnnotationRequest", defaulted("cfi", &S::cfi), defaulted("text", &S::text),
                      defaulted("color", &S::color), defaulted("style", &S::style), defaulted("note", &S::note),
                      defaulted("chapterTitle", &S::chapter_title));
    }
};

// The row without the device's external id and location.
struct AnnotationDto {
    // annotation_dto fills these members by position: adding or reordering one here means changing
    // its list as well.
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string cfi;
    std::string text;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> note;
    std::optional<std::string> chapter_title;
    // Both times are strings, passed on just as the row holds them.
    std::string created_at;
    std::string updated_at;
    std::string source;

    static constexpr auto json_record() {
        using S = AnnotationDto;
        using namespace json;
        return record("AnnotationDto", required("id", &S::id), required("userId", &S::user_id),
                      required("bookId", &S::book_id), required("cfi", &S::cfi), required("text", &S::text),
                      optional("color", &S::color), optional("style", &S::style), optional("note", &S::note),
                      optional("chapterTitle", &S::chapter_title), required("createdAt", &S::created_at),
                      required("updatedAt", &S::updated_at), required("source", &S::source));
    }
};

AnnotationDto annotation_dto(core::repository::AnnotationRow row);

}  // namespace folioark::api::annotations
