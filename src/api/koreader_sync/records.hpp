#pragma once
// The one record of the KOReader progress protocol, sent both ways: the device's upload and
// the server's answer to a download. Empty fields are left out of the answer, never null.

#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::koreader_sync {

struct KoreaderProgress {
    std::string document;
    std::optional<std::string> progress;
    std::optional<double> percentage;
    std::optional<std::string> device;
    std::optional<std::string> device_id;
    // Sent by the device and ignored: the server's clock dates every upload.
    std::optional<std::int64_t> timestamp;

    static constexpr auto json_record() {
        using S = KoreaderProgress;
        using namespace json;
        return record("KoreaderProgress", required("document", &S::document),
                      optional("progress", &S::progress).omit_when_empty(),
                      optional("percentage", &S::percentage).omit_when_empty(),
                      optional("device", &S::device).omit_when_empty(),
                      optional("device_id", &S::device_id).omit_when_empty(),
                      optional("timestamp", &S::timestamp).omit_when_empty());
    }
};

}  // namespace folioark::api::koreader_sync
