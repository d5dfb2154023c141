#pragma once
// A served application with three callers (an administrator, a library manager and a plain
// reader) and curl calls that give the status and the parsed JSON answer.

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: other test files define helpers of the same names with other
// members, and one program must not hold two definitions of one class.
namespace folioark::api::testing::library_calls {

struct Answer {
    int status = 0;
    std::string text;
    nlohmann::json body;
};

inline Answer curl_answer(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "\n%{http_code}"});
    const auto out = curl(args).out;
    const auto nl = out.rfind('\n');
    Answer a;
    if (nl == std::string::npos) return a;
    a.status = std::stoi(out.substr(nl + 1));
    a.text = out.substr(0, nl);
    if (!a.text.empty()) a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
}

class ServedApp {
public:
    // `adjust` may change the state before it is served (the download address policy, say).
    explicit ServedApp(std::optional<core::blob::StoreSettings> store = std::nullopt,
                       const std::function<void(AppState&)>& adjust = {})
        : app("*", 4000, true, {}, std::move(store), adjust) {
        admin_id = app.add_user("admin", {"permission_admin"});
        admin = app.token_for(admin_id, "admin");
        manager_id = app.add_user("manager", {"permission_manipulate_library", "permission_upload",
                                              "permission_access_bookdrop"});
        manager = app.token_for(manager_id, "manager");
        reader_id = app.add_user("reader", {});
        reader = app.token_for(reader_id, "reader");
    }

    Answer call(const std::string& method, const std::string& path, const std::string& token,
                std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method, app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
        return curl_answer(args);
    }

    // A multipart POST with curl -F; each form entry is written as curl takes it.
    Answer form(const std::string& path, const std::string& token, const std::vector<std::string>& fields) {
        std::vector<std::string> args{"-X", "POST", app.url(path), "-H", "Authorization: Bearer " + token};
        for (const auto& f : fields) args.insert(args.end(), {"-F", f});
        return curl_answer(args);
    }

    std::int64_t scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }
    std::optional<std::string> text(const std::string& sql) {
        return app.runtime().block_on(
            app.db().read([sql](core::db::Connection& c) { return c.fetch_one<std::optional<std::string>>(sql); }));
    }

    // A book with one EPUB file in the library path, straight into the tables.
    std::int64_t add_book(std::int64_t library_id, std::int64_t path_id, const std::string& title, bool deleted = false) {
        return app.runtime().block_on(app.db().transaction(
            [&](core::db::Connection& c) { return insert_book(c, library_id, path_id, title, deleted); }));
    }
    static std::int64_t insert_book(core::db::Connection& c, std::int64_t library_id, std::int64_t path_id,
                                    const std::string& title, bool deleted = false) {
        c.execute("INSERT INTO book (library_id, library_path_id, deleted) VALUES (?, ?, ?)", library_id, path_id,
                  deleted ? 1 : 0);
        const auto id = c.last_insert_rowid();
        c.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", id, title);
        c.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type) VALUES (?, ?, '', 1, 'EPUB')",
                  id, title + ".epub");
        return id;
    }

    // Every key the store holds for books: payloads, sidecars, covers and thumbnails.
    std::vector<std::string> book_objects() {
        std::vector<std::string> keys;
        for (const char* prefix : {"books/", "sidecars/", "covers/", "thumbnails/"}) {
            auto listing = app.state().blob->list_prefix(prefix);
            while (auto item = app.runtime().block_on(listing.next())) keys.push_back(item->location);
        }
        return keys;
    }

    // The writer connection, held by the test until the lease is dropped: work that needs the
    // writer queues behind it, so a test can put its own write between two steps of a request.
    core::db::Pool::Lease hold_writer() { return app.runtime().block_on(app.db().writer().acquire()); }
    // Waits (bounded) until `done` holds; whether it did.
    static bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    // Waits (bounded) until `n` callers queue for the writer.
    bool wait_for_writer_queue(std::size_t n = 1) {
        return wait_until([&] { return app.db().writer().waiting() >= n; });
    }

    AppFixture app;
    std::int64_t admin_id = 0, manager_id = 0, reader_id = 0;
    std::string admin, manager, reader;
};

}  // namespace folioark::api::testing::library_calls

namespace folioark::api::testing {
using namespace library_calls;
}  // namespace folioark::api::testing
