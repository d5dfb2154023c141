#pragma once
// Stored pictures: a book's cover and thumbnail (its own and its audiobook form's) and an
// author's photo and photo thumbnail, each written as a JPEG object and a WebP companion
// whose names differ only in the extension. Every save writes new versions (each under a key
// of its own, core/blob/object_key.hpp) and never writes over what a record names: the
// pictures change for readers only when the caller records what the save returns. Saving a cover returns the cover hash (SHA-256 of
// the JPEG stored) that the book row keeps, and every save the records of what it wrote.
//
// Every save holds a place of the "cover-pipeline" row of the places table across sizing,
// encoding, hashing and its object writes, in the share of the caller the store handle acts for
// (a request's refused past its share of the queue, 429 or 503, or after a wait of the store's
// permit time limit, 503; a task's waits in turn); the image work itself runs on the blocking
// pool. The store's own places are taken inside each write, always after the pipeline's.
//
// Every write is checked with a HEAD (size, and the MD5 where the entity tag is one): a store
// may acknowledge a write it did not keep.
//
// Errors are core::ApiError: Internal "Failed to encode JPEG: {}" when the JPEG cannot be
// made, or the object store's error (or Storage "Stored picture …" from the check) when the
// JPEG or the WebP cannot be written. A WebP that cannot be encoded is only logged: the save
// still succeeds.

#include "core/blob/blob_store.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/blob/stored_record.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/db/database.hpp"
#include "media/cover/raster.hpp"
#include "media/image/image_decoder.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::media::cover {

// The process-wide places of the pipeline, built on first use from their row (sized from the
// CPUs the process may use: its affinity set, lowered to a cgroup quota). Never resized.
runtime::SharedPlaces& pipeline_places();
// A place for a save through `store`, in the share of the caller it acts for. Throws ApiError:
// TooManyRequests or Busy for a request refused or past the store's permit time limit.
runtime::Task<runtime::SharedPlace> acquire_pipeline_place(const core::blob::BlobStore& store);

// The object keys of the pictures.
std::string book_cover_key(std::int64_t book_id, std::string_view extension);
std::string book_thumbnail_key(std::int64_t book_id, std::string_view extension);
std::string audiobook_cover_key(std::int64_t book_id, std::string_view extension);
std::string audiobook_thumbnail_key(std::int64_t book_id, std::string_view extension);
std::string author_photo_key(std::int64_t author_id, std::string_view extension);
std::string author_thumbnail_key(std::int64_t author_id, std::string_view extension);

// What a save wrote: the records of its objects (the JPEG first, then its WebP form unless
// deferred), which the caller keeps with the rows that name the pictures. A JPEG's record names
// what it was cut from when it is derived (a thumbnail names its cover's hash), a WebP's names
// its JPEG's SHA-256.
// Each version written is a write in flight (core/blob/sweep_rule.hpp) for as long as the result
// is held: the caller keeps it until the records are committed, or dropped.
struct StoredPictures {
    std::string jpeg;
    std::vector<core::blob::StoredRecord> records;
    std::vector<core::blob::WriteInFlight> writes;
};
struct SavedCover {
    // SHA-256 of the JPEG stored, which the book row keeps as its cover hash.
    std::string hash;
    std::vector<core::blob::StoredRecord> records;
    std::vector<core::blob::WriteInFlight> writes;
};

// Encodes one picture (already sized) as JPEG and WebP (on the blocking pool) and writes
// both, the JPEG first. Callers hold a pipeline place.
runtime::Task<StoredPictures> store_jpeg_with_webp_variant(const core::blob::BlobStore& store, const Raster& image,
                                                           std::string jpeg_key, std::string webp_key);

// The picture is borrowed for the call: decoded pixels as the decoder gives them, or a
// generated cover. A thumbnail names `cover_hash`, the hash of the cover saved with it.
runtime::Task<SavedCover> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                          const image::DecodedImage& image);
runtime::Task<SavedCover> save_book_cover(const core::blob::BlobStore& store, std::int64_t book_id, const Raster& image);
runtime::Task<SavedCover> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                               const image::DecodedImage& image);
runtime::Task<SavedCover> save_audiobook_cover(const core::blob::BlobStore& store, std::int64_t book_id,
                                               const Raster& image);
runtime::Task<StoredPictures> save_book_thumbnail(const core::blob::BlobStore& store,
                                                  std::int64_t book_id,
                                                  const image::DecodedImage& image,
                                                  std::string cover_hash);
runtime::Task<StoredPictures> save_book_thumbnail(const core::blob::BlobStore& store,
                                                  std::int64_t book_id, const Raster& image,
                                                  std::string cover_hash);
runtime::Task<StoredPictures> save_audiobook_thumbnail(const core::blob::BlobStore& store,
                                                       std::int64_t book_id,
                                                       const image::DecodedImage& image,
                                                       std::string cover_hash);
runtime::Task<StoredPictures> save_audiobook_thumbnail(const core::blob::BlobStore& store,
                                                       std::int64_t book_id, const Raster& image,
                                                       std::string cover_hash);
// The photo and its thumbnail (which names the photo's hash), with their WebP forms.
runtime::Task<StoredPictures> save_author_photo(const core::blob::BlobStore& store,
                                                std::int64_t author_id,
                                                const image::DecodedImage& image);
runtime::Task<StoredPictures> save_author_photo(const core::blob::BlobStore& store,
                                                std::int64_t author_id, const Raster& image);

// While deferred, saves write only the JPEG of each picture: a bulk import leaves the
// lossless WebP companions (half of its CPU per book) to complete_webp_variants, run by the
// server's start-up pass. Process-wide; off unless a caller turns it on.
void defer_webp_variants(bool deferred);
bool webp_variants_deferred();

// The name of a JPEG picture's WebP form, from the JPEG's name or a version key of it.
std::string webp_key_of(std::string_view jpeg_key);

// The records pictures are read against. A derived picture's record counts only while it names
// `source_sha256` as what it was made from; nothing otherwise.
runtime::Task<std::optional<core::blob::StoredRecord>> derived_record(const core::db::Database& db, std::string key,
                                                                      std::string source_sha256);
// A cover JPEG's record while the book's row holds `cover_hash`: its SHA-256 must be that hash.
// A cover without such a record (one an older version stored) is read once through the raw view
// and recorded when its bytes have the hash; nothing otherwise.
runtime::Task<std::optional<core::blob::StoredRecord>> cover_record(const core::db::Database& db,
                                                                    const core::blob::BlobStore& store,
                                                                    std::string jpeg_key, std::string cover_hash);
// A thumbnail JPEG's record while its cover is `cover_hash`; a thumbnail that names another
// source or none is cut again from the checked cover (with its WebP form), written, recorded
// and returned, unless another cover was recorded meanwhile. Nothing when the cover itself
// cannot be had (or was replaced). Takes a pipeline place to cut, and cuts as file work of the
// requester (the reader who asked for the thumbnail): runtime::FileWorkBusy past their share
// and runtime::Cancelled once their client is gone are thrown, not taken for a missing cover.
runtime::Task<std::optional<core::blob::StoredRecord>> thumbnail_record(const core::db::Database& db,
                                                                        const core::blob::BlobStore& store,
                                                                        std::string thumbnail_key, std::string cover_key,
                                                                        std::string cover_hash,
                                                                        runtime::FileWorkFor requester = {});

// The record of an author's photo. A photo and a thumbnail an older version stored without
// records are taken once each reads as a whole JPEG (its signature, and the decoder takes it)
// within an author photo's size, the thumbnail recorded as made from the photo; a photo that
// does not is nothing, and the author then has no photo until one is stored again. Takes a
// pipeline place to check.
runtime::Task<std::optional<core::blob::StoredRecord>> author_photo_record(const core::db::Database& db,
                                                                           const core::blob::BlobStore& store,
                                                                           std::int64_t author_id);

// Writes the WebP form of each of a book's pictures (its own and its audiobook form's cover
// and thumbnail) whose checked JPEG has no WebP naming it, encoded from that JPEG, and records
// it; returns how many it wrote. A picture that cannot be read, decoded or written is logged
// and skipped. Takes a pipeline place per picture.
runtime::Task<std::size_t> complete_webp_variants(const core::db::Database& db, const core::blob::BlobStore& store,
                                                  std::int64_t book_id);

// The keys of every picture object of a book (its audiobook pictures too), both forms.
std::vector<std::string> book_picture_keys(std::int64_t book_id);

// Delete every picture object of a book (its audiobook pictures too) or of an author, in a
// deletion round of their own or in the caller's (one per request): a failure is logged, and
// the next key is tried unless the round has stopped. These never fail and take no pipeline
// permit. delete_book_covers says whether every key is gone (a missing one counts as gone).
runtime::Task<bool> delete_book_covers(const core::blob::BlobStore& store, std::int64_t book_id);
runtime::Task<bool> delete_book_covers(core::blob::DeletionRound& round, std::int64_t book_id);
runtime::Task<void> delete_author_photo(const core::blob::BlobStore& store, std::int64_t author_id);
runtime::Task<void> delete_author_photo(core::blob::DeletionRound& round, std::int64_t author_id);
// The same, with the records first: they are removed (a failed write throws before anything is
// deleted), then the versions they served and whatever an older version left under the names.
runtime::Task<bool> delete_book_covers(const core::db::Database& db, core::blob::DeletionRound& round,
                                       std::int64_t book_id);
runtime::Task<void> delete_author_photo(const core::db::Database& db, core::blob::DeletionRound& round,
                                        std::int64_t author_id);

}  // namespace folioark::media::cover
