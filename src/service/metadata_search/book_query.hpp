#pragma once
// The book as the metadata providers see it, taken from what the catalogue stores.

#include "core/db/database.hpp"
#include "core/repository/book_metadata.hpp"
#include "metadata/fetched_metadata.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <vector>

namespace folioark::service::metadata_search {

// For the refresh and the review fetch: the stored ISBN-13, else the ISBN-10; no file name;
// no audiobook preference.
metadata::BookQuery build_fetch_query(const core::repository::book_metadata::BookMetadataRow& row,
                                      const std::vector<core::repository::book_metadata::AuthorRow>& authors);

// For the interactive search: the metadata row (when there is one), the primary file's name
// and whether it is an audiobook, the authors by name. Values are copied as stored. Throws
// NotFound "Book {} not found" for a missing or soft-deleted book.
metadata::BookQuery load_search_context(core::db::Connection& conn, std::int64_t book_id);

}  // namespace folioark::service::metadata_search
