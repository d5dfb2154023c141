#pragma once
// Which options a book's refresh runs with, and which providers it asks in which order.

#include "core/models/metadata_refresh_options.hpp"
#include "metadata/registry/provider_registry.hpp"

#include <optional>
#include <vector>

namespace folioark::service::metadata_refresh {

using core::models::MetadataRefreshOptions;
using core::models::enums::MetadataProvider;

// The providers named in `fieldOptions`, each once: every enabled field's first choice
// (fields in byte order of their names) before any second choice, and so on to the fourth.
// Names that are not exactly a provider's are passed over.
std::vector<MetadataProvider> field_option_providers(const MetadataRefreshOptions& options);

// The options' own providers, else those of `fieldOptions`, else the default order; those
// the registry lacks are dropped.
std::vector<MetadataProvider> provider_order(const MetadataRefreshOptions& options,
                                             const metadata::provider_registry::ProviderRegistry& registry);

// The stored refresh settings: the default options and the per-library entries.
struct StoredRefreshOptions {
    std::optional<MetadataRefreshOptions> defaults;
    std::vector<MetadataRefreshOptions> libraries;
};

// The library's own entry, else the defaults, else the built-in record.
MetadataRefreshOptions resolve_refresh_options(const StoredRefreshOptions& stored, std::optional<std::int64_t> library_id);

}  // namespace folioark::service::metadata_refresh
