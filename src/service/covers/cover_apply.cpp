#include "service/covers/cover_apply.hpp"

#include "core/blob/recorded_object.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "media/cover/cover.hpp"
#include "media/cover/cover_store.hpp"
#include "media/cover/resample.hpp"
#include "platform/json/write.hpp"
#include "service/books/book_object_turns.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>

namespace folioark::service::covers {

namespace {

namespace repo = core::repository;
namespace cover = media::cover;

// One element of the cover-update payload.
struct CoverUpdate {
    std::string cover_updated_on;
    std::int64_t id = 0;

    static constexpr auto json_record() {
        return json::record("CoverUpdate", json::required("coverUpdatedOn", &CoverUpdate::cover_updated_on),
                            json::required("id", &CoverUpdate::id));
    }
};

template <class Image>
runtime::Task<void> store_any(const CoverServices& services, std::int64_t book_id, const Image& image, bool audiobook) {
    // A download or a rendering can take long after the caller looked the book up: held
    // across the writes, the share makes the book's deletion wait for them, and a deletion
    // that came first leaves no row here, so no cover of a deleted book is put back.
    books::BookShare share;
    try {
        share = co_await books::share_live_book_objects(services.db, book_id);
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
    if (!share) throw core::ApiError::not_found("Book not found");
    // One change of the book's pictures at a time: its answer then says what it stored and
    // what the rows name, and its palette and time stamp go with its own cover.
    auto turn = co_await books::take_picture_turn(book_id);
    // No co_await inside a conditional expression: g++ 12 destroys its result twice.
    cover::SavedCover saved;
    if (audiobook) saved = co_await cover::save_audiobook_cover(services.store, book_id, image);
    else saved = co_await cover::save_book_cover(services.store, book_id, image);
    const std::string hash = saved.hash;
    // Held, with `saved`, until the records are committed: the versions are writes in flight.
    cover::StoredPictures thumbnails;
    if (audiobook) thumbnails = co_await cover::save_audiobook_thumbnail(services.store, book_id, image, hash);
    else thumbnails = co_await cover::save_book_thumbnail(services.store, book_id, image, hash);

    std::vector<core::blob::StoredRecord> records = std::move(saved.records);
    for (auto& record : thumbnails.records) records.push_back(std::move(record));
    core::blob::Recording recording = core::blob::Recording::Recorded;
    try {
        // The hash and the records of the pictures it names in one transaction: until it
        // commits the previous pictures are served, and the versions they were are retired
        // by it (the orphan collection removes them once they have been unnamed a while).
        auto recorded = core::blob::record_versions(services.db, services.store, std::move(records),
                                                    core::blob::RecordingCheck::book(book_id),
                                                    [&](core::db::Connection& c) {
                                                        repo::book::set_cover_hash(c, book_id, audiobook, hash);
                                                    });
        recording = co_await std::move(recorded);
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
    if (recording != core::blob::Recording::Recorded) throw core::ApiError::not_found("Book not found");
    if (!audiobook) {
        try {
            auto cluster = [&] { return cover::extract_dominant_colors(cover::view_of(image), 5); };
            auto colours = co_await runtime::blocking(std::move(cluster));
            if (!colours.empty()) {
                const std::string text = palette_json(colours);
                co_await services.db.write(
                    [&](core::db::Connection& c) { repo::book_metadata::update_cover_palette(c, book_id, text); });
            }
        } catch (const std::exception&) {
            // The palette only colours the web client's cards; the cover itself is in place.
        }
    }
    try {
        co_await services.db.write(
            [&](core::db::Connection& c) { repo::book_metadata::touch_cover_updated_on(c, book_id, audiobook); });
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
}

template <class Image>
runtime::Task<void> apply_any(const CoverServices& services, std::int64_t book_id, const Image& image, bool audiobook) {
    co_await store_cover_image(services, book_id, image, audiobook);
    std::vector<std::int64_t> changed{book_id};
    co_await notify_cover_update(services.events, std::move(changed));
}

}  // namespace

std::string palette_json(const std::vector<std::string>& colours) { return json::write_json(colours); }

runtime::Task<void> store_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::image::DecodedImage& image, bool audiobook) {
    return store_any(services, book_id, image, audiobook);
}
runtime::Task<void> store_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::cover::Raster& image, bool audiobook) {
    return store_any(services, book_id, image, audiobook);
}
runtime::Task<void> apply_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::image::DecodedImage& image, bool audiobook) {
    return apply_any(services, book_id, image, audiobook);
}
runtime::Task<void> apply_cover_image(const CoverServices& services, std::int64_t book_id,
                                      const media::cover::Raster& image, bool audiobook) {
    return apply_any(services, book_id, image, audiobook);
}

runtime::Task<void> notify_cover_update(const stomp::events::EventPublisher& events,
                                        std::vector<std::int64_t> book_ids) {
    if (book_ids.empty()) co_return;
    std::sort(book_ids.begin(), book_ids.end());
    book_ids.erase(std::unique(book_ids.begin(), book_ids.end()), book_ids.end());
    // Read when the event goes, a few books at a time: a book whose metadata row cannot be read
    // carries the current time.
    stomp::events::BookEvent event{
        {std::string(stomp::events::kBooksCoverUpdate)}, stomp::events::ToEntryLibraries{}, true,
        [](core::db::Connection& c, std::span<const std::int64_t> ids) {
            const auto books = repo::book::find_by_ids(c, ids);
            std::unordered_map<std::int64_t, std::optional<std::string>> stamps;
            try {
                for (auto& row : repo::book_metadata::find_by_book_ids(c, ids)) {
                    stamps[row.book_id] = std::move(row.cover_updated_on);
                }
            } catch (const std::exception&) {
                stamps.clear();
            }
            std::vector<stomp::events::BookListEntry> entries;
            for (const auto& book : books) {
                const auto stamp = stamps.find(book.id);
                CoverUpdate update{stamp != stamps.end() && stamp->second
                                       ? *stamp->second
                                       : repo::book_metadata::rfc3339_utc(std::chrono::system_clock::now()),
                                   book.id};
                entries.push_back({book.id, json::write_json(update)});
            }
            return entries;
        }};
    std::vector<stomp::events::BookEvent> queued;
    queued.push_back(std::move(event));
    auto queueing =
        events.queue_book_events(stomp::events::kServerWork, "covers", std::move(queued), std::move(book_ids), true);
    co_await std::move(queueing);
}

}  // namespace folioark::service::covers
