#include "service/metadata_update/write_back.hpp"
#include "service/koreader/document_id.hpp"

#include "core/blob/cache_dirs.hpp"
#include "core/blob/content_type.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/blob/file_hash.hpp"
#include "core/blob/stored_check.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/payload_write_pending.hpp"
#include "core/repository/stored_object.hpp"
#include "core/blob/object_cache.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/sweep_rule.hpp"
#include "service/content/content_resolver.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/turn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "service/ingest/ingest.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <unordered_map>

namespace folioark::service::metadata_update {

using core::ApiError;
using core::repository::book_file::BookFileRow;

namespace {

// The turn of each book file, created at its first write-back and kept for the process's life.
runtime::Turn file_turn(std::int64_t file_id) {
    static std::mutex mutex;
    static std::unordered_map<std::int64_t, runtime::Turn> turns;
    std::lock_guard guard(mutex);
    return turns.try_emplace(file_id).first->second;
}

// The rewrite of a user's edit takes that user's share of the file work, so that one user's
// edits of many books wait on each other while another's read goes on; no requester waits for
// it to end, so none leaves it.
runtime::FileWorkFor file_work_for(const PostUpdateServices& services) {
    return runtime::FileWorkFor(runtime::CancellationToken{}, services.user);
}

// A write-back the format settings leave out: its working copy goes, and nothing is written.
struct SkippedBySettings {};

// Closes the descriptor of the temporary copy when the upload is done with it.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The name every version of the file's payload is stored under (its first key, without a
// version): a row from before versions names the payload by that name itself.
std::string payload_name(const BookFileRow& file) { return core::blob::name_of_key(core::blob::payload_key_of(file)); }

// Names the stored payload in the file's row, its key, hash, tag and size together, and drops
// the note of it. The key the row served until now is retired, not removed: a backup taken
// before the write-back names it, and finds it for the retention window. The versions earlier
// write-backs made that no copy of the catalogue can name are released (put_replacing): their
// keys, for the caller to delete once the transaction has committed.
std::vector<std::string> record_payload(core::db::Connection& c,
                                        const core::repository::payload_write_pending::PendingPayload& note,
                                        const core::blob::ObjectMetadata& stored, std::string_view served) {
    core::repository::book_file::set_object_key(c, note.book_file_id, note.object_key);
    auto released = core::repository::stored_object::replace_served_replacing(c, served, note.object_key);
    core::repository::book_file::set_current_hash(c, note.book_file_id, note.sha256);
    if (note.partial_md5) core::repository::book_file::set_partial_md5(c, note.book_file_id, *note.partial_md5);
    core::repository::book_file::set_object_etag(
        c, note.book_file_id, stored.e_tag ? std::optional<std::string_view>(*stored.e_tag) : std::nullopt,
        static_cast<std::int64_t>(stored.size));
    core::repository::payload_write_pending::clear(c, note.book_file_id);
    return released;
}

// A payload an earlier write-back of the file sent and did not record (its process was killed
// between the PUT and the rows, or the store's answer and the check after it were lost): when
// the store holds what the note says was sent, under the version key the note names, the rows
// name it now; when that key holds nothing, the PUT never took effect and the note goes. A store
// that cannot answer keeps the note and the row as they are. Returns the row as it then stands.
runtime::Task<BookFileRow> settle_pending_payload(const PostUpdateServices& services, BookFileRow file) {
    namespace pending = core::repository::payload_write_pending;
    const auto file_id = file.id;
    auto note = co_await services.db.read([file_id](core::db::Connection& c) { return pending::find(c, file_id); });
    if (!note) co_return file;
    std::optional<core::blob::ObjectMetadata> held;
    bool holds_note = false;
    try {
        auto probing = services.store->head(note->object_key);
        held = co_await std::move(probing);
        const core::blob::SentDigest sent{static_cast<std::uint64_t>(note->size), note->sha256, note->md5_tag,
                                          note->parts_tag};
        holds_note = core::blob::holds_sent(*held, sent);
        // A store whose tags are not the MD5 of the bytes shows nothing by them: the object is
        // read back whole to tell.
        if (!holds_note && held->size == sent.size) {
            auto reading = core::blob::read_back_stored(*services.store, note->object_key, *held);
            const auto read = co_await std::move(reading);
            holds_note = read && read->sha256 == text::to_lower(note->sha256);
            if (holds_note && !note->partial_md5) note->partial_md5 = read->partial_md5;
        }
    } catch (const ApiError& e) {
        if (e.kind() != core::ApiErrorKind::NotFound) {
            log::warn(log_target, "Could not tell whether the store holds an unrecorded write-back",
                      {{"file_id", file_id}, {"key", note->object_key}, {"error", e.what()}});
            co_return file;
        }
    }
    std::vector<std::string> released;
    const bool recorded = co_await services.db.transaction( [&](core::db::Connection& c) {
        const auto row = core::repository::book_file::find_by_id(c, file_id);
        // The row no longer records the file the note's bytes were made from (a scan recorded
        // another one put in its place), or the note is not a version of its payload: the note
        // is stale. A note that names no source is checked against the row as it was read.
        const auto& source = note->source_sha256 ? note->source_sha256 : file.current_hash;
        const auto lower = [](const std::optional<std::string>& hash) {
            return hash ? std::optional<std::string>(text::to_lower(*hash)) : std::nullopt;
        };
        if (!row || lower(row->current_hash) != lower(source) ||
            core::blob::name_of_version_key(note->object_key) != payload_name(*row) ||
            core::blob::payload_key_of(*row) == note->object_key) {
            pending::clear(c, file_id);
            return false;
        }
        if (holds_note) {
            released = record_payload(c, *note, *held, core::blob::payload_key_of(*row));
            return true;
        }
        // The key is the note's alone: other bytes under it are a write cut short, which no
        // row names and the orphan collection takes.
        if (!held || held->size != static_cast<std::uint64_t>(note->size)) pending::clear(c, file_id);
        return false;
    });
    if (recorded) {
        log::warn(log_target, "Recorded the payload an interrupted write-back left in the store",
                  {{"book_id", file.book_id}, {"file_id", file_id}, {"key", note->object_key}});
    }
    if (!released.empty()) {
        auto removing = core::blob::remove_released(services.db, *services.store, std::move(released));
        co_await std::move(removing);
    }
    auto reading = services.db.read([file_id](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, file_id); });
    if (auto row = co_await std::move(reading)) co_return std::move(*row);
    co_return file;
}

// Everything after the copy exists: writer, hash, upload and records. The caller deletes the
// copy whatever happens here.
runtime::Task<void> rewrite_and_store(const PostUpdateServices& services, const BookFileRow& file,
                                      const media::writer::MetadataWriter& writer,
                                      const media::writer::MetadataForWrite& metadata,
                                      const std::filesystem::path& temporary) {
    const std::string temp = temporary.string();
    std::exception_ptr failure;
    try {
        auto job = [&] { writer.write_metadata(temp, metadata); };
        co_await runtime::file_work(std::move(job), file_work_for(services));
    } catch (const media::writer::MediaError& e) {
        throw ApiError::internal(fmt::format("Metadata writer failed: {}", e.what()));
    } catch (const runtime::GivenUp&) {
        // The server stops: the rewrite did not fail, it is done at the next start.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw ApiError::internal(fmt::format("Write-back task panicked: {}", runtime::error_text(failure)));

    // What is sent: its hash, and the tags the store gives it, by which a HEAD after a write
    // whose answer was lost tells whether the store holds it.
    core::blob::SentDigest sent;
    // The payload changes, and with it the document id a KOReader device computes.
    std::optional<std::string> partial_md5;
    try {
        auto job = [&] {
            partial_md5 = koreader::try_partial_md5_of_file(temp);
            return core::blob::digest_for_put(temp);
        };
        sent = co_await runtime::blocking(std::move(job));
    } catch (const ApiError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw ApiError::internal(fmt::format("Hash task panicked: {}", runtime::error_text(failure)));

    // A version key of its own: the bytes the row names stay as they are, for a backup that
    // names them and for every reader until the record below switches the row.
    const std::string key = core::blob::new_version_key(payload_name(file));
    // A write in flight until the rows name it: no sweep of this process judges it meanwhile.
    const auto in_flight = core::blob::note_write(key);
    auto opened = std::make_shared<OpenFile>();
    opened->fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened->fd < 0) {
        throw ApiError::storage(
            fmt::format("Failed to open writeback temp: {}", std::error_code(errno, std::system_category()).message()));
    }
    std::optional<std::string> content_type;
    if (const auto extension = core::blob::file_extension(file.file_name)) {
        content_type = core::blob::content_type_for_extension(*extension);
    }
    const auto file_id = file.id;
    const auto book_id = file.book_id;
    // Noted before the PUT: a process killed before the rows below name what it sent leaves the
    // store holding a version that no row names, and the next write-back of the file records it
    // from this note (settle_pending_payload) instead of writing the file again.
    namespace pending = core::repository::payload_write_pending;
    const pending::PendingPayload note{file_id,     key,           static_cast<std::int64_t>(sent.size),
                                       sent.sha256, sent.md5_tag,  sent.parts_tag,
                                       partial_md5, file.current_hash};
    co_await services.db.write([&note](core::db::Connection& c) { pending::note(c, note); });
    // The rows name the new file only once the store has shown that it holds it: a store that
    // acknowledged the PUT without keeping it still serves the old file, which the rows then
    // go on naming.
    core::blob::ObjectMetadata stored;
    try {
        auto reader = std::make_shared<core::blob::FdReader>(opened->fd);
        auto uploading = core::blob::put_reader_verified(*services.store, key, reader, content_type, "payload");
        stored = core::blob::metadata_of(co_await std::move(uploading));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The write failed, or its answer or its check was lost: the store may hold the new
        // file, the old one or neither. Only a HEAD showing the size and the tag of what was
        // sent lets the rows name the new file, its size, tag and hash together; anything else
        // leaves them naming the old one (a hash of the old bytes beside the new file's tag
        // would refuse the book to every reader), and the write-back is tried again.
        std::optional<core::blob::ObjectMetadata> held;
        try {
            auto probing = services.store->head(key);
            held = co_await std::move(probing);
        } catch (...) {
            // Nothing known: the rows stay as they were.
        }
        if (!held || !core::blob::holds_sent(*held, sent)) std::rethrow_exception(failure);
        log::warn(log_target, "The store holds the rewritten payload although its write failed; it is recorded",
                  {{"book_id", book_id}, {"file_id", file_id}, {"key", key}, {"error", runtime::error_text(failure)}});
        stored = *held;
    }
    // One transaction: a row never holds the new file's tag beside the old file's hash. The
    // row is read again there: one that another writer changed since the source was read (a
    // refresh that recorded other bytes) keeps what it names, and the version made from the
    // older source is left to the orphan collection; the write-back is tried again. The
    // caller's share of the book keeps the row from going meanwhile.
    // Whether the row took the version; nothing when the row is gone (its file deleted).
    std::vector<std::string> released;
    const auto recorded = co_await services.db.transaction( [&](core::db::Connection& c) -> std::optional<bool> {
        const auto row = core::repository::book_file::find_by_id(c, file_id);
        if (!row) {
            // The file was deleted while it was rewritten: the version sent is no one's, and
            // goes as the deletion's own objects do, with the next collection and no grace.
            core::repository::stored_object::release_keys(c, {key});
            return std::nullopt;
        }
        if (row->current_hash != file.current_hash || core::blob::payload_key_of(*row) != core::blob::payload_key_of(file)) {
            pending::clear(c, file_id);
            return false;
        }
        released = record_payload(c, note, stored, core::blob::payload_key_of(*row));
        return true;
    });
    if (!released.empty()) {
        auto removing = core::blob::remove_released(services.db, *services.store, std::move(released));
        co_await std::move(removing);
    }
    if (!recorded) {
        log::debug(log_target, "Write-back not recorded: the file is gone", {{"file_id", file_id}});
        std::optional<std::string> refused;
        try {
            auto removing = services.store->delete_if_exists(key);
            co_await std::move(removing);
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (refused) {
            log::warn(log_target, "Failed to delete the version of a deleted file (left for orphan GC)",
                      {{"key", key}, {"error", *refused}});
            co_return;
        }
        auto forgetting = services.db.write([&key](core::db::Connection& c) {
            core::repository::stored_object::forget_retired(c, {key});
        });
        co_await runtime::failure_of(std::move(forgetting));
        co_return;
    }
    if (!*recorded) {
        throw ApiError::storage("Write-back not recorded: the file's record changed while it was rewritten; it is written "
                                "again");
    }
    const std::string written_at = core::repository::book_metadata::rfc3339_utc(std::chrono::system_clock::now());
    auto recording = services.db.write([&](core::db::Connection& c) {
        core::repository::book::set_metadata_for_write_updated_at(c, book_id, written_at);
    });
    // The write time is a note for readers of the book, not part of the write-back.
    co_await runtime::failure_of(std::move(recording));
    log::info(log_target, "Wrote metadata back to payload object", {{"book_id", book_id}, {"file_id", file_id}, {"key", key}});
}

ApiError stale_record(const BookFileRow& file) {
    log::error(log_target, "Write-back refused for good: the stored payload is not the file its record's hash names; "
               "a refresh of the library reads it back and records it",
               {{"file_id", file.id}, {"book_id", file.book_id}});
    return ApiError::conflict("Write-back refused: the catalogue's hash of the payload is stale; refresh the library");
}

// Throws ApiError Storage unless `copy` has the catalogued size and SHA-256 of `file`; a file
// without a recorded hash cannot be told apart from another and is never a source.
runtime::Task<void> check_source(const BookFileRow& file, const std::filesystem::path& copy) {
    if (!file.current_hash || file.current_hash->empty()) {
        throw ApiError::storage("Write-back refused: the catalogue records no hash of the payload to check its copy by");
    }
    auto hashing = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(copy, ec);
        return std::make_pair(ec ? -1 : static_cast<std::int64_t>(size), core::blob::sha256_file_hex(copy.string()));
    };
    const auto [size, hash] = co_await runtime::blocking(std::move(hashing));
    const bool size_matches = !file.file_size_bytes || *file.file_size_bytes == size;
    if (!size_matches || text::to_lower(hash) != text::to_lower(*file.current_hash)) {
        log::error(log_target, "Write-back refused: its source is not the catalogued file",
                   {{"file_id", file.id}, {"size", size}, {"sha256", hash}, {"catalogued_sha256", *file.current_hash}});
        throw ApiError::storage("Write-back refused: the local copy of the payload is not the catalogued file");
    }
}

// Whether the store holds, under the file's key, the object its row names by tag and size but
// with other bytes than the row's hash says: the hash is stale (an older version recorded a
// rewritten file's tag and size beside the old file's hash). No retry mends that; a refresh of
// the library reads the object back and records it whole.
runtime::Task<bool> recorded_hash_is_stale(const core::blob::BlobStore& store, const BookFileRow& file) {
    if (!file.current_hash || !file.object_etag || !file.file_size_bytes) co_return false;
    const std::string key = core::blob::payload_key_of(file);
    std::optional<core::blob::ReadBack> read;
    try {
        auto heading = store.head(key);
        const auto head = co_await std::move(heading);
        if (!head.e_tag || !core::blob::same_entity_tag(*head.e_tag, *file.object_etag) ||
            static_cast<std::int64_t>(head.size) != *file.file_size_bytes) {
            co_return false;
        }
        auto reading = core::blob::read_back_stored(store, key, head);
        read = co_await std::move(reading);
    } catch (...) {
        co_return false;
    }
    co_return read && read->sha256 != text::to_lower(*file.current_hash);
}

// The write-back's source as the catalogue records it, copied to `temporary` straight from the
// store: the version it reads is the one it replaces, which nobody reads again, so it is never
// published in the content cache (a loop of edits would leave a whole copy of the book there per
// edit until the cache's sweep). A source the store cannot give, because the row's hash is stale,
// fails for good (a Conflict, which is not retried): the book keeps its mark with the reason, and
// the refresh that repairs the row lets it run again.
runtime::Task<void> copy_catalogued_source(const core::blob::BlobStore& store, const BookFileRow& file,
                                           const std::filesystem::path& temporary) {
    std::exception_ptr failure;
    try {
        auto recording = service::content::payload_record(store, file);
        auto copying = core::blob::copy_object_to(store, co_await std::move(recording), temporary);
        co_await std::move(copying);
        co_return;
    } catch (const ApiError& e) {
        if (e.kind() != core::ApiErrorKind::Storage) throw;
        failure = std::current_exception();
    }
    auto checking = recorded_hash_is_stale(store, file);
    if (co_await std::move(checking)) throw stale_record(file);
    std::rethrow_exception(failure);
}

}  // namespace

void remove_writeback_files(const std::filesystem::path& directory, const std::string& stem) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(directory, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] == '.') found.push_back(it->path());
    }
    for (const auto& path : found) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

std::string writeback_extension(std::string_view file_name) {
    const auto slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    if (file_name == "." || file_name == "..") return "bin";
    const auto dot = file_name.rfind('.');
    // A name that is all extension (".m4b") still tells the writers the type they read it by.
    if (dot == std::string_view::npos || dot + 1 == file_name.size()) return "bin";
    const std::string_view extension = file_name.substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return "bin";
    return text::to_lower(extension);
}

runtime::Task<void> write_back_metadata(const PostUpdateServices& services, const BookFileRow& file,
                                        const core::models::FormatSettings& settings,
                                        const media::writer::MetadataWriter& writer,
                                        media::writer::MetadataForWrite metadata) {
    auto turn = file_turn(file.id);
    auto waiting_turn = turn.take();
    const auto file_turn_permit = co_await std::move(waiting_turn);
    // The caller holds the book's share (books::share_book_objects), which its deletion waits
    // for: a write-back that comes after a deletion finds no row and writes nothing.
    const auto file_id = file.id;
    // The row as it stands under the turn: an earlier write-back may have given the file a new
    // hash since the caller read it, and the source is checked against that one.
    auto current = co_await services.db.read(
        [file_id](core::db::Connection& c) { return core::repository::book_file::find_by_id(c, file_id); });
    if (!current) {
        log::debug(log_target, "Write-back skipped: the file is gone", {{"file_id", file_id}});
        co_return;
    }
    auto settling = settle_pending_payload(services, std::move(*current));
    current = co_await std::move(settling);

    // A file the settings leave out by its recorded size is not fetched to be told so.
    if (!settings.enabled || (current->file_size_bytes && *current->file_size_bytes >= 0 &&
                              !settings.allows(static_cast<std::uint64_t>(*current->file_size_bytes)))) {
        log::debug(log_target, "Write-back skipped by format settings", {{"file_id", file.id}});
        co_return;
    }
    const std::filesystem::path directory = services.cache_dir / "writeback";
    // The working copy carries this process's mark (core/blob/cache_dirs.hpp), so that one a
    // killed process leaves is swept at a start even while another process shares the cache.
    std::filesystem::path temporary;
    auto creating = [&] {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (!error) {
            temporary = directory / core::blob::new_transient_name(services.cache_dir,
                                                                   "." + writeback_extension(file.file_name));
        }
        return error;
    };
    if (const auto error = co_await runtime::blocking(std::move(creating))) {
        throw ApiError::cache(fmt::format("Failed to create writeback dir {}: {}", directory.string(), error.message()),
                              error.value());
    }
    std::exception_ptr failure;
    try {
        auto copying = copy_catalogued_source(*services.store, *current, temporary);
        co_await std::move(copying);
        auto testing = [&] { return writer.can_write(temporary.string(), settings); };
        if (!co_await runtime::file_work(std::move(testing), file_work_for(services))) {
            log::debug(log_target, "Write-back skipped by format settings", {{"file_id", file.id}});
            throw SkippedBySettings{};
        }
        // What is rewritten and stored over the object must be the catalogued file itself:
        // anything else (a copy of another object, another version) would replace the book's
        // content for good.
        auto checking = check_source(*current, temporary);
        if (const auto refused = co_await runtime::failure_of(std::move(checking))) {
            auto probing = recorded_hash_is_stale(*services.store, *current);
            if (co_await std::move(probing)) throw stale_record(*current);
            std::rethrow_exception(refused);
        }
        auto storing = rewrite_and_store(services, *current, writer, metadata, temporary);
        co_await std::move(storing);
    } catch (...) {
        failure = std::current_exception();
    }
    // The writer builds its new file beside the copy (book.epub.tmp for book.epub) and leaves
    // it when it fails: both carry the copy's unique stem, and both go.
    auto removing = [&] { remove_writeback_files(directory, temporary.stem().string()); };
    co_await runtime::blocking(std::move(removing));
    if (!failure) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const SkippedBySettings&) {
    }
}

}  // namespace folioark::service::metadata_update
