/*
 * Answers picture requests for books, authors and bookdrop files. Book and author requests first
 * find the stored record of a JPEG; load_negotiated_image then picks the WebP form made from it or
 * the JPEG itself, and picture() adds the type and cache headers. Bookdrop covers take another
 * path: the cover is extracted from the waiting file and kept on local disk, where an empty marker
 * file remembers that a file has none. A picture that cannot be found ends as a NotFound error on
 * both paths.
 */
#include "api/media/media.hpp"

#include "api/auth/access.hpp"
#include "api/auth/extractors.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/blob/object_cache.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "media/cover/cover_store.hpp"
#include "media/processor/media_error.hpp"
#include "platform/http/extract.hpp"
#include "service/bookdrop/finalize.hpp"
#include "service/bookdrop/intake_record.hpp"
#include "service/covers/cover_sources.hpp"
#include "service/covers/webp_completion.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace folioark::api::media {

namespace {

namespace repo = core::repository;
namespace cover = folioark::media::cover;
using core::ApiError;

// Stored pictures may be reused for a day (86400 seconds), bookdrop covers for an hour.
constexpr std::string_view kDayCache = "public, max-age=86400";
constexpr std::string_view kHourCache = "public, max-age=3600";

http::Response picture(std::string bytes, std::string_view cache_control) {
    // The type is read before the bytes are moved into the response; a moved-from string could be
    // empty and would then be taken for a JPEG.
    const std::string type(sniff_image_type(bytes));
    auto out = http::Response::bytes(200, std::move(bytes), type);
    out.headers().set("Cache-Control", cache_control);
    out.headers().set("X-Content-Type-Options", "nosniff");
    return out;
}

// Only NotFound becomes nullopt, so the caller can fall back to another form or answer 404. Any
// other error goes through, so a failing store is not reported as a missing picture.
runtime::Task<std::optional<std::string>> read_variant(const core::blob::BlobStore& store, const core::blob::StoredRecord& record) {
    try {
        co_return co_await core::blob::get_bytes_cached(store, record);
    } catch (const ApiError& e) {
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
    }
    co_return std::nullopt;
}

runtime::Task<http::Response> serve_book_image(http::Request& req, const Caller& caller, BookPicture which) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const bool audiobook = which == BookPicture::AudiobookCover || which == BookPicture::AudiobookThumbnail;
    // The access check runs ahead of the row lookup within the same read.
    const auto book = co_await state.db.read([&caller, book_id](core::db::Connection& c) {
        auth::check_book_access(c, caller.user_id, book_id);
        return repo::book::find_by_id(c, book_id);
    });
    if (!book) throw ApiError::not_found("Image not found");
    // The key is not used here. That there is one shows that the row holds the hash for this kind
    // of picture, so the optional dereferenced for the version below has a value.
    if (!book_picture_key(*book, which, "jpg")) throw ApiError::not_found("Image not found");
    const std::string version = *(audiobook ? book->audiobook_cover_hash : book->book_cover_hash);
    // The version comes from the row alone, so an unchanged picture is answered before its record
    // is looked up or its bytes are read. A thumbnail shares the version of its cover.
    if (if_none_match_matches(req, version)) co_return http::Response::empty(304);
    auto record = co_await book_picture_record(state, *book, which, work_for(req, caller));
    const auto store = request_store(req, caller);
    auto image = co_await load_negotiated_image(state, *store, std::move(record), req);
    auto out = picture(std::move(image.bytes), kDayCache);
    // One address can yield WebP or JPEG depending on the Accept header, so shared caches must
    // keep the answers apart.
    out.headers().set("Vary", "Accept");
    const std::string tag = "\"" + version + "\"";
    // A hash with other bytes is sent without a tag. if_none_match_matches refuses such values
    // too, so the tag could never have matched.
    if (http::is_visible_ascii(tag)) out.headers().set("ETag", tag);
    co_return out;
}

runtime::Task<http::Response> serve_author_image(http::Request& req, const Caller& caller, bool thumbnail) {
    const AppState& state = app_state(req);
    const auto author_id = http::path_param<std::int64_t>(req, "authorId");
    const auto store = request_store(req, caller);
    if (!store) throw ApiError::not_found("Image not found");
    // A photo is its own source; its thumbnail must name it.
    std::optional<core::blob::StoredRecord> photo = co_await cover::author_photo_record(state.db, *store, author_id);
    if (thumbnail && photo) photo = co_await cover::derived_record(state.db, cover::author_thumbnail_key(author_id, "jpg"), photo->sha256);
    // A missing photo or thumbnail arrives here as nullopt and becomes the 404 of
    // load_negotiated_image.
    co_return co_await negotiated_image_response(state, *store, std::move(photo), req);
}

// The extension of a file name as a path reads it: after the last dot of the name, none for
// a name without one, starting with its only dot, or "..".
std::string lower_extension(std::string_view name) {
    // Directories are cut off first so that a dot in one is not taken for the extension:
    // "a.b/Title.EPUB" gives "epub", and "a.b/Title" gives nothing. Only ASCII letters are
    // lowered, whatever the locale.
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// An empty file gives an empty string, which callers must tell apart from nullopt, the answer for
// a file that cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Written under a temporary name and renamed, so a concurrent request never reads half a
// cover. Failures are ignored: the cache only saves work.
void write_cache_file(const std::filesystem::path& dir, const std::filesystem::path& file, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    static std::atomic<std::uint64_t> counter{0};
    // The counter gives each write in this process its own temporary name, so two requests caching
    // the same cover do not write into one file. The first write of "7-x.jpg" goes to
    // "7-x.jpg.tmp0", the next one to a name ending in ".tmp1". The suffix is added to the full
    // path, so the temporary file lies beside its target and the rename stays within one
    // directory.
    const auto temp = file.string() + fmt::format(".tmp{}", counter.fetch_add(1));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    std::filesystem::rename(temp, file, ec);
    // The removal reuses the error code, so a failure to clean up is dropped like the others.
    if (ec) std::filesystem::remove(temp, ec);
}

}  // namespace

std::string_view sniff_image_type(std::string_view b) {
    // RIFF is a container for other formats as well, so the form name at bytes 8 to 11 must match
    // too. Bytes 4 to 7 hold a length and are not compared.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
    if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
    return "image/jpeg";
}

bool accepts_webp(const http::Request& req) {
    const auto accept = req.header("accept");
    return accept && http::is_visible_ascii(*accept) && accept->find("image/webp") != std::string_view::npos;
}

bool if_none_match_matches(const http::Request& req, std::string_view version) {
    auto value = req.header("if-none-match");
    if (!value || !http::is_visible_ascii(*value)) return false;
    // With version abc, both "abc" in quotes and a bare abc match. For W/"abc" only the closing
    // quote is removed, since the value starts with W, so the comparison fails.
    std::string_view tag = *value;
    while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
    return tag == version;
}

runtime::Task<NegotiatedImage> load_negotiated_image(const AppState& state, const core::blob::BlobStore& store,
                                                     std::optional<core::blob::StoredRecord> jpeg, const http::Request& req) {
    if (!jpeg) throw ApiError::not_found("Image not found");
    if (accepts_webp(req)) {
        // Only a WebP form made from this very JPEG; another is left for the completion pass.
        const auto webp = co_await cover::derived_record(state.db, cover::webp_key_of(jpeg->key), jpeg->sha256);
        // There are three outcomes: a recorded and readable WebP is returned, a recorded one whose
        // object is gone falls through to the JPEG, and one with no matching record is noted
        // before the JPEG is sent. The note is awaited, so the request waits for it.
        if (webp) {
            if (auto bytes = co_await read_variant(store, *webp)) {
                std::string type(sniff_image_type(*bytes));
                co_return NegotiatedImage{std::move(*bytes), std::move(type)};
            }
        } else {
            co_await service::covers::note_missing_webp(state.db);
        }
    }
    if (auto bytes = co_await read_variant(store, *jpeg)) {
        std::string type(sniff_image_type(*bytes));
        co_return NegotiatedImage{std::move(*bytes), std::move(type)};
    }
    // Reached when the JPEG has a record but the store no longer has its object.
    throw ApiError::not_found("Image not found");
}

// Sets no ETag, unlike serve_book_image, so a client has no tag to revalidate with once the day is
// over.
runtime::Task<http::Response> negotiated_image_response(const AppState& state, const core::blob::BlobStore& store,
                                                        std::optional<core::blob::StoredRecord> jpeg, const http::Request& req) {
    auto image = co_await load_negotiated_image(state, store, std::move(jpeg), req);
    auto out = picture(std::move(image.bytes), kDayCache);
    out.headers().set("Vary", "Accept");
    co_return out;
}

http::Response image_response(std::string bytes) { return picture(std::move(bytes), kDayCache); }

// This and the next five handlers are not coroutines: they hand back the inner task, which keeps
// references to the request and the caller, so both must outlive it.
runtime::Task<http::Response> get_book_cover(http::Request& req, const Caller& caller) {
    return serve_book_image(req, caller, BookPicture::Cover);
}
runtime::Task<http::Response> get_book_thumbnail(http::Request& req, const Caller& caller) {
    return serve_book_image(req, caller, BookPicture::Thumbnail);
}
runtime::Task<http::Response> get_audiobook_cover(http::Request& req, const Caller& caller) {
    return serve_book_image(req, caller, BookPicture::AudiobookCover);
}
runtime::Task<http::Response> get_audiobook_thumbnail(http::Request& req, const Caller& caller) {
    return serve_book_image(req, caller, BookPicture::AudiobookThumbnail);
}
runtime::Task<http::Response> get_author_photo(http::Request& req, const Caller& caller) {
    return serve_author_image(req, caller, false);
}
runtime::Task<http::Response> get_author_thumbnail(http::Request& req, const Caller& caller) {
    return serve_author_image(req, caller, true);
}

runtime::Task<http::Response> get_bookdrop_cover(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto id = http::path_param<std::int64_t>(req, "bookdropId");
    // The route leaves this check to the handler, so it must stay ahead of the row lookup;
    // otherwise a caller without the right could tell existing ids from missing ones.
    if (!caller.has(auth::Permission::AccessBookdrop)) throw ApiError::forbidden("No permission to access bookdrop");
    const auto row =
        co_await state.db.read([id](core::db::Connection& c) { return repo::bookdrop_file::find_by_id(c, id); });
    if (!row) throw ApiError::not_found("Bookdrop file not found");

    const auto found = service::bookdrop::object_key_of(*row);
    if (!found) throw ApiError::not_found("Bookdrop file has no storage object");
    const std::string& key = *found;
    const std::string extension = lower_extension(row->file_name);
    auto record = service::bookdrop::intake_record(key, *row);
    if (!record) throw ApiError::not_found("Bookdrop file has no storage object");

    // Named by the intake file's record, not its id alone: servers of other catalogues that
    // share the cache directory give out the same ids.
    const auto dir = blob->cache_dir / "bookdrop_covers";
    // The tag must be taken before the record is moved into cache_object_locally. It is part of
    // both file names, so a cached cover or marker is found again only while the record gives the
    // same tag.
    const std::string tag = core::blob::record_tag(*record);
    const auto cover_file = dir / fmt::format("{}-{}.jpg", id, tag);
    const auto marker = dir / fmt::format("{}-{}.nocover", id, tag);
    // The lambdas given to runtime::blocking capture locals by reference, which holds because each
    // call is awaited at once.
    auto cached = co_await runtime::blocking([&] { return read_file(cover_file); });
    if (cached) co_return picture(std::move(*cached), kHourCache);
    // The marker's existence is the whole answer; its content is not read. It spares fetching the
    // file and extracting again for a file already known to have no cover.
    const bool no_cover = co_await runtime::blocking([&] {
        std::error_code ec;
        (void)std::filesystem::symlink_status(marker, ec);
        return !ec;
    });
    if (no_cover) throw ApiError::not_found("Bookdrop file has no embedded cover");

    const auto local =
        co_await core::blob::cache_object_locally(*blob, std::move(*record), fmt::format("bookdrop-{}.{}", id, extension));

    std::string upper = extension;
    // The extractor is given the extension in capitals, "epub" as "EPUB", or an empty string for a
    // name without one. The cast to unsigned char is needed because toupper is undefined for
    // negative values other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::optional<std::string> jpeg;
    try {
        jpeg = co_await service::covers::extract_cover_jpeg_limited(upper, local, req.client_gone(),
                                                                    service::covers::kExtractionTimeLimit,
                                                                    runtime::CallerKey::user(caller.user_id));
    } catch (const folioark::media::processor::MediaError& e) {
        // An unsupported format counts as having no cover: jpeg stays empty and the marker is
        // written below. Other media errors become an internal error and leave no marker, so the
        // next request tries the extraction again.
        if (e.kind() != folioark::media::processor::MediaErrorKind::UnsupportedFormat) {
            throw ApiError::internal(fmt::format("Cover extraction failed: {}", e.what()));
        }
    }
    if (!jpeg) {
        co_await runtime::blocking([&] { write_cache_file(dir, marker, ""); });
        throw ApiError::not_found("Bookdrop file has no embedded cover");
    }
    // The cache file is written before the bytes are moved into the response. Since write failures
    // are ignored, the client gets the cover even when it could not be cached.
    co_await runtime::blocking([&] { write_cache_file(dir, cover_file, *jpeg); });
    auto out = http::Response::bytes(200, std::move(*jpeg), "image/jpeg");
    out.headers().set("Cache-Control", kHourCache);
    out.headers().set("X-Content-Type-Options", "nosniff");
    co_return out;
}

}  // namespace folioark::api::media
