#pragma once
// Making a picture a book's cover: every cover change of the server (the cover endpoints, the
// bulk cover operations, a physical book's cover URL, a metadata update's thumbnail, the
// bookdrop's reviewed cover) stores through store_cover_image and announces through
// notify_cover_update; apply_cover_image does both for one book.
//
// The book cover and the audiobook cover have separate objects ("covers/{id}.jpg" and
// "covers/audiobook_{id}.jpg" with their WebP companions and thumbnails), hashes and time
// stamps; only the book cover has a palette. The pictures are written as new versions and
// switched to by one transaction with the hash, so a failure before it leaves the old cover
// served whole; the palette and the time stamp follow it. A book's cover changes take one
// turn at a time (books::take_picture_turn).

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "media/cover/raster.hpp"
#include "media/image/image_decoder.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::service::covers {

// What a cover change touches.
struct CoverServices {
    const core::db::Database& db;
    const core::blob::BlobStore& store;
    const stomp::events::EventPublisher& events;
};

// Cover (fitted within 1000x1500) and 250x350 thumbnail, as JPEG and WebP; then the hash of
// the stored JPEG, the palette (book cover only; its failure is dropped) and the time stamp.
// Holds the book's share (books::share_live_book_objects) across the writes. Throws
// core::ApiError NotFound "Book not found" when the book is gone by then, what the image
// store throws, or core::ApiError Database.
runtime::Task<void> store_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::image::DecodedImage& image, bool audiobook);
runtime::Task<void> store_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::cover::Raster& image, bool audiobook);

// store_cover_image, then one cover-update event for the book.
runtime::Task<void> apply_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::image::DecodedImage& image, bool audiobook);
runtime::Task<void> apply_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::cover::Raster& image, bool audiobook);

// "/queue/books-cover-update" to the users of each book's library whom their restrictions let
// see it: its books in ascending id as {"coverUpdatedOn", "id"} (the book cover's time stamp,
// now when there is none), in frames of at most 256 KiB. Told after the caller's answer, on the
// server's lane of live events; never fails, and nothing is read or kept while no session
// listens.
runtime::Task<void> notify_cover_update(const stomp::events::EventPublisher& events,
                                        std::vector<std::int64_t> book_ids);

// The palette's stored form: a compact JSON array of the colour texts.
std::string palette_json(const std::vector<std::string>& colours);

}  // namespace folioark::service::covers
