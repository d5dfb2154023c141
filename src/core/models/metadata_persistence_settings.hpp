#pragma once
// What the system does to the book files when metadata changes: write-back per format,
// moving files to the naming pattern, CBR/CB7 conversion and sidecar files. Stored as the
// JSON of `metadata_persistence_settings_v2`; older databases hold four separate settings
// that from_settings_map still reads.

#include "core/repository/app_settings.hpp"
#include "platform/json/read.hpp"

#include <cstdint>

namespace folioark::core::models {

struct FormatSettings {
    bool enabled = true;
    std::uint64_t max_file_size_in_mb = 200;

    // Write-back touches a file whose whole number of MiB is within the limit.
    bool allows(std::uint64_t file_size_bytes) const { return enabled && file_size_bytes / 1048576 <= max_file_size_in_mb; }

    static constexpr auto json_record() {
        using S = FormatSettings;
        return json::record("FormatSettings", json::required("enabled", &S::enabled),
                            json::required("maxFileSizeInMb", &S::max_file_size_in_mb));
    }
};

struct SaveToOriginalFile {
    FormatSettings epub;
    FormatSettings pdf;
    FormatSettings cbx;
    FormatSettings audiobook;

    static constexpr auto json_record() {
        using S = SaveToOriginalFile;
        return json::record("SaveToOriginalFile", json::defaulted("epub", &S::epub), json::defaulted("pdf", &S::pdf),
                            json::defaulted("cbx", &S::cbx), json::defaulted("audiobook", &S::audiobook));
    }
};

struct SidecarSettings {
    bool enabled = false;
    bool write_on_update = false;
    bool write_on_scan = false;
    bool include_cover_file = false;

    static constexpr auto json_record() {
        using S = SidecarSettings;
        return json::record("SidecarSettings", json::defaulted("enabled", &S::enabled),
                            json::defaulted("writeOnUpdate", &S::write_on_update),
                            json::defaulted("writeOnScan", &S::write_on_scan),
                            json::defaulted("includeCoverFile", &S::include_cover_file));
    }
};

struct MetadataPersistenceSettings {
    SaveToOriginalFile save_to_original_file;
    // False when a stored object leaves the key out; the default record has it true.
    bool convert_cbr_cb7_to_cbz = false;
    bool move_files_to_library_pattern = false;
    SidecarSettings sidecar_settings;

    // Used when nothing valid is stored.
    static MetadataPersistenceSettings defaults() {
        MetadataPersistenceSettings s;
        s.convert_cbr_cb7_to_cbz = true;
        return s;
    }

    // From all settings (get_all): the stored record when it reads (a malformed one is logged
    // and skipped), otherwise the defaults adjusted by the legacy settings present. Never fails.
    static MetadataPersistenceSettings from_settings_map(const repository::app_settings::SettingsMap& settings);
    // What ingest uses, from the "general" category: the stored record when it reads, else the
    // defaults; legacy names are not consulted and nothing is logged.
    static MetadataPersistenceSettings for_ingest(const repository::app_settings::SettingsMap& general);

    static constexpr auto json_record() {
        using S = MetadataPersistenceSettings;
        return json::record("MetadataPersistenceSettings", json::defaulted("saveToOriginalFile", &S::save_to_original_file),
                            json::defaulted("convertCbrCb7ToCbz", &S::convert_cbr_cb7_to_cbz),
                            json::defaulted("moveFilesToLibraryPattern", &S::move_files_to_library_pattern),
                            json::defaulted("sidecarSettings", &S::sidecar_settings));
    }
};

}  // namespace folioark::core::models
