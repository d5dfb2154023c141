#pragma once
// The served application with the people and books the reading-record tests need: a reader
// and another user sharing the library "Books", an administrator, a book in that library, a
// book of a library the reader is not assigned and a book the reader's content restriction
// hides. Requests go over real HTTP with curl.

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::testing {

struct ReadingAnswer {
    int status = 0;
    nlohmann::json body;
    std::string text;
    std::string headers;  // the final header block, lower-cased
};

class ReadingFixture : public ::testing::Test {
protected:
    // The reading-record routes do not need the object store, the icons and fonts do.
    ReadingFixture() : app("*", 4000, true) {}

    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        reader_id = app.add_user("reader", {});
        other_id = app.add_user("other", {});
        admin = app.token_for(admin_id, "admin");
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        app.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book'), (2, 'Hidden', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/a'), (2, 2, '/b');"
            "INSERT INTO tag (id, name) VALUES (1, 'Banned');");
        app.script("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + std::to_string(reader_id) +
                   ", 1), (" + std::to_string(other_id) + ", 1);"
                   "INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
                   std::to_string(reader_id) + ", 'TAG', 'EXCLUDE', 'Banned')");
        visible = add_book("Dune", 1);
        in_other_library = add_book("Secret", 2);
        restricted = add_book("Forbidden", 1);
        app.exec("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (" + std::to_string(restricted) +
                 ", 1)");
    }

    std::int64_t add_book(const std::string& title, int library, const std::string& type = "EPUB") {
        app.exec("INSERT INTO book (library_id, library_path_id) VALUES (" + std::to_string(library) + ", " +
                 std::to_string(library) + ")");
        const auto id = scalar("SELECT MAX(id) FROM book");
        app.script("INSERT INTO book_metadata (book_id, title) VALUES (" + std::to_string(id) + ", '" + title +
                   "');"
                   "INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, file_size_kb) "
                   "VALUES (" + std::to_string(id) + ", '" + title + "', '', 1, '" + type + "', 1)");
        return id;
    }

    std::int64_t scalar(const std::string& statement) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(statement); }));
    }

    // `extra` goes to curl as it is (a different content type, -F fields ...).
    ReadingAnswer call(const std::string& method, const std::string& path, const std::string& token,
                       std::optional<std::string> body = std::nullopt, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-X", method, "-D", "-", "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) {
            // One command-line argument holds at most 128 KiB: larger bodies go through a file.
            std::string data = *body;
            if (data.size() > 64 * 1024) {
                const auto file = app.dir() / ("body-" + std::to_string(++bodies_) + ".json");
                std::ofstream(file, std::ios::binary) << data;
                data = "@" + file.string();
            }
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const auto out = curl(args).out;
        ReadingAnswer a;
        const auto nl = out.rfind('\n');
        a.status = std::stoi(out.substr(nl + 1));
        const std::string rest = out.substr(0, nl);
        // Header blocks come first (an interim 100 Continue before the final one), then the body.
        std::size_t at = 0;
        while (rest.compare(at, 5, "HTTP/") == 0) {
            const auto end = rest.find("\r\n\r\n", at);
            if (end == std::string::npos) break;
            a.headers = rest.substr(at, end - at);
            // Field names are case-insensitive: compared in lower case, values too.
            for (auto& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            at = end + 4;
        }
        a.text = rest.substr(at);
        if (!a.text.empty()) a.body = nlohmann::json::parse(a.text, nullptr, false);
        return a;
    }

    static std::string id_of(const ReadingAnswer& a) { return std::to_string(a.body["id"].get<std::int64_t>()); }

    AppFixture app;
    int bodies_ = 0;
    std::int64_t admin_id = 0, reader_id = 0, other_id = 0;
    std::string admin, reader, other;
    std::int64_t visible = 0, in_other_library = 0, restricted = 0;
    static constexpr std::int64_t unknown_book = 987654;
};

}  // namespace folioark::api::testing
