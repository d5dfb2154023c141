/*
 * Picks the write-back settings from a settings map, trying the single JSON record first.
 * from_settings_map goes on to the four older rows when that record is absent or malformed, while
 * for_ingest goes straight to the defaults, so the two can give different results for the same
 * rows.
 */
#include "core/models/metadata_persistence_settings.hpp"

#include "platform/log/log.hpp"

namespace folioark::core::models {

namespace {
// Used in the warning text only; the lookups spell the name out themselves, so a rename has to
// change them too.
constexpr std::string_view current_name = "metadata_persistence_settings_v2";

// The pointer leads into the map and is valid only as long as that entry lives; null means there
// is no such row.
const std::string* find(const repository::app_settings::SettingsMap& map, const char* name) {
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}
}  // namespace

MetadataPersistenceSettings MetadataPersistenceSettings::from_settings_map(const repository::app_settings::SettingsMap& settings) {
    if (settings.empty()) return defaults();
    if (const auto* stored = find(settings, "metadata_persistence_settings_v2")) {
        try {
            return json::read_json<MetadataPersistenceSettings>(*stored);
        } catch (const json::ReadError& e) {
            log::warn("folioark_core::models::settings", "Malformed " + std::string(current_name) + "; falling back",
                      {{"error", e.what()}});
        }
    }
    // Each older row replaces one part of the defaults, and a JSON row that does not read leaves
    // its part as it was.
    MetadataPersistenceSettings out = defaults();
    if (const auto* legacy = find(settings, "save_to_original_file")) {
        if (auto v = json::try_read_json<SaveToOriginalFile>(*legacy)) out.save_to_original_file = *v;
    }
    if (const auto* legacy = find(settings, "convert_cbr_cb7_to_cbz")) out.convert_cbr_cb7_to_cbz = *legacy == "true";
    if (const auto* legacy = find(settings, "move_files_to_library_pattern")) {
        out.move_files_to_library_pattern = *legacy == "true";
    }
    if (const auto* legacy = find(settings, "sidecar_settings")) {
        if (auto v = json::try_read_json<SidecarSettings>(*legacy)) out.sidecar_settings = *v;
    }
    return out;
}

MetadataPersistenceSettings MetadataPersistenceSettings::for_ingest(const repository::app_settings::SettingsMap& general) {
    if (const auto* stored = find(general, "metadata_persistence_settings_v2")) {
        if (auto v = json::try_read_json<MetadataPersistenceSettings>(*stored)) return *v;
    }
    return defaults();
}

}  // namespace folioark::core::models
