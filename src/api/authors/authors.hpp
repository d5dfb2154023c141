#pragma once
// The authors API: the plain and the paged lists (book counts over the books the caller may
// see), one author, lookups by name and by book, editing, photos and deletion. Author photos
// have no column: an author has one exactly when "authors/{id}_thumb.jpg" is stored.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/authors/records.hpp"
#include "core/query/authors.hpp"
#include "metadata/providers/audnexus/audnexus.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace folioark::api::authors {

using PhotoIds = std::unordered_set<std::int64_t>;

runtime::Task<http::Response> list_authors(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_authors_page(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_author(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_author_by_name(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_authors(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_author(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_authors(http::Request& req, const Caller& caller);
runtime::Task<http::Response> unmatch(http::Request& req, const Caller& caller);
runtime::Task<http::Response> upload_photo(http::Request& req, const Caller& caller);
runtime::Task<http::Response> photo_from_url(http::Request& req, const Caller& caller);
runtime::Task<http::Response> match_author(http::Request& req, const Caller& caller);
runtime::Task<http::Response> quick_match_author(http::Request& req, const Caller& caller);
runtime::Task<http::Response> search_metadata(http::Request& req, const Caller& caller);
runtime::Task<http::Response> search_photos(http::Request& req, const Caller& caller);
// A server-sent event per matched author, from a detached task that ends with its list or
// when the client goes.
runtime::Task<http::Response> auto_match(http::Request& req, const Caller& caller);

// Fetches the picture at an address a provider gave (through the guarded remote fetch: no
// internal address, redirects re-checked, one 30-second deadline, the upload limit on the
// bytes as they arrive) and stores it as the author's photo and thumbnail. Internal errors
// "Failed to download author photo: {}", "Failed to read photo: {}", "Invalid image: {}". The
// picture is decoded within `user`'s share of file work.
runtime::Task<void> download_author_photo(const AppState& state, std::int64_t author_id, std::string url,
                                          std::int64_t user);

// The catalogue's authors as search results, tagged "AUDNEXUS", in their order.
AuthorMetadataResult to_metadata_result(metadata::providers::audnexus::AudnexusAuthor author);
std::vector<AuthorMetadataResult> tag_audnexus_results(std::vector<metadata::providers::audnexus::AudnexusAuthor> authors);

// Whether the author's photo is served (folioark::media::cover::author_photo_record, which takes one an
// older version stored once it reads as a JPEG); false on any storage failure. Its store work is
// that of a request of `user` (request_store).
runtime::Task<bool> has_author_photo(const AppState& state, std::int64_t author_id, std::int64_t user);
// The ids of the authors whose thumbnail "authors/{id}_thumb.jpg" is recorded, with those an
// older version stored unrecorded that are taken now (a few per listing); a listing failure is
// logged (WARN "Failed to list author photos") and the ids found so far are the answer.
runtime::Task<PhotoIds> list_author_photo_ids(const AppState& state, std::int64_t user);
// The id of an object key "…/{id}_thumb.jpg", or nothing.
std::optional<std::int64_t> photo_id_of_key(std::string_view key);

// The conversions of the list rows.
AuthorSummaryDto summary_from_row(const core::query::AuthorSummaryRow& row, const PhotoIds& photos);
AuthorListItem list_item_from_row(const core::query::AuthorSummaryRow& row, const PhotoIds& photos);
// "all-read", "in-progress", "some-read" or "unread" from the counts.
std::string_view read_status_of(std::int64_t books, std::int64_t read, std::int64_t reading);
// read / books x 100, rounded half away from zero; 0 without books.
std::int64_t reading_progress_of(std::int64_t books, std::int64_t read);

}  // namespace folioark::api::authors
