#include "service/ingest/ingest.hpp"
#include "service/ingest/under_way.hpp"
#include "media/processor/shown_path.hpp"
#include "service/ingest/artifact_repair.hpp"
#include "service/koreader/document_id.hpp"

#include "core/blob/content_type.hpp"
#include "core/blob/entity_tag.hpp"
#include "core/blob/object_cache.hpp"
#include "service/content/content_resolver.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/blob/stored_check.hpp"
#include "core/repository/stored_object.hpp"
#include "core/error/api_error.hpp"
#include "core/models/metadata_persistence_settings.hpp"
#include "core/repository/app_settings.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_artifact_pending.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/id_reservation.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/metadata_relations.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/sidecar/sidecar.hpp"
#include "media/cover/cover_store.hpp"
#include "media/naming/naming.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/turn.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/unicode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace folioark::service::ingest {
namespace {

using core::ApiError;
using core::ApiErrorKind;
using runtime::error_text;
namespace repo = core::repository;
namespace bm = core::repository::book_metadata;

// ---- one lock per content hash ----------------------------------------------------------

// Two ingests of the same bytes in this process take turns from the duplicate check to the
// commit, so the second always sees the first one's book. Entries live while someone holds
// or waits for them.
class HashLocks {
public:
    class Guard {
    public:
        Guard(HashLocks& owner, std::string hash, runtime::Turn::Held permit)
            : owner_(&owner), hash_(std::move(hash)), permit_(std::move(permit)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            permit_.release();
            owner_->leave(hash_);
        }

    private:
        HashLocks* owner_;
        std::string hash_;
        runtime::Turn::Held permit_;
    };

    runtime::Task<std::unique_ptr<Guard>> lock(std::string hash) {
        runtime::Turn turn = enter(hash);
        runtime::Turn::Held permit;
        std::exception_ptr failure;
        try {
            permit = co_await turn.take();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            leave(hash);
            std::rethrow_exception(failure);
        }
        co_return std::make_unique<Guard>(*this, std::move(hash), std::move(permit));
    }

    // Callers queued behind the holder of the hash's lock.
    std::size_t waiters(const std::string& hash) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(hash);
        return it == entries_.end() ? 0 : it->second.turn.waiting();
    }

private:
    struct Entry {
        runtime::Turn turn;
        std::size_t users = 0;
    };

    runtime::Turn enter(const std::string& hash) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[hash];
        ++entry.users;
        return entry.turn;
    }

    void leave(const std::string& hash) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(hash);
        if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

HashLocks& hash_locks() {
    static HashLocks locks;
    return locks;
}

// ---- duplicate check ------------------------------------------------------------------------

enum class Known { New, Live, Deleted };

struct DuplicateCheck {
    Known known = Known::New;
    std::optional<repo::book_file::BookFileRow> file;
    std::optional<repo::book::BookRow> book;
};

// Only the target library counts: the same content in another library is another book,
// and the uploader learns nothing of it.
DuplicateCheck check_duplicate(core::db::Connection& c, std::string_view hash, std::int64_t library_id) {
    DuplicateCheck check;
    auto file = repo::book_file::find_by_hash(c, hash, library_id);
    if (!file) return check;
    auto book = repo::book::find_by_id_including_deleted(c, file->book_id);
    if (!book) return check;
    check.known = book->deleted.value_or(false) ? Known::Deleted : Known::Live;
    check.file = std::move(file);
    check.book = std::move(book);
    return check;
}

void refuse_live(const DuplicateCheck& check) {
    if (check.known == Known::Live) throw ApiError::bad_request(duplicate_file_message(check.file->id));
}

// ---- naming -----------------------------------------------------------------------------

media::naming::NamingMetadata naming_record(const std::optional<media::processor::ProcessedMedia>& extracted) {
    media::naming::NamingMetadata n;
    if (!extracted) return n;
    const auto& m = extracted->metadata;
    n.series_number = m.series_number;
    if (!m.authors.empty()) n.authors = m.authors;
    n.title = m.title;
    n.subtitle = m.subtitle;
    n.published_date = m.published_date;
    n.series_name = m.series_name;
    n.language = m.language;
    n.publisher = m.publisher;
    n.isbn13 = m.isbn_13;
    n.isbn10 = m.isbn_10;
    return n;
}

struct StoredName {
    std::string file_name;
    std::string sub_path;
};

runtime::Task<StoredName> resolve_stored_name(const IngestServices& services, const PreparedIngest& prepared) {
    const IngestRequest& request = prepared.request;
    StoredName plain{request.file_name, ""};
    if (!request.apply_naming_pattern) co_return plain;
    std::optional<repo::library::LibraryRow> library;
    try {
        const std::int64_t id = request.library_id;
        library = co_await services.db.read([&](core::db::Connection& c) { return repo::library::find_by_id(c, id); });
    } catch (const std::exception&) {
        // A failed lookup keeps the name as it came.
    }
    if (!library || !library->file_naming_pattern || library->file_naming_pattern->empty()) co_return plain;
    const std::string path = media::naming::apply_naming_pattern(naming_record(prepared.extracted),
                                                                 *library->file_naming_pattern, request.file_name, false);
    if (path.empty() || path == request.file_name) co_return plain;
    const auto slash = path.rfind('/');
    StoredName named;
    named.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
    named.sub_path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (named.file_name.empty() || named.file_name == "." || named.file_name == "..") named.file_name = request.file_name;
    co_return named;
}

// ---- rows of a new book ---------------------------------------------------------------------

struct NewBookRows {
    std::int64_t book_id = 0;
    std::int64_t file_id = 0;
    StoredName name;
    const PreparedIngest* prepared = nullptr;
    core::blob::ObjectMetadata stored;
};

void persist_comic_metadata(core::db::Connection& c, std::int64_t book_id, const media::processor::ExtractedMetadata& m) {
    if (!m.issue_number && !m.volume && !m.story_arc && !m.reading_direction) return;
    repo::comic_metadata::ComicMetadataValues values;
    values.issue_number = m.issue_number;
    if (m.volume) values.volume_number = parse_comic_volume(*m.volume);
    values.story_arc = m.story_arc;
    values.reading_direction = m.reading_direction;
    if (m.reading_direction && *m.reading_direction == "rtl") values.manga = true;
    // Its own savepoint: a failure here is logged and must not undo the book.
    c.execute("SAVEPOINT comic_metadata");
    try {
        repo::comic_metadata::upsert(c, book_id, values);
        c.execute("RELEASE comic_metadata");
    } catch (const std::exception& e) {
        c.execute("ROLLBACK TO comic_metadata");
        c.execute("RELEASE comic_metadata");
        log::warn(log_target, "Failed to persist comic metadata from ComicInfo (non-fatal)",
                  {{"book_id", book_id}, {"error", std::string(e.what())}});
    }
}

// Every row of the new book, in one transaction run after the payload is stored and
// verified. The content is checked again first: an ingest in another process may have
// catalogued it since the check before the upload.
void insert_new_book(core::db::Connection& c, const NewBookRows& rows) {
    const PreparedIngest& p = *rows.prepared;
    refuse_live(check_duplicate(c, p.spooled.hash, p.request.library_id));
    // A library deleted while the payload was stored refuses the book here, in the transaction
    // that would add it, rather than at the foreign key (a server error) or after a check that
    // the delete could still overtake.
    if (!repo::library::find_by_id(c, p.request.library_id)) throw ApiError::not_found("Library not found");
    // So is a path the library's update dropped meanwhile, while the library stays.
    const auto path = repo::library_path::find_by_id(c, p.request.library_path_id);
    if (!path || path->library_id != p.request.library_id) throw ApiError::not_found("Library path not found");
    repo::book::create(c, p.request.library_id, p.request.library_path_id, rows.book_id);

    core::repository::book_metadata::ExtractedFields fields;
    if (p.extracted) {
        fields = metadata_from_extracted(p.extracted->metadata, p.title);
    } else {
        fields.title = p.title;
    }
    repo::book_metadata::apply_extracted_fields(c, rows.book_id, fields);
    if (p.extracted) {
        const auto& m = p.extracted->metadata;
        using bm::RelationKind;
        if (!m.authors.empty()) bm::replace_relation(c, rows.book_id, RelationKind::Authors, m.authors);
        if (!m.categories.empty()) {
            bm::replace_relation(c, rows.book_id, RelationKind::Categories, m.categories);
        }
        if (!m.tags.empty()) bm::replace_relation(c, rows.book_id, RelationKind::Tags, m.tags);
        if (!m.moods.empty()) bm::replace_relation(c, rows.book_id, RelationKind::Moods, m.moods);
    }
    repo::book_metadata::update_search_text(c, rows.book_id);

    repo::book_file::NewBookFile file;
    file.id = rows.file_id;
    file.book_id = rows.book_id;
    file.file_name = rows.name.file_name;
    file.file_sub_path = rows.name.sub_path;
    file.book_type = p.request.book_type;
    file.file_size_kb = static_cast<std::int64_t>((p.spooled.size + 1023) / 1024);
    file.initial_hash = p.spooled.hash;
    if (p.partial_md5) file.partial_md5 = *p.partial_md5;
    if (p.extracted) {
        const auto& m = p.extracted->metadata;
        file.fixed_layout = m.fixed_layout;
        file.duration_seconds = m.duration_seconds;
        file.bitrate = m.bitrate;
        file.sample_rate = m.sample_rate;
        file.channels = m.channels;
        if (m.codec) file.codec = *m.codec;
        file.chapter_count = m.chapter_count;
        if (m.chapters_json) file.chapters_json = *m.chapters_json;
    }
    file.file_size_bytes = static_cast<std::int64_t>(rows.stored.size);
    repo::book_file::create(c, file);
    std::optional<std::string_view> etag;
    if (rows.stored.e_tag) etag = *rows.stored.e_tag;
    repo::book_file::set_object_etag(c, rows.file_id, etag, static_cast<std::int64_t>(rows.stored.size));
    if (p.extracted) persist_comic_metadata(c, rows.book_id, p.extracted->metadata);
    // Cleared by finish_ingest; a mark left behind is completed at the next start.
    repo::book_artifact_pending::mark(c, rows.book_id, rows.file_id);
}

// ---- the two roads of a commit -------------------------------------------------------------

// The book of the duplicate check is still there (in the trash or not), in a library that is
// still there, and the file is still its own.
bool restorable(core::db::Connection& c, std::int64_t book_id, std::int64_t file_id) {
    const auto book = repo::book::find_by_id_including_deleted(c, book_id);
    if (!book || !repo::library::find_by_id(c, book->library_id)) return false;
    const auto file = repo::book_file::find_by_id(c, file_id);
    return file && file->book_id == book_id;
}

// What the key of a trashed book's file holds, as far as its restore may take it.
enum class HeldForRestore {
    Nothing,  // nothing usable (absent, another object, or the store could not say)
    Upload,   // the upload's bytes
    Record,   // the object the row records
};

struct Held {
    HeldForRestore what = HeldForRestore::Nothing;
    core::blob::ObjectMetadata head;
};

runtime::Task<Held> held_for_restore(const core::blob::BlobStore& store, const std::string& key,
                                               const repo::book_file::BookFileRow& file, const SpooledFile& upload) {
    std::optional<core::blob::ReadBack> read;
    Held held;
    auto& head = held.head;
    try {
        head = co_await store.head(key);
        const bool recorded_size = file.file_size_bytes && static_cast<std::uint64_t>(*file.file_size_bytes) == head.size;
        if (head.size == upload.size || recorded_size) read = co_await core::blob::read_back_stored(store, key, head);
    } catch (const std::exception&) {
        // Unanswered or absent: the payload is stored again.
    }
    if (!read) co_return held;
    if (head.size == upload.size && read->sha256 == text::to_lower(upload.hash)) {
        held.what = HeldForRestore::Upload;
        co_return held;
    }
    const bool is_record = file.current_hash && text::to_lower(*file.current_hash) == read->sha256 &&
                           file.file_size_bytes && static_cast<std::uint64_t>(*file.file_size_bytes) == head.size &&
                           file.object_etag && head.e_tag && core::blob::same_entity_tag(*file.object_etag, *head.e_tag);
    if (is_record) held.what = HeldForRestore::Record;
    co_return held;
}

runtime::Task<IngestOutcome> restore_deleted(const IngestServices& services, const PreparedIngest& p,
                                             const DuplicateCheck& check, const CommitTurns* turns) {
    // The book keeps its ids: the files after it need not wait for this one's payload.
    if (turns) {
        co_await turns->await_ids();
        turns->pass_ids();
    }
    const auto& file = *check.file;
    const std::int64_t book_id = check.book->id;
    const std::int64_t file_id = file.id;
    // Held to the end: a deletion of the book (or of its library) waits for the restore, and
    // one that came first leaves no rows, so the payload is not put back for a book that is
    // gone. The book is in the trash, so the share's own look (live books only) is no use.
    auto sharing = books::share_book_objects(book_id);
    const auto share = co_await std::move(sharing);
    const bool there =
        co_await services.db.read([&](core::db::Connection& c) { return restorable(c, book_id, file_id); });
    if (!there) throw ApiError::not_found("Library not found");
    const std::string key = core::blob::payload_key_of(file);
    // A write in flight until the book's rows are back: no sweep of this process judges it.
    const auto in_flight = core::blob::note_write(key);
    // The payload comes back before the book does, so a restored book always has it. A HEAD
    // saying the key holds something is no proof of that: what is there is kept only when it
    // is read back as the upload's bytes (its size and SHA-256) or as the object the row
    // records (its size, tag and hash); else, or when the store cannot say, the upload is
    // stored again.
    const auto held = co_await held_for_restore(*services.store, key, file, p.spooled);
    std::optional<core::blob::ObjectMetadata> stored;
    bool written = false;
    if (held.what == HeldForRestore::Upload) {
        stored = held.head;
    } else if (held.what == HeldForRestore::Nothing) {
        auto put = store_payload(*services.store, key, file.file_name, p.spooled.path, p.source_key, p.spooled.size);
        stored = co_await std::move(put);
        written = true;
    }
    if (turns) co_await turns->await_rows();
    // Looked at again where the book comes back: a deletion in another process (the server
    // beside an import) takes no turn of this one.
    std::exception_ptr refused;
    try {
        co_await services.db.transaction([&](core::db::Connection& c) {
            if (!restorable(c, book_id, file_id)) throw ApiError::not_found("Library not found");
            if (stored) {
                // The object is the upload now: its size, tag, hash and document id together.
                std::optional<std::string_view> etag;
                if (stored->e_tag) etag = *stored->e_tag;
                repo::book_file::set_object_etag(c, file_id, etag, static_cast<std::int64_t>(stored->size));
                repo::book_file::set_current_hash(c, file_id, p.spooled.hash);
                if (p.partial_md5) repo::book_file::set_partial_md5(c, file_id, *p.partial_md5);
            }
            repo::book::restore(c, book_id);
        });
    } catch (...) {
        refused = std::current_exception();
    }
    if (turns) turns->pass_rows();
    if (refused) {
        // The payload put back here belongs to no restored book: it goes with the refusal.
        if (written) {
            auto removal = core::blob::remove_unclaimed_object(*services.store, key, "payload of a refused book");
            co_await std::move(removal);
        }
        std::rethrow_exception(refused);
    }
    log::info(log_target, "Restored previously-deleted book from re-ingested payload",
              {{"book_id", book_id}, {"hash", p.spooled.hash}});
    co_return IngestOutcome{book_id, file_id, true};
}

runtime::Task<IngestOutcome> create_new_book(const IngestServices& services, const PreparedIngest& p,
                                             const CommitTurns* turns) {
    NewBookRows rows;
    rows.prepared = &p;
    const auto reserve = [&services]() {
        return services.db.transaction([](core::db::Connection& c) {
            using repo::id_reservation::Table;
            const std::int64_t book = repo::id_reservation::reserve_next_id(c, Table::Book);
            const std::int64_t file = repo::id_reservation::reserve_next_id(c, Table::BookFile);
            return std::pair{book, file};
        });
    };
    if (turns) co_await turns->await_ids();
    const auto ids = co_await reserve();
    if (turns) turns->pass_ids();
    rows.book_id = ids.first;
    rows.file_id = ids.second;
    rows.name = co_await resolve_stored_name(services, p);
    const auto key_of = [&rows] {
        return core::blob::object_key_for_book_file(rows.book_id, rows.file_id, rows.name.file_name);
    };
    // Ids taken again past an occupied key are out of the caller's turn: only then do a
    // batch's ids leave its order.
    std::function<runtime::Task<std::string>()> next_key = [&reserve, &rows, &key_of]() -> runtime::Task<std::string> {
        const auto next = co_await reserve();
        rows.book_id = next.first;
        rows.file_id = next.second;
        co_return key_of();
    };
    auto put = store_payload_under_free_key(*services.store, key_of(), std::move(next_key), rows.name.file_name,
                                            p.spooled.path, p.source_key, p.spooled.size);
    auto payload = co_await std::move(put);
    const std::string key = std::move(payload.key);
    rows.stored = std::move(payload.stored);
    if (turns) co_await turns->await_rows();
    std::exception_ptr refused;
    try {
        co_await services.db.transaction([&](core::db::Connection& c) { insert_new_book(c, rows); });
    } catch (...) {
        refused = std::current_exception();
    }
    if (turns) turns->pass_rows();
    if (refused) {
        // No row points at the payload: it goes now instead of waiting for an orphan collection.
        auto removal = core::blob::remove_unclaimed_object(*services.store, key, "payload of a refused book");
        co_await std::move(removal);
        std::rethrow_exception(refused);
    }
    co_return IngestOutcome{rows.book_id, rows.file_id, false};
}

// ---- helpers of the steps ----------------------------------------------------------------

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// ---- announcing ---------------------------------------------------------------------------

runtime::Task<void> announce_book_added(const BookAddedPublisher& publisher, std::int64_t book_id,
                                        std::int64_t library_id) {
    if (!publisher) co_return;
    auto publish = publisher(book_id, library_id);
    if (const auto failure = co_await runtime::failure_of(std::move(publish))) {
        log::warn(log_target, "Failed to announce the new book", {{"book_id", book_id}, {"error", error_text(failure)}});
    }
}

// ---- steps ----------------------------------------------------------------------------------

std::string duplicate_file_message(std::int64_t file_id) {
    return fmt::format("Duplicate file detected (matches file ID {})", file_id);
}

std::string fallback_title(const std::optional<std::string>& extracted_title, std::string_view file_name) {
    if (extracted_title) return *extracted_title;
    const std::filesystem::path name(std::string{file_name});
    const std::string last = name.filename().string();
    if (last.empty() || last == "." || last == "..") return "Unknown";
    auto stem = media::processor::file_stem(name.filename());
    if (!stem || stem->empty()) return "Unknown";
    return *stem;
}

core::repository::book_metadata::ExtractedFields metadata_from_extracted(const media::processor::ExtractedMetadata& m,
                                                                         const std::string& title) {
    core::repository::book_metadata::ExtractedFields f;
    f.title = title;
    f.subtitle = m.subtitle;
    f.description = m.description;
    f.publisher = m.publisher;
    f.published_date = m.published_date;
    f.language = m.language;
    f.isbn_10 = m.isbn_10;
    f.isbn_13 = m.isbn_13;
    f.series_name = m.series_name;
    f.asin = m.asin;
    f.narrator = m.narrator;
    f.content_rating = m.content_rating;
    f.google_id = m.google_id;
    f.goodreads_id = m.goodreads_id;
    f.hardcover_id = m.hardcover_id;
    f.hardcover_book_id = m.hardcover_book_id;
    f.comicvine_id = m.comicvine_id;
    f.lubimyczytac_id = m.lubimyczytac_id;
    f.ranobedb_id = m.ranobedb_id;
    f.series_number = m.series_number;
    f.rating = m.rating;
    f.amazon_rating = m.amazon_rating;
    f.goodreads_rating = m.goodreads_rating;
    f.hardcover_rating = m.hardcover_rating;
    f.lubimyczytac_rating = m.lubimyczytac_rating;
    f.ranobedb_rating = m.ranobedb_rating;
    f.page_count = m.page_count;
    f.series_total = m.series_total;
    f.amazon_review_count = m.amazon_review_count;
    f.goodreads_review_count = m.goodreads_review_count;
    f.hardcover_review_count = m.hardcover_review_count;
    f.age_rating = m.age_rating;
    return f;
}

std::optional<std::filesystem::path> link_with_extension(const std::filesystem::path& path, std::string_view extension) {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    if (extension.empty()) return std::nullopt;
    for (const char c : extension) {
        if (!is_ascii_alnum(c)) return std::nullopt;
    }
    std::filesystem::path alias = path;
    alias += "." + text::ascii_lower(extension);
    std::error_code ec;
    std::filesystem::remove(alias, ec);
    std::filesystem::create_hard_link(path, alias, ec);
    if (!ec) return alias;
    ec.clear();
    std::filesystem::copy_file(path, alias, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::nullopt;
    return alias;
}

std::optional<media::processor::ProcessedMedia> run_extraction(const std::filesystem::path& spool_path,
                                                               std::string_view extension, std::string_view shown_as,
                                                               std::string* failure) {
    const auto alias = link_with_extension(spool_path, extension);
    const std::filesystem::path& read_path = alias ? *alias : spool_path;
    // Gone however the read ends: a read that stops (runtime::FileWorkStop, the server
    // stopping) passes by the catch below.
    struct RemovedAlias {
        const std::optional<std::filesystem::path>& alias;
        ~RemovedAlias() {
            std::error_code ec;
            if (alias) std::filesystem::remove(*alias, ec);
        }
    } removed_alias{alias};
    std::optional<media::processor::ProcessedMedia> result;
    const auto registry = media::processor::build_registry();
    if (const auto* processor = media::processor::lookup(registry, extension)) {
        // The readers' own lines (a cover that does not decode) name the user's file too.
        const media::processor::ShownAs shown(read_path, spool_path, std::string(shown_as));
        try {
            result = processor->process(read_path);
            // A reader that finds no title falls back to the name of the file it read, which
            // here is the spool file's: that is no title, the upload's own name is taken later.
            if (result && result->metadata.title && result->metadata.title == media::processor::file_stem(read_path)) {
                result->metadata.title.reset();
            }
        } catch (const std::exception& e) {
            // Readers name the file they opened, here the spool copy under the cache: the user
            // knows the file by its own name.
            std::string error = e.what();
            if (!shown_as.empty()) {
                for (const auto& spool_name : {read_path.string(), spool_path.string()}) {
                    if (spool_name.empty()) continue;
                    for (auto at = error.find(spool_name); at != std::string::npos; at = error.find(spool_name, at + shown_as.size())) {
                        error.replace(at, spool_name.size(), shown_as);
                    }
                }
            }
            log::warn(log_target, "Metadata extraction failed, continuing with filename-based title",
                      {{"path", shown_as.empty() ? read_path.string() : std::string(shown_as)}, {"error", error}});
            if (failure) *failure = std::move(error);
        }
        if (!result && failure && failure->empty()) *failure = "the reader found nothing it could read";
    }
    return result;
}

std::optional<std::int32_t> parse_comic_volume(std::string_view text) {
    text = bm::trim_name(text);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

runtime::Task<core::blob::ObjectMetadata> store_payload(const core::blob::BlobStore& store, std::string key,
                                                        std::string file_name, std::filesystem::path spool_path,
                                                        std::optional<std::string> source_key,
                                                        std::uint64_t expected_size) {
    std::optional<std::string> content_type;
    if (const auto ext = core::blob::file_extension(file_name)) content_type = core::blob::content_type_for_extension(*ext);
    // Nothing may point at the payload before the store has shown that it holds all of it.
    core::blob::ObjectMetadata stored;
    if (source_key) {
        auto copy = store.copy(*source_key, key);
        co_await std::move(copy);
        auto verify = core::blob::verify_stored(store, key, expected_size, std::nullopt, "payload");
        stored = co_await std::move(verify);
        // A copy of the size asked for may still be other bytes (a source changed meanwhile, a
        // store that copied something else): held to what was spooled and checked, by the tag
        // where the store tags objects by their MD5, read back whole otherwise.
        auto digest_job = [&] { return core::blob::digest_for_put(spool_path.string()); };
        const auto sent = co_await runtime::blocking(std::move(digest_job));
        if (!core::blob::holds_sent(stored, sent)) {
            auto reading = core::blob::read_back_stored(store, key, stored);
            const auto read = co_await std::move(reading);
            if (!read || read->sha256 != sent.sha256) {
                throw ApiError::storage("Stored payload holds other bytes than the file it was copied from");
            }
        }
    } else {
        auto open_job = [&]() -> int { return ::open(spool_path.c_str(), O_RDONLY | O_CLOEXEC); };
        const int fd = co_await runtime::blocking(std::move(open_job));
        if (fd < 0) {
            throw ApiError::storage(
                fmt::format("Failed to reopen spool: {}", std::error_code(errno, std::system_category()).message()));
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        auto reader = std::make_shared<core::blob::FdReader>(fd);
        auto put = core::blob::put_reader_verified(store, key, reader, content_type, "payload");
        stored = core::blob::metadata_of(co_await std::move(put));
    }
    if (stored.size != expected_size) {
        throw ApiError::storage(fmt::format("Stored payload holds {} bytes, expected {}", stored.size, expected_size));
    }
    co_return stored;
}

runtime::Task<core::blob::ObjectMetadata> store_new_payload(const core::blob::BlobStore& store, std::string key,
                                                            std::string file_name, std::filesystem::path spool_path,
                                                            std::optional<std::string> source_key,
                                                            std::uint64_t expected_size) {
    // The key is made of ids reserved a moment ago, which no book of this catalogue holds: an
    // object already there is another's (a catalogue sharing the store, one restored without
    // its ids) and is neither overwritten nor removed.
    auto probing = store.exists(key);
    if (co_await std::move(probing)) {
        throw ApiError::conflict(fmt::format("An object the catalogue does not know is already stored under {}; the "
                                             "new book's file was not written over it",
                                             key));
    }
    std::exception_ptr failure;
    try {
        auto storing = store_payload(store, key, std::move(file_name), std::move(spool_path), std::move(source_key),
                                     expected_size);
        co_return co_await std::move(storing);
    } catch (...) {
        failure = std::current_exception();
    }
    // A write that failed part-way (a lost completion answer, a check that was not answered)
    // may still have left the whole object, which no row names.
    auto removal = core::blob::remove_unclaimed_object(store, key, "payload");
    co_await std::move(removal);
    std::rethrow_exception(failure);
}

runtime::Task<NewPayload> store_payload_under_free_key(const core::blob::BlobStore& store, std::string key,
                                                       std::function<runtime::Task<std::string>()> next_key,
                                                       std::string file_name, std::filesystem::path spool_path,
                                                       std::optional<std::string> source_key,
                                                       std::uint64_t expected_size) {
    constexpr int kKeysTried = 64;
    for (int tried = 1;; ++tried) {
        try {
            auto in_flight = core::blob::note_write(key);
            auto storing = store_new_payload(store, key, file_name, spool_path, source_key, expected_size);
            auto stored = co_await std::move(storing);
            co_return NewPayload{std::move(key), std::move(stored), std::move(in_flight)};
        } catch (const ApiError& e) {
            if (e.kind() != ApiErrorKind::Conflict || tried >= kKeysTried) throw;
        }
        log::warn(log_target, "An object the catalogue does not know holds the new file's key; taking the next ids",
                  {{"key", key}});
        auto reserving = next_key();
        key = co_await std::move(reserving);
    }
}

runtime::Task<bool> save_extracted_covers(const IngestServices& services, const media::image::DecodedImage& cover,
                                          const books::BookShare& share, bool audiobook) {
    if (!share) co_return true;
    const std::int64_t book_id = share.book_id();
    const core::blob::BlobStore& store = *services.store;
    // A rescan's cover and a user's cover change of the book take turns.
    auto turn = co_await books::take_picture_turn(book_id);
    // Turns order this process alone: an import beside the server may change the same book's
    // cover. The hash seen now must still be the book's when this cover is recorded; one set
    // meanwhile is newer than this cover and stays.
    const auto cover_hash_of = [book_id, audiobook](core::db::Connection& c) -> std::optional<std::string> {
        const auto row = repo::book::find_by_id_including_deleted(c, book_id);
        if (!row) return std::nullopt;
        return audiobook ? row->audiobook_cover_hash : row->book_cover_hash;
    };
    std::optional<std::string> seen_hash;
    std::exception_ptr unread;
    try {
        seen_hash = co_await services.db.read(cover_hash_of);
    } catch (...) {
        unread = std::current_exception();
    }
    if (unread) {
        log::warn(log_target, "Failed to read the book's cover hash", {{"book_id", book_id}, {"error", error_text(unread)}});
        co_return false;
    }
    std::optional<std::string> hash;
    std::vector<core::blob::StoredRecord> records;
    // The versions written, writes in flight until the records are committed.
    std::vector<core::blob::WriteInFlight> writes;
    std::exception_ptr failure;
    try {
        auto save = audiobook ? media::cover::save_audiobook_cover(store, book_id, cover)
                              : media::cover::save_book_cover(store, book_id, cover);
        auto saved = co_await std::move(save);
        hash = saved.hash;
        records = std::move(saved.records);
        writes = std::move(saved.writes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, audiobook ? "Failed to save audiobook cover" : "Failed to save cover",
                  {{"book_id", book_id}, {"error", error_text(failure)}});
    }
    // A thumbnail names the cover it was cut with; without one it is left to be cut from the
    // cover when it is asked for.
    std::exception_ptr thumbnail_failure;
    if (hash) {
        try {
            auto thumbnail = audiobook ? media::cover::save_audiobook_thumbnail(store, book_id, cover, *hash)
                                       : media::cover::save_book_thumbnail(store, book_id, cover, *hash);
            auto thumbnails = co_await std::move(thumbnail);
            for (auto& record : thumbnails.records) records.push_back(std::move(record));
            for (auto& write : thumbnails.writes) writes.push_back(std::move(write));
        } catch (...) {
            thumbnail_failure = std::current_exception();
        }
    }
    if (thumbnail_failure) {
        log::warn(log_target, audiobook ? "Failed to save audiobook thumbnail" : "Failed to save thumbnail",
                  {{"book_id", book_id}, {"error", error_text(thumbnail_failure)}});
    }
    // The hash and the records it names commit together or not at all: a hash without its
    // records would leave the book with a cover no reader is given. The time stamp is a write
    // of its own, so that its failure is reported on its own.
    std::optional<std::string> hash_error;
    std::optional<std::string> touch_error;
    auto recording = core::blob::Recording::Recorded;
    if (hash) {
        auto check = core::blob::RecordingCheck::book(book_id);
        check.still_holds = [&](core::db::Connection& c) { return cover_hash_of(c) == seen_hash; };
        try {
            auto recorded = core::blob::record_versions(services.db, store, std::move(records), std::move(check),
                                                        [&](core::db::Connection& c) {
                                                            repo::book::set_cover_hash(c, book_id, audiobook, *hash);
                                                        });
            recording = co_await std::move(recorded);
        } catch (const std::exception& e) {
            hash_error = e.what();
        }
    }
    if (recording == core::blob::Recording::OwnerGone) co_return true;
    try {
        co_await services.db.write(
            [&](core::db::Connection& c) { repo::book_metadata::touch_cover_updated_on(c, book_id, audiobook); });
    } catch (const std::exception& e) {
        touch_error = e.what();
    }
    if (hash_error) {
        log::warn(log_target, audiobook ? "Failed to update audiobook cover hash" : "Failed to update cover hash",
                  {{"book_id", book_id}, {"error", *hash_error}});
    }
    if (recording == core::blob::Recording::SourceChanged) {
        // Another cover was recorded since this one was begun: it is the newer and stays.
        log::info(log_target, "The book's cover changed meanwhile; the extracted one is not recorded", {{"book_id", book_id}});
        co_return true;
    }
    if (touch_error) {
        log::warn(log_target, "Failed to update cover timestamp", {{"book_id", book_id}, {"error", *touch_error}});
    }
    co_return hash && !hash_error && !thumbnail_failure;
}

runtime::Task<void> write_sidecar_on_ingest(const IngestServices& services, const books::BookShare& share,
                                            std::int64_t book_file_id) {
    namespace sidecar = service::sidecar;
    if (!share) co_return;
    const std::int64_t book_id = share.book_id();
    std::optional<sidecar::SidecarSources> sources;
    try {
        sources = co_await services.db.read([&](core::db::Connection& c) -> std::optional<sidecar::SidecarSources> {
            const auto general = repo::app_settings::get_category(c, "general");
            const auto settings = core::models::MetadataPersistenceSettings::for_ingest(general);
            if (!settings.sidecar_settings.enabled || !settings.sidecar_settings.write_on_scan) return std::nullopt;
            return sidecar::read_sidecar_sources(c, book_id);
        });
    } catch (const std::exception&) {
        // Unreadable settings or metadata: no sidecar, silently.
    }
    if (!sources) co_return;
    const sidecar::SidecarFile file = sidecar::new_sidecar_file(
        sidecar::build_sidecar_metadata(sources->row, std::move(sources->authors), std::move(sources->categories),
                                        std::move(sources->tags), std::move(sources->moods)));
    std::string key = sidecar::sidecar_object_key(book_id, book_file_id);
    auto put = core::blob::put_recorded(services.db, *services.store, key, file.serialize(),
                                        std::optional<std::string>("application/json"), "sidecar",
                                        core::blob::RecordingCheck::book_file(book_id, book_file_id));
    if (const auto failure = co_await runtime::failure_of(std::move(put))) {
        log::warn(log_target, "Failed to write sidecar on ingest",
                  {{"book_id", book_id}, {"key", key}, {"error", error_text(failure)}});
    }
}

// Best effort: a mark left behind only costs one more attempt at the next start.
runtime::Task<void> clear_artifact_mark(const IngestServices& services, std::int64_t book_id) {
    std::exception_ptr failure;
    try {
        co_await services.db.write([book_id](core::db::Connection& c) { repo::book_artifact_pending::clear(c, book_id); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Failed to clear the pending artifacts mark", {{"book_id", book_id}, {"error", error_text(failure)}});
    }
}

// A crash between the commit and the covers leaves a book whose rows exist without its cover,
// thumbnail or sidecar, and every later run refuses the same file as a duplicate. So the same
// file brought in again first completes what is missing; the refusal stands either way.
runtime::Task<void> complete_missing_artifacts(const IngestServices& services, const PreparedIngest& p,
                                               const DuplicateCheck& check) {
    // Another import of these bytes is still writing its covers: nothing to complete.
    if (is_under_way(under_way_lock_file(services.db), p.spooled.hash)) co_return;
    const std::int64_t book_id = check.book->id;
    const std::int64_t file_id = check.file->id;
    const bool audiobook = check.file->book_type == core::models::enums::BookFileType::Audiobook;
    const bool cover_missing = audiobook ? !check.book->audiobook_cover_hash : !check.book->book_cover_hash;
    // Held to the end: the book's deletion waits for these writes, and one that came first
    // leaves no rows, so nothing is completed for it.
    books::BookShare share;
    std::exception_ptr failure;
    try {
        share = co_await books::share_live_book_objects(services.db, book_id, file_id);
        if (!share) co_return;
        if (cover_missing) {
            auto job = [&] { return run_extraction(p.spooled.path, p.request.extension, p.request.file_name); };
            const auto extracted = co_await runtime::file_work(std::move(job), p.request.requester);
            if (extracted && extracted->cover) {
                log::info(log_target, "Completing the cover of a book whose import was cut short", {{"book_id", book_id}});
                auto covers = save_extracted_covers(services, *extracted->cover, share, audiobook);
                // A cover the store did not keep leaves the mark for the start-up repair.
                if (!co_await std::move(covers)) co_return;
            }
        }
        const std::string probe =
            co_await core::blob::served_key(services.db, service::sidecar::sidecar_object_key(book_id, file_id));
        auto probing = services.store->exists(probe);
        if (!co_await std::move(probing)) {
            auto sidecar = write_sidecar_on_ingest(services, share, file_id);
            co_await std::move(sidecar);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Failed to complete the artifacts of a known book", {{"book_id", book_id}, {"error", error_text(failure)}});
        co_return;
    }
    // A bulk import leaves the WebP companions, and so the mark, to the server's start-up pass.
    if (media::cover::webp_variants_deferred()) co_return;
    auto webp = media::cover::complete_webp_variants(services.db, *services.store, book_id);
    if (const auto failure = co_await runtime::failure_of(std::move(webp))) {
        // Companions not made because the server stops keep the mark for the start-up pass.
        if (runtime::given_up(failure)) co_return;
        std::rethrow_exception(failure);
    }
    co_await clear_artifact_mark(services, book_id);
}

// ---- the stages ---------------------------------------------------------------------------

namespace {

// On a blocking thread: the sampled MD5 and the reader's metadata and cover of the spool file.
std::optional<media::processor::ProcessedMedia> extract_prepared(PreparedIngest& p) {
    p.partial_md5 = koreader::try_partial_md5_of_file(p.spooled.path);
    std::string failure;
    auto extracted = run_extraction(p.spooled.path, p.request.extension, p.request.file_name, &failure);
    if (!extracted && !failure.empty()) p.extraction_failure = std::move(failure);
    return extracted;
}

}  // namespace

runtime::Task<KnownContent> find_known_content(const core::db::Database& db, std::string hash, std::int64_t library_id) {
    const DuplicateCheck check =
        co_await db.read([&](core::db::Connection& c) { return check_duplicate(c, hash, library_id); });
    KnownContent out;
    if (check.known == Known::New) co_return out;
    out.kind = check.known == Known::Live ? KnownContent::Kind::Live : KnownContent::Kind::Deleted;
    out.file_id = check.file->id;
    out.book_id = check.book->id;
    co_return out;
}

runtime::Task<PreparedIngest> prepare_ingest(const IngestServices& services, SpooledFile spooled, IngestRequest request,
                                             std::optional<std::string> source_key) {
    // An empty file holds no book; the MOBI reader would otherwise make one of its name.
    if (spooled.size == 0) throw ApiError::bad_request(fmt::format("Empty file: {} has no content", request.file_name));
    PreparedIngest p{std::move(spooled), std::move(request), std::move(source_key), false, std::nullopt, {}};
    const std::string& hash = p.spooled.hash;
    const DuplicateCheck check =
        co_await services.db.read([&](core::db::Connection& c) { return check_duplicate(c, hash, p.request.library_id); });
    if (check.known == Known::Live) {
        auto completing = complete_missing_artifacts(services, p, check);
        co_await std::move(completing);
    }
    refuse_live(check);
    // Content of a soft-deleted book is restored, not read.
    if (check.known == Known::Deleted) co_return p;
    p.extracted_attempted = true;
    std::exception_ptr failure;
    try {
        auto job = [&] { return extract_prepared(p); };
        p.extracted = co_await runtime::file_work(std::move(job), p.request.requester);
    } catch (const runtime::GivenUp&) {
        // The server stops, the uploader's share of file work is full or their client left:
        // nothing is written yet, and the file is not read as one without metadata.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw ApiError::internal(fmt::format("Extraction task panicked: {}", error_text(failure)));
    p.title = fallback_title(p.extracted ? p.extracted->metadata.title : std::nullopt, p.request.file_name);
    co_return p;
}

runtime::Task<std::shared_ptr<void>> lock_content(std::string hash) {
    auto locking = hash_locks().lock(std::move(hash));
    std::shared_ptr<void> held = co_await std::move(locking);
    co_return held;
}

std::size_t content_lock_waiters(const std::string& hash) { return hash_locks().waiters(hash); }

runtime::Task<IngestOutcome> commit_ingest(const IngestServices& services, PreparedIngest& p, const CommitTurns* turns) {
    auto locking = hash_locks().lock(p.spooled.hash);
    const auto guard = co_await std::move(locking);
    const std::string& hash = p.spooled.hash;
    const DuplicateCheck check =
        co_await services.db.read([&](core::db::Connection& c) { return check_duplicate(c, hash, p.request.library_id); });
    refuse_live(check);
    if (check.known == Known::Deleted) {
        auto restore = restore_deleted(services, p, check, turns);
        co_return co_await std::move(restore);
    }
    if (!p.extracted_attempted) {
        // The deleted book of the preparation is gone meanwhile: read the file after all.
        p.extracted_attempted = true;
        auto job = [&] { return extract_prepared(p); };
        p.extracted = co_await runtime::file_work(std::move(job), p.request.requester);
        p.title = fallback_title(p.extracted ? p.extracted->metadata.title : std::nullopt, p.request.file_name);
    }
    // Marked before the rows are written: a duplicate's check can see them at once.
    auto under_way = mark_under_way(under_way_lock_file(services.db), hash);
    auto create = create_new_book(services, p, turns);
    IngestOutcome outcome = co_await std::move(create);
    outcome.under_way = std::move(under_way);
    co_return outcome;
}

runtime::Task<void> finish_ingest(const IngestServices& services, const PreparedIngest& p, IngestOutcome& outcome) {
    // However the finish ends, the import is no longer under way after it.
    struct Ended {
        std::shared_ptr<void>& under_way;
        ~Ended() { under_way.reset(); }
    } ended{outcome.under_way};
    if (outcome.restored) co_return;
    // The book is live from the commit on, so it can be deleted while its covers are made:
    // the share makes the deletion wait for them, and a deletion that came first leaves no
    // rows, so no cover or sidecar of a deleted book is written.
    books::BookShare share;
    std::exception_ptr failure;
    try {
        share = co_await books::share_live_book_objects(services.db, outcome.book_id, outcome.book_file_id);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::warn(log_target, "Failed to complete the artifacts of a book", {{"book_id", outcome.book_id}, {"error", error_text(failure)}});
        co_return;
    }
    if (!share) co_return;
    bool webp_owed = false;
    bool covers_owed = false;
    if (p.extracted && p.extracted->cover) {
        webp_owed = media::cover::webp_variants_deferred();
        auto covers = save_extracted_covers(services, *p.extracted->cover, share, p.request.book_type == "AUDIOBOOK");
        covers_owed = !co_await std::move(covers);
    }
    auto sidecar = write_sidecar_on_ingest(services, share, outcome.book_file_id);
    co_await std::move(sidecar);
    // Covers saved without their WebP companions keep the book's mark: the server's start-up
    // pass writes the companions and clears it. So do a cover or thumbnail the store did not
    // keep: the same pass makes them again.
    if (!webp_owed && !covers_owed) co_await clear_artifact_mark(services, outcome.book_id);
}

runtime::Task<IngestOutcome> ingest_file(const IngestServices& services, const SpooledFile& spooled,
                                         const IngestRequest& request, std::optional<std::string> source_key) {
    auto preparing = prepare_ingest(services, spooled, request, std::move(source_key));
    PreparedIngest prepared = co_await std::move(preparing);
    auto committing = commit_ingest(services, prepared);
    IngestOutcome outcome = co_await std::move(committing);
    auto finishing = finish_ingest(services, prepared, outcome);
    co_await std::move(finishing);
    co_return outcome;
}

// ---- the start-up repair of books cut short ----------------------------------------------
namespace {

constexpr std::int64_t kRepairBatch = 100;

struct PendingRows {
    std::optional<repo::book::BookRow> book;
    std::optional<repo::book_file::BookFileRow> file;
};

std::string last_extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
    return text::ascii_lower(file_name.substr(dot + 1));
}

// True when something was written; throws what the store or the catalogue threw.
runtime::Task<bool> complete_book(const IngestServices& services, const PendingRows& rows) {
    const auto& book = *rows.book;
    const auto& file = *rows.file;
    const bool audiobook = file.book_type == core::models::enums::BookFileType::Audiobook;
    bool cover_missing = audiobook ? !book.audiobook_cover_hash : !book.book_cover_hash;
    bool wrote = false;
    // The rows were read before the share: a deletion since then leaves nothing to complete.
    auto sharing = books::share_live_book_objects(services.db, book.id, file.id);
    const auto share = co_await std::move(sharing);
    if (!share) co_return wrote;
    if (!cover_missing && !file.is_folder_based) {
        // A thumbnail the store did not keep leaves the hash of a cover that was kept, and a
        // cover stored by an older run may have been acknowledged without being kept.
        const std::array<std::string, 2> pictures{
            audiobook ? media::cover::audiobook_cover_key(book.id, "jpg") : media::cover::book_cover_key(book.id, "jpg"),
            audiobook ? media::cover::audiobook_thumbnail_key(book.id, "jpg")
                      : media::cover::book_thumbnail_key(book.id, "jpg")};
        for (const auto& name : pictures) {
            const std::string key = co_await core::blob::served_key(services.db, name);
            auto probing = services.store->exists(key);
            if (!co_await std::move(probing)) cover_missing = true;
        }
    }
    // A folder of audio files has no single payload to read a picture from.
    if (cover_missing && !file.is_folder_based) {
        const std::string extension = last_extension_of(file.file_name);
        auto copying = content::resolve_local_file(*services.store, file);
        const auto local = co_await std::move(copying);
        // The start-up repair is the server's own work: no user's share.
        auto job = [&] { return run_extraction(local, extension, file.file_name); };
        const auto extracted = co_await runtime::file_work(std::move(job));
        if (extracted && extracted->cover) {
            auto covers = save_extracted_covers(services, *extracted->cover, share, audiobook);
            // The mark stays for the next start when the store did not keep them.
            if (!co_await std::move(covers)) throw ApiError::storage("The cover or thumbnail could not be stored");
            wrote = true;
        }
    }
    const std::string probe =
        co_await core::blob::served_key(services.db, service::sidecar::sidecar_object_key(book.id, file.id));
    auto probing = services.store->exists(probe);
    if (!co_await std::move(probing)) {
        auto sidecar = write_sidecar_on_ingest(services, share, file.id);
        co_await std::move(sidecar);
        wrote = true;
    }
    // A bulk import leaves its covers' WebP companions to this pass.
    auto completing = media::cover::complete_webp_variants(services.db, *services.store, book.id);
    if (co_await std::move(completing) > 0) wrote = true;
    co_return wrote;
}

}  // namespace

runtime::Task<std::int64_t> complete_pending_artifacts(IngestServices services, std::function<bool(std::int64_t)> take) {
    std::int64_t after = 0;
    std::int64_t completed = 0;
    while (true) {
        std::vector<repo::book_artifact_pending::Pending> marks;
        try {
            marks = co_await services.db.read(
                [after](core::db::Connection& c) { return repo::book_artifact_pending::list_after(c, after, kRepairBatch); });
        } catch (const std::exception& e) {
            log::warn(log_target, "Failed to list books with pending artifacts", {{"error", std::string(e.what())}});
            co_return completed;
        }
        if (marks.empty()) break;
        for (const auto& mark : marks) {
            after = mark.book_id;
            if (take && !take(mark.book_id)) continue;
            std::exception_ptr failure;
            try {
                const PendingRows rows = co_await services.db.read([&mark](core::db::Connection& c) {
                    return PendingRows{repo::book::find_by_id(c, mark.book_id), repo::book_file::find_by_id(c, mark.book_file_id)};
                });
                if (rows.book && rows.file && services.store) {
                    // A bulk import leaves a mark on every book for its WebP companions: one
                    // line per book would drown the start-up log, the count below says it.
                    log::debug(log_target, "Completing the pending artifacts of a book", {{"book_id", mark.book_id}});
                    auto completing = complete_book(services, rows);
                    if (co_await std::move(completing)) ++completed;
                } else if (rows.book && rows.file) {
                    throw std::runtime_error("no object store");
                }
                const auto book_id = mark.book_id;
                co_await services.db.write(
                    [book_id](core::db::Connection& c) { repo::book_artifact_pending::clear(c, book_id); });
            } catch (...) {
                failure = std::current_exception();
            }
            // The server stops, or file work is full: the marks stay for the next pass.
            if (runtime::given_up(failure)) co_return completed;
            if (failure) {
                log::warn(log_target, "Failed to complete the artifacts of a book whose import was cut short",
                          {{"book_id", mark.book_id}, {"error", error_text(failure)}});
            }
        }
    }
    if (completed > 0) log::info(log_target, "Completed the pending artifacts of books", {{"count", completed}});
    co_return completed;
}

runtime::Task<void> watch_pending_artifacts(IngestServices services, std::chrono::steady_clock::duration period) {
    // Marks present at two looks in a row: an ingest of this process clears its own mark within
    // moments, an import beside the server leaves its marks for the server to finish.
    std::unordered_set<std::int64_t> seen;
    // One attempt per mark in this process's life: a book that fails waits for the next start.
    std::unordered_set<std::int64_t> attempted;
    for (;;) {
        co_await runtime::sleep_for(period);
        std::unordered_set<std::int64_t> now;
        std::exception_ptr failure;
        try {
            for (std::int64_t after = 0;;) {
                const auto marks = co_await services.db.read(
                    [after](core::db::Connection& c) { return repo::book_artifact_pending::list_after(c, after, kRepairBatch); });
                if (marks.empty()) break;
                for (const auto& mark : marks) now.insert(mark.book_id);
                after = marks.back().book_id;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::warn(log_target, "Failed to list books with pending artifacts", {{"error", error_text(failure)}});
            continue;
        }
        const bool due = std::any_of(now.begin(), now.end(),
                                     [&](std::int64_t id) { return seen.contains(id) && !attempted.contains(id); });
        if (due) {
            auto completing = complete_pending_artifacts(services, [&](std::int64_t id) {
                if (!seen.contains(id) || attempted.contains(id)) return false;
                attempted.insert(id);
                return true;
            });
            co_await std::move(completing);
        }
        std::erase_if(attempted, [&](std::int64_t id) { return !now.contains(id); });
        seen = std::move(now);
    }
}

}  // namespace folioark::service::ingest
