#pragma once
// Route tables: every route of a group is one row (method, path pattern, declared access,
// handler). One adapter turns a row into a router handler: it resolves the caller once (one
// reader trip for the user, the permission row and the assigned library ids), refuses what
// the declared access does not admit, and then calls the handler with the request and the
// caller. Handlers check only what depends on their data (may this caller see this book?).
//
//   RouteTable routes() {
//       return {
//           {http::Method::Get, "/path", Access::permission(auth::Permission::ManipulateLibrary,
//                                                           "No permission to browse directories"), list_directories},
//       };
//   }
//
// An access token is accepted only as its account allows (auth::VerifiedToken::accept), read in
// the caller's own reader trip: 401 "User account no longer exists" once its user is deleted, 401
// "Token revoked" when it was issued before the user's sessions last ended.

#include "api/auth/permission.hpp"
#include "core/repository/session_end.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"
#include "platform/json/shape.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/runtime/runtime.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::db {
class Connection;
class Database;
}

namespace folioark::api {

enum class AccessKind { Anonymous, SignedIn, Permission, Admin, OpdsUser, KoreaderUser, KoboUser };

// The 403 text of a permission route that names none of its own.
inline constexpr std::string_view default_permission_denied = "Insufficient permissions";
// The 403 text of an administrator route.
inline constexpr std::string_view admin_denied = "Admin access required";

// What a route admits.
struct Access {
    AccessKind kind = AccessKind::Anonymous;
    // For AccessKind::Permission: the right asked for and the 403 text without it.
    auth::Permission right = auth::Permission::Admin;
    std::string denied;
    // For AccessKind::Permission and Admin: the handler checks the access itself, after the
    // refusals of the request it makes first (see permission_checked_by_handler).
    bool checked_by_handler = false;

    // Anyone; the handler gets an empty caller.
    static Access anonymous();
    // A valid access token.
    static Access signed_in();
    // A valid access token whose user holds `right` (administrators hold every right);
    // otherwise 403 with `denied`.
    static Access permission(auth::Permission right, std::string_view denied = default_permission_denied);
    // The same right, declared so that the reference names it, for a handler that must refuse
    // a bad request before it looks at the right (the task start answers an unknown task type
    // 400 to anyone): the adapter only signs the caller in, and the handler refuses with
    // `denied` itself. The e2e access test calls every such route as a user without the right.
    static Access permission_checked_by_handler(auth::Permission right, std::string_view denied);
    // A valid access token of an administrator; otherwise 403 "Admin access required".
    static Access admin();
    // An administrator, checked by the handler once it has read the request, which refuses
    // others with `denied` (as permission_checked_by_handler).
    static Access admin_checked_by_handler(std::string_view denied);
    // The device credentials: OPDS Basic authentication, the KOReader headers, the Kobo token
    // in the path. Each is checked by the resolver registered for it (DeviceCredentials).
    static Access opds_user();
    static Access koreader_user();
    static Access kobo_user();
};

// Who is calling, as the adapter resolved it.
struct Caller {
    // False for the empty caller of an anonymous route.
    bool authenticated = false;
    // Whether the user still has its account row (a device credential's caller may not; a token's
    // always has, or it is refused).
    bool user_exists = false;
    std::int64_t user_id = 0;
    std::string username;
    bool is_default_password = false;
    // When the access token the caller signed in with was issued (epoch seconds); none for a
    // device credential's caller.
    std::optional<std::uint64_t> token_issued_at;
    bool is_admin = false;
    // One bit per auth::Permission, from the user's permission row (none without a row).
    std::bitset<auth::permission_count> permissions;
    // The libraries assigned to the user, ascending.
    std::vector<std::int64_t> library_ids;

    bool signed_in() const { return authenticated; }
    // True for administrators whatever their flags.
    bool has(auth::Permission permission) const;
    // True for administrators; otherwise whether the library is assigned.
    bool can_see_library(std::int64_t library_id) const;
    // The access token the caller acts with; none for a device credential's caller, whose
    // credential is checked on its own road.
    std::optional<core::repository::session_end::Bearer> bearer() const;
};

// 403 "No permission to edit metadata" unless the caller holds the right.
void require_edit_metadata(const Caller& caller);

// Reads the caller's account again on `writer`, in the transaction of a write that makes a
// credential (a device's password or token, an account, another's password), and throws 401
// "Token revoked" or "User account no longer exists" when it no longer accepts the caller's
// token: the sessions ended between the route's check and this write. A device credential's
// caller has no token and passes.
void require_token_accepted(core::db::Connection& writer, const Caller& caller);

// The file work a request starts (runtime::file_work): within the caller's share of the pool,
// and not started (or stopped) once the client is gone.
inline runtime::FileWorkFor work_for(const http::Request& req, const Caller& caller) {
    return {req.client_gone(), caller.user_id};
}

// The open-file place of an answer that keeps a file or a store stream open while its client
// takes it (runtime/open_files.hpp), in the caller's share (its caller key). Taken before the
// file is opened, so before the head: a refusal is a 429 or 503, never a 200 cut short.
// Throws ServerBusy past the shares, runtime::Cancelled when the client has gone.
runtime::Task<runtime::OpenFilePlace> answer_file_place(const http::Request& req, const Caller& caller);

using RouteHandler = std::function<runtime::Task<http::Response>(http::Request&, const Caller&)>;

// A handler whose whole work is one read of the catalogue. It runs on the blocking pool with
// the reader connection that has just loaded the caller, inside one read transaction, so that
// the request costs a single reader trip and sees one snapshot from the account to the answer.
// It must not keep the connection nor begin a transaction of its own, and it builds its whole
// answer (JSON included) before it returns.
using ReadingHandler = std::function<http::Response(http::Request&, const Caller&, core::db::Connection&)>;

// The list maxima the route tables declare (RouteSpec::taking_lists_of), by what a list holds:
// names, records and other values of one request; ids of a bulk change, which a client may
// send for every book of a large library; ids whose every item calls out to a provider; and
// the repeated keys of a query string (facets, scopes, kinds), or ids in one.
inline constexpr std::size_t max_list_items = 1000;
inline constexpr std::size_t max_bulk_ids = 10000;
inline constexpr std::size_t max_outbound_ids = 500;
inline constexpr std::size_t max_query_list_items = 100;
inline constexpr std::size_t max_query_ids = 1000;

// What a route reads from the request, as the reference shows it (json::body_shape,
// json::query_shape); empty when the row declares nothing.
struct RequestShape {
    std::string body;
    std::string query;
};

// What a route's reads cost. A heavy route is one whose reads, with every list it takes at its
// maximum, grow with the catalogue or a user's history (a whole listing, a filtered and sorted
// page of every book, a search, a rule over every book, statistics): its whole handler runs
// within one heavy read (Database::within_heavy_read), so that only a share of the readers
// serves such routes at once, one caller's (the caller key: the signed-in user, or an
// anonymous client's network) at most half of them, each stops at the heavy-read time limit (503), and its
// statements stop once its client has gone. The permit is held for the handler's rows, not for
// the time its client takes the answer: an answer built whole then holds its bytes in the
// server's answer memory (http/answer_memory.hpp) until its last byte is taken, and is refused
// with 429 or 503 before its head when they find no room (a heavy route only reads, so nothing
// is lost); a streamed one holds its claim on its pages (Database::keep_pages) to its end.
// Everything else (a login, books by id, a book, a download, the health check) is light and
// always finds a reader.
enum class ReadCost { Light, Heavy };

struct RouteSpec {
    http::Method method;
    std::string path;
    Access access;
    RouteHandler handler;
    // Set instead of `handler` by reading_route.
    ReadingHandler reading{};
    // For a route whose body or query takes lists: the most items each may hold, refused with
    // 400 past it (zero: the route takes none, and json::default_max_list_items holds).
    std::size_t max_list_items = 0;
    // What the handler reads from the body and the query, for the reference.
    RequestShape request{};
    ReadCost cost = ReadCost::Light;
    // The handler refuses a book or library of a library not assigned to the caller with 403
    // "No access to this library" (auth::check_book_access, check_library_access), which the
    // reference names on the row; the other routes answer an id out of reach as one of nothing.
    bool refuses_other_libraries = false;
    // The handler calls out (see outward()).
    bool calls_out = false;
    // Only the server's own pages may send it (see only_from_own_pages()).
    bool own_pages_only = false;

    // This row, declared heavy (see ReadCost).
    RouteSpec heavy() && {
        cost = ReadCost::Heavy;
        return std::move(*this);
    }

    // This row, declared to refuse what lies in another library (see refuses_other_libraries).
    RouteSpec refusing_other_libraries() && {
        refuses_other_libraries = true;
        return std::move(*this);
    }

    // This row, declared to call out to other servers (providers, the OpenID provider, the
    // Kobo store): its whole handler, and a streamed answer to its end, holds a place of the
    // server's outward places (runtime::outward_places) in the caller's share (the caller key: the
    // user, or an anonymous client's network), and stops when its client leaves. Past the queue it answers
    // 503, or 429 past the caller's share.
    RouteSpec outward() && {
        calls_out = true;
        return std::move(*this);
    }

    // This row, declared to act for whoever sends it without a credential in a way a page of
    // another site must not make it act (the first-run setup): a request through a name the
    // server does not answer to, or from another site's page, is refused with 403 before the
    // caller is resolved (page_origin::refusal), and no preflight tells a browser of another
    // origin that it may send it, whatever ALLOWED_ORIGINS allows elsewhere, unless it lists
    // that origin.
    RouteSpec only_from_own_pages() && {
        own_pages_only = true;
        return std::move(*this);
    }

    // This row, declared to take lists of at most `items` items.
    RouteSpec taking_lists_of(std::size_t items) && {
        max_list_items = items;
        return std::move(*this);
    }

    // The records the handler reads from the body and from the query string, declared on the
    // row so that the reference is written from them:
    //   RouteSpec{http::Method::Post, "/", signed_in, save_shelf}.body<ShelfCreateRequest>()
    template <class Body>
    RouteSpec body() && {
        request.body = json::body_shape<Body>();
        return std::move(*this);
    }
    template <class Query>
    RouteSpec query() && {
        request.query = json::query_shape<Query>();
        return std::move(*this);
    }
};

// A table row for a ReadingHandler. Its access must be signed in, a permission or
// administrator (the kinds whose caller comes from the catalogue); it is checked exactly as
// for any other row, before the handler runs.
RouteSpec reading_route(http::Method method, std::string path, Access access, ReadingHandler handler);

using RouteTable = std::vector<RouteSpec>;

// Every row of `table`, declared heavy: for a group all of whose reads grow with a history
// or the catalogue (statistics).
RouteTable heavy_rows(RouteTable table);

// Resolves a device credential into its caller, or throws the ApiError that refuses it.
using CallerResolver = std::function<runtime::Task<Caller>(http::Request&)>;

// The registration point for the device-credential kinds: the groups that own them set their
// resolver when the application state is built. A route of a kind whose resolver is unset
// answers 501 with a text that names the missing piece.
struct DeviceCredentials {
    CallerResolver opds_user;
    CallerResolver koreader_user;
    CallerResolver kobo_user;
};

// The caller of a signed-in user, read in one reader trip. Throws core::DatabaseError.
runtime::Task<Caller> load_caller(const core::db::Database& db, std::int64_t user_id, std::string username,
                                  bool is_default_password);

// The caller of a user found through a device credential: name and default-password flag come
// from the user row (empty when the row is gone). Throws core::DatabaseError.
runtime::Task<Caller> load_device_caller(const core::db::Database& db, std::int64_t user_id);
// The same on a connection the caller already holds, for a resolver that reads its credential
// and the caller in one trip. Blocking. Throws core::DatabaseError.
Caller read_device_caller(core::db::Connection& c, std::int64_t user_id);

// The adapter: resolves the caller of `access` (keeping it in the request context), refuses
// what the access does not admit and, with 429 or 503, a caller whose unread answers hold its
// whole share of the answer memory, then calls `handler`. Needs the application state installed.
runtime::Task<http::Response> call_route(const Access& access, const RouteHandler& handler, http::Request& req);
// The same for a ReadingHandler: the caller and the handler's work share one reader trip.
runtime::Task<http::Response> call_reading_route(const Access& access, const ReadingHandler& handler, http::Request& req,
                                                 ReadCost cost = ReadCost::Light);
// `handler`, run within one heavy read: the request's state, from here to the handler's end,
// is a copy whose database handle is the heavy read's (see ReadCost).
runtime::Task<http::Response> call_heavy(const RouteHandler& handler, http::Request& req, const Caller& caller);
// `handler`, holding an outward place (see RouteSpec::outward) and stopped when its client
// leaves (runtime::Cancelled).
runtime::Task<http::Response> call_outward(const RouteHandler& handler, http::Request& req, const Caller& caller);

// The caller the adapter resolved for this request; nullptr before the adapter ran.
const Caller* request_caller(const http::Request& req);

// The rows of `table` as a router (each row behind the adapter).
http::Router to_router(const RouteTable& table);

}  // namespace folioark::api
