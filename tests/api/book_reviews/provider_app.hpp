/*
 * Starts a fresh application for each test and a single provider server shared by them all, then
 * seeds users, a library and two books. Requests go out through curl and come back as a status,
 * the raw text and parsed JSON, while the SQL helpers look at the database behind the routes.
 * Because the server is shared, its routes and recorded requests are cleared before each test. If
 * it did not start, no application is built, so a test has to check for that before it touches
 * one.
 */
#pragma once
// The served application with every metadata provider pointed at the loopback provider
// fixture (tests/metadata/support/fixture_server.py), picture downloads allowed to reach
// 127.0.0.1 and nothing else internal, and callers with and without rights and libraries.

#include "../router/app_fixture.hpp"
#include "../../metadata/support/fixture.hpp"

#include "service/remote_fetch/remote_fetch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace folioark::api::testing::provider_app {

using metadata::testing::FixtureServer;

// A status of 0 means that no HTTP answer was read. The body keeps its keys in the order they were
// sent, and stays null when the text is empty.
struct ProviderReply {
    int status = 0;
    std::string text;
    nlohmann::ordered_json body;
};

// Base for tests that need both the application and the provider server. The database rows last
// for one test, the server for the whole program.
class ProviderApp : public ::testing::Test {
protected:
    // One fixture server for the whole test program: starting Python costs more than a test.
    static FixtureServer& server() {
        static FixtureServer s;
        return s;
    }

    void SetUp() override {
        // Leaves app null and the tokens empty; FOLIOARK_REQUIRE_PROVIDER_FIXTURE is there for
        // this case.
        if (!server().started()) return;
        server().clear();
        const auto endpoints = server().endpoints();
        app = std::make_unique<AppFixture>("*", 4000, true, stomp::handler::HandlerSettings{}, std::nullopt,
                                           [endpoints](AppState& state) {
                                               state.config.metadata.endpoints = endpoints;
                                               // The fixture listens on loopback, which the strict
                                               // policy would refuse, so exactly this one address
                                               // is let through.
                                               state.remote_url_policy = std::make_shared<service::remote_fetch::UrlPolicy>(
                                                   service::remote_fetch::UrlPolicy::strict_except(
                                                       {boost::asio::ip::make_address("127.0.0.1")}));
                                           });
        admin = app->token_for(app->add_user("admin", {"permission_admin"}), "admin");
        // The id is kept because the library mapping below needs it. The admin and the outsider
        // get no mapping: the first sees the books without one, the second must not see them.
        const auto editor_id = app->add_user("editor", {"permission_edit_metadata"});
        editor = app->token_for(editor_id, "editor");
        const auto manager_id = app->add_user("manager", {"permission_manipulate_library"});
        manager = app->token_for(manager_id, "manager");
        const auto member_id = app->add_user("member", {});
        member = app->token_for(member_id, "member");
        // An editor without the book's library.
        outsider = app->token_for(app->add_user("outsider", {"permission_edit_metadata"}), "outsider");
        app->script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Fiction', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/f');"
            "INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1), (2, 1, 1);"
            "INSERT INTO book_metadata (book_id, title, isbn_13) VALUES (1, 'Harbour Lights', '9780123456789'), "
            "(2, 'Locked Tide', NULL);"
            "INSERT INTO user_library_mapping (user_id, library_id) VALUES (" +
            std::to_string(editor_id) + ", 1), (" + std::to_string(manager_id) + ", 1), (" + std::to_string(member_id) +
            ", 1);");
    }

    // Curl prints the body, then a newline and the status code, so the last newline separates the
    // two even when the body has line breaks: "[]\n200" gives the text [] and the status 200. An
    // empty token sends no Authorization header, which is how a test calls without logging in.
    ProviderReply call(const std::string& method, const std::string& path, const std::string& token,
               std::optional<std::string> json_body = std::nullopt, std::vector<std::string> extra = {}) {
        // The -g switch stops curl from reading brackets and braces in the path as patterns.
        std::vector<std::string> args{"-g", "-X", method, "-w", "\n%{http_code}", app->url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (json_body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *json_body});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        ProviderReply r;
        if (nl == std::string::npos) return r;
        r.status = std::stoi(out.substr(nl + 1));
        r.text = out.substr(0, nl);
        // Parsing without exceptions lets a reply that is not JSON through as a discarded value,
        // with its text still there to check.
        if (!r.text.empty()) r.body = nlohmann::ordered_json::parse(r.text, nullptr, false);
        return r;
    }

    // Gives no value when the column is NULL, which keeps NULL apart from an empty string.
    std::optional<std::string> text(const std::string& sql) {
        return app->runtime().block_on(
            app->db().read([sql](core::db::Connection& c) { return c.fetch_one<std::optional<std::string>>(sql); }));
    }
    std::int64_t scalar(const std::string& sql) {
        return app->runtime().block_on(app->db().read([sql](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }

    // The recorded requests to one path, in order.
    std::vector<nlohmann::json> requests_to(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server().requests()) {
            // Compares the whole path, so a longer path with the same beginning does not count.
            if (r.at("path") == path) out.push_back(r);
        }
        return out;
    }

    // A PNG of the given size written by Python's zlib, base64-encoded for a fixture route.
    static std::string png_base64(int width, int height) {
        // Each row is a zero filter byte followed by three bytes per pixel, so a 2 x 1 picture
        // compresses 7 bytes. A failed run is reported by the check below, but the function still
        // returns whatever was printed.
        const auto r = run_process(
            {"python3", "-c",
             "import struct,zlib,sys,base64\n"
             "w,h=int(sys.argv[1]),int(sys.argv[2])\n"
             "def chunk(t,b): return struct.pack('>I',len(b))+t+b+struct.pack('>I',zlib.crc32(t+b)&0xffffffff)\n"
             "rows=b''.join(b'\\0'+b''.join(bytes([x%256,y%256,90]) for x in range(w)) for y in range(h))\n"
             "ihdr=struct.pack('>IIBBBBB',w,h,8,2,0,0,0)\n"
             "png=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',ihdr)+chunk(b'IDAT',zlib.compress(rows))+chunk(b'IEND',b'')\n"
             "print(base64.b64encode(png).decode())\n",
             std::to_string(width), std::to_string(height)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        auto out = r.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    std::unique_ptr<AppFixture> app;
    std::string admin, editor, manager, member, outsider;
};

// Belongs at the top of a test body, before app is used, and only works where server() is in
// scope.
#define FOLIOARK_REQUIRE_PROVIDER_FIXTURE() FOLIOARK_REQUIRE_FIXTURE(server())

}  // namespace folioark::api::testing::provider_app
