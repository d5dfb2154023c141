// The extractors and access checks behind a real router on loopback, probed with curl: the
// status, content type and JSON error body a client sees.

#include "api/auth/access.hpp"
#include "api/auth/extractors.hpp"
#include "api/router/build_router.hpp"
#include "auth_fixture.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/server.hpp"
#include "platform/http/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace folioark::api::auth {
namespace {

// These tests leave the process-wide blocking pool running. A death test elsewhere in this
// binary that forks would then exit in a child whose pool threads do not exist and wait for
// them forever; re-executing the binary for each death test does not inherit them. Set once
// the flags are parsed, before the first test.
class ThreadsafeDeathTests : public ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] ::testing::Environment* const threadsafe_death_tests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

using http::Request;
using http::Response;
using http::Task;
using testing::AuthTest;

struct Reply {
    int status = 0;
    std::string content_type;
    nlohmann::json body;
};

// The routes on loopback as the application serves them: the state installed in each
// request, and failures answered by the application's own error mapping.
class LocalApp {
public:
    LocalApp(http::Router router, SharedState state)
        : server_(rt_.executor(),
                  router
                      .layer([state](Request& req, const http::Handler& next) {
                          install_state(req, state);
                          return next(req);
                      })
                      .build(build_options())) {
        port_ = server_.listen("127.0.0.1", 0);
        server_.start();
    }
    ~LocalApp() {
        server_.stop();
        rt_.shutdown();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    runtime::Runtime rt_{2};
    http::Server server_;
    std::uint16_t port_ = 0;
};

class Served : public AuthTest {
protected:
    SharedState state() {
        return std::make_shared<const AppState>(AppState{db(), config::AppConfig{}, nullptr, jwt_, nullptr});
    }
    // Routes that use the extractors the way the route groups' handlers do.
    http::Router router() {
        http::Router r;
        r.get("/api/v1/me", [](Request& req) -> Task<Response> {
            const AuthUser user = AuthUser::from_request_parts(req);
            co_return Response::json(200, nlohmann::json{{"userId", user.user_id}, {"username", user.username}}.dump());
        });
        r.get("/api/v1/users", [](Request& req) -> Task<Response> {
            const AdminUser admin = co_await AdminUser::from_request_parts(req);
            co_return Response::json(200, nlohmann::json{{"admin", admin.user.username}}.dump());
        });
        r.get("/api/v1/libraries/health", [](Request& req) -> Task<Response> {
            const auto user = AuthUser::from_request_parts_optional(req);
            co_return Response::json(200, nlohmann::json{{"signedIn", user.has_value()}}.dump());
        });
        r.get("/api/v1/books/{bookId}", [](Request& req) -> Task<Response> {
            const AuthUser user = AuthUser::from_request_parts(req);
            const auto book_id = http::path_param<std::int64_t>(req, "bookId");
            co_await check_book_access(app_state(req), user.user_id, book_id);
            co_return Response::json(200, nlohmann::json{{"id", book_id}}.dump());
        });
        r.post("/api/v1/files/upload", [](Request& req) -> Task<Response> {
            const AuthUser user = AuthUser::from_request_parts(req);
            if (!co_await has_permission(app_state(req), user.user_id, Permission::Upload)) {
                throw core::ApiError::forbidden("You are not allowed to upload files");
            }
            co_return Response::json(200, "{}");
        });
        return r;
    }

    Reply get(LocalApp& server, const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"curl", "-s", "-o", "-", "-w", "\n%{http_code} %{content_type}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(server.url(path));
        const auto result = http::testing::run_process(argv, 30);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto cut = result.out.rfind('\n');
        Reply reply;
        const std::string tail = result.out.substr(cut + 1);
        reply.status = std::stoi(tail.substr(0, tail.find(' ')));
        reply.content_type = tail.substr(tail.find(' ') + 1);
        reply.body = nlohmann::json::parse(result.out.substr(0, cut), nullptr, false);
        return reply;
    }
    static std::vector<std::string> header(const std::string& value) { return {"-H", "Authorization: " + value}; }
    static void expect_error(const Reply& reply, int status, const std::string& message) {
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body.value("status", 0), status) << reply.body.dump();
        EXPECT_EQ(reply.body.value("message", ""), message) << reply.body.dump();
        EXPECT_TRUE(reply.body.contains("timestamp")) << reply.body.dump();
    }
};

TEST_F(Served, AuthenticationAsClientsSeeIt) {
    const auto reader = add_user("reader");
    const std::string token = token_for(reader, "reader");
    LocalApp server(router(), state());

    const Reply ok = get(server, "/api/v1/me", header("Bearer " + token));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["userId"], reader);
    EXPECT_EQ(ok.body["username"], "reader");

    const Reply by_query = get(server, "/api/v1/me?token=" + token);
    EXPECT_EQ(by_query.status, 200);
    EXPECT_EQ(by_query.body["userId"], reader);

    expect_error(get(server, "/api/v1/me"), 401, "Missing Authorization header");
    expect_error(get(server, "/api/v1/me", header("bearer " + token)), 401, "Invalid Authorization header format");
    expect_error(get(server, "/api/v1/me?token=" + token, header("Token " + token)), 401,
                 "Invalid Authorization header format");

    const Reply expired = get(server, "/api/v1/me", header("Bearer " + token_for(reader, "reader", 3600, 3600 + 120)));
    EXPECT_EQ(expired.status, 401);
    EXPECT_TRUE(expired.body.value("message", "").starts_with("Invalid token: ")) << expired.body.dump();
    std::string forged_token = token;
    char& signature_char = forged_token[forged_token.rfind('.') + 5];
    signature_char = signature_char == 'A' ? 'B' : 'A';
    const Reply forged = get(server, "/api/v1/me?token=" + forged_token);
    EXPECT_EQ(forged.status, 401);
    EXPECT_TRUE(forged.body.value("message", "").starts_with("Invalid token: ")) << forged.body.dump();

    EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer " + token)).body["signedIn"], true);
    EXPECT_EQ(get(server, "/api/v1/libraries/health", header("Bearer garbage")).body["signedIn"], false);
    EXPECT_EQ(get(server, "/api/v1/libraries/health").body["signedIn"], false);
}

TEST_F(Served, AdministratorAndRightsAsClientsSeeThem) {
    const auto admin = add_user("admin", Grant::Admin);
    const auto reader = add_user("reader");
    LocalApp server(router(), state());

    EXPECT_EQ(get(server, "/api/v1/users", header("Bearer " + token_for(admin, "admin"))).body["admin"], "admin");
    expect_error(get(server, "/api/v1/users", header("Bearer " + token_for(reader, "reader"))), 403,
                 "Admin access required");
    expect_error(get(server, "/api/v1/users"), 401, "Missing Authorization header");

    const auto upload = [&](std::int64_t id, const char* name) {
        return get(server, "/api/v1/files/upload", {"-X", "POST", "-H", "Authorization: Bearer " + token_for(id, name)});
    };
    expect_error(upload(reader, "reader"), 403, "You are not allowed to upload files");
    set_flag(reader, &core::repository::UserPermissionsRow::permission_upload, true);
    EXPECT_EQ(upload(reader, "reader").status, 200);
    EXPECT_EQ(upload(admin, "admin").status, 200);
}

TEST_F(Served, AnotherUsersBookAsClientsSeeIt) {
    const auto alice = add_user("alice");
    const auto bob = add_user("bob");
    const auto alices = add_library("Alice");
    const auto bobs = add_library("Bob");
    assign(alice, {alices});
    assign(bob, {bobs});
    const auto bobs_book = add_book(bobs);
    LocalApp server(router(), state());
    const auto as_alice = header("Bearer " + token_for(alice, "alice"));

    expect_error(get(server, "/api/v1/books/" + std::to_string(bobs_book), as_alice), 403, "No access to this library");
    expect_error(get(server, "/api/v1/books/999999", as_alice), 404, "Book not found");
    EXPECT_EQ(get(server, "/api/v1/books/" + std::to_string(bobs_book), header("Bearer " + token_for(bob, "bob"))).status,
              200);
}

}  // namespace
}  // namespace folioark::api::auth
