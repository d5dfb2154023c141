#pragma once
// How books are prepared for Kobo e-readers. Kept as one text row per field in the settings
// category "kobo_conversion"; a row that does not read keeps its default (numbers) or reads
// as false (flags), so a bad row never fails a sync.

#include "core/repository/app_settings.hpp"

#include <cstdint>

namespace folioark::core::models {

struct KoboSettings {
    bool convert_to_kepub = true;
    std::uint64_t conversion_limit_in_mb = 100;
    bool convert_cbx_to_epub = false;
    std::uint64_t conversion_limit_in_mb_for_cbx = 100;
    bool force_enable_hyphenation = false;
    std::uint32_t conversion_image_compression_percentage = 85;
    bool forward_to_kobo_store = true;

    // From the rows of "kobo_conversion" (get_category). Never fails.
    static KoboSettings from_settings_map(const repository::app_settings::SettingsMap& rows);

    bool operator==(const KoboSettings&) const = default;
};

}  // namespace folioark::core::models
