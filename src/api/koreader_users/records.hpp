/*
 * Describes the account API's JSON by pairing each member name with a struct field. The two
 * request records are parsed from bodies in the handlers, and KoreaderUserDto is written into
 * their answers. Both switches share one request record, as the handler called decides which of
 * them is set.
 */
#pragma once
// The KOReader account records: the account as answered (never its key), the account request
// and the switch request.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::koreader_users {

struct KoreaderUserDto {
    std::int64_t id = 0;
    std::string username;
    bool sync_enabled = false;
    bool sync_with_folioark_reader = false;
    std::string created_at;
    std::optional<std::string> updated_at;

    static constexpr auto json_record() {
        using S = KoreaderUserDto;
        using namespace json;
        // `updatedAt` lacks the omit_when_empty that KoreaderProgress puts on its optional fields.
        return record("KoreaderUserDto", required("id", &S::id), required("username", &S::username),
                      required("syncEnabled", &S::sync_enabled),
                      required("syncWithFolioarkReader", &S::sync_with_folioark_reader),
                      required("createdAt", &S::created_at), optional("updatedAt", &S::updated_at));
    }
};

struct UpdateKoreaderUserRequest {
    std::string username;
    std::string password;

    static constexpr auto json_record() {
        using S = UpdateKoreaderUserRequest;
        // Only upper bounds are declared here; put_me itself refuses an empty username and a
        // password under 4 bytes.
        return json::record("UpdateKoreaderUserRequest",
                            json::required("username", &S::username).max_text(json::max_name_text_bytes),
                            json::required("password", &S::password).max_text(json::max_secret_text_bytes));
    }
};

struct UpdateKoreaderSyncRequest {
    bool enabled = false;

    static constexpr auto json_record() {
        using S = UpdateKoreaderSyncRequest;
        // Required, so that a body without `enabled` is not taken for switching off through the
        // default above.
        return json::record("UpdateKoreaderSyncRequest", json::required("enabled", &S::enabled));
    }
};

}  // namespace folioark::api::koreader_users
