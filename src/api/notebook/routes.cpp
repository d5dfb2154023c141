#include "api/notebook/routes.hpp"

#include "api/notebook/notebook.hpp"

namespace folioark::api::notebook {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        {http::Method::Get, "/", signed_in, list_entries},
        {http::Method::Get, "/export", signed_in, export_entries},
        RouteSpec{http::Method::Get, "/books", signed_in, list_books}.query<NotebookBooksQuery>(),
    };
}

}  // namespace folioark::api::notebook
