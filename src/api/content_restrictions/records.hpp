#pragma once
// The content restrictions API's records: one rule as sent, and one stored rule as answered.

#include "platform/json/record.hpp"

#include <cstdint>
#include <string>

namespace folioark::api::content_restrictions {

struct ContentRestrictionRequest {
    std::string restriction_type;
    std::string mode;
    std::string value;

    static constexpr auto json_record() {
        using S = ContentRestrictionRequest;
        using namespace json;
        return record("ContentRestrictionRequest", required("restrictionType", &S::restriction_type),
                      required("mode", &S::mode), required("value", &S::value));
    }
};

struct ContentRestrictionDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string restriction_type;
    std::string mode;
    std::string value;
    std::string created_at;

    static constexpr auto json_record() {
        using S = ContentRestrictionDto;
        using namespace json;
        return record("ContentRestrictionDto", required("id", &S::id), required("userId", &S::user_id),
                      required("restrictionType", &S::restriction_type), required("mode", &S::mode),
                      required("value", &S::value), required("createdAt", &S::created_at));
    }
};

}  // namespace folioark::api::content_restrictions
