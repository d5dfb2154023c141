#pragma once
// What a Kobo is told about the books of its library: the entitlement payload of one book (its
// entitlement, metadata with download links, and reading state), the removal payload, the
// tags made from shelves and magic shelves, and the reading states of a completing sync. The
// values are generic JSON trees, so every object lists its keys in ascending byte order.

#include "core/blob/blob_store.hpp"
#include "service/core_names.hpp"
#include "service/kobo/kobo_records.hpp"

#include "core/db/database.hpp"
#include "core/models/kobo_settings.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_places.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace folioark::service::kobo::entitlements {

inline constexpr std::string_view kTarget = "folioark_api::kobo::entitlements";
inline constexpr std::string_view default_category = "00000000-0000-0000-0000-000000000001";

using VisibleSet = std::unordered_set<std::int64_t>;

// Who the payload is for and where its links point.
struct DeviceContext {
    std::int64_t user_id = 0;
    std::string token;     // the Kobo token as it stood in the device's address
    std::string base_url;  // scheme://host[:port], no trailing slash
    bool two_way = false;
    // The conversion settings when the caller read them for a whole page; read per book otherwise.
    std::optional<models::KoboSettings> settings{};
};

// The conversion settings, or their defaults when they cannot be read.
models::KoboSettings load_settings_or_default(db::Connection& c);

// The format announced for one book file ("KEPUB", "EPUB3", "EPUB3FL", "PDF", "CBZ", "UNKNOWN").
std::string download_format(const repository::book_file::BookFileRow& file, const models::KoboSettings& settings);
// One entry per file flagged as a book file, in the given order.
nlohmann::json download_urls(std::span<const repository::book_file::BookFileRow> files,
                             const models::KoboSettings& settings, std::string_view base_url, std::string_view token,
                             std::int64_t book_id);

// A book whose "DownloadUrls" may name the size of a file the download converts: `urls` is the
// book's list as download_urls made it, `file` the book's first book file (by id).
struct SentSizeQuery {
    nlohmann::json* urls = nullptr;
    repository::book_file::BookFileRow file;
};
// The download sends a book's first book file, converted when the settings say so. Where it
// converts and the converted file is already in the cache under `cache_root` (the first
// download built it), the first entry's "Size" becomes that file's size, which the download
// then sends; the stored file's size stays otherwise. `settings` as the download applies them
// (conversion::as_served). One blocking stat per converted book; never fails.
runtime::Task<void> tell_sent_sizes(std::filesystem::path cache_root, models::KoboSettings settings,
                                    std::vector<SentSizeQuery> books);
// The builds ahead of a download running at once: the "kobo-build-ahead" row of the places
// table, in turn by user; a build past its user's share of the queue is not started and its book
// is left out of the sync (told at a later one).
runtime::SharedPlaces& build_ahead_places();

// Same, building (or joining the build of) a converted file not in the cache yet, for `user`'s
// share of the file-work pool, and telling its size once built within kRoundWait (the stored
// file's otherwise, as no answer waits on a converter); nothing without a store.
runtime::Task<void> tell_sizes_to_be_sent(const db::Database& db, core::blob::BlobStoreHandle store,
                                          models::KoboSettings settings, std::int64_t user,
                                          std::vector<SentSizeQuery> books);

// Lower-cased title with every character that is neither alphanumeric nor "-" made "-".
std::string slug(std::string_view title);
// The shortest decimal text of a series number, without a fraction part on whole numbers.
std::string series_number_text(double number);

nlohmann::json tag_items(std::span<const std::int64_t> book_ids, const VisibleSet& visible);
// {"ChangedTag": {"Tag": …}} when a book of the shelf is visible, else {"DeletedTag": …}.
nlohmann::json build_tag_item(std::string_view id, std::string_view name, std::string_view created,
                              std::string_view last_modified, std::span<const std::int64_t> book_ids,
                              const VisibleSet& visible);

StatusInfo kobo_read_status(const repository::UserBookProgressRow& progress, std::string_view now);
bool status_changed(const repository::UserBookProgressRow& progress);
bool device_progress_unsent(const repository::UserBookProgressRow& progress);
bool progress_changed(const repository::UserBookProgressRow& progress, bool two_way);
bool web_progress_is_newer(const repository::UserBookProgressRow& progress, bool two_way);

// Records as generic JSON values (absent members left out).
nlohmann::json to_json_value(const KoboReadingStateDto& state);
// A state as a sync item: {"ChangedReadingState": {"ReadingState": …}}.
nlohmann::json reading_state_item(const KoboReadingStateDto& state);

// The payloads of a page of books, in the order given; a missing or soft-deleted book gives
// none. The page's rows are read together in one database read; a bookmark that follows the
// web reader then gets its location in the converted book (span map and the web reader's
// CFI, the book's file read from `store`) before the payloads are returned.
// A book whose download converts its file, the converted file not in the cache yet, has it
// built ahead of the download (in the background, one build per file however many syncs meet
// it), so that its entitlement tells the size the download sends. No sync waits for a build
// past a short wait (kRoundWait): a converter may take minutes, or hang until its time limit.
// With `left_out`, a book whose build has not ended by then gets no payload and is named
// there instead, for a later sync; while the build is younger than a minute the sync asks the
// device to come back at once (`ask_again_now`), later it leaves the book to the device's next
// sync; a build not started, past its user's share of the builds (kobo-build-ahead), asks the
// device to come back a round's wait later. Without it,
// such a book is told with the size of the original file, for want of a better one. A build
// that fails leaves what the download then sends: the original file's size.
// One `LeftOut` serves a whole sync page, however many calls build it: the page waits
// kRoundWait in all for its builds (from the first call that waits), and holds the device back
// for a refused build once.
struct LeftOut {
    std::vector<std::int64_t> ids;
    bool ask_again_now = false;
    std::optional<std::chrono::steady_clock::time_point> waits_until{};
    bool refusal_waited = false;
};
inline constexpr std::chrono::milliseconds kRoundWait{1000};
runtime::Task<std::vector<std::pair<std::int64_t, nlohmann::json>>> build_entitlements(
    const db::Database& db, core::blob::BlobStoreHandle store, DeviceContext device, std::vector<std::int64_t> book_ids,
    LeftOut* left_out = nullptr);

// The payload telling the device a book left its library; `cover` when the book still exists.
nlohmann::json removal_payload(std::int64_t book_id, bool cover, std::string_view now);

// The tag items of the user's shelves and magic shelves, shelves first, each by name, built one
// at a time: `skip` passes over a tag by its id
// before anything of it is read (a magic shelf's rule is not run), and `take` is given each tag
// built, with its id, and ends the walk by answering false.
void visit_tags(db::Connection& c, std::int64_t user_id, const VisibleSet& visible,
                const std::function<bool(std::string_view id)>& skip,
                const std::function<bool(std::string id, nlohmann::json tag)>& take);

// The reading states to send with a completing sync; stamps what it sends. They are built in
// order of book until their items (as `reading_state_item` writes them) come to `room` bytes:
// the state that fills it is the last, and `more` tells that others wait, unstamped, for the
// next page. With no room, none is built, and `more` tells whether any waits.
// With two-way sync, a bookmark following the web reader carries its location in the converted
// book, found from the stored span map and the web reader's CFI (read from `store`).
struct ReadingStates {
    std::vector<KoboReadingStateDto> states;
    std::size_t bytes = 0;
    bool more = false;
};
runtime::Task<ReadingStates> sync_reading_states(const db::Database& db, core::blob::BlobStoreHandle store,
                                                std::string snapshot_id, std::int64_t user_id, bool two_way,
                                                std::size_t room = std::numeric_limits<std::size_t>::max());

}  // namespace folioark::service::kobo::entitlements
