/*
 * Three structs whose json_record functions tie camelCase keys to members for the JSON reader and
 * writer. The answer is filled from a repository row, while the two requests are read from the
 * bodies of create and update.
 */
#pragma once
// The OPDS account records: an account as answered (never its password hash), and the create
// and re-sort requests.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::opds_users {

// The handlers fill this by position, so the order of the fields matters: swapping the two
// timestamps would still compile.
struct OpdsUserDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string username;
    std::optional<std::string> sort_order;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = OpdsUserDto;
        using namespace json;
        return record("OpdsUserDto", required("id", &S::id), required("userId", &S::user_id),
                      required("username", &S::username), optional("sortOrder", &S::sort_order),
                      required("createdAt", &S::created_at), required("updatedAt", &S::updated_at));
    }
};

struct CreateOpdsUserRequest {
    std::string username;
    std::string password;

    static constexpr auto json_record() {
        using S = CreateOpdsUserRequest;
        // Only the upper bounds are set here. The lower ones, a non-empty name and 8 bytes of
        // password, are checked in create.
        return json::record("CreateOpdsUserRequest",
                            json::required("username", &S::username).max_text(json::max_name_text_bytes),
                            json::required("password", &S::password).max_text(json::max_secret_text_bytes));
    }
};

struct UpdateOpdsUserRequest {
    // Nullopt leaves the stored order untouched.
    std::optional<std::string> sort_order;

    static constexpr auto json_record() {
        using S = UpdateOpdsUserRequest;
        return json::record("UpdateOpdsUserRequest", json::optional("sortOrder", &S::sort_order));
    }
};

}  // namespace folioark::api::opds_users
