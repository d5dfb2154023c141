// The single-book metadata edit: the update applied under the locks and replace mode, the
// comic columns the body explicitly set to null emptied, a cover taken from an image address,
// then the fresh metadata answered, announced and handed to the follow-up on the book's files.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/metadata_update/broadcast.hpp"
#include "api/metadata_update/handlers.hpp"
#include "api/metadata_update/update_response.hpp"
#include "api/metadata_update/records.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/metadata_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/cover_download.hpp"
#include "service/metadata_update/metadata_update.hpp"
#include "service/metadata_update/post_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace folioark::api::metadata_update {

namespace repo = core::repository;
using core::ApiError;

namespace {

// The comic columns an explicit JSON null may empty, with the lock that protects each.
struct NullableComicColumn {
    std::string_view key;
    bool repo::comic_metadata::ComicMetadataValues::*locked;
    repo::comic_metadata::NullableComicColumn column;
};
const NullableComicColumn kNullableComicColumns[] = {
    {"volumeNumber", &repo::comic_metadata::ComicMetadataValues::volume_number_locked,
     repo::comic_metadata::NullableComicColumn::VolumeNumber},
    {"storyArcNumber", &repo::comic_metadata::ComicMetadataValues::story_arc_number_locked,
     repo::comic_metadata::NullableComicColumn::StoryArcNumber},
    {"blackAndWhite", &repo::comic_metadata::ComicMetadataValues::black_and_white_locked,
     repo::comic_metadata::NullableComicColumn::BlackAndWhite},
    {"manga", &repo::comic_metadata::ComicMetadataValues::manga_locked, repo::comic_metadata::NullableComicColumn::Manga},
};

// The nullable comic columns the raw body sets to null, in table order; none unless the
// update replaces everything (a partial update must not empty what it did not name).
std::vector<const NullableComicColumn*> explicit_comic_nulls(const nlohmann::json& body, MetadataReplaceMode mode) {
    std::vector<const NullableComicColumn*> out;
    if (mode != MetadataReplaceMode::ReplaceAll || !body.is_object()) return out;
    const auto metadata = body.find("metadata");
    if (metadata == body.end() || !metadata->is_object()) return out;
    const auto comic = metadata->find("comicMetadata");
    if (comic == metadata->end() || !comic->is_object()) return out;
    for (const auto& column : kNullableComicColumns) {
        const auto found = comic->find(column.key);
        if (found != comic->end() && found->is_null()) out.push_back(&column);
    }
    return out;
}

// The first 300 characters of a failure text, never cut inside a character.
std::string cover_error_text(const std::string& text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < 300) {
        const auto lead = static_cast<unsigned char>(text[i]);
        i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Downloads and stores the cover; the failure text, if any.
// The metadata is written by then, so the picture is decoded within the caller's share
// whether or not the client stays.
runtime::Task<std::optional<std::string>> take_cover(const AppState& state, std::int64_t book_id, const std::string& url,
                                                     std::int64_t user) {
    log::info(log_target, fmt::format("Downloading cover from thumbnailUrl: {}", url));
    std::optional<folioark::media::image::DecodedImage> image;
    std::exception_ptr failure;
    try {
        auto downloading = service::covers::download_cover_with_fallback(state.db, remote_url_policy(state), url,
                                                                         runtime::FileWorkFor({}, user));
        image = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto text = core::error_text(failure);
        log::error(log_target, fmt::format("Failed to download cover from {}: {}", url, text));
        co_return cover_error_text(text);
    }
    try {
        if (!state.blob) throw ApiError::internal("Object store not initialized");
        const auto store = request_store(state, user);
        const service::covers::CoverServices services{state.db, *store, state.events};
        auto applying = service::covers::apply_cover_image(services, book_id, *image, false);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto text = core::error_text(failure);
        log::error(log_target, fmt::format("Failed to save cover for book {}: {}", book_id, text));
        co_return cover_error_text(text);
    }
    log::info(log_target, fmt::format("Cover saved for book {}", book_id));
    co_return std::nullopt;
}

struct Reloaded {
    service::metadata_update::PostUpdateInput input;
    books::BookMetadataDto dto;
};

Reloaded reload(core::db::Connection& c, std::int64_t book_id) {
    auto row = repo::book_metadata::find_by_book_id(c, book_id);
    if (!row) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
    Reloaded out;
    out.input.book_id = book_id;
    for (auto& author : repo::book_metadata::find_authors(c, book_id)) {
        if (author.name) out.input.authors.push_back(std::move(*author.name));
    }
    for (auto& term : repo::book_metadata::find_categories(c, book_id)) out.input.categories.push_back(std::move(term.name));
    for (auto& term : repo::book_metadata::find_moods(c, book_id)) out.input.moods.push_back(std::move(term.name));
    for (auto& term : repo::book_metadata::find_tags(c, book_id)) out.input.tags.push_back(std::move(term.name));
    out.dto = books::book_metadata::to_dto(*row);
    out.dto.authors = out.input.authors;
    out.dto.categories = out.input.categories;
    out.dto.moods = out.input.moods;
    out.dto.tags = out.input.tags;
    if (auto comic = repo::comic_metadata::find_by_book_id(c, book_id)) {
        out.dto.comic_metadata = books::comic_metadata_dto(*comic, books::comic_relations_queries(c, book_id));
    }
    out.input.metadata = std::move(*row);
    return out;
}

}  // namespace

runtime::Task<http::Response> update_book_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<MetadataUpdateQuery>(req);
    const auto body = co_await http::json_body<nlohmann::json>(req);
    if (!caller.has(auth::Permission::EditMetadata)) throw ApiError::forbidden("Missing editMetadata permission");
    co_await auth::check_book_access(state, caller.user_id, book_id);

    MetadataUpdateWrapper wrapper;
    try {
        wrapper = MetadataUpdateWrapper::from_value(body);
    } catch (const json::ReadError& e) {
        throw ApiError::bad_request(fmt::format("Invalid metadata payload: {}", e.message()));
    }
    if (auto refused = repo::metadata_bounds::payload_violation(wrapper.metadata)) throw ApiError::bad_request(*refused);
    const auto mode = query.replace_mode.value_or(MetadataReplaceMode::ReplaceAll);
    service::metadata_update::MetadataUpdateOptions options;
    options.merge_categories = query.merge_categories;
    options.merge_moods = query.merge_moods;
    options.merge_tags = query.merge_tags;
    options.replace_mode = mode;
    auto applying = service::metadata_update::apply_edit(state.db, book_id, wrapper.metadata, wrapper.clear_flags, options);
    co_await std::move(applying);

    if (const auto nulls = explicit_comic_nulls(body, mode); !nulls.empty()) {
        co_await state.db.transaction([&nulls, book_id](core::db::Connection& c) {
            const auto comic = repo::comic_metadata::find_by_book_id(c, book_id);
            if (!comic) return;
            for (const auto* column : nulls) {
                if (!((*comic).*(column->locked))) repo::comic_metadata::clear_column(c, book_id, column->column);
            }
        });
    }

    std::optional<std::string> cover_error;
    if (!wrapper.metadata.thumbnail_url) {
        log::debug(log_target, fmt::format("No thumbnailUrl in metadata update for book {}", book_id));
    } else if (!wrapper.metadata.thumbnail_url->empty()) {
        auto taking = take_cover(state, book_id, *wrapper.metadata.thumbnail_url, caller.user_id);
        cover_error = co_await std::move(taking);
    }

    auto reloaded = co_await state.db.read([book_id](core::db::Connection& c) { return reload(c, book_id); });

    auto announcing = broadcast_book_update(state, caller, book_id);
    co_await std::move(announcing);

    if (state.blob) {
        // The run reads the book as stored when its turn comes, not this request's copy: of
        // several edits at once, the newest must be the one that reaches the files.
        // Work the edit leaves running: it waits in turn, in the editor's shares of the store.
        service::metadata_update::PostUpdateServices services{state.db, task_store(state, caller.user_id),
                                                              state.config.cache_dir(), caller.user_id};
        auto spawning = service::metadata_update::spawn_post_update_after_edit(std::move(services), book_id);
        co_await std::move(spawning);
    }

    co_return http::Response::json(
        200, json::write_json(MetadataUpdateResponse::from(std::move(reloaded.dto), std::move(cover_error))));
}

}  // namespace folioark::api::metadata_update
