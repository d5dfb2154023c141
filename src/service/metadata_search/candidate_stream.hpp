#pragma once
// Candidates of several providers for one book, streamed as each provider produces them:
// one background task per requested provider, each feeding a bounded channel whose items
// are finished event texts. A provider failure becomes one error event; the channel closes
// when every provider is done.

#include "metadata/fetched_metadata.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace folioark::service::metadata_search {

inline constexpr std::size_t candidate_channel_capacity = 32;

// {"message":...,"provider":...,"providerError":true}
std::string provider_error_json(metadata::MetadataProvider provider, std::string_view message);

// The text a provider failure shows: the provider's own words for its internal and rate-limit
// failures, the display text (with its kind) for the others.
std::string provider_failure_message(const std::exception_ptr& failure);

// Starts the searches on the calling coroutine's executor and returns at once. Providers the
// registry lacks are logged and skipped; an entry listed twice is searched twice. Once the
// receiver is gone, each task stops at its next send; once `gone` is cancelled (the client
// left), each stops at once, its requests to the provider ended.
runtime::Task<runtime::Receiver<std::string>> stream_candidates(
    std::shared_ptr<const metadata::provider_registry::ProviderRegistry> registry, metadata::BookQuery query,
    metadata::FetchMetadataRequest request, runtime::CancellationToken gone);

}  // namespace folioark::service::metadata_search
