#include "api/email/routes.hpp"

#include "api/email/email.hpp"

namespace folioark::api::email {

RouteTable routes() {
    const auto mailer =
        Access::permission_checked_by_handler(auth::Permission::EmailBook, "No permission to send books by email");
    // The send routes check the e-mail right themselves, after the body is read.
    return {
        RouteSpec{http::Method::Post, "/book", mailer, send_book}.refusing_other_libraries().body<SendBookRequest>(),
        RouteSpec{http::Method::Post, "/book/{bookId}", mailer, send_book_with_defaults}.refusing_other_libraries(),
        {http::Method::Get, "/providers", Access::signed_in(), list_providers},
        // A provider's host is looked up when it is saved (a server on a private network is
        // refused then): a name server may take its time.
        RouteSpec{http::Method::Post, "/providers", Access::signed_in(), create_provider}.outward(),
        {http::Method::Get, "/providers/{id}", Access::signed_in(), get_provider},
        RouteSpec{http::Method::Put, "/providers/{id}", Access::signed_in(), update_provider}.outward(),
        {http::Method::Delete, "/providers/{id}", Access::signed_in(), delete_provider},
        {http::Method::Patch, "/providers/{id}/set-default", Access::signed_in(), set_default_provider},
        {http::Method::Get, "/recipients", Access::signed_in(), list_recipients},
        {http::Method::Post, "/recipients", Access::signed_in(), create_recipient},
        {http::Method::Get, "/recipients/{id}", Access::signed_in(), get_recipient},
        {http::Method::Put, "/recipients/{id}", Access::signed_in(), update_recipient},
        {http::Method::Delete, "/recipients/{id}", Access::signed_in(), delete_recipient},
        {http::Method::Patch, "/recipients/{id}/set-default", Access::signed_in(), set_default_recipient},
    };
}

}  // namespace folioark::api::email
