// The OPDS author and series feeds against the assembled application: a page of long names
// goes out in pieces of about 256 KiB as it is written (one entry more at most), the page
// holds its names, and the paging links name the pages around it.

#include "../router/app_fixture.hpp"

#include "api/router/build_router.hpp"
#include "core/auth/password.hpp"
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace folioark::api::testing {
namespace {

class OpdsNameFeeds : public ::testing::Test {
protected:
    AppFixture app;

    void SetUp() override {
        const auto admin = app.add_user("admin", {"permission_admin", "permission_access_opds"});
        app.script("INSERT INTO library (id, name, icon) VALUES (1, 'Main', 'book');"
                   "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/main');"
                   "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"
                   "INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" +
                   std::to_string(admin) + ", 'boss', '" + core::auth::hash_password("opds-pass", 4) + "');");
        // 150 books, each with a series and an author of a thousand characters, neither ASCII
        // alone: a name goes into an entry four times, twice percent-encoded.
        app.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
                   "INSERT INTO book (library_id, library_path_id) SELECT 1, 1 FROM n;"
                   "INSERT INTO book_metadata (book_id, title, series_name) SELECT id, 'Book ' || id, printf('Saga "
                   "%03d ', id) || '" + long_text("\xC3\xA9") + "' FROM book;"
                   "INSERT INTO author (name) SELECT printf('Writer %03d ', id) || '" + long_text("\xC3\xB8") +
                   "' FROM book;"
                   "INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT id, id FROM book;");
    }
    static std::string long_text(const std::string& character) {
        std::string out;
        for (int i = 0; i < 980; ++i) out += character;
        return out;
    }

    // The pieces of the answer to `path`, as the server writes them.
    std::vector<std::string> pieces(const std::string& path) {
        const http::Handler handler = build_app(app.state());
        http::Headers headers;
        headers.add("authorization", "Basic " + crypto::base64_encode("boss:opds-pass"));
        headers.add("host", "127.0.0.1");
        auto req = std::make_shared<http::Request>("GET", path, std::move(headers));
        req->set_peer("127.0.0.1");
        auto res = app.runtime().block_on(handler(*req));
        EXPECT_EQ(res.status(), 200) << path;
        std::vector<std::string> out;
        auto* body = std::get_if<http::StreamBody>(&res.body());
        if (!body) {
            ADD_FAILURE() << path << ": answered whole, not in pieces";
            return out;
        }
        while (auto piece = app.runtime().block_on(body->next())) out.push_back(std::move(*piece));
        return out;
    }
};

TEST_F(OpdsNameFeeds, APageOfLongNamesGoesOutInPiecesOfAboutAQuarterMebibyte) {
    for (const std::string list : {"authors", "series"}) {
        SCOPED_TRACE(list);
        const auto sent = pieces("/api/v1/opds/" + list + "?page=1&size=100");
        std::string feed;
        std::size_t largest = 0;
        for (const auto& piece : sent) {
            feed += piece;
            largest = std::max(largest, piece.size());
        }
        const auto entries = [&] {
            std::size_t n = 0;
            for (auto at = feed.find("<entry>"); at != std::string::npos; at = feed.find("<entry>", at + 1)) ++n;
            return n;
        }();
        EXPECT_EQ(entries, 100u);
        const std::size_t entry = feed.size() / entries;
        EXPECT_GT(feed.size(), 4 * 256u * 1024) << "the fixture's entries are not long";
        EXPECT_GT(sent.size(), 4u);
        EXPECT_LE(largest, 256u * 1024 + 2 * entry);
        EXPECT_TRUE(feed.ends_with("</feed>"));
        // The second and last page of the 150: a link back, none on.
        EXPECT_NE(feed.find("rel=\"next\" href=\"/api/v1/opds/" + list + "?page=2&amp;size=100\""), std::string::npos);
        std::string second;
        for (const auto& piece : pieces("/api/v1/opds/" + list + "?page=2&size=100")) second += piece;
        EXPECT_NE(second.find("rel=\"previous\" href=\"/api/v1/opds/" + list + "?page=1&amp;size=100\""), std::string::npos);
        EXPECT_EQ(second.find("rel=\"next\""), std::string::npos);
    }
}

}  // namespace
}  // namespace folioark::api::testing
