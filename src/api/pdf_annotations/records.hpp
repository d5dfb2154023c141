#pragma once
// The PDF viewer's annotation document: the save body and the stored document.

#include "core/repository/pdf_annotation.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::pdf_annotations {

// PUT /api/v1/pdf-annotations/book/{bookId}: the whole document, never parsed here.
struct SavePdfAnnotationRequest {
    std::string data;
    std::optional<std::int64_t> version;

    static constexpr auto json_record() {
        using S = SavePdfAnnotationRequest;
        using namespace json;
        // Twice the marks' own bound, which answers in its words for a document a little past it.
        return record("SavePdfAnnotationRequest",
                      required("data", &S::data).max_text(2 * core::users::size::pdf_annotation_data.max),
                      defaulted("version", &S::version));
    }
};

struct PdfAnnotationDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::string data;
    std::int64_t version = 0;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = PdfAnnotationDto;
        using namespace json;
        return record("PdfAnnotationDto", required("id", &S::id), required("userId", &S::user_id),
                      required("bookId", &S::book_id), required("data", &S::data), required("version", &S::version),
                      required("createdAt", &S::created_at), required("updatedAt", &S::updated_at));
    }
};

}  // namespace folioark::api::pdf_annotations
