// The read routes of the assembled application over a catalogue of a hundred thousand books,
// driven by the route tables themselves: every route declared heavy waits for its share of the
// readers (and leaves the queue when its client goes) while a login, a page of books, a
// download and the health check are answered; every read route a reader can call, eight at
// once with every list it takes at its declared maximum (the most facets, magic shelves among
// them, every sort key, a wide rule, the most ids), leaves another user's login and page
// answering; and once the eight clients have gone, no work of theirs is left running and every
// reader connection is back in its pool. Another user keeps all the magic shelves a user may
// keep, every one public (a few costly), so each route meets them as a reader does.
// Requests that once crashed the server or kept it busy long after their clients left are
// tried too.

#include "app_fixture.hpp"
#include "api/router/route_catalogue.hpp"
#include "core/auth/password.hpp"
#include "core/users/user_bounds.hpp"
#include "support/condition.hpp"
#include "core/query/browse_model.hpp"
#include "support/large_catalogue.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace folioark::api::testing {
namespace {

using namespace std::chrono_literals;
using folioark::testing::grow_large_catalogue;
using folioark::testing::LargeCatalogue;

// A curl that runs until it ends or is killed (its connections then close).
class Client {
public:
    explicit Client(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "--max-time", "300"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "curl", &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Client() { kill(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Routes whose answer reaches outside this machine (provider lookups, the release list, the
// sign-in providers) or that upgrade the connection: no test may call them here.
bool reaches_outside(const std::string& path) {
    static const std::regex outside(R"(/version|/search-photos|/metadata/detail/|/api/v1/auth/|^/ws$|/scan/stream$)");
    return std::regex_search(path, outside);
}

// `n` "contains" rules on the title joined by `join`, those of `matching` first (each matches
// some titles of the catalogue), the rest matching none.
std::string title_rules(std::size_t n, const std::vector<std::string>& matching) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string value = i < matching.size() ? matching[i] : "zz" + std::to_string(i);
        out += (i ? "," : "") + std::string(R"({"field":"title","operator":"contains","value":")") + value + R"("})";
    }
    return out;
}

// A wide rule its owner's save accepts and its reads run whole: the root, five groups and 20
// "contains" rules in each, a few matching. (The widest the bounds take costs more than any
// reader may spend, and is stopped by the shelf budget: the magic-shelf roads test.)
std::string wide_rule() {
    std::string groups;
    for (int g = 0; g < 5; ++g) {
        groups += std::string(g ? "," : "") + R"({"type":"group","join":"or","rules":[)" +
                  title_rules(20, g == 0 ? std::vector<std::string>{"River", "Mountain"} : std::vector<std::string>{}) +
                  "]}";
    }
    return R"({"join":"or","rules":[)" + groups + "]}";
}

// How many distinct entries a list of a route at its maximum holds, and of what: the browse
// parameters' facets, the ids of a batch, the notebook's entry kinds. A route declaring a list
// maximum that is not named here fails the test, so a new one is tried at its limits too.
enum class ListKind { Facets, Ids, Types };
std::optional<ListKind> list_kind(const CatalogueEntry& route) {
    static const std::regex facets(
        R"(^/api/v1/(books/(page|ids|facets|counts|sections/\{section\})|series|authors/page|user-stats/.*|library-stats/.*)$)");
    if (std::regex_match(route.path, facets)) return ListKind::Facets;
    if (route.path == "/api/v1/books/batch") return ListKind::Ids;
    if (route.path.starts_with("/api/v1/notebook")) return ListKind::Types;
    return std::nullopt;
}

class BigCatalogue {
public:
    BigCatalogue()
        // With a local object store, as a served instance has (downloads read from it).
        : app("*", 4000, true, {}, std::nullopt,
              [](AppState& state) { state.db = state.db.with_heavy_read_limit(120s); }) {
        const std::vector<std::string> rights{"permission_download", "permission_access_opds",
                                              "permission_access_user_stats", "permission_access_library_stats"};
        reader_id = app.add_user("reader", rights);
        other_id = app.add_user("other", rights);
        reader = app.token_for(reader_id, "reader");
        other = app.token_for(other_id, "other");
        // bcrypt at its lowest cost: the login is real, just quick.
        const std::string hash = core::auth::hash_password("other-pass", 4);
        app.exec("UPDATE users SET password_hash = '" + hash + "', is_default_password = 0 WHERE id = " +
                 std::to_string(other_id));
        app.exec("INSERT INTO opds_user_v2 (user_id, username, password_hash) VALUES (" + std::to_string(reader_id) +
                 ", 'reader-app', '" + hash + "')");
        app.script("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE');"
                   "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');");
        made = grow_large_catalogue(app.dir() / "folioark.db", {.reader_id = reader_id, .other_ids = {other_id}});
        app.exec("INSERT INTO magic_shelf (id, user_id, name, icon, filter_json, is_public) VALUES (" +
                 std::to_string(wide_magic_shelf_id) + ", " + std::to_string(reader_id) + ", 'Wide', 'book', '" +
                 wide_rule() + "', 0)");
        keep_others_records_at_their_bounds();
    }

    // What the other user keeps, at the bound of the magic shelves one user may keep: every one
    // public, the first by name costly (900 "contains" rules over the descriptions, matching
    // none), the rest ordinary. Each read route then meets them as a reader does.
    void keep_others_records_at_their_bounds() {
        std::string costly = R"({"join":"or","rules":[)";
        for (int i = 0; i < 900; ++i) {
            costly += fmt::format(R"({}{{"field":"description","operator":"contains","value":"#{}"}})", i ? "," : "", i);
        }
        costly += "]}";
        const std::string ordinary = R"({"rules":[{"field":"title","operator":"contains","value":"River"}]})";
        app.script(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {magic}) "
            "INSERT INTO magic_shelf (user_id, name, icon, filter_json, is_public) "
            "  SELECT {other}, printf('%s %03d', CASE WHEN i <= 4 THEN '!costly' ELSE 'ordinary' END, i), 'book', "
            "  CASE WHEN i <= 4 THEN '{costly}' ELSE '{ordinary}' END, 1 FROM n;",
            fmt::arg("magic", core::users::bound::magic_shelves.max), fmt::arg("other", std::to_string(other_id)),
            fmt::arg("costly", costly), fmt::arg("ordinary", ordinary)));
    }

    // The query of `route` with every list it takes at the route's declared maximum, distinct
    // entries all; empty for a route that takes none.
    std::string lists_at_maximum(const CatalogueEntry& route) const {
        if (!route.max_list_items) return "";
        const auto kind = list_kind(route);
        if (!kind) {
            ADD_FAILURE() << route.method << " " << route.path << " declares lists of at most " << route.max_list_items
                          << " but the test does not know them";
            return "";
        }
        std::string out;
        const auto add = [&out](const std::string& pair) { out += (out.empty() ? "" : "&") + pair; };
        switch (*kind) {
            case ListKind::Facets: {
                // Both magic shelves, the wide rule's among them, and tags for the rest, any of
                // them selecting a book; and every sort key, for the routes that order.
                add(fmt::format("facet=shelf:magic:{}", made.series_magic_shelf_id));
                add(fmt::format("facet=shelf:magic:{}", wide_magic_shelf_id));
                for (std::size_t i = 2; i < route.max_list_items; ++i) add(fmt::format("facet=tag:Tag%20{:03}", i));
                add("facet_logic=or");
                std::string sort;
                for (const auto key : core::query::book_browse::sort_keys()) sort += (sort.empty() ? "" : ",") + std::string(key);
                add("sort=" + sort);
                break;
            }
            case ListKind::Ids: {
                std::string ids;
                for (std::size_t i = 0; i < route.max_list_items; ++i) ids += fmt::format("{}{}", i ? "," : "", made.first_book + i);
                add("ids=" + ids);
                break;
            }
            case ListKind::Types:
                for (std::size_t i = 0; i < route.max_list_items; ++i) add(fmt::format("types=KIND{}", i));
                break;
        }
        return out;
    }

    // The route's target at its limits.
    std::string at_limits(const CatalogueEntry& route) const {
        const std::string lists = lists_at_maximum(route);
        return lists.empty() ? target(route) : target(route) + "?" + lists;
    }

    // The route's path with its parameters filled with rows of the catalogue.
    std::string target(const CatalogueEntry& route) const {
        const std::string book = std::to_string(made.first_book + 5);
        const std::map<std::string, std::string> by_prefix{
            {"/api/v1/libraries/", std::to_string(made.library_ids.front())},
            {"/api/v1/shelves/", std::to_string(made.shelf_id)},
            {"/api/magic-shelves/", std::to_string(made.series_magic_shelf_id)},
            {"/api/v1/authors/", std::to_string(made.author_id)},
            {"/api/v1/users/", std::to_string(reader_id)},
        };
        const std::map<std::string, std::string> by_name{
            {"bookId", book}, {"book_id", book}, {"imageId", book}, {"libraryId", std::to_string(made.library_ids.front())},
            {"magicShelfId", std::to_string(made.series_magic_shelf_id)}, {"authorId", std::to_string(made.author_id)},
            {"userId", std::to_string(reader_id)}, {"seriesName", "Series%200003"}, {"section", "continue-reading"},
            {"pageNumber", "1"}, {"trackIndex", "0"}, {"path", "OEBPS/chapter.xhtml"}, {"svgName", "book"}};
        std::string out;
        const std::regex param(R"(\{\*?([A-Za-z_]+)\})");
        std::string rest = route.path;
        std::smatch m;
        while (std::regex_search(rest, m, param)) {
            out += m.prefix().str();
            std::string value = "1";
            if (m[1] == "id") {
                for (const auto& [prefix, id] : by_prefix)
                    if (route.path.starts_with(prefix)) value = id;
                if (route.path.starts_with("/api/v1/books/")) value = book;
            } else if (auto it = by_name.find(m[1]); it != by_name.end()) {
                value = it->second;
            }
            out += value;
            rest = m.suffix().str();
        }
        return out + rest;
    }

    // The curl arguments that call `route` as the reader, without the URL.
    std::vector<std::string> as_reader(const CatalogueEntry& route) const {
        std::vector<std::string> args{"-X", route.method};
        if (route.access.kind == AccessKind::OpdsUser) {
            args.insert(args.end(), {"-u", "reader-app:other-pass"});
        } else {
            args.insert(args.end(), {"-H", "Authorization: Bearer " + reader});
        }
        if (route.method == "POST") {
            // From a file: a rule may be longer than one argument of a command may be.
            const auto file = app.dir() / "request-body.json";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << body_of(route.path);
            args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
        }
        return args;
    }

    // The wide rule for the preview.
    static std::string body_of(const std::string& path) {
        if (path.ends_with("/preview")) return R"({"filterJson":)" + wide_rule() + "}";
        return "{}";
    }

    // Status of the other user's login.
    int login() {
        return status({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                       R"({"username":"other","password":"other-pass"})", app.url("/api/v1/auth/login")});
    }
    // Twenty books by id, as a client that holds a page's ids reads it.
    int page() {
        std::string ids;
        for (int i = 0; i < 20; ++i) ids += fmt::format("{}{}", i ? "," : "", made.first_book + i);
        return status({"-H", "Authorization: Bearer " + other, app.url("/api/v1/books/batch?ids=" + ids)});
    }
    int download() {
        return status({"-H", "Authorization: Bearer " + other, app.url("/api/v1/books/" + std::to_string(made.first_book) +
                                                                        "/download")});
    }
    int health() { return status({app.url("/healthcheck")}); }

    // A light answer is bounded by the curl time limit: a server that has no reader left for
    // it fails the check by the status it gives (or none).
    static int status(std::vector<std::string> args, int seconds = 60) {
        // The process bound stays past curl's own, so that a slow answer is waited for whole.
        args.insert(args.begin(), {"curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", std::to_string(seconds)});
        const auto out = folioark::testing::run_process(std::move(args), std::nullopt, seconds + 10).out;
        return out.empty() ? 0 : std::stoi(out);
    }

    // No read of any request is running: no heavy read holds a permit and every reader
    // connection is back in the pool.
    bool quiet() const {
        const auto& db = app.db();
        return db.heavy_reads_running() == 0 && db.heavy_reads_waiting() == 0 &&
               db.reader().idle_connections() == db.reader().open_connections();
    }

    AppFixture app;
    std::int64_t reader_id = 0, other_id = 0;
    std::string reader, other;
    LargeCatalogue made;
    // A magic shelf of the reader with the wide rule.
    std::int64_t wide_magic_shelf_id = 9001;
};

// The routes a reader can call that only read: GETs (and the POSTs that only read) whose
// declared access admits a signed-in reader or the reader's OPDS account.
std::vector<CatalogueEntry> reader_read_routes() {
    std::vector<CatalogueEntry> out;
    for (const auto& route : route_catalogue()) {
        const bool reads = route.method == "GET" || (route.method == "POST" && route.cost == ReadCost::Heavy);
        const auto kind = route.access.kind;
        const bool reader_may = kind == AccessKind::SignedIn || kind == AccessKind::OpdsUser ||
                                (kind == AccessKind::Permission && route.access.right != auth::Permission::Admin) ||
                                kind == AccessKind::Anonymous;
        if (!reads || !reader_may || reaches_outside(route.path) || route.path.find("{*rest}") != std::string::npos) continue;
        out.push_back(route);
    }
    return out;
}

TEST(HeavyRoutes, TheRouteTableAtAHundredThousandBooks) {
    BigCatalogue s;
    const core::db::Database& db = s.app.db();
    const auto routes = reader_read_routes();
    ASSERT_FALSE(routes.empty());

    // Every heavy-read permit held by a long read, each with its reader connection.
    {
        HeldHeavyReads held(s.app);
        // Each declared heavy route waits for a permit, and leaves the queue when its client goes.
        for (const auto& route : routes) {
            if (route.cost != ReadCost::Heavy) continue;
            SCOPED_TRACE(route.method + " " + route.path);
            auto args = s.as_reader(route);
            args.push_back(s.app.url(s.target(route)));
            Client client(args);
            EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return db.heavy_reads_waiting() == 1 || !client.running(); }));
            EXPECT_EQ(db.heavy_reads_waiting(), 1u);
            client.kill();
            EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return db.heavy_reads_waiting() == 0; }));
        }
        // A login, a page, a download and the health check find a reader meanwhile.
        EXPECT_EQ(s.login(), 200);
        EXPECT_EQ(s.page(), 200);
        EXPECT_NE(s.download(), 0);
        EXPECT_NE(s.download(), 503);
        EXPECT_EQ(s.health(), 200);
    }
    ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return s.quiet(); }));

    // Eight at once of every read route, while the other user signs in and reads a page; then
    // the eight clients leave, and nothing of theirs keeps running.
    for (const auto& route : routes) {
        SCOPED_TRACE(route.method + " " + route.path);
        std::vector<std::string> args{"--parallel", "--parallel-immediate", "--parallel-max", "8"};
        const auto as_reader = s.as_reader(route);
        for (int i = 0; i < 8; ++i) {
            if (i) args.push_back("--next");
            args.insert(args.end(), as_reader.begin(), as_reader.end());
            args.insert(args.end(), {"-o", "/dev/null", s.app.url(s.at_limits(route))});
        }
        Client eight(args);
        folioark::testing::comes_to_hold([&] { return !eight.running() || db.heavy_reads_running() + db.heavy_reads_waiting() >= 8; });
        EXPECT_EQ(s.login(), 200);
        EXPECT_EQ(s.page(), 200);
        eight.kill();
        // What is left once stays left: the later routes could only wait out their bound each.
        ASSERT_TRUE(folioark::testing::comes_to_hold([&] { return s.quiet(); }))
            << "reads left running after their clients left: " << db.heavy_reads_running() << " heavy reads running, "
            << db.heavy_reads_waiting() << " waiting, " << db.reader().idle_connections() << " of "
            << db.reader().open_connections() << " reader connections idle";
    }

    // The other user's costly public shelves cost the reader's counts only their owner's part:
    // the answer stands, the reader's own shelf counted and the costly ones left out.
    {
        const auto counts = nlohmann::json::parse(
            curl({"-H", "Authorization: Bearer " + s.reader, s.app.url("/api/v1/books/counts")}).out, nullptr, false);
        ASSERT_TRUE(counts.contains("magicShelves")) << counts.dump().substr(0, 300);
        EXPECT_TRUE(counts["magicShelves"].contains(std::to_string(s.made.series_magic_shelf_id))) << counts["magicShelves"].dump();
        for (int i = 1; i <= 4; ++i) {
            EXPECT_FALSE(counts["magicShelves"].contains(std::to_string(s.wide_magic_shelf_id + i))) << counts["magicShelves"].dump();
        }
    }

    // Requests that once crashed the server (an order of 64 terms with a join) or kept it busy
    // long after their clients had gone (the same two magic shelves a hundred times, one sort
    // key sixty times): each answers, the server lives on, and four such clients that leave
    // leave nothing running.
    const auto times = [](const std::string& item, int n, const std::string& separator) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? separator : "") + item;
        return out;
    };
    const std::string two_shelves = fmt::format("facet=shelf:magic:{}&facet=shelf:magic:{}", s.made.series_magic_shelf_id,
                                                s.wide_magic_shelf_id);
    const std::vector<std::pair<std::string, std::string>> rows{
        {"62 titles and a last read time", "/api/v1/books/page?size=20&sort=" + times("title", 62, ",") + ",lastReadTime"},
        {"the same ids", "/api/v1/books/ids?sort=" + times("title", 62, ",") + ",lastReadTime"},
        {"64 last read times", "/api/v1/books/ids?sort=" + times("lastReadTime", 64, ",")},
        {"64 file names", "/api/v1/books/page?sort=" + times("fileName", 64, ",")},
        {"two magic shelves 50 times", "/api/v1/books/page?size=20&facet_logic=or&" + times(two_shelves, 50, "&")},
        {"reading progress 60 times", "/api/v1/books/page?size=20&sort=" + times("readingProgress", 60, ",")},
    };
    const std::vector<std::string> auth{"-H", "Authorization: Bearer " + s.reader};
    for (const auto& [what, path] : rows) {
        SCOPED_TRACE(what);
        auto args = auth;
        args.push_back(s.app.url(path));
        // A heavy read: on a slow or loaded machine it may end past the heavy-read limit (120 s
        // here) with its 503, but it always answers, and the server lives on.
        const int answer = BigCatalogue::status(args, 180);
        EXPECT_TRUE(answer == 200 || answer == 503) << answer;
        EXPECT_EQ(s.health(), 200);
        std::vector<std::string> four{"--parallel", "--parallel-immediate", "--parallel-max", "4"};
        for (int i = 0; i < 4; ++i) {
            if (i) four.push_back("--next");
            four.insert(four.end(), auth.begin(), auth.end());
            four.insert(four.end(), {"-o", "/dev/null", s.app.url(path)});
        }
        Client gone(four);
        folioark::testing::comes_to_hold([&] { return !gone.running() || db.heavy_reads_running() + db.heavy_reads_waiting() >= 4; });
        gone.kill();
        EXPECT_TRUE(folioark::testing::comes_to_hold([&] { return s.quiet(); })) << "reads left running after their clients left";
    }

    // A rule of six hundred "contains" rules (497 once passed SQLite's expression depth) costs
    // more over a hundred thousand books than its owner's reads may spend: its save is refused,
    // saying so. One of a hundred is saved, and answers wherever a magic shelf is read.
    const auto save = [&](const std::string& name, std::size_t n) {
        return curl({"-H", "Authorization: Bearer " + s.reader, "-H", "Content-Type: application/json", "--data",
                     R"({"name":")" + name + R"(","icon":"book","filterJson":{"join":"or","rules":[)" +
                         title_rules(n, {"River", "Mountain", "Garden", "Harbor"}) + "]}}",
                     "-w", "\n%{http_code}", s.app.url("/api/magic-shelves")})
            .out;
    };
    const std::string refused = save("Six hundred", 600);
    EXPECT_TRUE(refused.ends_with("\n400")) << refused.substr(0, 300);
    EXPECT_NE(refused.find("Filter JSON costs too much to read"), std::string::npos) << refused.substr(0, 300);
    const std::string saved = save("A hundred", 100);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(saved, id, std::regex(R"("id":(\d+))"))) << saved.substr(0, 300);
    for (const std::string& path : {"/api/mobile/v1/books/magic-shelf/" + id[1].str() + "?size=20",
                                   "/api/v1/books/page?size=20&facet=shelf:magic:" + id[1].str()}) {
        SCOPED_TRACE(path);
        auto args = auth;
        args.push_back(s.app.url(path));
        EXPECT_EQ(BigCatalogue::status(args), 200);
    }
}

}  // namespace
}  // namespace folioark::api::testing
