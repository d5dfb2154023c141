/*
 * Maps both award structs to JSON through json_record(), which pairs each camelCase key with its
 * snake_case member.
 */
#pragma once
// A book's awards: the create body and the award as the routes answer it.

#include "core/repository/book_award.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <string>

namespace folioark::api::book_awards {

// POST /api/v1/books/{bookId}/awards: free text, stored as received.
struct CreateAwardRequest {
    std::string name;
    std::string awarded_at;
    std::string category;
    std::string designation;

    static constexpr auto json_record() {
        using S = CreateAwardRequest;
        using namespace json;
        // There is no "bookId" key: create takes the book from the path, so a body cannot name
        // another one.
        return record("CreateAwardRequest", required("name", &S::name), required("awardedAt", &S::awarded_at),
                      required("category", &S::category), required("designation", &S::designation));
    }
};

struct BookAwardDto {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string name;
    std::string awarded_at;
    std::string category;
    std::string designation;

    static constexpr auto json_record() {
        using S = BookAwardDto;
        using namespace json;
        // The key strings are what clients see; a member can be renamed freely as long as its key
        // stays.
        return record("BookAwardDto", required("id", &S::id), required("bookId", &S::book_id),
                      required("name", &S::name), required("awardedAt", &S::awarded_at),
                      required("category", &S::category), required("designation", &S::designation));
    }
};

// Taken by value so that the row's strings can be moved into the answer; callers pass
// std::move(row).
BookAwardDto book_award_dto(core::repository::BookAwardRow row);

}  // namespace folioark::api::book_awards
