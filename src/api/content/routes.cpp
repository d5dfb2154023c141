/*
 * Ties the content paths and methods to their handlers, each with the right the caller needs.
 * These rights concern the caller and not the book: the handlers for reading, downloading, listing
 * and deleting call check_book_access themselves. The query types named here are the ones the
 * handlers parse, so both sides must change together.
 */
#include "api/content/routes.hpp"

#include "api/content/book_merge.hpp"
#include "api/content/content.hpp"
#include "api/content/file_metadata.hpp"
#include "api/content/files.hpp"

namespace folioark::api::content {

RouteTable routes() {
    const auto reader = Access::signed_in();
    // Every download takes the download right; reading in the browser needs only access to the book.
    const auto download = Access::permission(auth::Permission::Download, "No permission to download");
    // Needed for whatever changes a book's files: attaching, detaching and deleting. Listing them
    // asks only for a signed-in caller.
    const auto manage = Access::permission(auth::Permission::ManipulateLibrary, "No permission to manipulate library");
    // Handlers fetch path parameters by the names in braces, so a rename must be made on both
    // sides. The file-metadata route uses "id" where the others use "bookId".
    return {
        RouteSpec{http::Method::Get, "/books/{bookId}/content", reader, get_book_content}.refusing_other_libraries().query<ContentQuery>(),
        RouteSpec{http::Method::Get, "/books/{bookId}/download", download, download_book}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/books/{bookId}/download-all", download, download_all_files}.refusing_other_libraries(),
        RouteSpec{http::Method::Get, "/books/{bookId}/files/{fileId}/download", download, download_book_file}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/books/{bookId}/attach-file", manage, attach_files}.refusing_other_libraries()
            .body<AttachFileRequest>()
            .taking_lists_of(max_list_items),
        RouteSpec{http::Method::Get, "/books/{bookId}/files", reader, list_book_files}.refusing_other_libraries().query<BookFilesQuery>(),
        RouteSpec{http::Method::Delete, "/books/{bookId}/files/{fileId}", manage, delete_book_file}.refusing_other_libraries(),
        RouteSpec{http::Method::Post, "/books/{bookId}/files/{fileId}/detach", manage, detach_file}.refusing_other_libraries()
            .body<DetachFileRequest>(),
        // What the book's main file itself says, read through the content cache.
        RouteSpec{http::Method::Get, "/books/{id}/file-metadata", reader, get_book_file_metadata}.refusing_other_libraries(),
    };
}

}  // namespace folioark::api::content
