#pragma once
// Files whose payload object a library scan found missing (table book_file_missing): noted at
// the first miss, acted on only by a later scan, cleared when the object is seen again.

#include "core/db/connection.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace folioark::core::repository::book_file_missing {

struct Missing {
    std::string first_missed_at;  // stored time text, UTC
    bool trashed = false;         // the scan moved the book to the trash for this file
};

// The marks of the files of one library's books, by file id.
std::unordered_map<std::int64_t, Missing> find_by_library(db::Connection& c, std::int64_t library_id);
// Notes the first miss now; a file already noted keeps its first time.
void mark(db::Connection& c, std::int64_t book_file_id);
void set_trashed(db::Connection& c, std::int64_t book_file_id);
// Whether the scan's claim that it trashed the file's book still stands (book::restore and
// book::soft_delete drop it).
bool is_trashed(db::Connection& c, std::int64_t book_file_id);
void clear(db::Connection& c, std::int64_t book_file_id);

}  // namespace folioark::core::repository::book_file_missing
