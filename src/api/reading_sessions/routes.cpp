/*
 * Both routes need a signed-in caller, and the declared body and query types are the ones the
 * handlers parse, so change them together.
 */
#include "api/reading_sessions/routes.hpp"

#include "api/reading_sessions/reading_sessions.hpp"

namespace folioark::api::reading_sessions {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    return {
        RouteSpec{http::Method::Post, "/", signed_in, create_session}.body<ReadingSessionRequest>(),
        RouteSpec{http::Method::Get, "/book/{bookId}", signed_in, get_sessions_for_book}
            .query<ReadingSessionPageQuery>(),
    };
}

}  // namespace folioark::api::reading_sessions
