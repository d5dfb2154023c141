// Every text of every record a request is read into (a body, a query string, a form), from the
// records' own declarations as the routes use them: at its maximum it reads, one byte past it
// the request is refused with 400 before the handler runs.

#include "api/router/route_catalogue.hpp"
#include "core/error/api_error.hpp"
#include "platform/json/request_records.hpp"
#include "service/auth/login_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace folioark::api {
namespace {

std::string form_word(json::RequestForm form) {
    switch (form) {
        case json::RequestForm::body: return "body";
        case json::RequestForm::query: return "query";
        case json::RequestForm::form: return "form";
    }
    return "?";
}

// The request layer's refusal, or the one a codec that checks its own texts throws.
std::optional<json::Rejection> read(const json::RequestRecord& record, const std::string& text) {
    try {
        return record.read(text);
    } catch (const core::ApiError& e) {
        return json::Rejection{e.kind() == core::ApiErrorKind::BadRequest ? 400 : 500, e.payload()};
    }
}

const json::RequestRecord* noted(std::string_view shape) {
    static const auto records = json::request_records();
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.shape == shape; });
    return it == records.end() ? nullptr : &*it;
}

TEST(TextMaxima, EveryTextOfEveryRequestRecordReadsAtItsMaximumAndIsRefusedPastIt) {
    // The routes' handlers are what note the records they read.
    ASSERT_FALSE(route_catalogue().empty());
    const auto records = json::request_records();
    for (const auto& record : records) {
        for (const auto& site : record.sites()) {
            const std::string where = form_word(record.form) + " " + record.shape + " at `" + site.path + "`";
            const auto at_max = read(record, site.document(site.max));
            EXPECT_FALSE(at_max.has_value()) << where << ": " << (at_max ? at_max->text : "");
            const auto past = read(record, site.document(site.max + 1));
            ASSERT_TRUE(past.has_value()) << where << " took a text past " << site.max << " bytes";
            EXPECT_EQ(past->status, 400) << where << ": " << past->text;
            EXPECT_NE(past->text.find("at most " + std::to_string(site.max) + " "), std::string::npos)
                << where << ": " << past->text;
        }
    }
}

TEST(TextMaxima, SignInTextsAreSmallAndTheLargeDocumentsKeepTheirRoom) {
    struct Expected {
        const char* why;
        std::string shape;
        std::string path;
        std::size_t max;
    };
    const Expected cases[] = {
        {"a user name to sign in", json::body_shape<service::auth::LoginRequest>(), "username", json::max_name_text_bytes},
        {"a password to sign in", json::body_shape<service::auth::LoginRequest>(), "password", json::max_secret_text_bytes},
        {"a refresh token", json::body_shape<service::auth::RefreshTokenRequest>(), "refreshToken",
         json::max_secret_text_bytes},
        {"an OpenID code", json::body_shape<service::auth::OidcCallbackRequest>(), "code", json::max_name_text_bytes},
        {"the PDF reader's marks of a book", "{data: text, version?: integer}", "data", 2 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        const auto* record = noted(c.shape);
        ASSERT_NE(record, nullptr) << c.why << ": " << c.shape << " is read by no route";
        const auto sites = record->sites();
        const auto site = std::find_if(sites.begin(), sites.end(), [&](const auto& s) { return s.path == c.path; });
        ASSERT_NE(site, sites.end()) << c.why;
        EXPECT_EQ(site->max, c.max) << c.why;
    }
}

}  // namespace
}  // namespace folioark::api
