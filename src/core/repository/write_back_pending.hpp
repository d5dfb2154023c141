#pragma once
// Books whose edited metadata still has to be written into their files (table
// book_write_back_pending): marked in the edit's transaction, cleared once the write-back has
// been done, so that a process stopped in between, or a store that failed it, leaves the mark
// for a retry or the next start. A write-back that failed for good keeps its mark with the
// failure, until the book's next edit marks it anew.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::write_back_pending {

struct PendingWriteBack {
    std::int64_t book_id = 0;
    // Grows with every mark: a write-back clears only the mark it has read.
    std::int64_t generation = 0;
    // The fields the marking edits emptied, as column names.
    std::vector<std::string> cleared;
    // Why the write-back of this mark failed for good; empty while it is to be done.
    std::optional<std::string> failed;
};

// Marks the book, or marks it again with the names added to those already listed (a failure
// recorded for the earlier mark is dropped).
void mark(db::Connection& writer, std::int64_t book_id, const std::vector<std::string_view>& cleared);
std::optional<PendingWriteBack> find(db::Connection& conn, std::int64_t book_id);
// Removes the mark unless an edit marked the book again after `generation` was read.
void clear(db::Connection& writer, std::int64_t book_id, std::int64_t generation);
// Records that the write-back of the mark read at `generation` failed for good; nothing when an
// edit marked the book again since.
void set_failed(db::Connection& writer, std::int64_t book_id, std::int64_t generation, std::string_view failure);
// Every marked book whose write-back is still to be done, by id.
std::vector<std::int64_t> list_book_ids(db::Connection& conn);
// Every marked book whose write-back failed for good, by id.
std::vector<std::int64_t> list_failed_book_ids(db::Connection& conn);
// Drops the failure recorded for the book's mark, so that the next start writes it back again:
// for a failure a later repair of the catalogue has mended. Nothing when the book has no mark.
void clear_failure(db::Connection& writer, std::int64_t book_id);

}  // namespace folioark::core::repository::write_back_pending
