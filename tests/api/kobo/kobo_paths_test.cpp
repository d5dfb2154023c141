// The device path the vendor's store expects, and the address a device used to reach us (which
// every download link it is sent starts with).

#include "api/kobo/kobo.hpp"

#include <gtest/gtest.h>

namespace folioark::api::kobo {
namespace {

// Table tests for two helpers: strip_token_prefix cuts a device path down to what follows its
// token, and request_base_url builds scheme, host and port from request headers. Rows whose path
// must come back unchanged sit beside the ones that are cut, so a match that is too loose shows up
// as well as one that is too strict.
TEST(KoboPaths, StripTokenPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/kobo/abc123/v1/library/sync", "/v1/library/sync"},
        {"/api/kobo/abc123", "/api/kobo/abc123"},  // no slash after the token
        {"/api/kobo/", "/api/kobo/"},              // exactly the 10 bytes
        {"/api/kobo/t/", "/"},
        {"/api/kobox/v1", "/api/kobox/v1"},
        {"/api/kob", "/api/kob"},
        {"", ""},
        {"/v1/library/sync", "/v1/library/sync"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(strip_token_prefix(path), want) << path;
}

TEST(KoboPaths, RequestBaseUrl) {
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, const char*>> headers;
        const char* want;
    };
    // A forwarded host wins over the plain host. A forwarded port is appended unless it is the
    // scheme's default (443 under https, 80 under http) or the host already names one: b:1 with
    // port 2 stays b:1.
    const Case cases[] = {
        {"nothing", {}, "http://localhost"},
        {"Host", {{"host", "books.lan:8080"}}, "http://books.lan:8080"},
        {"forwarded", {{"host", "inner"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "books.example"}},
         "https://books.example"},
        {"forwarded port", {{"x-forwarded-host", "books.example"}, {"x-forwarded-port", "8443"}},
         "http://books.example:8443"},
        {"default https port", {{"x-forwarded-proto", "https"}, {"host", "b"}, {"x-forwarded-port", "443"}}, "https://b"},
        {"default http port", {{"host", "b"}, {"x-forwarded-port", "80"}}, "http://b"},
        {"host has a port already", {{"host", "b:1"}, {"x-forwarded-port", "2"}}, "http://b:1"},
        {"unusable forwarded host does not fall back", {{"host", "b"}, {"x-forwarded-host", "bad\x01"}},
         "http://localhost"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.add(name, value);
        EXPECT_EQ(request_base_url(headers), c.want) << c.why;
    }
}

}  // namespace
}  // namespace folioark::api::kobo
