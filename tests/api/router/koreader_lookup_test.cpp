// KOReader names a file it cannot hash by the MD5 of its file name, and thousands of files may
// share a name ("book.epub"). A reader whose content restriction hides all but the oldest of
// them finds that one, and one who may see none of them is told the document is unknown, on
// both the download and the upload of a position; an administrator finds the newest. The
// lookup is one statement whatever the number of files sharing the id, and its work grows with
// them once (never a page after page that reads them all again), counted in SQLite's own
// virtual-machine steps on every connection the server opens.

#include "app_fixture.hpp"
#include "core/auth/koreader_key.hpp"
#include "core/repository/book_file.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/condition.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <tuple>
#include <vector>

namespace folioark::api::testing {
namespace {

constexpr int kHiddenFiles = 16'000;

// The statements that read book files and the virtual-machine steps they took, on every
// connection opened while the suite runs.
std::atomic<long> lookup_file_statements{0};
std::atomic<long> lookup_file_steps{0};

// A lookup held at its first step until its connection sees its client gone: the server's
// connections by handle, whether to hold the next lookup, and the steps the lookups took.
std::mutex lookup_connections_lock;
std::map<sqlite3*, core::db::Connection*> lookup_connections;
std::atomic<bool> hold_next_lookup{false};
std::atomic<bool> lookup_held{false};
std::atomic<long> lookups_ended{0};
std::atomic<long> last_lookup_steps{0};

bool is_lookup(const char* sql) { return sql && std::strstr(sql, "book_file_document_id"); }

void hold_until_client_gone(sqlite3* db) {
    core::db::Connection* conn = nullptr;
    {
        std::lock_guard lock(lookup_connections_lock);
        if (const auto it = lookup_connections.find(db); it != lookup_connections.end()) conn = it->second;
    }
    lookup_held = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (conn && !conn->abandoned() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int count_lookup_statement(unsigned kind, void*, void* p, void*) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    if (kind == SQLITE_TRACE_STMT) {
        if (is_lookup(sql) && hold_next_lookup.exchange(false)) hold_until_client_gone(sqlite3_db_handle(stmt));
        return 0;
    }
    const long steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (sql && std::strstr(sql, "book_file")) {
        lookup_file_statements += 1;
        lookup_file_steps += steps;
    }
    if (is_lookup(sql)) {
        last_lookup_steps = steps;
        lookups_ended += 1;
    }
    return 0;
}

int watch_lookup_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, count_lookup_statement, nullptr);
    return SQLITE_OK;
}

struct LookupWork {
    long statements = 0;
    long steps = 0;
};

struct Answer {
    int status = 0;
    std::string body;
};

class SharedDocumentId : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_lookup_connection)); }
    static void TearDownTestSuite() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch_lookup_connection)); }

    void SetUp() override {
        document = core::repository::book_file::file_name_md5("book.epub");
        const std::string last = std::to_string(kHiddenFiles + 1);
        // Book 1 is the reader's own; books 2 .. 16,001 carry a rating the reader's restriction
        // hides, each with a file of the same name, all newer than book 1's.
        fx.script(
            "INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book');"
            "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/b');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + last + ") "
            "INSERT INTO book (id, library_id, library_path_id) SELECT i, 1, 1 FROM n;"
            "INSERT INTO book_metadata (book_id, title, content_rating) SELECT id, 'Book ' || id, "
            "CASE WHEN id = 1 THEN NULL ELSE 'Mature' END FROM book;"
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, is_book, file_name_md5) "
            "SELECT id, id, 'book.epub', 'b' || id, 'EPUB', 1, '" + document + "' FROM book;");
        reader = fx.add_user("reader", {"permission_sync_koreader"});
        admin = fx.add_user("admin", {"permission_admin"});
        for (const auto user : {reader, admin}) {
            const auto id = std::to_string(user);
            fx.exec("INSERT INTO user_library_mapping (user_id, library_id) VALUES (" + id + ", 1)");
            fx.exec("INSERT INTO koreader_user (username, password, password_md5, sync_enabled, "
                    "sync_with_folioark_reader, folioark_user_id) VALUES ('kr" + id + "', '', '" +
                    core::auth::koreader_key_for_storage("pass") + "', 1, 0, " + id + ")");
        }
        fx.exec("INSERT INTO user_content_restriction (user_id, restriction_type, mode, value) VALUES (" +
                std::to_string(reader) + ", 'CONTENT_RATING', 'EXCLUDE', 'mature')");
    }

    Answer send(std::int64_t user, const std::string& method, const std::string& path, const std::string& body = {}) {
        std::vector<std::string> args{"-X", method, fx.url(path), "-w", "\n%{http_code}",
                                      "-H", "x-auth-user: kr" + std::to_string(user),
                                      "-H", "x-auth-key: " + crypto::to_hex(crypto::md5("pass")),
                                      "-H", "Accept: application/vnd.koreader.v1+json",
                                      "-H", "Content-Type: application/json"};
        if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
        const auto out = curl(args).out;
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {};
        return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
    }
    Answer put(std::int64_t user, const std::string& position) {
        return send(user, "PUT", "/api/koreader/syncs/progress",
                    R"({"document":")" + document + R"(","progress":")" + position +
                        R"(","percentage":0.25,"device":"KOReader","device_id":"k1"})");
    }
    // The book-file statements a download of `id` runs, and their steps, with its answer's status.
    std::pair<int, LookupWork> lookup(std::int64_t user, const std::string& id) {
        const long statements = lookup_file_statements, steps = lookup_file_steps;
        const int status = send(user, "GET", "/api/koreader/syncs/progress/" + id).status;
        return {status, LookupWork{lookup_file_statements - statements, lookup_file_steps - steps}};
    }
    std::vector<std::int64_t> books_with_progress(std::int64_t user) {
        return fx.runtime().block_on(fx.db().read([user](core::db::Connection& c) {
            return c.fetch_all<std::int64_t>(
                "SELECT book_id FROM user_book_progress WHERE user_id = ? AND koreader_progress IS NOT NULL ORDER BY book_id",
                user);
        }));
    }

    AppFixture fx{"*", 4000, true};
    std::string document;
    std::int64_t reader = 0;
    std::int64_t admin = 0;
};

TEST_F(SharedDocumentId, TheReaderFindsTheOneFileTheRestrictionLeavesVisible) {
    const auto stored = put(reader, "/body/DocFragment[2]");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(books_with_progress(reader), (std::vector<std::int64_t>{1}));
    const auto got = send(reader, "GET", "/api/koreader/syncs/progress/" + document);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body).value("progress", ""), "/body/DocFragment[2]");

    // The administrator's upload lands on the newest file of that name.
    ASSERT_EQ(put(admin, "/body/DocFragment[3]").status, 200);
    EXPECT_EQ(books_with_progress(admin), (std::vector<std::int64_t>{kHiddenFiles + 1}));
}

TEST_F(SharedDocumentId, AReaderWhoMaySeeNoneOfThemIsToldTheDocumentIsUnknown) {
    fx.exec("UPDATE book_metadata SET content_rating = 'Mature' WHERE book_id = 1");
    const auto got = send(reader, "GET", "/api/koreader/syncs/progress/" + document);
    EXPECT_EQ(got.status, 404) << got.body;
    EXPECT_NE(got.body.find("Book not found for hash: " + document), std::string::npos) << got.body;
    EXPECT_EQ(put(reader, "/body/DocFragment[2]").status, 404);
    EXPECT_TRUE(books_with_progress(reader).empty());
    // Nor does a library the reader lost show its files.
    fx.exec("UPDATE book_metadata SET content_rating = NULL WHERE book_id = 1");
    fx.exec("DELETE FROM user_library_mapping WHERE user_id = " + std::to_string(reader));
    EXPECT_EQ(send(reader, "GET", "/api/koreader/syncs/progress/" + document).status, 404);
}

// The answer names an unknown document by the start of its id, never by all the bytes sent.
TEST_F(SharedDocumentId, AnUnknownDocumentIsNamedCutInItsAnswer) {
    const std::string huge(60'000, 'f');
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/koreader/syncs/progress/" + huge, ""},
             {"PUT", "/api/koreader/syncs/progress",
              R"({"document":")" + huge + R"(","progress":"/body","percentage":0.5,"device":"KOReader","device_id":"k1"})"}}) {
        const auto got = send(reader, method, path, body);
        EXPECT_EQ(got.status, 404) << method;
        EXPECT_NE(got.body.find("Book not found for hash: " + huge.substr(0, 64) + "…"), std::string::npos) << method;
        EXPECT_LT(got.body.size(), 512u) << method;
    }
}

// Hidden files all: the id of one file, then of 16,000 and of 8,000. The lookups run the same
// statements, each file more costs no more steps than the whole lookup of the one file, and no
// more at 16,000 than at 8,000.
TEST_F(SharedDocumentId, TheLookupIsOneStatementWhoseWorkGrowsOnceWithTheFiles) {
    const auto alone = core::repository::book_file::file_name_md5("alone.epub");
    fx.script("UPDATE book_metadata SET content_rating = 'Mature' WHERE book_id = 1;"
              "UPDATE book_file SET file_name_md5 = '" + alone + "' WHERE id = 1;");
    const auto [one_status, one] = lookup(reader, alone);
    ASSERT_EQ(one_status, 404);
    ASSERT_GT(one.statements, 0) << "no statement on book files was counted";
    const auto [many_status, many] = lookup(reader, document);
    ASSERT_EQ(many_status, 404);
    fx.exec("UPDATE book_file SET file_name_md5 = NULL WHERE id > " + std::to_string(1 + kHiddenFiles / 2));
    const auto [half_status, half] = lookup(reader, document);
    ASSERT_EQ(half_status, 404);

    EXPECT_EQ(many.statements, one.statements);
    EXPECT_EQ(half.statements, one.statements);
    const double per_file_many = double(many.steps - one.steps) / (kHiddenFiles - 1);
    const double per_file_half = double(half.steps - one.steps) / (kHiddenFiles / 2 - 1);
    ASSERT_GT(per_file_half, 0.0);
    EXPECT_LE(per_file_many, double(one.steps)) << many.steps << " steps for 16,000 files, " << one.steps << " for one";
    EXPECT_LE(per_file_many, 1.25 * per_file_half) << many.steps << " steps for 16,000 files, " << half.steps
                                                   << " for 8,000, " << one.steps << " for one";
}

// A device that asks for the shared id and hangs up while the lookup runs: the statement stops
// within a few thousand steps of its client's leaving, a small part of what the whole lookup costs.
TEST_F(SharedDocumentId, TheLookupStopsWhenTheDeviceHangsUp) {
    fx.exec("UPDATE book_metadata SET content_rating = 'Mature' WHERE book_id = 1");
    {
        // Every reader connection the server may use, opened now and known by its handle.
        const auto& pool = fx.db().reader();
        std::vector<core::db::Pool::Lease> leases;
        for (std::uint32_t i = 0; i < pool.options().max_connections; ++i) {
            leases.push_back(fx.runtime().block_on(pool.acquire()));
        }
        std::lock_guard lock(lookup_connections_lock);
        for (auto& lease : leases) lookup_connections[lease->handle()] = &*lease;
    }
    const long ended = lookups_ended;
    ASSERT_EQ(lookup(reader, document).first, 404);
    ASSERT_EQ(lookups_ended, ended + 1);
    const long whole = last_lookup_steps;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(fx.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    hold_next_lookup = true;
    lookup_held = false;
    const std::string request = "GET /api/koreader/syncs/progress/" + document + " HTTP/1.1\r\nHost: localhost\r\n"
                                "x-auth-user: kr" + std::to_string(reader) + "\r\nx-auth-key: " +
                                crypto::to_hex(crypto::md5("pass")) +
                                "\r\nAccept: application/vnd.koreader.v1+json\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const bool held = folioark::testing::comes_to_hold([] { return lookup_held.load(); });
    ::close(fd);
    ASSERT_TRUE(held) << "the lookup never started";
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return lookups_ended.load() == ended + 2; }));
    EXPECT_LT(last_lookup_steps * 10, whole) << last_lookup_steps << " steps after the device left, " << whole
                                             << " for the whole lookup";
    EXPECT_EQ(lookup(reader, document).first, 404) << "the server serves on";
    std::lock_guard lock(lookup_connections_lock);
    lookup_connections.clear();
}

}  // namespace
}  // namespace folioark::api::testing
