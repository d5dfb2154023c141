#pragma once
// One book's refresh from the online providers: the best candidate of each provider, merged
// field by field, then applied to the book or stored as a proposal for review. Provider
// failures only cost their candidate.

#include "core/db/database.hpp"
#include "core/models/metadata_refresh_options.hpp"
#include "metadata/clock.hpp"
#include "metadata/fetched_metadata.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "platform/runtime/runtime.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::metadata_refresh {

using CandidateMap = std::map<core::models::enums::MetadataProvider, metadata::FetchedMetadata>;

// Returns whether the book was skipped (every content field locked, nothing found, nothing
// changed). Throws NotFound "Book metadata for {} not found" without a metadata row, and the
// errors of the reads, the proposal store and the update.
runtime::Task<bool> refresh_book_from_providers(const core::db::Database& db,
                                                const metadata::provider_registry::ProviderRegistry& registry,
                                                const core::models::MetadataRefreshOptions& options,
                                                std::optional<std::string> task_id,
                                                std::vector<core::models::enums::MetadataProvider> providers,
                                                std::int64_t book_id, const metadata::Clock& clock);

// Replaces the book's stored public reviews by those of the candidates, providers in list
// order, unless the book's reviews are locked or no candidate brought any. Never throws.
runtime::Task<void> persist_public_reviews(const core::db::Database& db, std::int64_t book_id,
                                           const std::vector<core::models::enums::MetadataProvider>& providers,
                                           const CandidateMap& candidates);

}  // namespace folioark::service::metadata_refresh
