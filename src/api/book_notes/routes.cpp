/*
 * Lists the routes of both note versions in two separate tables.
 */
#include "api/book_notes/routes.hpp"

#include "api/book_notes/book_notes.hpp"

namespace folioark::api::book_notes {

// No permission is asked for beyond signing in, since the handlers limit each caller to their own
// notes.
RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, list_for_book}.heavy(),
        RouteSpec{http::Method::Post, "/", signed_in, create_or_update}.body<CreateOrUpdateNoteV1Request>(),
        {http::Method::Delete, "/{noteId}", signed_in, delete_note},
    };
}

// Reading a single note and updating by PUT exist only here; version 1 updates through its POST.
RouteTable routes_v2() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, list_for_book_v2}.heavy(),
        {http::Method::Get, "/{noteId}", signed_in, get_note_v2},
        RouteSpec{http::Method::Post, "/", signed_in, create_note_v2}.body<CreateNoteV2Request>(),
        RouteSpec{http::Method::Put, "/{noteId}", signed_in, update_note_v2}.body<UpdateNoteV2Request>(),
        {http::Method::Delete, "/{noteId}", signed_in, delete_note_v2},
    };
}

}  // namespace folioark::api::book_notes
