/*
 * Chooses the options for a refresh and turns them into a list of usable providers.
 * resolve_refresh_options picks one whole options record without blending several, and
 * provider_order takes the first non-empty source of names before filtering it by the registry.
 */
#include "service/metadata_refresh/provider_order.hpp"

#include <algorithm>

namespace folioark::service::metadata_refresh {

namespace {

// Uses the position in the name table as the enum value, which holds as long as the enumerators
// run from 0 in the table's order.
std::optional<MetadataProvider> provider_named(std::string_view text) {
    const auto names = json_enum_texts(MetadataProvider{});
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<MetadataProvider>(i);
    }
    return std::nullopt;
}

void add_once(std::vector<MetadataProvider>& out, MetadataProvider p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
}

}  // namespace

std::vector<MetadataProvider> field_option_providers(const MetadataRefreshOptions& options) {
    std::vector<MetadataProvider> out;
    if (!options.field_options) return out;
    // std::map keeps its keys in byte order already.
    std::vector<const core::models::FieldProvider*> fields;
    for (const auto& [name, field] : *options.field_options) {
        const bool off = options.enabled_fields && !options.enabled_fields->empty() && [&] {
            const auto it = options.enabled_fields->find(name);
            return it != options.enabled_fields->end() && !it->second;
        }();
        if (!off) fields.push_back(&field);
    }
    // Slots form the outer loop, so with authors = Google, Amazon and title = Amazon, Audible the
    // result is Google, Amazon, Audible.
    for (auto slot : {&core::models::FieldProvider::p1, &core::models::FieldProvider::p2, &core::models::FieldProvider::p3,
                      &core::models::FieldProvider::p4}) {
        for (const auto* field : fields) {
            if (const auto& name = field->*slot) {
                if (const auto p = provider_named(*name)) add_once(out, *p);
            }
        }
    }
    return out;
}

std::vector<MetadataProvider> provider_order(const MetadataRefreshOptions& options,
                                             const metadata::provider_registry::ProviderRegistry& registry) {
    using P = MetadataProvider;
    std::vector<P> wanted = options.providers;
    if (wanted.empty()) wanted = field_option_providers(options);
    if (wanted.empty()) {
        wanted = {P::Google, P::Hardcover, P::Amazon, P::GoodReads, P::Audible, P::Lubimyczytac, P::Ranobedb, P::Douban,
                  P::Comicvine};
    }
    // Filtering comes after the choice: if the registry has none of the wanted providers, the
    // result is empty and the default order is not tried.
    std::vector<P> out;
    for (const auto p : wanted) {
        if (registry.find(p)) out.push_back(p);
    }
    return out;
}

MetadataRefreshOptions resolve_refresh_options(const StoredRefreshOptions& stored, std::optional<std::int64_t> library_id) {
    if (library_id) {
        // The first matching entry wins and is returned whole, without filling gaps from the
        // defaults.
        for (const auto& entry : stored.libraries) {
            if (entry.library_id == library_id) return entry;
        }
    }
    if (stored.defaults) return *stored.defaults;
    return {};
}

}  // namespace folioark::service::metadata_refresh
