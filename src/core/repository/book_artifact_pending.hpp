#pragma once
// Books whose rows are committed but whose cover, thumbnail and sidecar may not be written yet
// (table book_artifact_pending): marked in the ingest's commit, cleared when they are written.
// Defined in book.cpp.

#include "core/db/connection.hpp"

#include <cstdint>
#include <vector>

namespace folioark::core::repository::book_artifact_pending {

struct Pending {
    std::int64_t book_id = 0;
    std::int64_t book_file_id = 0;
};

void mark(db::Connection& c, std::int64_t book_id, std::int64_t book_file_id);
void clear(db::Connection& c, std::int64_t book_id);
// Up to `limit` marks of books with an id above `after`, by book id.
std::vector<Pending> list_after(db::Connection& c, std::int64_t after, std::int64_t limit);

}  // namespace folioark::core::repository::book_artifact_pending
