#include "media/cover/cover_store.hpp"

#include "core/blob/file_hash.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>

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
// first; returns the JPEG bytes written.
runtime::Task<std::string> store_view(const core::blob::BlobStore& store, RasterView image, std::string jpeg_key,
                                      std::string webp_key) {
    auto jpeg_job = [&] { return encode_jpeg(image); };
    std::string jpeg = co_await runtime::blocking(std::move(jpeg_job));
    std::optional<std::string> jpeg_type = "image/jpeg";
    // A store that acknowledged the picture without keeping it would leave the old one served
    // under a hash that names the new one: the save fails instead.
    co_await core::blob::put_bytes_verified(store, std::move(jpeg_key), jpeg, std::move(jpeg_type), "picture");
    if (webp_deferred.load(std::memory_order_relaxed)) co_return jpeg;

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
        co_return jpeg;
    }
    try {
        std::optional<std::string> webp_type = "image/webp";
        co_await core::blob::put_bytes_verified(store, webp_key, std::move(*webp), std::move(webp_type), "picture");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The WebP of the previous picture would be served beside the new JPEG: the save fails,
        // so that the request that asked for it says so (an import keeps its repair mark).
        log::warn(kCoverStoreTarget, "Failed to store WebP variant", {{"key", webp_key}, {"error", error_text(failure)}});
        std::rethrow_exception(failure);
    }
    co_return jpeg;
}

// Stores the picture fitted within `bound` under the two keys; returns the JPEG bytes. A
// picture that already fits is encoded from the caller's pixels, without a copy.
runtime::Task<std::string> store_fitted(const core::blob::BlobStore& store, const Source& source, Size bound,
                                        std::string jpeg_key, std::string webp_key) {
    refuse_empty(source);
    if (!fit_within(source.view.size(), bound)) {
        co_return co_await store_view(store, source.view, std::move(jpeg_key), std::move(webp_key));
    }
    auto size_job = [&] { return resize_to_fit(source.view, bound); };
    const Raster sized = co_await runtime::blocking(std::move(size_job));
    co_return co_await store_view(store, view_of(sized), std::move(jpeg_key), std::move(webp_key));
}

runtime::Task<void> store_filled(const core::blob::BlobStore& store, const Source& source, Size target,
                                 std::string jpeg_key, std::string webp_key) {
    refuse_empty(source);
    auto size_job = [&] { return fill_crop(source.view, target); };
    const Raster sized = co_await runtime::blocking(std::move(size_job));
    co_await store_view(store, view_of(sized), std::move(jpeg_key), std::move(webp_key));
}

runtime::Task<std::string> save_cover(const core::blob::BlobStore& store, Source source, std::string jpeg_key,
                                      std::string webp_key) {
    auto permit = co_await acquire_pipeline_permit();
    const std::string jpeg = co_await store_fitted(store, source, kCoverBound, std::move(jpeg_key), std::move(webp_key));
    auto hash_job = [&] { return core::blob::sha256_hex(jpeg); };
    co_return co_await runtime::blocking(std::move(hash_job));
}

runtime::Task<void> save_thumbnail(const core::blob::BlobStore& store, Source source, std::string jpeg_key,
                                   std::string webp_key) {
    auto permit = co_await acquire_pipeline_permit();
    co_await store_filled(store, source, kThumbnail, std::move(jpeg_key), std::move(webp_key));
}

runtime::Task<void> save_author(const core::blob::BlobStore& store, std::int64_t author_id, Source source) {
    // One permit covers both pictures of the author.
    auto permit = co_await acquire_pipeline_permit();
    co_await store_fitted(store, source, kAuthorBound, author_photo_key(author_id, "jpg"), author_photo_key(author_id, "webp"));
    // The thumbnail is cut from the caller's picture, not from the sized photo.
    co_await store_filled(store, source, kAuthorThumbnail, author_thumbnail_key(author_id, "jpg"),
                          author_thumbnail_key(author_id, "webp"));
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

std::size_t pipeline_permits_for(std::optional<std::size_t> cpus) {
    if (!cpus || *cpus == 0) return 8;
    return std::clamp<std::size_t>(*cpus * 2, 2, 32);
}

runtime::Semaphore& pipeline_semaphore() {
    // A function-local static: its initialisation is safe when several saves arrive first at once.
    static runtime::Semaphore semaphore(pipeline_permits_for(runtime::available_cpus()));
    return semaphore;
}

runtime::Task<runtime::Semaphore::Permit> acquire_pipeline_permit() { return pipeline_semaphore().acquire(1); }

std::string book_cover_key(std::int64_t book_id, std::string_view extension) {
    return fmt::format("covers/{}.{}", book_id, extension);
}
std::string book_thumbnail_key(std::int64_t book_id, std::string_view extension) {
    return fmt::format("thumbnails/{}.{}", book_id, extension);
}
std::string audiobook_cover_key(std::int64_t book_id, std::string_view extension) {
    return fmt::format("covers/audiobook_{}.{}", book_id, extension);
}
std::string audiobook_thumbnail_key(std::int64_t book_id, std::string_view extension) {
    return fmt::format("thumbnails/audiobook_{}.{}", book_id, extension);
}
std::string author_photo_key(std::int64_t author_id, std::string_view extension) {
    return fmt::format("authors/{}.{}", author_id, extension);
}
std::string author_thumbnail_key(std::int64_t author_id, std::string_view extension) {
    return fmt::format("authors/{}_thumb.{}", author_id, extension);
}

runtime::Task<std::string> store_jpeg_with_webp_variant(const core::blob::BlobStore& store, const Raster& image,
                                                         std::string jpeg_key, std::string webp_key) {
    co_return co_await store_view(store, view_of(image), std::move(jpeg_key), std::move(webp_key));
}

runtime::Task<std::string> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                           const image::DecodedImage& image) {
    return save_cover(store, source_of(image), book_cover_key(book_id, "jpg"), book_cover_key(book_id, "webp"));
}
runtime::Task<std::string> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id, const Raster& image) {
    return save_cover(store, source_of(image), book_cover_key(book_id, "jpg"), book_cover_key(book_id, "webp"));
}
runtime::Task<std::string> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                                const image::DecodedImage& image) {
    return save_cover(store, source_of(image), audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"));
}
runtime::Task<std::string> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                                const Raster& image) {
    return save_cover(store, source_of(image), audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"));
}
runtime::Task<void> save_book_thumbnail(const core::blob::BlobStore& store, std::int64_t book_id,
                                        const image::DecodedImage& image) {
    return save_thumbnail(store, source_of(image), book_thumbnail_key(book_id, "jpg"), book_thumbnail_key(book_id, "webp"));
}
runtime::Task<void> save_book_thumbnail(const core::blob::BlobStore& store, std::int64_t book_id, const Raster& image) {
    return save_thumbnail(store, source_of(image), book_thumbnail_key(book_id, "jpg"), book_thumbnail_key(book_id, "webp"));
}
runtime::Task<void> save_audiobook_thumbnail(const core::blob::BlobStore& store, std::int64_t book_id,
                                             const image::DecodedImage& image) {
    return save_thumbnail(store, source_of(image), audiobook_thumbnail_key(book_id, "jpg"),
                          audiobook_thumbnail_key(book_id, "webp"));
}
runtime::Task<void> save_audiobook_thumbnail(const core::blob::BlobStore& store, std::int64_t book_id,
                                             const Raster& image) {
    return save_thumbnail(store, source_of(image), audiobook_thumbnail_key(book_id, "jpg"),
                          audiobook_thumbnail_key(book_id, "webp"));
}
runtime::Task<void> save_author_photo(const core::blob::BlobStore& store, std::int64_t author_id,
                                      const image::DecodedImage& image) {
    return save_author(store, author_id, source_of(image));
}
runtime::Task<void> save_author_photo(const core::blob::BlobStore& store, std::int64_t author_id, const Raster& image) {
    return save_author(store, author_id, source_of(image));
}

void defer_webp_variants(bool deferred) { webp_deferred.store(deferred, std::memory_order_relaxed); }
bool webp_variants_deferred() { return webp_deferred.load(std::memory_order_relaxed); }

runtime::Task<std::size_t> complete_webp_variants(const core::blob::BlobStore& store, std::int64_t book_id) {
    const std::array<std::pair<std::string, std::string>, 4> pictures{{
        {book_cover_key(book_id, "jpg"), book_cover_key(book_id, "webp")},
        {book_thumbnail_key(book_id, "jpg"), book_thumbnail_key(book_id, "webp")},
        {audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp")},
        {audiobook_thumbnail_key(book_id, "jpg"), audiobook_thumbnail_key(book_id, "webp")},
    }};
    std::size_t written = 0;
    for (const auto& [jpeg_key, webp_key] : pictures) {
        std::exception_ptr failure;
        try {
            auto has_webp = store.exists(webp_key);
            if (co_await std::move(has_webp)) continue;
            auto has_jpeg = store.exists(jpeg_key);
            if (!co_await std::move(has_jpeg)) continue;
            auto permit = co_await acquire_pipeline_permit();
            auto reading = store.get_bytes(jpeg_key);
            const std::string jpeg = co_await std::move(reading);
            auto encode_job = [&] {
                const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
                const image::DecodedImage decoded = image::decode(bytes);
                return encode_webp(view_of(decoded));
            };
            std::string webp = co_await runtime::blocking(std::move(encode_job));
            std::optional<std::string> webp_type = "image/webp";
            co_await core::blob::put_bytes_verified(store, webp_key, std::move(webp), std::move(webp_type), "picture");
            ++written;
        } catch (...) {
            failure = std::current_exception();
        }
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

runtime::Task<bool> delete_book_covers(core::blob::DeletionRound& round, std::int64_t book_id) {
    std::vector<std::string> keys{book_cover_key(book_id, "jpg"),      book_cover_key(book_id, "webp"),
                                  book_thumbnail_key(book_id, "jpg"),  book_thumbnail_key(book_id, "webp"),
                                  audiobook_cover_key(book_id, "jpg"), audiobook_cover_key(book_id, "webp"),
                                  audiobook_thumbnail_key(book_id, "jpg"), audiobook_thumbnail_key(book_id, "webp")};
    return delete_all(round, std::move(keys), "Failed to delete cover artifact");
}

runtime::Task<void> delete_author_photo(const core::blob::BlobStore& store, std::int64_t author_id) {
    core::blob::DeletionRound round(store);
    auto deleting = delete_author_photo(round, author_id);
    co_await std::move(deleting);
}

runtime::Task<void> delete_author_photo(core::blob::DeletionRound& round, std::int64_t author_id) {
    std::vector<std::string> keys{author_photo_key(author_id, "jpg"), author_photo_key(author_id, "webp"),
                                  author_thumbnail_key(author_id, "jpg"), author_thumbnail_key(author_id, "webp")};
    co_await delete_all(round, std::move(keys), "Failed to delete author image artifact");
}

}  // namespace folioark::media::cover
