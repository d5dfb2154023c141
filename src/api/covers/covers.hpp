#pragma once
// The cover handlers. A single-book handler takes its request apart (book id, then body),
// then checks the metadata-editing right, access to the book and the cover's lock, in that
// order, before any picture is read, fetched or drawn; the bulk handlers skip the books the
// caller cannot see and ignore locks.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"

namespace folioark::api::covers {

runtime::Task<http::Response> upload_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> upload_audiobook_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> cover_from_url(http::Request& req, const Caller& caller);
runtime::Task<http::Response> audiobook_cover_from_url(http::Request& req, const Caller& caller);
runtime::Task<http::Response> regenerate_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> regenerate_audiobook_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> generate_custom_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> generate_custom_audiobook_cover(http::Request& req, const Caller& caller);
// Candidate cover images from the web image search, at most 7 from the stores and 10 others.
runtime::Task<http::Response> search_covers(http::Request& req, const Caller& caller);

runtime::Task<http::Response> regenerate_covers(http::Request& req, const Caller& caller);
runtime::Task<http::Response> bulk_regenerate_covers(http::Request& req, const Caller& caller);
runtime::Task<http::Response> bulk_upload_cover(http::Request& req, const Caller& caller);
runtime::Task<http::Response> bulk_generate_custom_covers(http::Request& req, const Caller& caller);

// 400 "Cover is locked" / "Audiobook cover is locked"; a book without metadata has no lock.
runtime::Task<void> ensure_cover_unlocked(const AppState& state, std::int64_t book_id, bool audiobook);

// The ids of a bulk upload's "bookIds" text: comma-separated, each trimmed and read as a
// signed 64-bit number; pieces that do not read are dropped.
std::vector<std::int64_t> parse_book_id_list(std::string_view text);

}  // namespace folioark::api::covers
