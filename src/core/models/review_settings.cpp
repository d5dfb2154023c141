/*
 * Reads the stored review settings as one JSON text; a read error is logged and yields the whole
 * default record, so no part of a malformed text is kept.
 */
#include "core/models/review_settings.hpp"

#include "platform/log/log.hpp"

namespace folioark::core::models {

PublicReviewSettings PublicReviewSettings::from_stored(const std::optional<std::string>& stored) {
    if (!stored) return {};
    try {
        return json::read_json<PublicReviewSettings>(*stored);
    } catch (const json::ReadError& e) {
        log::warn("folioark_core::models::settings", "Malformed metadata_public_reviews_settings; using defaults",
                  {{"error", e.what()}});
        return {};
    }
}

}  // namespace folioark::core::models
