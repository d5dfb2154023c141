// The audiobook player's endpoints: the info it reads before playback (facts, chapters and,
// for a book made of several audio files, the tracks with their offsets), the streams its
// audio element reads and seeks by byte range, and the cover.
//
// A file whose duration and chapters were never recorded is repaired on its first info
// request: the payload is parsed and the facts are written back, so later requests cost no
// parse.

#include "api/auth/access.hpp"
#include "api/readers/reader_files.hpp"
#include "api/readers/readers.hpp"
#include "api/readers/records.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "service/content/content_resolver.hpp"
#include "service/content/streaming.hpp"
#include "core/blob/recorded_object.hpp"
#include "media/audio/audiobook_processor.hpp"
#include "media/cover/cover_store.hpp"
#include "media/processor/media_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"

#include <array>

namespace folioark::api::readers {
namespace {

namespace repo = core::repository;
namespace resolver = service::content;
using core::ApiError;
using core::models::enums::BookFileType;

constexpr std::string_view kAudiobookReaderTarget = "folioark_api::audiobook_reader";
// Shared so that the file lookup and stream_track refuse a book without audio in the same words.
constexpr std::string_view kNoAudiobook = "No audiobook file found";

// Keeps the order of the input. That order is a contract: get_audiobook_info numbers the tracks by
// position in this list, and stream_track finds a track by the same position.
std::vector<BookFileRow> audio_files(const std::vector<BookFileRow>& files) {
    std::vector<BookFileRow> out;
    for (const auto& file : files) {
        if (file.book_type == BookFileType::Audiobook) out.push_back(file);
    }
    return out;
}

// Fills in the facts of a file that has neither duration nor chapters from its payload.
// Never fails the request: each failure is logged and the stored values are answered.
runtime::Task<std::optional<BookFileRow>> backfill_audio_properties(const AppState& state, const BookFileRow& file,
                                                                     runtime::FileWorkFor work) {
    // Declared outside the try because the extraction job below reads it by reference.
    std::filesystem::path path;
    try {
        // Has to run before work is moved into file_work further down, since it needs work.user.
        const auto store = request_store(state, work.user);
        path = co_await resolver::resolve_local_file(*store, file);
    } catch (const std::exception& e) {
        // Nullopt tells the caller to go on with the row it already has.
        log::warn(kAudiobookReaderTarget, "Audio props backfill: could not materialize payload",
                  {{"book_file_id", file.id}, {"error", e.what()}});
        co_return std::nullopt;
    }
    folioark::media::processor::ExtractedMetadata extracted;
    try {
        // The reference to path stays valid because this coroutine's frame waits for the job to
        // end.
        auto job = [&path] { return folioark::media::audiobook::AudiobookProcessor{}.extract_metadata(path); };
        extracted = co_await runtime::file_work(std::move(job), std::move(work));
    } catch (const folioark::media::processor::MediaError& e) {
        log::warn(kAudiobookReaderTarget, "Audio props backfill: extraction failed", {{"book_file_id", file.id}, {"error", e.what()}});
        co_return std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // Codec and chapters are assigned only when the payload gave them; otherwise they keep the
    // defaults of AudioProperties.
    repo::book_file::AudioProperties audio;
    audio.duration_seconds = extracted.duration_seconds;
    audio.bitrate = extracted.bitrate;
    audio.sample_rate = extracted.sample_rate;
    audio.channels = extracted.channels;
    if (extracted.codec) audio.codec = *extracted.codec;
    audio.chapter_count = extracted.chapter_count;
    if (extracted.chapters_json) audio.chapters_json = *extracted.chapters_json;
    const std::int64_t file_id = file.id;
    try {
        co_await state.db.write([&](core::db::Connection& c) { repo::book_file::update_audio_properties(c, file_id, audio); });
    } catch (const std::exception& e) {
        log::warn(kAudiobookReaderTarget, "Audio props backfill: update failed", {{"book_file_id", file_id}, {"error", e.what()}});
        co_return std::nullopt;
    }
    // Logged after the write, so the line reports facts that were really stored.
    log::info(kAudiobookReaderTarget, "Backfilled audio properties from payload",
              {{"book_file_id", file_id},
               {"chapters", extracted.chapter_count.value_or(0)},
               {"duration_seconds", extracted.duration_seconds ? std::to_string(*extracted.duration_seconds) : "none"}});
    try {
        // Reads the row again so that the caller works with what the database now holds, not with
        // a patched copy.
        co_return co_await state.db.read([file_id](core::db::Connection& c) { return repo::book_file::find_by_id(c, file_id); });
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// The file part before its last "." (a name whose only "." comes first gives "").
std::string track_title(const std::string& file_name) {
    // "01.intro.mp3" gives "01.intro", and "track" stays "track".
    const auto dot = file_name.rfind('.');
    return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

std::vector<ChapterInfo> chapters_of(const BookFileRow& file) {
    // Missing or unreadable chapter JSON both give an empty list, so a bad value costs the
    // chapters and not the whole answer.
    if (!file.chapters_json) return {};
    return json::try_read_json<std::vector<ChapterInfo>>(*file.chapters_json).value_or(std::vector<ChapterInfo>{});
}

// For a caller that needs just the chosen file. get_audiobook_info calls find_reader_file itself
// because it also needs the other files of the book.
runtime::Task<BookFileRow> find_audiobook_file(const AppState& state, std::int64_t book_id) {
    co_return (co_await find_reader_file(state, book_id, BookFileType::Audiobook, kNoAudiobook)).file;
}

}  // namespace

runtime::Task<http::Response> get_audiobook_info(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    // Precedes the file lookup, so a refused caller learns nothing about the book's files.
    co_await auth::check_book_access(state, caller.user_id, book_id);
    auto chosen = co_await find_reader_file(state, book_id, BookFileType::Audiobook, kNoAudiobook);
    BookFileRow file = std::move(chosen.file);

    const std::string key = core::blob::payload_key_of(file);
    // Checked before the backfill: a missing payload becomes a 404 here, not a failed extraction
    // followed by info for something that cannot be played.
    if (!co_await blob->exists(key)) {
        throw ApiError::not_found("Audiobook media file not found in storage");
    }

    // Both facts must be missing. A file with a duration but no chapters is taken as already read;
    // testing for chapters alone would parse a file that has none on every request.
    if (!file.duration_seconds && !file.chapters_json) {
        if (auto fresh = co_await backfill_audio_properties(state, file, work_for(req, caller)); fresh) {
            // The list holds its own copy of the chosen row, and the track durations and offsets
            // below are taken from the list, so it needs the repaired values too. This has to
            // happen before fresh is moved from.
            for (auto& row : chosen.files) {
                if (row.id == fresh->id) row = *fresh;
            }
            file = std::move(*fresh);
        }
    }

    const auto metadata = co_await state.db.read(
        [book_id](core::db::Connection& c) { return repo::book_metadata::find_by_book_id(c, book_id); });
    const auto authors = co_await state.db.read([book_id](core::db::Connection& c) { return repo::author::find_by_book(c, book_id); });

    AudiobookInfo info;
    info.book_id = book_id;
    info.book_file_id = file.id;
    if (metadata) {
        info.title = metadata->title;
        info.narrator = metadata->narrator;
    }
    // Only the first author is answered, and none when the book has no authors.
    if (!authors.empty()) info.author = authors.front().name;
    // Stored in seconds, answered in milliseconds: 3725 becomes 3725000. An unknown duration
    // leaves the field at its default.
    if (file.duration_seconds) info.duration_ms = *file.duration_seconds * 1000;
    info.bitrate = file.bitrate;
    info.codec = file.codec;
    info.sample_rate = file.sample_rate;
    info.channels = file.channels;
    info.folder_based = file.is_folder_based;
    info.chapters = chapters_of(file);
    // A book that is not folder based keeps an empty track list.
    if (file.is_folder_based) {
        // Running sum of the durations before the current track. Tracks of 60, 90 and 30 seconds
        // start at 0, 60000 and 150000.
        std::int64_t start = 0;
        for (const auto& track : audio_files(chosen.files)) {
            TrackInfo t;
            // Taken before the push, so the first track gets 0, the number stream_track expects in
            // its path.
            t.index = static_cast<std::int32_t>(info.tracks.size());
            t.file_name = track.file_name;
            t.title = track_title(track.file_name);
            // An unknown duration counts as 0, so the following track gets the same start as this
            // one.
            t.duration_ms = track.duration_seconds.value_or(0) * 1000;
            // The size is kept in KB, so this is a multiple of 1024 and not an exact byte count: 5
            // gives 5120.
            t.file_size_bytes = track.file_size_kb.value_or(0) * 1024;
            t.cumulative_start_ms = start;
            start += t.duration_ms;
            info.tracks.push_back(std::move(t));
        }
    }
    co_return http::Response::json(200, json::write_json(info));
}

runtime::Task<http::Response> stream_audiobook(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto file = co_await find_audiobook_file(state, book_id);
    // Always streamed by the server, never redirected: the player seeks in this one URL.
    auto place = co_await answer_file_place(req, caller);
    // If-Range travels with Range so that a player resuming with an outdated validator gets the
    // whole file, not a part that does not fit what it already holds.
    co_return co_await resolver::stream_book_file(*blob, file, {clean_header(req, "range"), clean_header(req, "if-range")},
                                                true, std::move(place));
}

runtime::Task<http::Response> stream_track(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    // Unsigned, so the check against the number of tracks is the only bound needed.
    const auto track_index = http::path_param<std::uint64_t>(req, "trackIndex");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // Loads every file of the book, not one chosen file, because the index counts through all its
    // audio files.
    const auto files = co_await state.db.read([book_id](core::db::Connection& c) { return repo::book_file::find_by_book(c, book_id); });
    const auto tracks = audio_files(files);
    if (tracks.empty()) throw ApiError::not_found(std::string(kNoAudiobook));
    // With three tracks the indexes 0 to 2 are valid, and 3 answers "Track 3 not found".
    if (track_index >= tracks.size()) throw ApiError::not_found(fmt::format("Track {} not found", track_index));
    // Points into the local tracks list, which must stay alive until the streaming call below has
    // finished.
    const BookFileRow& file = tracks[track_index];

    const auto range = clean_header(req, "range");
    if (!range) {
        // A whole track can come straight from the bucket; seeks (ranges) stay with the server.
        if (auto url = co_await resolver::presigned_download_url(*blob, state.config.storage.presigned_downloads, file)) {
            // A temporary redirect, since a presigned URL expires and the player should come back
            // here for a new one.
            http::Response redirect(307);
            redirect.headers().set("Location", *url);
            co_return redirect;
        }
    }
    auto place = co_await answer_file_place(req, caller);
    co_return co_await resolver::stream_book_file(*blob, file, {range, clean_header(req, "if-range")}, true,
                                                  std::move(place));
}

runtime::Task<http::Response> get_audiobook_cover(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto book = co_await state.db.read([book_id](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) throw ApiError::not_found("Cover not found");
    // Only the pictures the book's row records: an earlier holder of the id (a catalogue
    // restored from an older backup gives ids again) may have left its own in the store.
    std::vector<std::pair<std::string, std::string>> covers;
    // The order is the preference: the audiobook's own cover is tried first, then the book's. A
    // cover without a recorded hash is not tried at all.
    if (book->audiobook_cover_hash) covers.emplace_back(folioark::media::cover::audiobook_cover_key(book_id, "jpg"), *book->audiobook_cover_hash);
    if (book->book_cover_hash) covers.emplace_back(folioark::media::cover::book_cover_key(book_id, "jpg"), *book->book_cover_hash);
    for (const auto& [key, hash] : covers) {
        // The recorded hash is looked up together with the key; without a record the next
        // candidate gets its turn.
        const auto record = co_await folioark::media::cover::cover_record(state.db, *blob, key, hash);
        if (!record) continue;
        auto reading = core::blob::read_if_present(*blob, *record);
        auto bytes = co_await std::move(reading);
        // The picture may be absent from the store although it is recorded. That too moves on to
        // the next candidate instead of failing the request.
        if (!bytes) continue;
        http::Response reply = http::Response::bytes(200, std::move(*bytes), "image/jpeg");
        // 86400 seconds is one day, so a replaced cover may take that long to show in a client
        // that cached the old one.
        reply.headers().set("Cache-Control", "public, max-age=86400");
        // Holds browsers to the declared image type instead of guessing one from the bytes.
        reply.headers().set("X-Content-Type-Options", "nosniff");
        co_return reply;
    }
    // Reached when no hash is recorded or no candidate could be read. The text matches the one for
    // a missing book, so a client handles both alike.
    throw ApiError::not_found("Cover not found");
}

}  // namespace folioark::api::readers
