#pragma once
// The file routes: an upload into a library path, an upload into the bookdrop, a further file
// of an existing book, and moving books between libraries; plus the announcement of a new
// book that the upload and the bookdrop finalize share.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "service/ingest/ingest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::upload {

inline constexpr std::string_view kTarget = "folioark_api::upload";

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_form_id(std::string_view text);

// The ingest's services on the state's pools and store. The routes announce new books
// themselves (after_new_book), after the Kobo shelves.
// The ingest of a request, its store acting for the request's caller (request_store).
service::ingest::IngestServices ingest_services(const AppState& state, core::blob::BlobStoreHandle store);

// Sends the book's summary on "/queue/book-add" to the users who may see the library and whose
// content restrictions do not hide the book, after the caller, on the server's lane of live
// events (the summary is read when it goes, and only while one of them listens); never fails
// (nothing is sent for a book that cannot be read).
runtime::Task<void> announce_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id);
runtime::Task<void> announce_new_book(const stomp::events::EventPublisher& events, std::int64_t book_id,
                                      std::int64_t library_id);

// The events of a moved book: its record on "/queue/book-update" to the target library's users
// and, when the library changed, its id on "/queue/books-remove" to the old library's users
// and {"id": ...} on "/queue/book-add" to the new one's; the first and last skip users whose
// content restrictions hide the book. Never fails.
runtime::Task<void> announce_moved_book(const AppState& state, const Caller& caller, std::int64_t book_id,
                                        std::int64_t old_library_id, std::int64_t new_library_id);

// The Kobo shelves and the announcement that follow every new book.
runtime::Task<void> after_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id);

runtime::Task<http::Response> upload_file(http::Request& req, const Caller& caller);
runtime::Task<http::Response> upload_to_bookdrop(http::Request& req, const Caller& caller);
runtime::Task<http::Response> add_file_to_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> move_files(http::Request& req, const Caller& caller);

RouteTable routes();
// POST /api/v1/books/{bookId}/files, mounted beside the books group.
RouteTable book_file_routes();

}  // namespace folioark::api::upload
