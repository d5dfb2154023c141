// Filling authors from the Audnexus author catalogue (one by ASIN, one by name, a list in a
// streamed background task) and the searches an editor picks a match or a photo from.

#include "api/app/distinct_ids.hpp"
#include "api/authors/authors.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/author.hpp"
#include "metadata/providers/audnexus/audnexus.hpp"
#include "metadata/providers/duckduckgo/duckduckgo.hpp"
#include "metadata/utils/utils.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/sse.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace folioark::api::authors {

namespace repo = core::repository;
namespace audnexus = metadata::providers::audnexus;
namespace duckduckgo = metadata::providers::duckduckgo;
using core::ApiError;

namespace {

// One channel slot per event; the task waits at its send while the client reads slower.
constexpr std::string_view kMatchingTarget = "folioark_api::authors";
constexpr std::size_t auto_match_capacity = 32;
constexpr std::chrono::milliseconds pause_after_match{500};

audnexus::AudnexusProvider audnexus_provider(const AppState& state) {
    return audnexus::AudnexusProvider(state.config.metadata.endpoints);
}

runtime::Task<std::optional<repo::author::AuthorRow>> find_author(const AppState& state, std::int64_t id) {
    co_return co_await state.db.read([id](core::db::Connection& conn) { return repo::author::find_by_id(conn, id); });
}

// Writes what a match may write: the description and the ASIN unless locked (a candidate
// without a description never clears one), never the name or a lock. Then the photo unless
// it is locked; a photo that cannot be had leaves the stored one and fails nothing. The photo
// is decoded within `user`'s share of file work.
runtime::Task<AuthorDto> apply_match(const AppState& state, const repo::author::AuthorRow& author,
                                     const audnexus::AudnexusAuthor& found, std::int64_t user) {
    repo::author::AuthorUpdate change;
    if (!author.description_locked && found.description) change.description = found.description;
    if (!author.asin_locked) change.asin = found.asin;
    const auto id = author.id;
    const auto row =
        co_await state.db.write([id, &change](core::db::Connection& conn) { return repo::author::update(conn, id, change); });
    if (!author.photo_locked && found.image) {
        auto download = download_author_photo(state, id, *found.image, user);
        (void)co_await runtime::failure_of(std::move(download));
    }
    const bool photo = co_await has_author_photo(state, id, user);
    co_return AuthorDto{row.id,          row.name,         row.description, row.asin, row.name_locked, row.description_locked,
                        row.asin_locked, row.photo_locked, photo};
}

// One author of an auto-match list: the event's record, or nothing when the author is
// skipped (no row, no name, no candidate, a failed lookup or update).
runtime::Task<std::optional<AuthorListItem>> auto_match_one(const AppState& state, const audnexus::AudnexusProvider& provider,
                                                           std::int64_t id, std::int64_t user) {
    std::optional<repo::author::AuthorRow> author;
    try {
        author = co_await find_author(state, id);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!author || !author->name) co_return std::nullopt;
    std::optional<audnexus::AudnexusAuthor> found;
    try {
        auto candidates = co_await provider.search_author(*author->name, std::string("us"));
        if (!candidates.empty()) found = std::move(candidates.front());
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!found) co_return std::nullopt;
    bool applied = false;
    try {
        (void)co_await apply_match(state, *author, *found, user);
        applied = true;
    } catch (const std::exception&) {
    }
    if (!applied) co_return std::nullopt;
    const bool photo = co_await has_author_photo(state, id, user);
    co_return AuthorListItem{id, author->name, found->asin, 0, photo};
}

// The job outlives its request, so its end is logged: how many authors it looked up, and
// whether it stopped early because its client had gone.
void log_auto_match_end(std::size_t looked_up, std::size_t asked, bool client_left) {
    log::info(kMatchingTarget, "Author auto-match ended",
              {{"looked_up", std::to_string(looked_up)}, {"asked", std::to_string(asked)},
               {"client_left", client_left ? "true" : "false"}});
}

runtime::Task<void> run_auto_match(SharedState state, std::vector<std::int64_t> ids, runtime::Sender<std::string> events,
                                   runtime::CancellationToken client_gone, std::int64_t user) {
    const auto provider = audnexus_provider(*state);
    std::size_t looked_up = 0;
    for (const auto id : ids) {
        // Once the client has gone (its connection or stream, or the response that closes the
        // channel with it) no further author is looked up; the one in hand is finished.
        if (client_gone.is_cancelled() || events.is_closed()) {
            log_auto_match_end(looked_up, ids.size(), true);
            co_return;
        }
        ++looked_up;
        auto item = co_await auto_match_one(*state, provider, id, user);
        if (!item) continue;
        bool gone = false;
        try {
            co_await events.send(json::write_json(*item));
        } catch (const runtime::ChannelClosed&) {
            gone = true;
        }
        // The client left: what was written so far stays, the rest of the list is dropped.
        if (gone) {
            log_auto_match_end(looked_up, ids.size(), true);
            co_return;
        }
        co_await runtime::sleep_for(pause_after_match);
    }
    log_auto_match_end(looked_up, ids.size(), false);
}

}  // namespace

AuthorMetadataResult to_metadata_result(audnexus::AudnexusAuthor author) {
    return AuthorMetadataResult{"AUDNEXUS", std::move(author.asin), std::move(author.name), std::move(author.description),
                                std::move(author.image)};
}

std::vector<AuthorMetadataResult> tag_audnexus_results(std::vector<audnexus::AudnexusAuthor> authors) {
    std::vector<AuthorMetadataResult> out;
    out.reserve(authors.size());
    for (auto& a : authors) out.push_back(to_metadata_result(std::move(a)));
    return out;
}

runtime::Task<http::Response> match_author(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<AuthorMatchRequest>(req);
    require_edit_metadata(caller);
    const auto author = co_await find_author(state, id);
    if (!author) throw ApiError::not_found("Author not found");
    // The detail request carries no region, whatever the body says.
    const auto found = co_await audnexus_provider(state).fetch_author(body.asin, std::nullopt);
    if (!found) throw ApiError::not_found("Author not found on provider");
    const auto dto = co_await apply_match(state, *author, *found, caller.user_id);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> quick_match_author(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<AuthorRegionQuery>(req);
    require_edit_metadata(caller);
    const auto author = co_await find_author(state, id);
    if (!author) throw ApiError::not_found("Author not found");
    if (!author->name) throw ApiError::bad_request("Author has no name");
    auto found = co_await audnexus_provider(state).search_author(*author->name, query.region);
    if (found.empty()) throw ApiError::bad_request(fmt::format("No metadata found for author: {}", *author->name));
    const auto dto = co_await apply_match(state, *author, found.front(), caller.user_id);
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> search_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<AuthorMetadataSearchQuery>(req);
    require_edit_metadata(caller);
    if (!co_await find_author(state, id)) throw ApiError::not_found("Author not found");
    if (!query.asin && !query.q) throw ApiError::bad_request("At least one of 'q' or 'asin' must be provided");
    const auto provider = audnexus_provider(state);
    std::vector<audnexus::AudnexusAuthor> found;
    if (query.asin) {
        if (auto one = co_await provider.fetch_author(*query.asin, std::nullopt)) found.push_back(std::move(*one));
    } else {
        found = co_await provider.search_author(*query.q, query.region);
    }
    co_return http::Response::json(200, json::write_json(tag_audnexus_results(std::move(found))));
}

runtime::Task<http::Response> search_photos(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    (void)http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<AuthorPhotoSearchQuery>(req);
    const duckduckgo::DuckDuckGoProvider provider(state.config.metadata.endpoints);
    const std::string text = query.q + " author photo portrait";
    const std::string filter = "&iar=images";
    std::vector<duckduckgo::ImageSearchResult> images;
    try {
        images = co_await provider.search_images(provider.origin() + "/?q=" + metadata::utils::percent_encode(text) + filter,
                                                 text, filter, false);
    } catch (const ApiError& e) {
        // The search site failing is no fault of ours: the caller is told which step failed.
        if (e.kind() != core::ApiErrorKind::Internal) throw;
        throw ApiError::bad_gateway(fmt::format("Author photo search failed: {}", e.payload()));
    }
    for (std::size_t i = 0; i < images.size(); ++i) images[i].index = static_cast<std::uint32_t>(i + 1);
    co_return http::Response::json(200, json::write_json(images));
}

runtime::Task<http::Response> auto_match(http::Request& req, const Caller& caller) {
    auto state = shared_app_state(req);
    auto ids = distinct_ids(co_await http::json_body<std::vector<std::int64_t>>(req));
    require_edit_metadata(caller);
    auto [sender, receiver] = runtime::channel<std::string>(auto_match_capacity);
    // Detached and tied only to the stream: it ends with its list or at the first send after
    // the client has gone (the receiver goes with the response).
    co_await runtime::spawn_here(
        run_auto_match(state, std::move(ids), std::move(sender), req.client_gone(), caller.user_id), "author auto-match");
    auto shared_receiver = std::make_shared<runtime::Receiver<std::string>>(std::move(receiver));
    http::SseSource source = [shared_receiver]() -> runtime::Task<std::optional<http::SseEvent>> {
        auto data = co_await shared_receiver->receive();
        if (!data) co_return std::nullopt;
        co_return http::SseEvent{"", std::move(*data)};
    };
    co_return http::sse_response(std::move(source));
}

}  // namespace folioark::api::authors
