/*
 * Describes the JSON body that `create_initial_admin` reads: four required texts, each with a size
 * limit, the password under a limit of its own.
 */
#pragma once
// The first-run setup's request body.

#include "platform/json/record.hpp"

#include <string>

namespace folioark::api::setup {

struct InitialUserRequest {
    std::string username;
    std::string email;
    std::string name;
    std::string password;

    static constexpr auto json_record() {
        using S = InitialUserRequest;
        // These limits apply as the body is read; `create_initial_admin` checks the password's
        // length separately before hashing it.
        return json::record("InitialUserRequest",
                            json::required("username", &S::username).max_text(json::max_name_text_bytes),
                            json::required("email", &S::email).max_text(json::max_name_text_bytes),
                            json::required("name", &S::name).max_text(json::max_name_text_bytes),
                            json::required("password", &S::password).max_text(json::max_secret_text_bytes));
    }
};

}  // namespace folioark::api::setup
