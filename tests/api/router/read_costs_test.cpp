// What reads cost and keep on a catalogue of a hundred thousand books where another user has
// put most of it on public shelves: the shelf lists count what their caller may see in one pass
// (and agree with the shelf's own books), a device that lost its sync token leaves no snapshots
// behind, and clients that take a streamed listing slowly hold no heavy-read permit meanwhile.

#include "app_fixture.hpp"
#include "core/auth/password.hpp"
#include "support/condition.hpp"
#include "support/large_catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <numeric>
#include <sqlite3.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace folioark::api::testing {
namespace {

using folioark::testing::comes_to_hold;
using folioark::testing::grow_large_catalogue;
using folioark::testing::LargeCatalogue;
using nlohmann::json;

constexpr int kPublicShelves = 10;
constexpr int kKoboBooks = 500;
const std::string kKoboToken = "read-costs-kobo-token";

// The grown catalogue with four more users: `member` sees two of the three libraries and owns a
// shelf spread over all three; `sharer` has put half the catalogue on each of ten public
// shelves; `reader` syncs a Kobo whose shelf holds 500 books; `other` signs in and reads pages.
class SharedCatalogue {
public:
    // Reads here are judged by what they hold, never by how fast a loaded machine runs them: a
    // batch that waits its turn behind the same user's listings may wait long on two busy cores.
    SharedCatalogue()
        : app("*", 4000, true, {}, std::nullopt,
              [](AppState& state) { state.db = state.db.with_heavy_read_limit(std::chrono::seconds(120)); }) {
        reader_id = app.add_user("reader", {"permission_sync_kobo"});
        other_id = app.add_user("other", {});
        member_id = app.add_user("member", {});
        sharer_id = app.add_user("sharer", {});
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        member = app.token_for(member_id, "member");
        // bcrypt at its lowest cost: the login is real, just quick.
        const std::string hash = core::auth::hash_password("other-pass", 4);
        app.exec("UPDATE users SET password_hash = '" + hash + "', is_default_password = 0 WHERE id = " + id(other_id));
        made = grow_large_catalogue(app.dir() / "folioark.db",
                                    {.reader_id = reader_id, .other_ids = {other_id, member_id, sharer_id}});
        const std::string first = id(made.first_book), last = id(made.last_book);
        std::string sql;
        for (int k = 0; k < kPublicShelves; ++k) {
            sql += "INSERT INTO shelf (user_id, name, icon, is_public) VALUES (" + id(sharer_id) + ", 'Shared " +
                   std::to_string(k) + "', 'book', 1);"
                   "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, (SELECT MAX(id) FROM shelf) FROM book "
                   "WHERE id BETWEEN " + first + " AND " + last + " AND id % 2 = " + std::to_string(k % 2) + ";";
        }
        sql += "INSERT INTO shelf (user_id, name, icon, is_public) VALUES (" + id(member_id) + ", 'Mine', 'book', 0);"
               "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, (SELECT MAX(id) FROM shelf) FROM book WHERE id "
               "BETWEEN " + first + " AND " + last + " AND id % 50 = 7;";
        // The member loses the third library: its books on the member's own shelf drop out of view.
        sql += "DELETE FROM user_library_mapping WHERE user_id = " + id(member_id) +
               " AND library_id = " + id(made.library_ids.back()) + ";";
        sql += "INSERT INTO kobo_user_settings (user_id, token, sync_enabled) VALUES (" + id(reader_id) + ", '" +
               kKoboToken + "', 1);"
               "INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', "
               "'false');"
               "INSERT INTO shelf (user_id, name, icon, is_public) VALUES (" + id(reader_id) + ", 'Kobo', 'book', 0);"
               "INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT b.id, (SELECT MAX(id) FROM shelf) FROM book b JOIN "
               "book_file bf ON bf.book_id = b.id WHERE b.id BETWEEN " + first + " AND " + last +
               " AND bf.book_type = 'EPUB' ORDER BY b.id LIMIT " + std::to_string(kKoboBooks) + ";";
        app.script(sql);
    }

    static std::string id(std::int64_t v) { return std::to_string(v); }

    std::int64_t scalar(const std::string& sql) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) { return c.fetch_one<std::int64_t>(sql); }));
    }
    std::vector<std::int64_t> column(const std::string& sql) {
        return app.runtime().block_on(
            app.db().read([&](core::db::Connection& c) { return c.fetch_all<std::int64_t>(sql); }));
    }

    json get_json(const std::string& token, const std::string& path) {
        const auto out = curl({"-g", "-H", "Authorization: Bearer " + token, app.url(path)}).out;
        return json::parse(out, nullptr, false);
    }
    static int status(std::vector<std::string> args) {
        args.insert(args.begin(), {"-g", "-o", "/dev/null", "-w", "%{http_code}"});
        const auto out = curl(std::move(args)).out;
        return out.empty() ? 0 : std::stoi(out);
    }
    int login() {
        return status({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                       R"({"username":"other","password":"other-pass"})", app.url("/api/v1/auth/login")});
    }
    int page() { return status({"-H", "Authorization: Bearer " + other, app.url("/api/v1/books/page?size=20")}); }
    // No read of any request is running and every reader connection is back in the pool.
    bool quiet() const {
        const auto& db = app.db();
        return db.heavy_reads_running() == 0 && db.heavy_reads_waiting() == 0 &&
               db.reader().idle_connections() == db.reader().open_connections();
    }

    AppFixture app;
    std::int64_t reader_id = 0, other_id = 0, member_id = 0, sharer_id = 0;
    std::string reader, other, member;
    LargeCatalogue made;
};

// Built once for the suite: growing it is most of what these tests cost.
class ReadCosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { catalogue_ = std::make_unique<SharedCatalogue>(); }
    static void TearDownTestSuite() { catalogue_.reset(); }
    static SharedCatalogue& shared() { return *catalogue_; }

private:
    static inline std::unique_ptr<SharedCatalogue> catalogue_;
};

// What a shelf shows `member`: its live books in the libraries the member still has.
std::int64_t seen_by_member(SharedCatalogue& s, std::int64_t shelf_id) {
    return s.scalar("SELECT COUNT(*) FROM book_shelf_mapping bsm JOIN book b ON b.id = bsm.book_id WHERE bsm.shelf_id = " +
                    SharedCatalogue::id(shelf_id) + " AND COALESCE(b.deleted, 0) = 0 AND b.library_id IN (SELECT "
                    "library_id FROM user_library_mapping WHERE user_id = " + SharedCatalogue::id(s.member_id) + ")");
}

TEST_F(ReadCosts, ShelfListsCountWhatTheCallerSeesAndLeaveOthersAnswering) {
    auto& s = shared();
    const json listed = s.get_json(s.member, "/api/v1/shelves");
    const json mobile = s.get_json(s.member, "/api/mobile/v1/shelves");
    ASSERT_TRUE(listed.is_array()) << listed.dump();
    ASSERT_TRUE(mobile.is_array()) << mobile.dump();
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(kPublicShelves + 1));
    std::map<std::int64_t, std::int64_t> mobile_counts;
    for (const auto& shelf : mobile) mobile_counts[shelf.at("id").get<std::int64_t>()] = shelf.at("bookCount").get<std::int64_t>();
    for (const auto& shelf : listed) {
        const auto shelf_id = shelf.at("id").get<std::int64_t>();
        SCOPED_TRACE(shelf.at("name").get<std::string>());
        const std::int64_t expected = seen_by_member(s, shelf_id);
        ASSERT_GT(expected, 0);
        EXPECT_LT(expected, s.scalar("SELECT COUNT(*) FROM book_shelf_mapping WHERE shelf_id = " + SharedCatalogue::id(shelf_id)))
            << "the fixture puts books of the library taken away on every shelf";
        EXPECT_EQ(shelf.at("bookCount").get<std::int64_t>(), expected);
        EXPECT_EQ(mobile_counts[shelf_id], expected) << "the mobile list agrees";
    }
    // The member's own shelf: its one record and its books say the same as the list.
    const std::int64_t mine = s.scalar("SELECT id FROM shelf WHERE user_id = " + SharedCatalogue::id(s.member_id));
    const json one = s.get_json(s.member, "/api/v1/shelves/" + SharedCatalogue::id(mine));
    const json books = s.get_json(s.member, "/api/v1/shelves/" + SharedCatalogue::id(mine) + "/books");
    ASSERT_TRUE(books.is_array());
    EXPECT_EQ(one.at("bookCount").get<std::int64_t>(), seen_by_member(s, mine));
    EXPECT_EQ(static_cast<std::int64_t>(books.size()), seen_by_member(s, mine));

    // Eight lists at once leave another user's login and page answering, and nothing of theirs
    // keeps running once they have their answers.
    for (const std::string path : {"/api/v1/shelves", "/api/mobile/v1/shelves"}) {
        SCOPED_TRACE(path);
        std::vector<std::string> args{"-g", "--parallel", "--parallel-immediate", "--parallel-max", "8"};
        for (int i = 0; i < 8; ++i) {
            if (i) args.push_back("--next");
            args.insert(args.end(), {"-H", "Authorization: Bearer " + s.member, "-o", "/dev/null", s.app.url(path)});
        }
        auto eight = std::async(std::launch::async, [args] { return curl(args); });
        EXPECT_EQ(s.login(), 200);
        // The page is a heavy read too: on a machine of two processors one heavy read runs at a
        // time, and it may wait behind the eight past its limit, which answers the busy 503.
        const int page = s.page();
        EXPECT_TRUE(page == 200 || page == 503) << page;
        eight.get();
        EXPECT_TRUE(comes_to_hold([&] { return s.quiet(); })) << "reads left running after their clients had their answers";
    }
}

// One library sync of the reader's Kobo: the answer's items, and its token and continue header.
struct SyncPage {
    json items;
    std::string token;
    bool more = false;
};

SyncPage kobo_sync(SharedCatalogue& s, const std::string& token) {
    std::vector<std::string> args{"-D", "-", "-H", "x-kobo-deviceid: read-costs-device"};
    if (!token.empty()) args.insert(args.end(), {"-H", "x-kobo-synctoken: " + token});
    args.push_back(s.app.url("/api/kobo/" + kKoboToken + "/v1/library/sync"));
    const std::string out = curl(args).out;
    SyncPage page;
    const auto split = out.find("\r\n\r\n");
    if (split == std::string::npos) return page;
    std::string head = out.substr(0, split);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = head.find("x-kobo-synctoken: "); at != std::string::npos) {
        const auto from = at + std::string("x-kobo-synctoken: ").size();
        page.token = out.substr(from, out.find("\r\n", from) - from);
    }
    page.more = head.find("x-kobo-sync: continue") != std::string::npos;
    page.items = json::parse(out.substr(split + 4), nullptr, false);
    return page;
}

std::size_t items_of_kind(const json& items, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& item : items) n += item.contains(kind) ? 1 : 0;
    return n;
}

TEST_F(ReadCosts, KoboSyncsWithoutATokenLeaveNoSnapshotsBehindAndIncrementalSyncsStillWork) {
    auto& s = shared();
    const std::string user = SharedCatalogue::id(s.reader_id);
    const auto snapshots = [&] { return s.scalar("SELECT COUNT(*) FROM kobo_library_snapshot WHERE user_id = " + user); };
    const auto snapshot_books = [&] {
        return s.scalar("SELECT COUNT(*) FROM kobo_snapshot_book WHERE snapshot_id IN (SELECT id FROM "
                        "kobo_library_snapshot WHERE user_id = " + user + ")");
    };
    // A reset device: every sync starts without a token and stops after its first page.
    for (int i = 0; i < 8; ++i) {
        const SyncPage first = kobo_sync(s, "");
        ASSERT_TRUE(first.more) << "a first page of " << kKoboBooks << " books continues";
        EXPECT_EQ(items_of_kind(first.items, "NewEntitlement"), 100u);
    }
    EXPECT_LE(snapshots(), 2);
    EXPECT_LE(snapshot_books(), 2 * kKoboBooks);

    // A sync paged to its end, then a reset sync beside it, then the next sync of the first token:
    // its previous snapshot is still there, so nothing unchanged is sent again.
    SyncPage page = kobo_sync(s, "");
    json told = page.items;
    for (int pages = 1; page.more; ++pages) {
        ASSERT_LT(pages, 20) << "the sync never ended";
        page = kobo_sync(s, page.token);
        for (const auto& item : page.items) told.push_back(item);
    }
    ASSERT_FALSE(page.token.empty());
    // The tags, on the pages after the books (as many as their bytes take): each shared shelf,
    // told once, lists exactly the device's books that are on it.
    const std::set<std::int64_t> device(
        [&] {
            const auto ids = s.column("SELECT bsm.book_id FROM book_shelf_mapping bsm JOIN shelf sh ON sh.id = "
                                      "bsm.shelf_id WHERE sh.user_id = " + user + " AND sh.name = 'Kobo'");
            return std::set<std::int64_t>(ids.begin(), ids.end());
        }());
    std::size_t shared_tags = 0;
    for (const auto& item : told) {
        if (!item.contains("ChangedTag")) continue;
        const json& tag = item.at("ChangedTag").at("Tag");
        const auto name = tag.at("Name").get<std::string>();
        if (!name.starts_with("Shared ")) continue;
        ++shared_tags;
        const std::int64_t parity = std::stoi(name.substr(7)) % 2;
        std::set<std::int64_t> listed;
        for (const auto& entry : tag.at("Items")) listed.insert(std::stoll(entry.at("RevisionId").get<std::string>()));
        std::set<std::int64_t> expected;
        for (const std::int64_t book : device)
            if (book % 2 == parity) expected.insert(book);
        EXPECT_EQ(listed, expected) << name;
    }
    EXPECT_EQ(shared_tags, static_cast<std::size_t>(kPublicShelves));

    const SyncPage reset = kobo_sync(s, "");
    EXPECT_TRUE(reset.more);
    const SyncPage next = kobo_sync(s, page.token);
    EXPECT_FALSE(next.more);
    EXPECT_EQ(items_of_kind(next.items, "NewEntitlement"), 0u) << "the finished sync's snapshot was kept for it";
    EXPECT_LE(snapshots(), 3);
    EXPECT_LE(snapshot_books(), 3 * kKoboBooks);
}

// The rows each commit of the writer changed while it is installed: a sync writing its whole
// shelf in one transaction would show as one commit of that many rows.
class WriterCommits {
public:
    explicit WriterCommits(SharedCatalogue& s) : s_(s) {
        s_.app.runtime().block_on(s_.app.db().write([this](core::db::Connection& c) {
            handle_ = c.handle();
            last_ = sqlite3_total_changes(handle_);
            sqlite3_commit_hook(handle_, &WriterCommits::on_commit, this);
        }));
    }
    ~WriterCommits() {
        s_.app.runtime().block_on(
            s_.app.db().write([](core::db::Connection& c) { sqlite3_commit_hook(c.handle(), nullptr, nullptr); }));
    }
    std::vector<std::int64_t> sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

private:
    static int on_commit(void* self) {
        auto* me = static_cast<WriterCommits*>(self);
        // Only the writer's own thread commits; the lock is for the test thread's reads.
        std::lock_guard lock(me->mutex_);
        const std::int64_t now = sqlite3_total_changes(me->handle_);
        me->sizes_.push_back(now - me->last_);
        me->last_ = now;
        return 0;
    }
    SharedCatalogue& s_;
    sqlite3* handle_ = nullptr;
    std::mutex mutex_;
    std::int64_t last_ = 0;
    std::vector<std::int64_t> sizes_;
};

// A full sync writes its snapshot, marks and removals a bounded batch per commit, so the
// writer is free for other users between them; the sync still ends and an incremental sync of
// its token sends nothing unchanged.
TEST_F(ReadCosts, AKoboSyncWritesItsShelfInBoundedCommits) {
    auto& s = shared();
    WriterCommits commits(s);
    SyncPage page = kobo_sync(s, "");
    for (int pages = 1; page.more; ++pages) {
        ASSERT_LT(pages, 20) << "the sync never ended";
        page = kobo_sync(s, page.token);
    }
    const SyncPage next = kobo_sync(s, page.token);
    EXPECT_FALSE(next.more);
    EXPECT_EQ(items_of_kind(next.items, "NewEntitlement"), 0u);
    const auto sizes = commits.sizes();
    const std::int64_t written = std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
    // Two snapshots of the shelf made and one dropped: at least three shelves' worth of rows.
    EXPECT_GE(written, 3 * kKoboBooks);
    const std::int64_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    EXPECT_LE(largest, kKoboBooks / 2) << "one commit held " << largest << " of " << written << " rows";
}

// A client that reads its answer a few KiB at a time through a small receive buffer.
class SlowReader {
public:
    SlowReader(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int tiny = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            ended_ = true;
            return;
        }
        thread_ = std::thread([this] {
            char buffer[4096];
            while (!stop_) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended_ = true;
                    return;
                }
                received_ += static_cast<std::size_t>(n);
                // A few KiB at a time, far slower than the answer is written.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~SlowReader() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    std::size_t received() const { return received_; }
    bool ended() const { return ended_; }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::size_t> received_{0};
};

TEST_F(ReadCosts, SlowReadersOfTheWholeListingLeaveAnotherUsersHeavyReadItsPermit) {
    auto& s = shared();
    const auto& db = s.app.db();
    const auto permits = core::db::Database::heavy_read_permits(db.reader().options().max_connections);
    const std::string request = "GET /api/v1/books HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.reader + "\r\n\r\n";
    std::vector<std::unique_ptr<SlowReader>> slow;
    for (std::uint32_t i = 0; i <= permits; ++i) slow.push_back(std::make_unique<SlowReader>(s.app.port(), request));
    // Every listing is being sent: its order is read and its records are on their way.
    for (const auto& r : slow) ASSERT_TRUE(comes_to_hold([&] { return r->received() >= 16 * 1024 || r->ended(); }));
    for (const auto& r : slow) ASSERT_FALSE(r->ended());
    // Another user's heavy read gets a permit while they are all still reading.
    EXPECT_EQ(SharedCatalogue::status({"-H", "Authorization: Bearer " + s.other, s.app.url("/api/v1/series?size=5")}), 200);
    EXPECT_EQ(SharedCatalogue::status({"-H", "Authorization: Bearer " + s.other, s.app.url("/api/v1/shelves")}), 200);
    for (const auto& r : slow) EXPECT_FALSE(r->ended()) << "a slow reader's answer ended before the other's read";
    slow.clear();
    EXPECT_TRUE(comes_to_hold([&] { return s.quiet(); }));
}

}  // namespace
}  // namespace folioark::api::testing
