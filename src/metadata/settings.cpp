#include "metadata/settings.hpp"

#include "platform/json/read.hpp"
#include "platform/log/log.hpp"

namespace folioark::metadata {

MetadataProviderSettings MetadataProviderSettings::parse(const std::optional<std::string>& text) {
    if (!text) return {};
    try {
        return json::read_json<MetadataProviderSettings>(*text);
    } catch (const json::ReadError& e) {
        // Half a record could switch on a provider the administrator turned off: all or nothing.
        log::warn("folioark_metadata::settings", "Malformed metadata_provider_settings; using defaults",
                  {{"error", e.located_message()}});
        return {};
    }
}

}  // namespace folioark::metadata
