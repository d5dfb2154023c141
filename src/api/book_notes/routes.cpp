#include "api/book_notes/routes.hpp"

#include "api/book_notes/book_notes.hpp"

namespace folioark::api::book_notes {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/book/{bookId}", signed_in, list_for_book},
        {http::Method::Post, "/", signed_in, create_or_update},
        {http::Method::Delete, "/{noteId}", signed_in, delete_note},
    };
}

RouteTable routes_v2() {
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/book/{bookId}", signed_in, list_for_book_v2},
        {http::Method::Get, "/{noteId}", signed_in, get_note_v2},
        {http::Method::Post, "/", signed_in, create_note_v2},
        {http::Method::Put, "/{noteId}", signed_in, update_note_v2},
        {http::Method::Delete, "/{noteId}", signed_in, delete_note_v2},
    };
}

}  // namespace folioark::api::book_notes
