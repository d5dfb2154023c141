/*
 * Looks up book metadata at online providers in three ways: a stream of candidates for one book,
 * one item in detail, and a lookup by ISBN. Each handler reads its input, checks the metadata
 * right and then loads a provider registry for that request from the database, the configuration
 * and the clock. The stream passes on ready-made strings from a channel as server-sent events,
 * while the other two answer with a single JSON value.
 */
#include "api/metadata/search.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "core/error/api_error.hpp"
#include "metadata/candidate_json.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/sse.hpp"
#include "platform/log/log.hpp"
#include "service/metadata_search/book_query.hpp"
#include "service/metadata_search/candidate_stream.hpp"

namespace folioark::api::metadata {

namespace registry = folioark::metadata::provider_registry;
using folioark::metadata::BookQuery;
using folioark::metadata::FetchMetadataRequest;
using folioark::metadata::MetadataProvider;
using core::ApiError;

namespace {

constexpr std::string_view log_target = "folioark_api::metadata";

std::string_view provider_name(MetadataProvider provider) {
    // The enum value serves as the index, so the texts must stand in the order of the enum's
    // values, counted from zero. provider_from_path relies on the same order to turn an index back
    // into a provider.
    return json_enum_texts(provider)[static_cast<std::size_t>(provider)];
}

// Exact names only, case included, as everywhere a provider is named.
MetadataProvider provider_from_path(const std::string& text) {
    const auto names = json_enum_texts(MetadataProvider{});
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<MetadataProvider>(i);
    }
    // The list reads as a sentence: three names A, B and C come out as A, B or C, each in
    // backticks.
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        expected += (i == 0 ? "`" : i + 1 == names.size() ? " or `" : ", `");
        expected += std::string(names[i]) + "`";
    }
    throw ApiError::bad_request("Invalid URL: unknown variant `" + text + "`, expected one of " + expected);
}

// Returns a reference, so a clock held by the state must live as long as the registry work that
// uses it.
const folioark::metadata::Clock& provider_clock(const AppState& state) {
    return state.metadata_clock ? *state.metadata_clock : folioark::metadata::system_clock();
}

runtime::Task<registry::ProviderRegistry> load(const AppState& state) {
    return registry::load_registry(state.db, state.config.metadata, provider_clock(state));
}

}  // namespace

void require_metadata_fetch_right(const Caller& caller) {
    if (!caller.has(auth::Permission::EditMetadata)) throw ApiError::forbidden("Edit metadata permission required");
}

runtime::Task<http::Response> stream_candidate_search(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    auto body = co_await http::json_body<FetchMetadataRequest>(req);
    require_metadata_fetch_right(caller);
    const AppState& state = app_state(req);
    // The metadata right alone is not enough: the caller must also have access to this book before
    // its data is loaded for the search.
    co_await auth::check_book_access(state, caller.user_id, book_id);
    auto query = co_await state.db.read(
        [book_id](core::db::Connection& c) { return service::metadata_search::load_search_context(c, book_id); });
    auto loading = load(state);
    auto providers = std::make_shared<const registry::ProviderRegistry>(co_await std::move(loading));
    auto starting =
        service::metadata_search::stream_candidates(std::move(providers), std::move(query), std::move(body), req.client_gone());
    auto receiver = std::make_shared<runtime::Receiver<std::string>>(co_await std::move(starting));
    // The lambda is a coroutine, so its capture lives in the closure and not in the task: the
    // closure must stay alive while a task it returned is running. A closed channel gives nullopt,
    // which ends the event stream.
    http::SseSource source = [receiver]() -> runtime::Task<std::optional<http::SseEvent>> {
        auto next = co_await receiver->receive();
        if (!next) co_return std::nullopt;
        co_return http::SseEvent{{}, std::move(*next)};
    };
    co_return http::sse_response(std::move(source), state.metadata_keep_alive);
}

runtime::Task<http::Response> provider_detail(http::Request& req, const Caller& caller) {
    // An unknown provider name is refused before the right is checked, so it gives a bad request
    // even to a caller without the right.
    const auto provider = provider_from_path(http::path_param<std::string>(req, "provider"));
    const auto item_id = http::path_param<std::string>(req, "providerItemId");
    require_metadata_fetch_right(caller);
    const AppState& state = app_state(req);
    const auto providers = co_await load(state);
    const auto* parser = providers.find_detail(provider);
    // A provider can be known by name and still have no detail parser in the registry.
    if (!parser) {
        throw ApiError::bad_request("Provider " + std::string(provider_name(provider)) + " does not support detailed lookup");
    }
    auto found = co_await registry::fetch_provider_detail(*parser, item_id);
    co_return http::Response::json(200, folioark::metadata::candidate_json(found));
}

runtime::Task<http::Response> isbn_lookup(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<FetchMetadataRequest>(req);
    require_metadata_fetch_right(caller);
    if (!body.isbn || body.isbn->empty()) throw ApiError::bad_request("ISBN is required");
    const AppState& state = app_state(req);
    const auto providers = co_await load(state);
    // Only the ISBN is carried over into the query and the request, so other fields of the body
    // have no effect on the lookup.
    BookQuery query;
    query.isbn = body.isbn;
    FetchMetadataRequest request;
    request.isbn = body.isbn;
    // The order is the order of preference. Providers are asked one after another, and the first
    // with a result ends the loop, so later ones are not contacted.
    for (const auto provider :
         {MetadataProvider::Google, MetadataProvider::Amazon, MetadataProvider::GoodReads, MetadataProvider::Hardcover}) {
        const auto* parser = providers.find(provider);
        if (!parser) continue;
        std::vector<folioark::metadata::FetchedMetadata> found;
        std::exception_ptr failure;
        try {
            found = co_await registry::search_provider(*parser, query, request);
        } catch (...) {
            // The failure is kept and dealt with after the handler, so one failing provider costs
            // a log line and the loop goes on to the next.
            failure = std::current_exception();
        }
        if (failure) {
            std::string error;
            try {
                // Rethrown only to get at its text: an ApiError gives text(), another standard
                // exception what().
                std::rethrow_exception(failure);
            } catch (const ApiError& e) {
                error = e.text();
            } catch (const std::exception& e) {
                error = e.what();
            }
            log::warn(log_target, "ISBN lookup failed for provider", {{"provider", provider_name(provider)}, {"error", error}});
            continue;
        }
        if (!found.empty()) co_return http::Response::json(200, folioark::metadata::candidate_json(found.front()));
    }
    // A lookup without a result is a success with a JSON null. That also covers the case where the
    // providers failed or none of the four was in the registry.
    co_return http::Response::json(200, "null");
}

}  // namespace folioark::api::metadata
