#pragma once
// Handlers of the metadata editing routes (routes.cpp). Each reads its inputs first, then
// checks the right it needs, then the caller's reach over the named books; a request that
// fails an earlier check touches nothing.

#include "api/app/route.hpp"

namespace folioark::api::metadata_update {

// PUT /api/v1/books/{bookId}/metadata: one book's metadata, locks, clear flags, comic part and
// a cover from an image address; answers the fresh metadata and starts the follow-up on the
// book's files in the background.
runtime::Task<http::Response> update_book_metadata(http::Request& req, const Caller& caller);
// PUT /api/v1/books/bulk-edit-metadata: a few fields and the four name lists of many books.
runtime::Task<http::Response> bulk_edit_metadata(http::Request& req, const Caller& caller);
// PUT /api/v1/books/metadata/toggle-all-lock and /toggle-field-locks.
runtime::Task<http::Response> toggle_all_lock(http::Request& req, const Caller& caller);
runtime::Task<http::Response> toggle_field_locks(http::Request& req, const Caller& caller);
// POST /api/v1/books/metadata/recalculate-match-scores (administrators).
runtime::Task<http::Response> recalculate_match_scores(http::Request& req, const Caller& caller);

}  // namespace folioark::api::metadata_update
