#pragma once
// The ingest pipeline: the one road by which a book file enters the catalogue (uploads, the
// bookdrop finalize and `folioark import`). A spooled payload is refused when its content is
// already catalogued, brings back the soft-deleted book that held it, or becomes a new book
// with its metadata, relations, file row, stored payload, covers and sidecar.
//
// Crash safety: a new book's ids are reserved first, the payload is stored under its final
// key and verified (HEAD, exact size) and only then are all of the book's rows committed in
// one transaction. A process killed at any moment leaves either nothing of the book or the
// whole book with its payload; a payload stored by a killed run is an orphan object that
// orphan collection removes, and a re-run ingests the file again under fresh ids.
//
// Two ingests of the same content in this process are serialised by a lock per content
// hash around the duplicate check and the commit, and the commit checks the hash again
// inside its transaction, so one of them always sees the other's book.
//
// ingest_file sends no live event and touches no spool file; callers announce new books
// (announce_book_added) and remove their spool files.

#include "core/blob/blob_store.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/db/database.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata_apply.hpp"
#include "media/processor/media_processor.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/ingest/spool.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::ingest {

inline constexpr std::string_view log_target = "folioark_api::ingest";

// What the caller decided about one file.
struct IngestRequest {
    std::string file_name;       // as received, with its extension
    std::string extension;       // chooses the format reader; any letter case
    std::string book_type;       // a BookFileType name; "AUDIOBOOK" selects the audiobook covers
    std::int64_t library_id = 0;
    std::int64_t library_path_id = 0;
    bool apply_naming_pattern = true;
    // Whose file work the file's reading is: an upload's user and its client's signal, so that
    // one user's uploads wait on their own share; none for an import or a scan (the server's).
    runtime::FileWorkFor requester{};
};

struct IngestOutcome {
    std::int64_t book_id = 0;
    std::int64_t book_file_id = 0;
    bool restored = false;
    // Held from the commit of a new book until finish_ingest ends it (or the outcome is dropped):
    // meanwhile the content counts as being imported, and a duplicate of it completes nothing.
    std::shared_ptr<void> under_way{};
};

// A new or restored book, announced to the users who can see its library. The server
// connects the event publisher here; where no broker runs (the command line) it stays empty.
using BookAddedPublisher = std::function<runtime::Task<void>(std::int64_t book_id, std::int64_t library_id)>;

struct IngestServices {
    core::db::Database db;
    core::blob::BlobStoreHandle store;
    BookAddedPublisher publish_book_added;  // used by the callers, after a successful ingest
};
// Calls the publisher when there is one; its failure is logged and goes no further.
runtime::Task<void> announce_book_added(const BookAddedPublisher& publisher, std::int64_t book_id,
                                        std::int64_t library_id);

// The whole ingest of one file: prepare_ingest, commit_ingest, finish_ingest.
runtime::Task<IngestOutcome> ingest_file(const IngestServices& services, const SpooledFile& spooled,
                                         const IngestRequest& request,
                                         std::optional<std::string> source_key = std::nullopt);

// The stages, for callers that run many files at once (the import runs the preparations
// in parallel and commits in list order).
struct PreparedIngest {
    SpooledFile spooled;
    IngestRequest request;
    std::optional<std::string> source_key;
    // False when the content matched a soft-deleted book at preparation: nothing was read.
    bool extracted_attempted = false;
    std::optional<media::processor::ProcessedMedia> extracted;
    std::string title;
    // KOReader's sampled MD5 of the payload; none when the spool file could not be read.
    std::optional<std::string> partial_md5 = std::nullopt;
    // Why the format reader could not read the file, when it was tried and failed: the book is
    // still made, with the title from its file name.
    std::optional<std::string> extraction_failure = std::nullopt;
};

// What an ingest of content `hash` into `library_id` would meet, read without writing: no
// book (a new one is made), a live book of that library holding it (the file is refused as a
// duplicate of `file_id`), or a soft-deleted one (restored as `book_id`).
struct KnownContent {
    enum class Kind { New, Live, Deleted };
    Kind kind = Kind::New;
    std::int64_t file_id = 0;
    std::int64_t book_id = 0;
};
runtime::Task<KnownContent> find_known_content(const core::db::Database& db, std::string hash, std::int64_t library_id);

// Refuses an empty payload (BadRequest "Empty file: {name} has no content") and content that
// belongs to a live book of the target library (BadRequest "Duplicate file detected (matches
// file ID {})"; the same content in another library is another book), then
// reads the file's metadata and cover. Writes nothing.
runtime::Task<PreparedIngest> prepare_ingest(const IngestServices& services, SpooledFile spooled, IngestRequest request,
                                             std::optional<std::string> source_key);
// Turns of a caller that commits many files in a chosen order: a new book reserves its ids,
// and a new or restored book writes its rows, only in its turn (`await_*`), and ends the turn
// (`pass_*`) right after. A commit that ends without one of the steps (a duplicate, a
// failure) leaves that turn to the caller to pass.
struct CommitTurns {
    std::function<runtime::Task<void>()> await_ids;
    std::function<void()> pass_ids;
    std::function<runtime::Task<void>()> await_rows;
    std::function<void()> pass_rows;
};

// The content's lock that a commit holds from its duplicate check to its rows: a writer of
// another road that catalogues the same bytes holds it across its own check and insert, so of
// two at once the second sees the first one's file. Held until the last copy is dropped.
runtime::Task<std::shared_ptr<void>> lock_content(std::string hash);
// Callers queued for the content's lock, for the tests that order them.
std::size_t content_lock_waiters(const std::string& hash);

// Under the content's lock: the duplicate check again, then the restore of the target
// library's soft-deleted book or the new book's verified payload and rows.
runtime::Task<IngestOutcome> commit_ingest(const IngestServices& services, PreparedIngest& prepared,
                                           const CommitTurns* turns = nullptr);
// Covers and sidecar of a new book; nothing for a restored one. Ends the import's being under
// way. Never fails.
runtime::Task<void> finish_ingest(const IngestServices& services, const PreparedIngest& prepared,
                                  IngestOutcome& outcome);

// ---- the steps, exposed for their tests --------------------------------------------------

// "Duplicate file detected (matches file ID {})".
std::string duplicate_file_message(std::int64_t file_id);
// The extracted title unchanged, else the file name's stem, else "Unknown".
std::string fallback_title(const std::optional<std::string>& extracted_title, std::string_view file_name);
// The record written into a new book's metadata row.
core::repository::book_metadata::ExtractedFields metadata_from_extracted(
    const media::processor::ExtractedMetadata& metadata, const std::string& title);
// `path` + "." + lower-cased extension as a hard link (a copy when linking fails); nothing
// when the extension is empty or not plain letters and digits, or neither works.
std::optional<std::filesystem::path> link_with_extension(const std::filesystem::path& path, std::string_view extension);
// The format reader's metadata and cover, read under an alias with the real extension;
// nothing when no reader serves the extension or it fails (logged under `shown_as`, the name
// the user knows the file by, which every caller gives: the name of a spool or cache copy means
// nothing to anyone). A reader's failure is also written to `failure` when given.
std::optional<media::processor::ProcessedMedia> run_extraction(const std::filesystem::path& spool_path,
                                                               std::string_view extension,
                                                               std::string_view shown_as,
                                                               std::string* failure = nullptr);
// A comic volume text as a signed 32-bit number: trimmed, optional sign, digits only.
std::optional<std::int32_t> parse_comic_volume(std::string_view text);

// The payload of one file row: copied from `source_key` inside the store, else streamed from
// the spool file; then verified: the store must report exactly `expected_size` bytes and, where
// its entity tag is an MD5, the MD5 of the bytes sent.
// Errors: Storage "Failed to reopen spool: {}", "Stored payload could not be verified: {}",
// "Stored payload holds {} bytes, expected {}", "Stored payload holds other content (…)", or
// the store's own.
runtime::Task<core::blob::ObjectMetadata> store_payload(const core::blob::BlobStore& store, std::string key,
                                                        std::string file_name, std::filesystem::path spool_path,
                                                        std::optional<std::string> source_key,
                                                        std::uint64_t expected_size);
// store_payload under a key no row names yet: when it fails, whatever the failed write left
// under the key is removed (best effort, logged), so that it does not wait for an orphan
// collection.
runtime::Task<core::blob::ObjectMetadata> store_new_payload(const core::blob::BlobStore& store, std::string key,
                                                            std::string file_name, std::filesystem::path spool_path,
                                                            std::optional<std::string> source_key,
                                                            std::uint64_t expected_size);
// A new payload's key and what the store holds under it.
struct NewPayload {
    std::string key;
    core::blob::ObjectMetadata stored;
    // The write stays in flight (core/blob/sweep_rule.hpp) while the caller holds this, until
    // its rows name the payload.
    core::blob::WriteInFlight in_flight;
};
// store_new_payload under `key`, or, while an object the catalogue does not know holds the
// key (a catalogue put back from a backup gives again the ids of books added after it, whose
// payloads may still be stored), under the next key `next_key` reserves, at most 64 keys in
// all; that object is left alone. The conflict of the last key is thrown.
runtime::Task<NewPayload> store_payload_under_free_key(const core::blob::BlobStore& store, std::string key,
                                                       std::function<runtime::Task<std::string>()> next_key,
                                                       std::string file_name, std::filesystem::path spool_path,
                                                       std::optional<std::string> source_key,
                                                       std::uint64_t expected_size);

// Covers and thumbnails from the extracted picture, for the book of the share the caller holds
// across them; failures are logged. True when nothing more is owed: the cover and the thumbnail
// were both stored (and verified) and the hash recorded, or the share is empty (the book is gone).
runtime::Task<bool> save_extracted_covers(const IngestServices& services, const media::image::DecodedImage& cover,
                                          const books::BookShare& share, bool audiobook);
// The sidecar of a new book file when the settings ask for sidecars on scan, for the book of
// the share the caller holds (nothing once the share is empty); failures are logged or silent,
// never passed on.
runtime::Task<void> write_sidecar_on_ingest(const IngestServices& services, const books::BookShare& share,
                                            std::int64_t book_file_id);

}  // namespace folioark::service::ingest
