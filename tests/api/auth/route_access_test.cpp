// The route adapter's access decisions: each declared access kind against each kind of
// caller, over a real database and real access tokens.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/router/build_router.hpp"
#include "auth_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace folioark::api::auth {
namespace {

using testing::AuthTest;
using core::ApiError;
namespace repo = core::repository;

// Drives the route adapter directly, with no server in between: a probe request gets the shared
// state installed and goes to call_route or call_reading_route. SetUp creates four accounts with a
// token each and then deletes one account, so that its token outlives it. The tests look at the
// status or error text that comes out and at the caller the handler was given, if it ran. The
// adapter must also leave that caller on the request, where request_caller finds it.
enum class Who { Anonymous, WithoutRight, WithRight, Administrator, DeletedUser };

class RouteAccess : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        without_ = add_user("without");
        with_ = add_user("with");
        set_flag(with_, &repo::UserPermissionsRow::permission_upload, true);
        admin_ = add_user("admin", Grant::Admin);
        deleted_ = add_user("deleted");
        // The right is granted before the deletion, so the 401 expected for this token in the
        // permission row stems from the missing account and not from a missing right, which would
        // be 403.
        set_flag(deleted_, &repo::UserPermissionsRow::permission_upload, true);
        tokens_[Who::WithoutRight] = token_for(without_, "without");
        tokens_[Who::WithRight] = token_for(with_, "with");
        tokens_[Who::Administrator] = token_for(admin_, "admin");
        tokens_[Who::DeletedUser] = token_for(deleted_, "deleted");
        delete_user(deleted_);
    }

    // With the default argument no device resolver is registered. Credentials have to be passed in
    // here, since the state is const once it is shared.
    SharedState state(DeviceCredentials credentials = {}) {
        AppState s{db(), config::AppConfig{}, nullptr, jwt_, nullptr};
        s.device_credentials = std::move(credentials);
        return std::make_shared<const AppState>(std::move(s));
    }

    // The status the adapter answers (errors as the application maps them), and the caller
    // the handler saw.
    // `reading`: the handler is a ReadingHandler, which must be handed a reader connection.
    std::pair<int, std::optional<Caller>> call(const Access& access, Who who, const SharedState& shared,
                                               bool reading = false) {
        http::Headers headers;
        // Anonymous has no entry in tokens_, and at() would throw for it, so the header is left
        // out.
        if (who != Who::Anonymous) headers.set("authorization", "Bearer " + tokens_.at(who));
        http::Request req("GET", "/probe", std::move(headers));
        install_state(req, shared);
        // Stays empty unless the handler runs, which lets a test tell a refusal from an admitted
        // request whose handler failed.
        std::optional<Caller> seen;
        // The coroutine reaches seen through the lambda's reference capture, so both must live
        // until the task is finished. They do, because run() completes it inside this function.
        const RouteHandler handler = [&](http::Request&, const Caller& caller) -> runtime::Task<http::Response> {
            seen = caller;
            co_return http::Response(204);
        };
        const ReadingHandler reader = [&](http::Request&, const Caller& caller, core::db::Connection& c) {
            seen = caller;
            // A connection that can write turns into a 500, so the plain status comparison in the
            // table also proves that the reader connection was handed over.
            return http::Response(c.read_only() ? 204 : 500);
        };
        try {
            // Only the chosen branch creates a task, so the handler of the other form is not
            // called.
            const auto res = run(reading ? call_reading_route(access, reader, req) : call_route(access, handler, req));
            return {res.status(), seen};
        } catch (...) {
            // Answered as the application's router answers what a handler lets out.
            return {build_options().map_exception(std::current_exception())->status(), seen};
        }
    }

    std::int64_t without_ = 0, with_ = 0, admin_ = 0, deleted_ = 0;
    std::map<Who, std::string> tokens_;
};

// Each row is tried with the five callers. In the permission row the caller without the right gets
// 403 and the administrator 204, though SetUp set no upload flag for the administrator.
TEST_F(RouteAccess, EachKindAgainstEachCaller) {
    struct Row {
        const char* name;
        Access access;
        // Anonymous, without the right, with it, administrator, deleted user's token.
        std::vector<int> expected;
    };
    const Row table[] = {
        {"anonymous", Access::anonymous(), {204, 204, 204, 204, 204}},
        // A token whose user has been deleted since is refused, though its signature holds.
        {"signed in", Access::signed_in(), {401, 204, 204, 204, 401}},
        {"permission", Access::permission(Permission::Upload, "No permission to upload"), {401, 403, 204, 204, 401}},
        {"administrator", Access::admin(), {401, 403, 403, 204, 401}},
        // No resolver registered for the device kinds: nobody gets through.
        {"OPDS user", Access::opds_user(), {501, 501, 501, 501, 501}},
        {"KOReader user", Access::koreader_user(), {501, 501, 501, 501, 501}},
        {"Kobo user", Access::kobo_user(), {501, 501, 501, 501, 501}},
    };
    // The order must match the columns of Row::expected, because the same index i picks the caller
    // and its status.
    const Who callers[] = {Who::Anonymous, Who::WithoutRight, Who::WithRight, Who::Administrator, Who::DeletedUser};
    const auto shared = state();
    for (const auto& row : table) {
        for (std::size_t i = 0; i < std::size(callers); ++i) {
            const auto [status, seen] = call(row.access, callers[i], shared);
            EXPECT_EQ(status, row.expected[i]) << row.name << " / caller " << i;
            // The handler must have run exactly when the answer is 204. This catches a refusal
            // that is sent after the handler has already seen the request.
            EXPECT_EQ(seen.has_value(), status == 204) << row.name << " / caller " << i;
            // A route that reads in the caller's own trip admits exactly the same callers.
            if (row.access.kind != AccessKind::SignedIn && row.access.kind != AccessKind::Permission &&
                row.access.kind != AccessKind::Admin) {
                // Anonymous and device kinds stop here, as their caller is not read from the
                // catalogue. The next test shows reading_route throwing logic_error for one of
                // them.
                continue;
            }
            const auto [reading_status, reading_seen] = call(row.access, callers[i], shared, true);
            EXPECT_EQ(reading_status, row.expected[i]) << row.name << " / reading / caller " << i;
            EXPECT_EQ(reading_seen.has_value(), reading_status == 204) << row.name << " / reading / caller " << i;
        }
    }
}

TEST_F(RouteAccess, AReadingHandlersFailureStillNamesItsCaller) {
    const auto shared = state();
    http::Headers headers;
    headers.set("authorization", "Bearer " + tokens_.at(Who::WithRight));
    http::Request req("GET", "/probe", std::move(headers));
    install_state(req, shared);
    // The return type has to be written out: a body that only throws would make the lambda return
    // void, which does not fit the http::Response handlers here return.
    const ReadingHandler failing = [](http::Request&, const Caller&, core::db::Connection&) -> http::Response {
        throw ApiError::not_found("Book not found");
    };
    // The handler's own error comes out as it was thrown, without the prefix that a failed read of
    // the caller gets in the last test.
    EXPECT_EQ(error_of(call_reading_route(Access::signed_in(), failing, req)).payload(), "Book not found");
    // The caller must be put on the request before the handler runs, or it would be lost when the
    // handler throws. The assertion also guards the dereference below.
    ASSERT_NE(request_caller(req), nullptr);
    EXPECT_EQ(request_caller(req)->user_id, with_);
    // Only the kinds whose caller comes from the catalogue may read in its trip.
    EXPECT_THROW(reading_route(http::Method::Get, "/probe", Access::opds_user(), failing), std::logic_error);
}

TEST_F(RouteAccess, RefusalsCarryTheDeclaredTexts) {
    const auto shared = state();
    // Gives the refusal's text, or the word "admitted" when nothing was thrown, so that a wrongly
    // admitted caller shows up as a readable mismatch.
    const auto text_of = [&](const Access& access, Who who) {
        http::Headers headers;
        if (who != Who::Anonymous) headers.set("authorization", "Bearer " + tokens_.at(who));
        http::Request req("GET", "/probe", std::move(headers));
        install_state(req, shared);
        const RouteHandler handler = [](http::Request&, const Caller&) -> runtime::Task<http::Response> {
            co_return http::Response(204);
        };
        try {
            run(call_route(access, handler, req));
        } catch (const ApiError& e) {
            return e.payload();
        }
        return std::string("admitted");
    };
    EXPECT_EQ(text_of(Access::signed_in(), Who::Anonymous), "Missing Authorization header");
    // The text declared with the permission comes back word for word, while signed_in() and
    // admin() take none and answer with fixed texts.
    EXPECT_EQ(text_of(Access::permission(Permission::Upload, "No permission to upload"), Who::WithoutRight),
              "No permission to upload");
    EXPECT_EQ(text_of(Access::admin(), Who::WithRight), "Admin access required");
    // Tells the deleted account apart from a missing header, which the table above sees as the
    // same 401.
    EXPECT_EQ(text_of(Access::signed_in(), Who::DeletedUser), "User account no longer exists");
}

TEST_F(RouteAccess, TheCallerCarriesRightsAndLibrariesFromOneRead) {
    const auto one = add_library("one");
    const auto two = add_library("two");
    const auto three = add_library("three");
    // Assigned as three, one but expected below as one, three: the order of assignment does not
    // carry over to library_ids.
    assign(with_, {three, one});
    const auto shared = state();

    const auto [status, seen] = call(Access::signed_in(), Who::WithRight, shared);
    ASSERT_EQ(status, 204);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->signed_in());
    EXPECT_TRUE(seen->user_exists);
    EXPECT_EQ(seen->user_id, with_);
    EXPECT_EQ(seen->username, "with");
    EXPECT_FALSE(seen->is_admin);
    EXPECT_TRUE(seen->has(Permission::Upload));
    EXPECT_FALSE(seen->has(Permission::Download));
    EXPECT_EQ(seen->library_ids, (std::vector<std::int64_t>{one, three}));
    EXPECT_TRUE(seen->can_see_library(three));
    EXPECT_FALSE(seen->can_see_library(two));

    // The administrator was given neither this right nor an assignment to library two, so both
    // answers must follow from being an administrator.
    const auto admin = call(Access::signed_in(), Who::Administrator, shared).second;
    ASSERT_TRUE(admin);
    EXPECT_TRUE(admin->has(Permission::BulkResetBookReadStatus));
    EXPECT_TRUE(admin->can_see_library(two));


    // A valid token is sent, yet an anonymous route does not sign its caller in.
    const auto anonymous = call(Access::anonymous(), Who::WithRight, shared).second;
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->signed_in());
}

TEST_F(RouteAccess, ADeviceKindUsesItsRegisteredResolver) {
    DeviceCredentials credentials;
    // The resolver captures the fixture, so the state that holds it must not outlive the test.
    credentials.kobo_user = [this](http::Request& req) -> runtime::Task<Caller> {
        if (req.header("x-device") != "known") throw ApiError::unauthorized("Unknown device");
        auto load = load_caller(db(), with_, "with", false);
        co_return co_await std::move(load);
    };
    const auto shared = state(std::move(credentials));
    const RouteHandler handler = [](http::Request&, const Caller& caller) -> runtime::Task<http::Response> {
        co_return http::Response::text(200, caller.username);
    };
    http::Headers known;
    // No Authorization header is sent, so the identity can come only from the resolver.
    known.set("x-device", "known");
    http::Request good("GET", "/probe", std::move(known));
    install_state(good, shared);
    const auto res = run(call_route(Access::kobo_user(), handler, good));
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(request_caller(good)->user_id, with_);

    http::Request bad("GET", "/probe");
    install_state(bad, shared);
    // Without x-device the resolver throws, and its Unauthorized kind must pass through the
    // adapter unchanged.
    EXPECT_EQ(error_of(call_route(Access::kobo_user(), handler, bad)).kind(), core::ApiErrorKind::Unauthorized);
    // The other device kinds still have none.
    http::Request other("GET", "/probe");
    install_state(other, shared);
    EXPECT_EQ(run(call_route(Access::opds_user(), handler, other)).status(), 501);
}

TEST_F(RouteAccess, AFailedReadOfTheCallerIsReported) {
    // Dropping the mapping table after SetUp makes the read of the caller fail while accounts and
    // tokens stay valid. The result must be 500, not a 401 that would blame the token.
    write([](core::db::Connection& c) { c.execute("DROP TABLE user_library_mapping"); });
    const auto shared = state();
    EXPECT_EQ(call(Access::signed_in(), Who::WithRight, shared).first, 500);
    http::Headers headers;
    headers.set("authorization", "Bearer " + tokens_.at(Who::Administrator));
    http::Request req("GET", "/probe", std::move(headers));
    install_state(req, shared);
    const RouteHandler handler = [](http::Request&, const Caller&) -> runtime::Task<http::Response> {
        co_return http::Response(204);
    };
    const auto e = error_of(call_route(Access::admin(), handler, req));
    EXPECT_EQ(e.kind(), core::ApiErrorKind::Internal);
    // rfind with position 0 can match only at the start, so it gives 0 when the payload begins
    // with the prefix and npos otherwise. What follows the prefix is left open.
    EXPECT_EQ(e.payload().rfind("Failed to check permissions: ", 0), 0u) << e.payload();
    const ReadingHandler reader = [](http::Request&, const Caller&, core::db::Connection&) { return http::Response(204); };
    const auto reading = error_of(call_reading_route(Access::admin(), reader, req));
    EXPECT_EQ(reading.kind(), core::ApiErrorKind::Internal);
    EXPECT_EQ(reading.payload().rfind("Failed to check permissions: ", 0), 0u) << reading.payload();
    EXPECT_EQ(call(Access::signed_in(), Who::WithRight, shared, true).first, 500);
}

}  // namespace
}  // namespace folioark::api::auth
