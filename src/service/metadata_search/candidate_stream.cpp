/*
 * Runs one background search per provider and merges the results as JSON texts into one channel.
 * stream_candidates creates the channel, shares the query and request among the tasks and hands
 * back the receiving end while they work. Each task sends either its candidates or a single error
 * event, so one provider's failure does not disturb the others. The stream ends when the last copy
 * of the sender is gone, which makes the lifetime of the senders part of the protocol.
 */
#include "service/metadata_search/candidate_stream.hpp"

#include "core/error/api_error.hpp"
#include "metadata/candidate_json.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <vector>

namespace folioark::service::metadata_search {

namespace {

constexpr std::string_view log_target = "folioark_api::metadata";

using metadata::MetadataProvider;
using Registry = metadata::provider_registry::ProviderRegistry;

// The enumerator's numeric value is the index, so the text table must list its entries in
// enumerator order.
std::string_view provider_name(MetadataProvider provider) {
    return json_enum_texts(provider)[static_cast<std::size_t>(provider)];
}

runtime::Task<void> stream_provider_results(std::shared_ptr<const Registry> registry, MetadataProvider provider,
                                            std::shared_ptr<const metadata::BookQuery> query,
                                            std::shared_ptr<const metadata::FetchMetadataRequest> request,
                                            runtime::Sender<std::string> sender) {
    // The caller has checked that the registry knows the provider, so the pointer is not null
    // here. The shared registry held by this coroutine keeps the parser alive across the waits.
    const auto* parser = registry->find(provider);
    std::vector<metadata::FetchedMetadata> candidates;
    std::exception_ptr failure;
    try {
        auto searching = metadata::provider_registry::search_provider(*parser, *query, *request);
        candidates = co_await std::move(searching);
    } catch (...) {
        // A handler may not contain co_await, so the exception is kept and the error event is sent
        // after the try block.
        failure = std::current_exception();
    }
    if (failure) {
        const auto message = provider_failure_message(failure);
        log::error(log_target, "Provider fetch error", {{"provider", provider_name(provider)}, {"error", message}});
        auto sending = sender.send(provider_error_json(provider, message));
        try {
            co_await std::move(sending);
        } catch (const runtime::ChannelClosed&) {
        }
        co_return;
    }
    // All tasks share the channel's 32 places: with nobody reading, a lone provider with 40
    // candidates waits at its 33rd send.
    for (const auto& candidate : candidates) {
        auto sending = sender.send(metadata::candidate_json(candidate));
        try {
            co_await std::move(sending);
        } catch (const runtime::ChannelClosed&) {
            // The client has gone: the rest is dropped quietly.
            co_return;
        }
    }
}

}  // namespace

std::string provider_error_json(MetadataProvider provider, std::string_view message) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("message");
    w.string(message);
    w.key("provider");
    w.string(provider_name(provider));
    w.key("providerError");
    w.boolean(true);
    w.end_object();
    return out;
}

// Rethrows the exception to sort it by type, so the pointer must not be null.
std::string provider_failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const core::ApiError& e) {
        if (e.kind() == core::ApiErrorKind::TooManyRequests || e.kind() == core::ApiErrorKind::Internal) return e.payload();
        return e.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace {

// Owns both the work and the token, so the spawned task does not depend on the frame of
// stream_candidates.
runtime::Task<void> until_gone(runtime::Task<void> work, runtime::CancellationToken gone) {
    co_await gone.run_until_cancelled(std::move(work));
}

}  // namespace

runtime::Task<runtime::Receiver<std::string>> stream_candidates(std::shared_ptr<const Registry> registry,
                                                                       metadata::BookQuery query,
                                                                       metadata::FetchMetadataRequest request,
                                                                       runtime::CancellationToken gone) {
    auto [sender, receiver] = runtime::channel<std::string>(candidate_channel_capacity);
    auto shared_query = std::make_shared<const metadata::BookQuery>(std::move(query));
    // Copied before the request is moved from on the next line, because the loop below still needs
    // the list.
    const auto providers = request.providers;
    auto shared_request = std::make_shared<const metadata::FetchMetadataRequest>(std::move(request));
    // Each provider is asked once, however often the request names it.
    std::vector<metadata::MetadataProvider> asked;
    for (const auto provider : providers) {
        if (std::find(asked.begin(), asked.end(), provider) != asked.end()) continue;
        // Noted before the registry is consulted, so an unregistered provider named twice is
        // logged once. A list of A, B, A starts two tasks.
        asked.push_back(provider);
        if (!registry->find(provider)) {
            log::warn(log_target, "No parser registered for provider", {{"provider", provider_name(provider)}});
            continue;
        }
        auto work = until_gone(stream_provider_results(registry, provider, shared_query, shared_request, sender), gone);
        auto spawning = runtime::spawn_here(std::move(work), "metadata provider search");
        // Waits for the task to be started, not for its search to finish.
        co_await std::move(spawning);
    }
    // Only the provider tasks hold senders now: the stream ends when the last one is done.
    (void)sender;
    // A structured binding is not moved implicitly on return, hence the explicit move.
    co_return std::move(receiver);
}

}  // namespace folioark::service::metadata_search
