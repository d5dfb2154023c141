#include "media/cover/cover_store.hpp"

#include "core/blob/file_hash.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/stored_check.hpp"
#include "core/repository/book.hpp"
#include "core/repository/stored_object.hpp"
#include "core/error/api_error.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/busy.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/places.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>

namespace folioark::media::cover {
namespace {

using core::ApiError;

constexpr std::string_view kCoverStoreTarget = "folioark_media::cover";

constexpr Size kCoverBound{1000, 1500};
constexpr Size kThumbnail{250, 350};
constexpr Size kAuthorBound{400, 600};
constexpr Size kAuthorThumbnail{200, 300};

using runtime::error_text;

std::atomic<bool> webp_deferred{false};

// The most a picture an older version stored without a record may hold to be taken on first use.
constexpr std::uint64_t kMaxPictureBytes = 32 * 1024 * 1024;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The picture to size: the caller's pixels, borrowed for the save.
struct Source {
    RasterView view;
};

Source source_of(const image::DecodedImage& image) { return {view_of(image)}; }
Source source_of(const Raster& image) { return {view_of(image)}; }

void refuse_empty(const Source& source) {
    if (source.view.width == 0 || source.view.height == 0) {
        throw ApiError::internal("Failed to encode JPEG: the image has no pixels");
    }
}

// Encodes one picture as JPEG and WebP (on the blocking pool) and writes both, the JPEG
// first; returns the JPEG bytes and the records of what was written. The JPEG's record names
// `jpeg_source` (what it was made from, when it is derived), the WebP's names the JPEG.
runtime::Task<StoredPictures> store_view(const core::blob::BlobStore& store, RasterView image, std::string jpeg_key,
                                         std::string webp_key, std::optional<std::string> jpeg_source) {
    auto jpeg_job = [&] { return encode_jpeg(image); };
    StoredPictures out;
    out.jpeg = co_await runtime::blocking(std::move(jpeg_job));
    std::optional<std::string> jpeg_type = "image/jpeg";
    // A store that acknowledged the picture without keeping it would leave the old one served
    // under a hash that names the new one: the save fails instead.
    // Each form goes under a version key of its own: the pictures served until the caller records
    // these stay whole whatever happens to this save.
    std::string jpeg_version = core::blob::key_for_new_object(jpeg_key);
    out.writes.push_back(core::blob::note_write(jpeg_version));
    auto jpeg_record = co_await core::blob::put_bytes_verified(store, std::move(jpeg_version), out.jpeg,
                                                               std::move(jpeg_type), "picture");
    jpeg_record.source_sha256 = std::move(jpeg_source);
    const std::string jpeg_sha256 = jpeg_record.sha256;
    out.records.push_back(std::move(jpeg_record));
    if (webp_deferred.load(std::memory_order_relaxed)) co_return out;

    std::optional<std::string> webp;
    std::exception_ptr failure;
    try {
        auto webp_job = [&] { return encode_webp(image); };
        webp = co_await runtime::blocking(std::move(webp_job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(kCoverStoreTarget, "Failed to encode WebP variant", {{"key", webp_key}, {"error", error_text(failure)}});
        co_return out;
    }
    try {
        std::optional<std::string> webp_type = "image/webp";
        std::string webp_version = core::blob::key_for_new_object(webp_key);
        out.writes.push_back(core::blob::note_write(webp_version));
        auto webp_record = co_await core::blob::put_bytes_verified(store, std::move(webp_version), std::move(*webp),
                                                                   std::move(webp_type), "picture");
        webp_record.source_sha256 = jpeg_sha256;
        out.records.push_back(std::move(webp_record));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The save fails, so that the request that asked for it says so (an import keeps its
        // repair mark); nothing of it is recorded, and the previous pictures stay served.
        log::warn(kCoverStoreTarget, "Failed to store WebP variant", {{"key", webp_key}, {"error", error_text(failure)}});
        std::rethrow_exception(failure);
    }
    co_return out;
}

// Stores the picture fitted within `bound` under the two keys. A picture that already fits is
// encoded from the caller's pixels, without a copy.
runtime::Task<StoredPictures> store_fitted(const core::blob::BlobStore& store, const Source& source, Size bound,
                                           std::string jpeg_key, std::string webp_key) {
    refuse_empty(source);
    if (!fit_within(source.view.size(), bound)) {
        co_return co_await store_view(store, source.view, std::move(jpeg_key), std::move(webp_key), std::nullopt);
    }
    auto size_job = [&] { return resize_to_fit(source.view, bound); };
    const Raster sized = co_await runtime::blocking(std::move(size_job));
    co_return co_await store_view(store, view_of(sized), std::move(jpeg_key), std::move(webp_key), std::nullopt);
}

runtime::Task<StoredPictures> store_filled(const core::blob::BlobStore& store, const Source& source, Size target,
                                           std::string jpeg_key, std::string webp_key,
                                           std::optional<std::string> jpeg_source) {
    refuse_empty(source);
    auto size_job = [&] { return fill_crop(source.view, target); };
    const Raster sized = co_await runtime::blocking(std::move(size_job));
    co_return co_await store_view(store, view_of(sized), std::move(jpeg_key), std::move(webp_key), std::move(jpeg_source));
}

runtime::Task<SavedCover> save_cover(const core::blob::BlobStore& store, Source source, std::string jpeg_key,
                                     std::string webp_key) {
    auto permit = co_await acquire_pipeline_place(store);
    auto stored = co_await store_fitted(store, source, kCoverBound, std::move(jpeg_key), std::move(webp_key));
    SavedCover out;
    out.hash = stored.records.front().sha256;
    out.records = std::move(stored.records);
    out.writes = std::move(stored.writes);
    co_return out;
}

runtime::Task<StoredPictures> save_thumbnail(const core::blob::BlobStore& store, Source source,
                                                                   std::string jpeg_key, std::string webp_key,
                                                                   std::string cover_hash) {
    auto permit = co_await acquire_pipeline_place(store);
    auto stored = co_await store_filled(store, source, kThumbnail, std::move(jpeg_key), std::move(webp_key),
                                        std::move(cover_hash));
    co_return stored;
}

runtime::Task<StoredPictures> save_author(const core::blob::BlobStore& store,
                                                                 std::int64_t author_id, Source source) {
    // One permit covers both pictures of the author.
    auto permit = co_await acquire_pipeline_place(store);
    auto photo = co_await store_fitted(store, source, kAuthorBound, author_photo_key(author_id, "jpg"),
                                       author_photo_key(author_id, "webp"));
    // The thumbnail is cut from the caller's picture, not from the sized photo.
    auto thumbnail = co_await store_filled(store, source, kAuthorThumbnail, author_thumbnail_key(author_id, "jpg"),
                                           author_thumbnail_key(author_id, "webp"), photo.records.front().sha256);
    for (auto& record : thumbnail.records) photo.records.push_back(std::move(record));
    for (auto& write : thumbnail.writes) photo.writes.push_back(std::move(write));
    co_return photo;
}

runtime::Task<bool> delete_all(core::blob::DeletionRound& round, std::vector<std::string> keys, std::string_view message) {
    bool all = true;
    for (auto& key : keys) {
        auto deletion = round.remove(key);
        const auto removal = co_await std::move(deletion);
        if (removal.done) continue;
        all = false;
        if (removal.tried) log::warn(kCoverStoreTarget, message, {{"key", key}, {"error", removal.error}});
    }
    co_return all;
}

}  // namespace

runtime::SharedPlaces& pipeline_places() {
    // A function-local static: its initialisation is safe when several saves arrive first at once.
    static const std::shared_ptr<runtime::SharedPlaces> places = runtime::make_places(runtime::Place::CoverPipeline);
    return *places;
}

runtime::Task<runtime::SharedPlace> acquire_pipeline_place(const core::blob::BlobStore& store) {
    auto& places = pipeline_places();
    const auto& caller = store.caller();
    if (auto now = places.try_take(caller.key)) co_return std::move(*now);
    // A task's save waits in turn; a request's is refused past its share, or waits no longer
    // than the store lets it wait for the store.
    if (!caller.request || store.permit_timeout.count() <= 0) {
        auto waiting = places.take(caller.key, {}, caller.request ? runtime::WhenFull::Refuse : runtime::WhenFull::Wait);
        try {
            co_return co_await std::move(waiting);
        } catch (const runtime::ServerBusy& refused) {
            if (refused.status() == 429) throw ApiError::too_many_requests(refused.what());
            throw ApiError::busy(refused.what());
        }
    }
    std::optional<runtime::SharedPlace> place;
    try {
        auto waiting = places.take_within(caller.key, {}, store.permit_timeout);
        place = co_await std::move(waiting);
    } catch (const runtime::ServerBusy& refused) {
        if (refused.status() == 429) throw ApiError::too_many_requests(refused.what());
        throw ApiError::busy(refused.what());
    }
    if (!place) throw ApiError::busy(places.rules().busy_text);
    co_return std::move(*place);
}

std::string book_cover_key(std::int64_t book_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::Cover, std::to_string(book_id), extension);
}
std::string book_thumbnail_key(std::int64_t book_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::Thumbnail, std::to_string(book_id), extension);
}
std::string audiobook_cover_key(std::int64_t book_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::AudiobookCover, std::to_string(book_id), extension);
}
std::string audiobook_thumbnail_key(std::int64_t book_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::AudiobookThumbnail, std::to_string(book_id), extension);
}
std::string author_photo_key(std::int64_t author_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::AuthorPhoto, std::to_string(author_id), extension);
}
std::string author_thumbnail_key(std::int64_t author_id, std::string_view extension) {
    return core::blob::layout_key(core::blob::ObjectKind::AuthorThumbnail, std::to_string(author_id), extension);
}

runtime::Task<StoredPictures> store_jpeg_with_webp_variant(const core::blob::BlobStore& store, const Raster& image,
                                                           std::string jpeg_key, std::string webp_key) {
    co_return co_await store_view(store, view_of(image), std::move(jpeg_key), std::move(webp_key), std::nullopt);
}

runtime::Task<SavedCover> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                          const image::DecodedImage& image) {
    return save_cover(store, source_of(image), book_cover_key(book_id, "jpg"), book_cover_key(book_id, "webp"));
}
runtime::Task<SavedCover> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id, const Raster& image) {
    return save_cover(store, source_of(image), book_cover_key(book_id, "jpg"), book_cover_key(book_id, "webp"));
}
runtime::Task<SavedCover> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                               const image::DecodedImage& image) {
    return save_cover(store, source_of(image), audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"));
}
runtime::Task<SavedCover> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                               const Raster& image) {
    return save_cover(store, source_of(image), audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"));
}
runtime::Task<StoredPictures> save_book_thumbnail(const core::blob::BlobStore& store,
                                                  std::int64_t book_id,
                                                  const image::DecodedImage& image,
                                                  std::string cover_hash) {
    return save_thumbnail(store, source_of(image), book_thumbnail_key(book_id, "jpg"), book_thumbnail_key(book_id, "webp"),
                          std::move(cover_hash));
}
runtime::Task<StoredPictures> save_book_thumbnail(const core::blob::BlobStore& store,
                                                  std::int64_t book_id, const Raster& image,
                                                  std::string cover_hash) {
    return save_thumbnail(store, source_of(image), book_thumbnail_key(book_id, "jpg"), book_thumbnail_key(book_id, "webp"),
                          std::move(cover_hash));
}
runtime::Task<StoredPictures> save_audiobook_thumbnail(const core::blob::BlobStore& store,
                                                       std::int64_t book_id,
                                                       const image::DecodedImage& image,
                                                       std::string cover_hash) {
    return save_thumbnail(store, source_of(image), audiobook_thumbnail_key(book_id, "jpg"),
                          audiobook_thumbnail_key(book_id, "webp"), std::move(cover_hash));
}
runtime::Task<StoredPictures> save_audiobook_thumbnail(const core::blob::BlobStore& store,
                                                       std::int64_t book_id, const Raster& image,
                                                       std::string cover_hash) {
    return save_thumbnail(store, source_of(image), audiobook_thumbnail_key(book_id, "jpg"),
                          audiobook_thumbnail_key(book_id, "webp"), std::move(cover_hash));
}
runtime::Task<StoredPictures> save_author_photo(const core::blob::BlobStore& store,
                                                std::int64_t author_id,
                                                const image::DecodedImage& image) {
    return save_author(store, author_id, source_of(image));
}
runtime::Task<StoredPictures> save_author_photo(const core::blob::BlobStore& store,
                                                std::int64_t author_id, const Raster& image) {
    return save_author(store, author_id, source_of(image));
}

void defer_webp_variants(bool deferred) { webp_deferred.store(deferred, std::memory_order_relaxed); }
bool webp_variants_deferred() { return webp_deferred.load(std::memory_order_relaxed); }

std::string webp_key_of(std::string_view jpeg_key) {
    std::string key = core::blob::name_of_key(jpeg_key);
    if (key.ends_with(".jpg")) key.resize(key.size() - 4);
    return key + ".webp";
}

runtime::Task<std::optional<core::blob::StoredRecord>> derived_record(const core::db::Database& db, std::string key,
                                                                      std::string source_sha256) {
    auto record = co_await core::blob::find_record(db, std::move(key));
    if (!record || !record->source_sha256 || lower_ascii(*record->source_sha256) != lower_ascii(source_sha256)) {
        co_return std::nullopt;
    }
    co_return record;
}

runtime::Task<std::optional<core::blob::StoredRecord>> cover_record(const core::db::Database& db,
                                                                    const core::blob::BlobStore& store,
                                                                    std::string jpeg_key, std::string cover_hash) {
    if (cover_hash.empty()) co_return std::nullopt;
    auto record = co_await core::blob::find_record(db, jpeg_key);
    if (record && lower_ascii(record->sha256) == lower_ascii(cover_hash)) co_return record;
    // A cover an older version stored without a record, or one the record does not describe
    // (a restore, another holder of the id): taken only when its bytes have the book's hash.
    const std::string expected = lower_ascii(cover_hash);
    std::function<bool(std::string_view)> accept = [&expected](std::string_view data) {
        return core::blob::sha256_hex(data) == expected;
    };
    auto adopting = core::blob::adopt_unrecorded(db, store, jpeg_key, kMaxPictureBytes, std::move(accept));
    const auto adopted = co_await std::move(adopting);
    if (!adopted) co_return std::nullopt;
    co_return co_await core::blob::find_record(db, std::move(jpeg_key));
}

runtime::Task<std::optional<core::blob::StoredRecord>> thumbnail_record(const core::db::Database& db,
                                                                        const core::blob::BlobStore& store,
                                                                        std::string thumbnail_key, std::string cover_key,
                                                                        std::string cover_hash, runtime::FileWorkFor requester) {
    if (auto record = co_await derived_record(db, thumbnail_key, cover_hash)) co_return record;
    auto cover = co_await cover_record(db, store, cover_key, cover_hash);
    if (!cover) co_return std::nullopt;
    auto reading = core::blob::read_if_present(store, *cover);
    const auto jpeg = co_await std::move(reading);
    if (!jpeg) co_return std::nullopt;
    // Made again from the checked cover, as a save would have cut it. A cover that cannot be
    // cut (not a picture the decoder takes) leaves the book without a thumbnail.
    auto permit = co_await acquire_pipeline_place(store);
    auto decode_job = [&] {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size());
        return image::decode(bytes);
    };
    std::optional<image::DecodedImage> decoded;
    std::exception_ptr failure;
    try {
        decoded = co_await image::decode_work(std::move(decode_job), std::move(requester));
    } catch (...) {
        failure = std::current_exception();
    }
    // A busy pool or a client gone says nothing of the cover: the reader is answered so.
    if (runtime::given_up(failure)) std::rethrow_exception(failure);
    if (failure) {
        log::warn(kCoverStoreTarget, "Failed to cut a thumbnail from its cover",
                  {{"key", thumbnail_key}, {"error", error_text(failure)}});
        co_return std::nullopt;
    }
    auto stored = co_await store_filled(store, source_of(*decoded), kThumbnail, thumbnail_key, webp_key_of(thumbnail_key),
                                        cover_hash);
    // Recorded only while the cover it was cut from is still the one recorded: a cover change
    // that committed meanwhile keeps the thumbnail it recorded with it, and a deleted book
    // (its records gone) gets none.
    auto recording = core::blob::record_versions(db, store, stored.records,
                                                 core::blob::RecordingCheck::of_source(cover_key, cover_hash));
    if (co_await std::move(recording) != core::blob::Recording::Recorded) co_return std::nullopt;
    log::info(kCoverStoreTarget, "Made a thumbnail again from its cover", {{"key", thumbnail_key}});
    co_return stored.records.front();
}

namespace {

// Whether `data` is a JPEG that the decoder takes whole, within the pixels of an author photo
// as saves make it (which keeps the check small enough to run where the read ends).
bool decodes_as_jpeg(std::string_view data) {
    if (data.size() < 4 || static_cast<unsigned char>(data[0]) != 0xFF || static_cast<unsigned char>(data[1]) != 0xD8 ||
        static_cast<unsigned char>(data[2]) != 0xFF) {
        return false;
    }
    try {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        image::DecodeLimits limits;
        limits.max_pixels = std::uint64_t{kAuthorBound.width} * kAuthorBound.height;
        const image::DecodedImage decoded = image::decode(bytes, limits);
        return decoded.source_format == image::ImageFormat::Jpeg && decoded.width > 0 && decoded.height > 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The check as file work, its place of the image gate taken first: the read that asks it runs
// on a thread that must not decode.
std::function<runtime::Task<bool>(std::string_view)> decodes_as_jpeg_check() {
    return [](std::string_view data) -> runtime::Task<bool> {
        auto job = [data] { return decodes_as_jpeg(data); };
        auto checking = image::decode_work(job);
        co_return co_await std::move(checking);
    };
}

}  // namespace

runtime::Task<std::optional<core::blob::StoredRecord>> author_photo_record(const core::db::Database& db,
                                                                           const core::blob::BlobStore& store,
                                                                           std::int64_t author_id) {
    const std::string photo_key = author_photo_key(author_id, "jpg");
    const std::string thumbnail_key = author_thumbnail_key(author_id, "jpg");
    auto photo = co_await core::blob::find_record(db, photo_key);
    if (!photo) {
        auto permit = co_await acquire_pipeline_place(store);
        auto accept = decodes_as_jpeg_check();
        auto adopting = core::blob::adopt_unrecorded(db, store, photo_key, kMaxPictureBytes, std::move(accept));
        if (!co_await std::move(adopting)) co_return std::nullopt;
        photo = co_await core::blob::find_record(db, photo_key);
        if (!photo) co_return std::nullopt;
        log::info(kCoverStoreTarget, "Took an author photo stored without a record", {{"key", photo_key}});
    }
    if (co_await core::blob::find_record(db, thumbnail_key)) co_return photo;
    // The thumbnail an older version cut with the photo: taken as made from it.
    auto permit = co_await acquire_pipeline_place(store);
    auto accept = decodes_as_jpeg_check();
    auto adopting =
        core::blob::adopt_unrecorded(db, store, thumbnail_key, kMaxPictureBytes, std::move(accept), photo->sha256);
    co_await std::move(adopting);
    co_return photo;
}

runtime::Task<std::size_t> complete_webp_variants(const core::db::Database& db, const core::blob::BlobStore& store,
                                                  std::int64_t book_id) {
    const auto book = co_await db.read([book_id](core::db::Connection& c) { return core::repository::book::find_by_id(c, book_id); });
    if (!book) co_return 0;
    struct Picture {
        std::string jpeg_key;
        std::optional<std::string> cover_hash;
        bool thumbnail;
    };
    const std::array<Picture, 4> pictures{{
        {book_cover_key(book_id, "jpg"), book->book_cover_hash, false},
        {book_thumbnail_key(book_id, "jpg"), book->book_cover_hash, true},
        {audiobook_cover_key(book_id, "jpg"), book->audiobook_cover_hash, false},
        {audiobook_thumbnail_key(book_id, "jpg"), book->audiobook_cover_hash, true},
    }};
    std::size_t written = 0;
    for (const auto& picture : pictures) {
        if (!picture.cover_hash || picture.cover_hash->empty()) continue;
        const std::string webp_key = webp_key_of(picture.jpeg_key);
        std::exception_ptr failure;
        try {
            // The JPEG is the checked source; a WebP that names another is made again from it. A
            // thumbnail that is not there to be checked is left to be cut when it is asked for.
            auto finding = picture.thumbnail ? derived_record(db, picture.jpeg_key, *picture.cover_hash)
                                             : cover_record(db, store, picture.jpeg_key, *picture.cover_hash);
            const auto jpeg_record = co_await std::move(finding);
            if (!jpeg_record) continue;
            // A recorded form is kept only while the store still holds an object of its size.
            if (const auto form = co_await derived_record(db, webp_key, jpeg_record->sha256)) {
                std::optional<core::blob::ObjectMetadata> held;
                try {
                    held = co_await store.head(form->key);
                } catch (const ApiError& e) {
                    if (e.kind() != core::ApiErrorKind::NotFound) throw;
                }
                if (held && held->size == form->size) continue;
            }
            auto permit = co_await acquire_pipeline_place(store);
            auto reading = core::blob::read_if_present(store, *jpeg_record);
            const auto jpeg = co_await std::move(reading);
            if (!jpeg) continue;
            auto encode_job = [&] {
                const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size());
                const image::DecodedImage decoded = image::decode(bytes);
                return encode_webp(view_of(decoded));
            };
            std::string webp = co_await image::decode_work(std::move(encode_job));
            // Recorded only while its JPEG is still the one recorded: a cover changed meanwhile
            // (by this process or another) keeps the WebP made from its own JPEG.
            auto check = core::blob::RecordingCheck::book(book_id).made_from(picture.jpeg_key, jpeg_record->sha256);
            auto storing = core::blob::put_recorded(db, store, webp_key, std::move(webp), "image/webp", "picture",
                                                    std::move(check), jpeg_record->sha256);
            if (!co_await std::move(storing)) {
                log::info(kCoverStoreTarget, "WebP variant not recorded: its picture changed meanwhile", {{"key", webp_key}});
                continue;
            }
            ++written;
        } catch (...) {
            failure = std::current_exception();
        }
        // File work refused because the server stops: the rest is not made now, and the caller
        // keeps what marks the companions as owed.
        if (runtime::given_up(failure)) std::rethrow_exception(failure);
        if (failure) {
            log::warn(kCoverStoreTarget, "Failed to complete WebP variant", {{"key", webp_key}, {"error", error_text(failure)}});
        }
    }
    co_return written;
}

runtime::Task<bool> delete_book_covers(const core::blob::BlobStore& store, std::int64_t book_id) {
    core::blob::DeletionRound round(store);
    auto deleting = delete_book_covers(round, book_id);
    co_return co_await std::move(deleting);
}

std::vector<std::string> book_picture_keys(std::int64_t book_id) {
    return {book_cover_key(book_id, "jpg"),      book_cover_key(book_id, "webp"),
            book_thumbnail_key(book_id, "jpg"),  book_thumbnail_key(book_id, "webp"),
            audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"),
            audiobook_thumbnail_key(book_id, "jpg"), audiobook_thumbnail_key(book_id, "webp")};
}

runtime::Task<bool> delete_book_covers(core::blob::DeletionRound& round, std::int64_t book_id) {
    return delete_all(round, book_picture_keys(book_id), "Failed to delete cover artifact");
}

runtime::Task<void> delete_author_photo(const core::blob::BlobStore& store, std::int64_t author_id) {
    core::blob::DeletionRound round(store);
    auto deleting = delete_author_photo(round, author_id);
    co_await std::move(deleting);
}

std::vector<std::string> author_picture_keys(std::int64_t author_id) {
    return {author_photo_key(author_id, "jpg"), author_photo_key(author_id, "webp"), author_thumbnail_key(author_id, "jpg"),
            author_thumbnail_key(author_id, "webp")};
}

runtime::Task<void> delete_author_photo(core::blob::DeletionRound& round, std::int64_t author_id) {
    co_await delete_all(round, author_picture_keys(author_id), "Failed to delete author image artifact");
}

namespace {

// Removes the records of `names` and returns every key to delete: the versions they served,
// then the names themselves (objects an older version wrote in place). Records that cannot be
// removed keep their objects: nothing is deleted that a record may still name.
runtime::Task<std::vector<std::string>> forget_records(const core::db::Database& db, std::vector<std::string> names) {
    std::vector<std::string> keys;
    try {
        keys = co_await db.write([&names](core::db::Connection& c) {
            std::vector<std::string> served;
            for (const auto& name : names) {
                auto key = core::repository::stored_object::remove(c, name);
                if (key && *key != name) served.push_back(std::move(*key));
            }
            return served;
        });
    } catch (const std::exception& e) {
        log::warn(kCoverStoreTarget, "Failed to remove picture records; their objects stay", {{"error", e.what()}});
        co_return keys;
    }
    for (auto& name : names) keys.push_back(std::move(name));
    co_return keys;
}

}  // namespace

runtime::Task<bool> delete_book_covers(const core::db::Database& db, core::blob::DeletionRound& round,
                                       std::int64_t book_id) {
    auto keys = co_await forget_records(db, book_picture_keys(book_id));
    co_return co_await delete_all(round, std::move(keys), "Failed to delete cover artifact");
}

runtime::Task<void> delete_author_photo(const core::db::Database& db, core::blob::DeletionRound& round,
                                        std::int64_t author_id) {
    auto keys = co_await forget_records(db, author_picture_keys(author_id));
    co_await delete_all(round, std::move(keys), "Failed to delete author image artifact");
}

}  // namespace folioark::media::cover
