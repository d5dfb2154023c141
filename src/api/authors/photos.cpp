// Author photos: whether they exist, an uploaded one, and one downloaded from an address.

#include "api/authors/authors.hpp"
#include "api/app/picture_upload.hpp"
#include "api/response/http_response.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/author.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/repository/stored_object.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/covers/cover_download.hpp"

#include <fmt/format.h>

#include <charconv>

namespace folioark::api::authors {

namespace repo = core::repository;
namespace svc = service::covers;
namespace fetch = service::remote_fetch;
using core::ApiError;

namespace {

constexpr std::string_view kPhotosTarget = "folioark_api::authors";
constexpr std::string_view thumb_suffix = "_thumb.jpg";

http_client::HttpClient& photo_http_client() {
    static http_client::HttpClient client(fetch::client_options("folioark"));
    return client;
}

// The author a photo may be stored for: edit right, an existing row, an unlocked photo.
runtime::Task<void> guard_photo(const AppState& state, const Caller& caller, std::int64_t id) {
    require_edit_metadata(caller);
    const auto row = co_await state.db.read([id](core::db::Connection& conn) { return repo::author::find_by_id(conn, id); });
    if (!row) throw ApiError::not_found("Author not found");
    if (row->photo_locked) throw ApiError::bad_request("Author photo is locked");
}

runtime::Task<std::optional<http::MultipartField>> next_photo_field(http::Multipart& form) {
    try {
        co_return co_await form.next_field();
    } catch (const http::MultipartError& e) {
        throw ApiError::bad_request(fmt::format("Failed to read multipart field: {}", e.what()));
    }
}

// The first field named "file", spooled within the upload limit.
runtime::Task<service::ingest::SpooledFile> spool_file_field(const http::Request& req, const Caller& caller,
                                                             http::Multipart& form) {
    while (auto field = co_await next_photo_field(form)) {
        if (field->name() != "file") continue;
        try {
            co_return co_await spool_picture(req, caller, *field);
        } catch (const http::MultipartError& e) {
            throw ApiError::bad_request(fmt::format("Failed to read file: {}", e.what()));
        }
    }
    throw ApiError::bad_request("No file provided");
}

// The photo and its thumbnail are read only against the records kept here. An author deleted
// while the pictures were on their way gets none: they would be named by nothing that deletes
// them.
// Through `store`, the store acting for the caller the photo is saved for.
runtime::Task<void> save_recorded_photo(const AppState& state, const core::blob::BlobStore& store, std::int64_t author_id,
                                        const folioark::media::image::DecodedImage& image) {
    // Held until the records are committed: its versions are writes in flight till then.
    auto pictures = co_await folioark::media::cover::save_author_photo(store, author_id, image);
    auto recording = core::blob::record_versions(state.db, store, std::move(pictures.records),
                                                 core::blob::RecordingCheck::author(author_id));
    if (co_await std::move(recording) != core::blob::Recording::Recorded) throw ApiError::not_found("Author not found");
}

}  // namespace

std::optional<std::int64_t> photo_id_of_key(std::string_view key) {
    const auto slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    if (name.size() <= thumb_suffix.size() || !name.ends_with(thumb_suffix)) return std::nullopt;
    std::string_view number = name.substr(0, name.size() - thumb_suffix.size());
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    std::string_view digits = number;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return id;
}

// "Has a photo" only where both pictures are served: a recorded photo (or one an older version
// stored that is taken now, author_photo_record) with a thumbnail made from it.
runtime::Task<bool> has_author_photo(const AppState& state, std::int64_t author_id, std::int64_t user) {
    if (!state.blob) co_return false;
    try {
        const auto store = request_store(state, user);
        const auto photo = co_await folioark::media::cover::author_photo_record(state.db, *store, author_id);
        if (!photo) co_return false;
        // Both pictures are served: the photo, and the thumbnail made from it.
        const auto thumbnail = co_await folioark::media::cover::derived_record(
            state.db, folioark::media::cover::author_thumbnail_key(author_id, "jpg"), photo->sha256);
        co_return thumbnail.has_value();
    } catch (const std::exception&) {
        co_return false;
    }
}

namespace {

// Photos an older version stored without records, taken in one listing; the rest wait for the
// next one (or for their author's own page).
constexpr std::size_t kAdoptionsPerListing = 16;

}  // namespace

runtime::Task<PhotoIds> list_author_photo_ids(const AppState& state, std::int64_t user) {
    PhotoIds ids;
    if (!state.blob) co_return ids;
    std::string failure;
    try {
        // The records say which photos are served; the names are the thumbnails' own.
        const std::string prefix(core::blob::layout_prefix(core::blob::object_layout(core::blob::ObjectKind::AuthorPhoto)));
        const auto names = co_await state.db.read(
            [&prefix](core::db::Connection& c) { return repo::stored_object::list_names(c, prefix); });
        for (const auto& name : names) {
            if (const auto id = photo_id_of_key(name)) ids.insert(*id);
        }
        // Thumbnails an older version wrote under their names, without records.
        std::vector<std::int64_t> unrecorded;
        const auto store = request_store(state, user);
        auto listing = store->list_prefix(prefix);
        while (auto item = co_await listing.next()) {
            const auto id = photo_id_of_key(item->location);
            if (id && !ids.contains(*id) && unrecorded.size() < kAdoptionsPerListing) unrecorded.push_back(*id);
        }
        for (const auto id : unrecorded) {
            if (co_await has_author_photo(state, id, user)) ids.insert(id);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) log::warn(kPhotosTarget, "Failed to list author photos", {{"error", failure}});
    co_return ids;
}

runtime::Task<http::Response> upload_photo(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    http::Multipart form(req);
    co_await guard_photo(state, caller, id);
    auto spooled = co_await spool_file_field(req, caller, form);
    const auto image = co_await decode_spooled_picture(std::move(spooled), work_for(req, caller));
    const auto store = request_store(req, caller);
    co_await save_recorded_photo(state, *store, id, image);
    co_return response::message_response("Author photo uploaded");
}

runtime::Task<void> download_author_photo(const AppState& state, std::int64_t author_id, std::string url,
                                          std::int64_t user) {
    // The address comes from an outside service: it gets the same guard as one a user typed.
    fetch::FetchOptions options;
    options.policy = remote_url_policy(state);
    options.max_body_bytes = co_await svc::max_upload_bytes(state.db);
    fetch::FetchResult got;
    std::optional<std::string> failure;
    try {
        got = co_await fetch::fetch(photo_http_client(), std::move(url), std::move(options));
    } catch (const ApiError& e) {
        failure = fmt::format("Failed to download author photo: {}", e.payload());
    } catch (const fetch::FetchError& e) {
        failure = e.kind() == fetch::FetchError::Kind::Transport ? fmt::format("Failed to download author photo: {}", e.what())
                                                                 : fmt::format("Failed to read photo: {}", e.what());
    }
    if (failure) throw ApiError::internal(*failure);
    folioark::media::image::DecodedImage image;
    try {
        image = co_await svc::decode_untrusted(std::move(got.body), runtime::FileWorkFor({}, user));
    } catch (const ApiError& e) {
        failure = e.payload();
    }
    if (failure) throw ApiError::internal(*failure);
    if (!state.blob) throw ApiError::internal("No object store for author photos");
    const auto store = request_store(state, user);
    co_await save_recorded_photo(state, *store, author_id, image);
}

runtime::Task<http::Response> photo_from_url(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<AuthorPhotoUrlQuery>(req);
    co_await guard_photo(state, caller, id);
    // The address is the caller's: only http and https, never an address of the server's own
    // networks (checked after resolution and for every redirect), one deadline for the whole
    // download and the upload limit on the bytes while they arrive.
    const auto limit = co_await svc::max_upload_bytes(state.db);
    fetch::FetchOptions options;
    options.policy = remote_url_policy(state);
    options.max_body_bytes = limit;
    fetch::FetchResult got;
    bool too_large = false;
    try {
        got = co_await fetch::fetch(photo_http_client(), query.url, std::move(options));
    } catch (const ApiError& e) {
        // The address refused before any byte was asked for.
        throw ApiError::bad_request(fmt::format("Failed to download image: {}", e.payload()));
    } catch (const fetch::FetchError& e) {
        switch (e.kind()) {
            case fetch::FetchError::Kind::Transport:
                throw ApiError::bad_request(fmt::format("Failed to download image: {}", e.what()));
            case fetch::FetchError::Kind::Read:
                throw ApiError::bad_request(fmt::format("Failed to read image response: {}", e.what()));
            case fetch::FetchError::Kind::TooLarge: too_large = true; break;
        }
    }
    if (too_large) co_await svc::check_max_upload_size(state.db, limit.value_or(0) + 1);
    // An error page goes to the decoder like any body and is refused there as no image.
    const auto image = co_await svc::decode_untrusted(std::move(got.body), work_for(req, caller));
    const auto store = request_store(req, caller);
    co_await save_recorded_photo(state, *store, id, image);
    co_return response::message_response("Author photo updated from URL");
}

}  // namespace folioark::api::authors
