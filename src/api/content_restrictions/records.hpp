#pragma once
// The content restrictions API's request record: one rule as sent (a stored rule is answered
// as its row, core::query::content_restrictions::ContentRestrictionRow).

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

}  // namespace folioark::api::content_restrictions
