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
        return json::record("InitialUserRequest", json::required("username", &S::username),
                            json::required("email", &S::email), json::required("name", &S::name),
                            json::required("password", &S::password));
    }
};

}  // namespace folioark::api::setup
