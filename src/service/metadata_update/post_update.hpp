#pragma once
// The follow-up on a book's files after its metadata changed, run in the background: the
// metadata written back into each payload of a format with a writer, a sidecar object per
// book file, and each file's catalogue name and folder recomputed from the naming pattern
// (the stored object keeps its key). Each job runs only as the metadata persistence settings
// ask, read anew at every run. Nothing reaches the caller: every failure is logged and ends
// a file's turn, a step or the run.

#include "core/repository/book_metadata.hpp"
#include "core/repository/metadata_update_payload.hpp"
#include "service/metadata_update/write_back.hpp"
#include "platform/runtime/shared_places.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::service::metadata_update {

struct PostUpdateInput {
    std::int64_t book_id = 0;
    core::repository::book_metadata::BookMetadataRow metadata;
    std::vector<std::string> authors;
    std::vector<std::string> categories;
    std::vector<std::string> tags;
    std::vector<std::string> moods;
    // All false unless the change was a hand edit that emptied fields.
    core::repository::MetadataClearFlags clear_flags;
};

// What the write-back of a run came to: done (or nothing to do), failed in a way that may pass
// (the store unreachable or failing, the database busy), or failed in a way that will not (no
// writer can take the file, the store refuses it, its object is gone).
enum class WriteBackOutcome { Written, MayPass, Failed };
struct WriteBackResult {
    WriteBackOutcome outcome = WriteBackOutcome::Written;
    // The first failure of the outcome's kind.
    std::string error;
};

// One run over the book's files; never throws. `write_back` false leaves the payloads alone
// (sidecars and names still follow). A failure that may pass outweighs one that will not.
runtime::Task<WriteBackResult> run_post_update_tasks(const PostUpdateServices& services, const PostUpdateInput& input,
                                                     bool write_back = true);

// The book's stored metadata and name lists with no clear flags; nothing when the book has no
// metadata row. A name list that cannot be read is taken as empty.
std::optional<PostUpdateInput> read_post_update_input(core::db::Connection& c, std::int64_t book_id);
// The same on a reader; nothing also when it cannot be read.
runtime::Task<std::optional<PostUpdateInput>> load_post_update_input(const core::db::Database& db, std::int64_t book_id);

// Whether two states of a book differ in what a writer puts into its files: the values of the
// edited (lockable) fields and the four name lists. Locks and derived columns do not count.
bool written_fields_differ(const PostUpdateInput& before, const PostUpdateInput& after);
// The column names of the set flags the writers act on (fields and name lists).
std::vector<std::string_view> written_clear_flag_names(const core::repository::MetadataClearFlags& flags);
// The flags of `names` whose field is still empty in `stored`: a field emptied by an edit and
// filled again by a later one is written, not removed.
core::repository::MetadataClearFlags clear_flags_still_empty(const std::vector<std::string>& names,
                                                             const PostUpdateInput& stored);

// Marks the book for a write-back in the caller's transaction (see write_back_pending).
void mark_write_back(core::db::Connection& writer, std::int64_t book_id,
                     const core::repository::MetadataClearFlags& cleared = {});

// The follow-up of one book, in the book's turn and then in a place of the "write-backs" row of
// the places table (write_back_places), taken in the share of the user it follows: runs of one
// book never overlap, and each reads the book as stored when its turn comes, so the run that
// ends last writes the newest metadata into the files, the sidecar and the name. The payloads
// are rewritten only when the book is marked for a write-back, and the mark read is then
// - cleared once the write-back is done;
// - kept after a failure that may pass, and the book queued again (its write-back only, and
//   only while the book is still marked) after write_back_retry_delay, at most
//   kWriteBackRetries times in this process; a start queues every mark that is left again;
// - kept with the failure recorded after one that will not pass: logged as such, never retried,
//   until the book's next edit marks it anew.
// A stop ends the run where it stands (its file work is told to stop, its place and turn go
// with it) and leaves the mark for the next start. Never throws.
runtime::Task<void> run_post_update_for_book(const PostUpdateServices& services, std::int64_t book_id);

// The places of the follow-ups (the "write-backs" row): two at once, one a user.
runtime::SharedPlaces& write_back_places();

// The retries of a write-back whose failure may pass: the first after 15 seconds, each later
// one after twice the wait before, never more than 10 minutes; 8 in all (about 37 minutes).
inline constexpr int kWriteBackRetries = 8;
inline constexpr std::chrono::seconds kFirstWriteBackRetryDelay{15};
inline constexpr std::chrono::seconds kLongestWriteBackRetryDelay{600};
// The first wait: kFirstWriteBackRetryDelay, or the whole seconds (1 to 15) that the tests' own
// FOLIOARK_TEST_WRITE_BACK_FIRST_RETRY_SECONDS sets, read once.
std::chrono::seconds first_write_back_retry_delay();
// The wait before retry number `retry` (from 1).
std::chrono::seconds write_back_retry_delay(int retry);

// What a request leaves behind is a book id in a queue, never a task of its own: the books
// waiting for their follow-up are kept, each once, in the order they came for each user (the
// server's own under user 0), and one taker a user runs them one after another, its places
// taken in turn with the other users' takers (run_post_update_for_book). A book queued while
// it waits already is folded into that follow-up, which reads the book when it runs, so what
// waits is bounded by the books, whatever the number of edits. A stop drops the queue; the
// marks in the catalogue stay, and the next start queues them again.

// Queues the follow-up after an edit that has marked the book itself when its written fields
// changed, in the edit's own transaction (mark_write_back); returns at once, and nobody waits for
// the run or hears of its outcome.
runtime::Task<void> spawn_post_update_after_edit(PostUpdateServices services, std::int64_t book_id);

// Queues one follow-up per book, in the given order, each run on the book as it is stored when
// its turn comes, after a change that has marked each of them itself in its own transaction
// (mark_write_back), so that the change and its marks are one; returns at once.
runtime::Task<void> spawn_post_update_after_edits(PostUpdateServices services, std::vector<std::int64_t> book_ids);

// The write-backs a stopped process left: the server's own follow-up queued for every marked
// book whose write-back has not failed for good, in id order (those that have are counted in a
// warning). Returns the number of books queued. Never throws.
runtime::Task<std::int64_t> resume_pending_write_backs(PostUpdateServices services);

// The books waiting for their follow-up, and the users (the server among them) they wait for.
struct FollowUpCounts {
    std::size_t books = 0;
    std::size_t users = 0;
};
FollowUpCounts follow_up_counts();

// The catalogue name and folder of a file under `pattern`: the expanded path's last component
// (the current name when that is no plain name) and the rest of the path ("" for none).
struct FileLocation {
    std::string file_name;
    std::string file_sub_path;
    bool operator==(const FileLocation&) const = default;
};
FileLocation location_by_pattern(const PostUpdateInput& input, const std::string& pattern,
                                 const std::string& current_name, bool folder_based);

}  // namespace folioark::service::metadata_update
