/*
 * Lists the three notebook routes, all GET, heavy and for signed-in users; the list and the export
 * limit the lists they take, while "/books" declares a query record.
 */
#include "api/notebook/routes.hpp"

#include "api/notebook/notebook.hpp"

namespace folioark::api::notebook {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Get, "/", signed_in, list_entries}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/export", signed_in, export_entries}.taking_lists_of(max_query_list_items).heavy(),
        RouteSpec{http::Method::Get, "/books", signed_in, list_books}.query<NotebookBooksQuery>().heavy(),
    };
}

}  // namespace folioark::api::notebook
