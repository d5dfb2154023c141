#include "api/app/route.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/extractors.hpp"
#include "api/auth/login_handlers.hpp"
#include "core/db/database.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/session_end.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "platform/http/answer_memory.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/logged_target.hpp"
#include "platform/http/request_account.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/open_files.hpp"
#include "platform/runtime/outward_places.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace folioark::api {

namespace {

using core::ApiError;
namespace repo = core::repository;

// The context slot of the resolved caller. Shared, so that the handler's reference stays
// valid while other values join the context.
struct ResolvedCaller {
    std::shared_ptr<const Caller> caller;
};

const CallerResolver& resolver_of(const DeviceCredentials& credentials, AccessKind kind) {
    switch (kind) {
        case AccessKind::OpdsUser: return credentials.opds_user;
        case AccessKind::KoreaderUser: return credentials.koreader_user;
        default: return credentials.kobo_user;
    }
}

std::string_view missing_resolver_text(AccessKind kind) {
    switch (kind) {
        case AccessKind::OpdsUser: return "OPDS user authentication is not available on this server";
        case AccessKind::KoreaderUser: return "KOReader user authentication is not available on this server";
        default: return "Kobo device authentication is not available on this server";
    }
}

// The administrator check has always reported its own failure to read the account this way;
// any other database failure goes up as it is, to the router's one mapping.
[[noreturn]] void permissions_unreadable(const core::DatabaseError& e) {
    throw ApiError::internal(std::string("Failed to check permissions: ") + e.what());
}

// Whose share of a shared place (the outward places, the heavy-read permits, the answer memory) a
// request takes: the caller key (its user's, or an anonymous client's network after the trusted
// proxies).
runtime::CallerKey outward_caller(const http::Request& req, const Caller& caller) {
    return auth::caller_key(app_state(req), req, caller.authenticated ? std::optional<std::int64_t>(caller.user_id)
                                                                      : std::nullopt);
}

// A caller whose unread answers hold its whole share of the server's answer memory (or when the
// whole is held) is refused before any work is done for it: its answer could not be sent, and a
// change made for it would be answered past its share.
void refuse_without_answer_room(const http::Request& req, const runtime::CallerKey& caller) {
    if (const auto* room = req.context().get<http::AnswerRoom>(); room && room->memory) room->memory->check_room(caller);
}

// A read's buffered answer that finds no room when its head is due is refused in its place: a
// heavy route only reads, so nothing is lost when it is asked again.
http::Response refusable(http::Response res) {
    if (!res.refusable()) res.set_refusable(true);
    return res;
}

// What every token kind checks once the caller is known, before the handler runs.
void admit(const Access& access, const Caller& caller) {
    if (access.checked_by_handler) return;
    if (access.kind == AccessKind::Admin && !caller.is_admin) throw ApiError::forbidden(std::string(admin_denied));
    if (access.kind == AccessKind::Permission && !caller.has(access.right)) throw ApiError::forbidden(access.denied);
}

}  // namespace

Access Access::anonymous() { return Access{AccessKind::Anonymous, auth::Permission::Admin, {}, false}; }
Access Access::signed_in() { return Access{AccessKind::SignedIn, auth::Permission::Admin, {}, false}; }
Access Access::permission(auth::Permission right, std::string_view denied) {
    return Access{AccessKind::Permission, right, std::string(denied), false};
}
Access Access::permission_checked_by_handler(auth::Permission right, std::string_view denied) {
    return Access{AccessKind::Permission, right, std::string(denied), true};
}
Access Access::admin() { return Access{AccessKind::Admin, auth::Permission::Admin, std::string(admin_denied), false}; }
Access Access::admin_checked_by_handler(std::string_view denied) {
    return Access{AccessKind::Admin, auth::Permission::Admin, std::string(denied), true};
}
Access Access::opds_user() { return Access{AccessKind::OpdsUser, auth::Permission::Admin, {}, false}; }
Access Access::koreader_user() { return Access{AccessKind::KoreaderUser, auth::Permission::Admin, {}, false}; }
Access Access::kobo_user() { return Access{AccessKind::KoboUser, auth::Permission::Admin, {}, false}; }

bool Caller::has(auth::Permission permission) const {
    const auto index = static_cast<std::size_t>(permission);
    return is_admin || (index < permissions.size() && permissions.test(index));
}

bool Caller::can_see_library(std::int64_t library_id) const {
    return is_admin || std::binary_search(library_ids.begin(), library_ids.end(), library_id);
}

void require_edit_metadata(const Caller& caller) {
    if (!caller.has(auth::Permission::EditMetadata)) throw core::ApiError::forbidden("No permission to edit metadata");
}

std::optional<repo::session_end::Bearer> Caller::bearer() const {
    if (!token_issued_at) return std::nullopt;
    return repo::session_end::Bearer{user_id, *token_issued_at};
}

void require_token_accepted(core::db::Connection& writer, const Caller& caller) {
    if (const auto token = caller.bearer()) repo::session_end::require_accepted(writer, *token);
}

namespace {

struct CallerRows {
    std::optional<repo::UserRow> user;
    std::optional<repo::UserPermissionsRow> permissions;
    std::vector<std::int64_t> library_ids;
    // When the user's sessions last ended: what an access token's check reads of its account.
    std::optional<std::uint64_t> ended_at;

    auth::TokenAccount token_account() const { return {user.has_value(), ended_at}; }
};

CallerRows read_caller_rows(core::db::Connection& c, std::int64_t user_id) {
    CallerRows out;
    out.user = repo::user::find_by_id(c, user_id);
    out.permissions = repo::permissions::find_by_user_id(c, user_id);
    out.library_ids = repo::user_library::find_library_ids_for_user(c, user_id);
    if (out.user) out.ended_at = repo::session_end::ended_at(c, user_id);
    return out;
}

runtime::Task<CallerRows> caller_rows(const core::db::Database& db, std::int64_t user_id) {
    co_return co_await db.read([user_id](core::db::Connection& c) { return read_caller_rows(c, user_id); });
}

Caller caller_of(CallerRows rows, std::int64_t user_id, std::string username, bool is_default_password) {
    Caller caller;
    caller.authenticated = true;
    caller.user_exists = rows.user.has_value();
    caller.user_id = user_id;
    caller.username = std::move(username);
    caller.is_default_password = is_default_password;
    if (rows.permissions) {
        for (std::size_t i = 0; i < repo::permission_flags.size(); ++i)
            caller.permissions.set(i, (*rows.permissions).*(repo::permission_flags[i].second));
        caller.is_admin = rows.permissions->permission_admin;
    }
    caller.library_ids = std::move(rows.library_ids);
    return caller;
}

}  // namespace

runtime::Task<Caller> load_caller(const core::db::Database& db, std::int64_t user_id, std::string username,
                                  bool is_default_password) {
    auto rows = co_await caller_rows(db, user_id);
    co_return caller_of(std::move(rows), user_id, std::move(username), is_default_password);
}

namespace {

Caller device_caller_of(CallerRows rows, std::int64_t user_id) {
    std::string username = rows.user ? rows.user->username : std::string();
    const bool is_default_password = rows.user && rows.user->is_default_password;
    return caller_of(std::move(rows), user_id, std::move(username), is_default_password);
}

}  // namespace

runtime::Task<Caller> load_device_caller(const core::db::Database& db, std::int64_t user_id) {
    co_return device_caller_of(co_await caller_rows(db, user_id), user_id);
}

Caller read_device_caller(core::db::Connection& c, std::int64_t user_id) {
    return device_caller_of(read_caller_rows(c, user_id), user_id);
}

namespace {

// The signed-in caller of the request's access token (401 with the extractor's texts), its
// account read with the caller in one reader trip.
runtime::Task<Caller> signed_in_caller(const http::Request& req, const AppState& state, AccessKind kind) {
    const auto token = auth::VerifiedToken::from_request(req, state.jwt);
    auto load = caller_rows(state.db, token.user_id());
    CallerRows rows;
    if (kind != AccessKind::Admin) {
        rows = co_await std::move(load);
    } else {
        try {
            rows = co_await std::move(load);
        } catch (const core::DatabaseError& e) {
            permissions_unreadable(e);
        }
    }
    const auto user = token.accept(rows.token_account());
    Caller caller = caller_of(std::move(rows), user.user_id, user.username, user.is_default_password);
    caller.token_issued_at = token.claims().iat;
    co_return caller;
}

}  // namespace

runtime::Task<http::Response> call_route(const Access& access, const RouteHandler& handler, http::Request& req) {
    const AppState& state = app_state(req);
    Caller caller;
    switch (access.kind) {
        case AccessKind::Anonymous:
            break;
        case AccessKind::SignedIn:
        case AccessKind::Permission:
        case AccessKind::Admin:
            caller = co_await signed_in_caller(req, state, access.kind);
            admit(access, caller);
            break;
        case AccessKind::OpdsUser:
        case AccessKind::KoreaderUser:
        case AccessKind::KoboUser: {
            const CallerResolver& resolve = resolver_of(state.device_credentials, access.kind);
            if (!resolve) co_return http::Response::text(501, std::string(missing_resolver_text(access.kind)));
            caller = co_await resolve(req);
            break;
        }
    }
    if (caller.authenticated) req.context().insert(http::RequestAccount{caller.user_id});
    refuse_without_answer_room(req, outward_caller(req, caller));
    const auto held = std::make_shared<const Caller>(std::move(caller));
    req.context().insert(ResolvedCaller{held});
    co_return co_await handler(req, *held);
}

RouteSpec reading_route(http::Method method, std::string path, Access access, ReadingHandler handler) {
    if (access.kind != AccessKind::SignedIn && access.kind != AccessKind::Permission && access.kind != AccessKind::Admin) {
        throw std::logic_error("a reading route needs a signed-in caller: " + path);
    }
    return RouteSpec{method, std::move(path), std::move(access), {}, std::move(handler)};
}

runtime::Task<runtime::OpenFilePlace> answer_file_place(const http::Request& req, const Caller& caller) {
    auto taking = runtime::open_files().take(outward_caller(req, caller), req.client_gone());
    co_return co_await std::move(taking);
}

namespace {

// Puts into the request a copy of its state whose database handle is one heavy read; the
// heavy read ends with the scope, when the handler returns. The copy stays installed (a
// streamed answer reads on it while it is sent): reads made on its handle afterwards are
// ordinary reads, and heavy reads that each take a permit of their own, that still stop when
// the client leaves. So a client that takes its answer slowly holds no permit while it does.
class HeavyScope {
public:
    // The permit is taken in the share of `caller` (the caller key).
    static runtime::Task<std::unique_ptr<HeavyScope>> enter(http::Request& req, runtime::CallerKey caller) {
        // The client is watched only once its body has been read (until then the socket holds
        // the body): a heavy route's body (a rule or a list in JSON) is read before the wait,
        // so that a client that leaves while its request waits or runs is seen to go.
        if (req.body().declared_length().value_or(1) != 0) co_await req.body().buffer();
        const SharedState base = shared_app_state(req);
        auto own = std::make_shared<AppState>(*base);
        own->db = co_await base->db.within_heavy_read(req.client_gone(), std::move(caller));
        install_state(req, own);
        co_return std::unique_ptr<HeavyScope>(new HeavyScope(std::move(own)));
    }
    ~HeavyScope() { own_->db.finish_heavy_read(); }
    HeavyScope(const HeavyScope&) = delete;
    HeavyScope& operator=(const HeavyScope&) = delete;

private:
    explicit HeavyScope(std::shared_ptr<const AppState> own) : own_(std::move(own)) {}
    std::shared_ptr<const AppState> own_;
};

}  // namespace

runtime::Task<http::Response> call_heavy(const RouteHandler& handler, http::Request& req, const Caller& caller) {
    const std::unique_ptr<HeavyScope> scope = co_await HeavyScope::enter(req, outward_caller(req, caller));
    co_return refusable(co_await handler(req, caller));
}

runtime::Task<http::Response> call_reading_route(const Access& access, const ReadingHandler& handler, http::Request& req,
                                                 ReadCost cost) {
    const auto token = auth::VerifiedToken::from_request(req, app_state(req).jwt);
    std::unique_ptr<HeavyScope> scope;
    const std::optional<std::int64_t> signed_in =
        token.user_id() > 0 ? std::optional<std::int64_t>(token.user_id()) : std::nullopt;
    refuse_without_answer_room(req, auth::caller_key(app_state(req), req, signed_in));
    if (cost == ReadCost::Heavy) {
        // The heavy read is waited for in the share the token names; its account is checked in
        // the trip below, before any work is done for it.
        // The body, read before the wait, counts in the user's share as the wait does.
        if (signed_in) req.context().insert(http::RequestAccount{*signed_in});
        scope = co_await HeavyScope::enter(req, auth::caller_key(app_state(req), req, signed_in));
    }
    const AppState& state = app_state(req);
    struct Outcome {
        std::shared_ptr<const Caller> caller;
        std::optional<http::Response> response;
        std::exception_ptr failure;  // the handler's, raised once the caller is in the context
    };
    Outcome out = co_await state.db.read([&](core::db::Connection& c) {
        // One read transaction for the whole trip: one snapshot from the account to the
        // answer, and the file's shared lock taken once instead of around every statement.
        auto snapshot = c.begin(core::db::TransactionMode::Deferred);
        Outcome o;
        CallerRows rows;
        try {
            rows = read_caller_rows(c, token.user_id());
        } catch (const core::DatabaseError& e) {
            if (access.kind == AccessKind::Admin) permissions_unreadable(e);
            throw;
        }
        const auto user = token.accept(rows.token_account());
        auto caller = std::make_shared<Caller>(caller_of(std::move(rows), user.user_id, user.username, user.is_default_password));
        caller->token_issued_at = token.claims().iat;
        admit(access, *caller);
        o.caller = caller;
        try {
            o.response.emplace(handler(req, *caller, c));
        } catch (const core::DatabaseError& e) {
            // A statement stopped by the heavy read's limit or its client's leaving: the read
            // around it tells which, and answers for it.
            if (e.sqlite_code() == SQLITE_INTERRUPT) throw;
            o.failure = std::current_exception();
        } catch (...) {
            o.failure = std::current_exception();
        }
        snapshot.commit();
        return o;
    });
    req.context().insert(http::RequestAccount{out.caller->user_id});
    req.context().insert(ResolvedCaller{out.caller});
    if (out.failure) std::rethrow_exception(out.failure);
    if (cost == ReadCost::Heavy) co_return refusable(std::move(*out.response));
    co_return std::move(*out.response);
}


namespace {

// `next` by value: the coroutine outlives the call that starts it.
runtime::Task<std::optional<std::string>> next_until_gone(std::function<runtime::Task<std::optional<std::string>>()> next,
                                                          runtime::CancellationToken gone) {
    auto piece = next();
    auto outcome = co_await gone.run_until_cancelled(std::move(piece));
    if (!outcome) throw runtime::Cancelled();
    co_return std::move(*outcome);
}

}  // namespace

runtime::Task<http::Response> call_outward(const RouteHandler& handler, http::Request& req, const Caller& caller) {
    // The client is watched only once its body is read: read it first, so that a client that
    // leaves while its request waits or runs is seen to go.
    if (req.body().declared_length().value_or(1) != 0) co_await req.body().buffer();
    const runtime::CancellationToken gone = req.client_gone();
    auto taking = runtime::outward_places().take(outward_caller(req, caller), gone);
    auto place = std::make_shared<runtime::OutwardPlace>(co_await std::move(taking));
    // Run until the client leaves: its transfers end with it (their waits are cancelled).
    auto work = handler(req, caller);
    auto outcome = co_await gone.run_until_cancelled(std::move(work));
    if (!outcome) throw runtime::Cancelled();
    http::Response res = std::move(*outcome);
    if (auto* stream = std::get_if<http::StreamBody>(&res.body())) {
        // A streamed answer calls out while it is sent: it keeps the place to its end, and a
        // piece still waiting on the outside when the client leaves ends there.
        stream->next = [next = std::move(stream->next), place, gone]() { return next_until_gone(next, gone); };
    }
    co_return res;
}

RouteTable heavy_rows(RouteTable table) {
    for (auto& row : table) row.cost = ReadCost::Heavy;
    return table;
}

const Caller* request_caller(const http::Request& req) {
    const auto* held = req.context().get<ResolvedCaller>();
    return held ? held->caller.get() : nullptr;
}

namespace {

// 403 for a request of an own-pages-only route that another site's page may have sent.
void refuse_other_pages(const http::Request& req) {
    const AppState& state = app_state(req);
    if (!state.page_origin || !state.login) throw core::ApiError::internal("page origin rule missing");
    const auto refused = page_origin::refusal(*state.page_origin, req, state.login->trusted_proxies);
    if (!refused) return;
    constexpr std::size_t shown = 200;
    log::warn("folioark_api", "Refused a request a page of another site may have sent",
              {{"path", http::logged_path(req)},
               {"host", std::string(req.header("host").value_or("")).substr(0, shown)},
               {"origin", std::string(req.header("origin").value_or("")).substr(0, shown)},
               {"client", auth::login_client(state, req)}});
    throw core::ApiError::forbidden(*refused);
}

runtime::Task<http::Response> call_own_pages_route(const Access& access, const RouteHandler& handler, http::Request& req) {
    refuse_other_pages(req);
    co_return co_await call_route(access, handler, req);
}

runtime::Task<http::Response> call_own_pages_reading_route(const Access& access, const ReadingHandler& handler,
                                                          http::Request& req, ReadCost cost) {
    refuse_other_pages(req);
    co_return co_await call_reading_route(access, handler, req, cost);
}

}  // namespace

http::Router to_router(const RouteTable& table) {
    http::Router router;
    for (const auto& spec : table) {
        const http::ListMaximum lists{spec.max_list_items ? spec.max_list_items : json::default_max_list_items};
        const bool own_pages_only = spec.own_pages_only;
        if (spec.reading) {
            router.route(http::method_name(spec.method), spec.path,
                         [access = spec.access, handler = spec.reading, lists, cost = spec.cost,
                          own_pages_only](http::Request& req) -> runtime::Task<http::Response> {
                             req.context().insert(lists);
                             if (own_pages_only) return call_own_pages_reading_route(access, handler, req, cost);
                             return call_reading_route(access, handler, req, cost);
                         });
            continue;
        }
        // A heavy route's caller is resolved first, so a refused request never waits for a
        // heavy read.
        RouteHandler handler = spec.handler;
        if (spec.cost == ReadCost::Heavy) {
            handler = [inner = spec.handler](http::Request& req, const Caller& caller) {
                return call_heavy(inner, req, caller);
            };
        }
        if (spec.calls_out) {
            handler = [inner = std::move(handler)](http::Request& req, const Caller& caller) {
                return call_outward(inner, req, caller);
            };
        }
        router.route(http::method_name(spec.method), spec.path,
                     [access = spec.access, handler = std::move(handler), lists,
                      own_pages_only](http::Request& req) -> runtime::Task<http::Response> {
                         req.context().insert(lists);
                         if (own_pages_only) return call_own_pages_route(access, handler, req);
                         return call_route(access, handler, req);
                     });
    }
    return router;
}

}  // namespace folioark::api
