#pragma once
// Books whose edited metadata still has to be written into their files (table
// book_write_back_pending): marked in the edit's transaction, cleared once the write-back has run,
// so that a process stopped in between leaves the mark for the next start.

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
};

// Marks the book, or marks it again with the names added to those already listed.
void mark(db::Connection& writer, std::int64_t book_id, const std::vector<std::string_view>& cleared);
std::optional<PendingWriteBack> find(db::Connection& conn, std::int64_t book_id);
// Removes the mark unless an edit marked the book again after `generation` was read.
void clear(db::Connection& writer, std::int64_t book_id, std::int64_t generation);
// Every marked book, by id.
std::vector<std::int64_t> list_book_ids(db::Connection& conn);

}  // namespace folioark::core::repository::write_back_pending
