// The user and library statistics over real HTTP on a small fixture catalogue (fixture.sql).
// Every answer is compared with what golden.py, written on its own from the rows, computes
// over the same database file: the server and the script share no SQL.

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

// One HTTP answer in three forms: the raw text serves exact comparisons, while body is an
// ordered_json so that keys stay in the order the server sent them. When the text is not JSON,
// body is a discarded value that is neither object nor null.
struct StatsAnswer {
    int status = 0;
    std::string text;
    nlohmann::ordered_json body;
};

// A path that cannot be opened gives an empty string, not an error.
std::string fixture_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces each occurrence of a placeholder. The search resumes behind the inserted text, so a
// replacement that itself contained the placeholder could not loop forever.
std::string with_ids(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Equal JSON, numbers compared within a relative 1e-9 (the two sides may add in other orders),
// object keys compared as sets.
::testing::AssertionResult same_stats_json(const nlohmann::json& want, const nlohmann::json& got, const std::string& at = "$") {
    // Numbers are handled before the type check because the library gives integers, unsigned
    // integers and floats different types: a wanted 3 and a received 3.0 must count as equal.
    if (want.is_number() && got.is_number()) {
        const double a = want.get<double>(), b = got.get<double>();
        // The floor of 1.0 turns the relative tolerance into an absolute one for small figures: up
        // to 1 the allowed gap is 1e-9, while at 2,000,000 it is 0.002. Without it, a sum that
        // ends at 1e-17 on one side and 0 on the other would fail.
        if (std::fabs(a - b) <= 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)})) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << at << ": want " << want << ", got " << got;
    }
    // From here on both sides have the same type. This is where a null in place of a number fails,
    // so a server that sent 0 for an absent figure would not pass.
    if (want.type() != got.type()) return ::testing::AssertionFailure() << at << ": want " << want << ", got " << got;
    if (want.is_array()) {
        if (want.size() != got.size()) {
            return ::testing::AssertionFailure() << at << ": want " << want.size() << " elements " << want << ", got "
                                                 << got.size() << " " << got;
        }
        // Elements are paired by position, so order counts in arrays. The first difference ends
        // the comparison, and the growing path names it, for example $[3].genre.
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (auto r = same_stats_json(want[i], got[i], at + "[" + std::to_string(i) + "]"); !r) return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (want.is_object()) {
        for (const auto& [key, value] : want.items()) {
            if (!got.contains(key)) return ::testing::AssertionFailure() << at << ": missing key " << key << " in " << got;
            if (auto r = same_stats_json(value, got[key], at + "." + key); !r) return r;
        }
        // The first loop has compared the values of the wanted keys; this pass only looks for keys
        // the server sent in addition.
        for (const auto& [key, value] : got.items()) {
            if (!want.contains(key)) return ::testing::AssertionFailure() << at << ": unexpected key " << key;
        }
        return ::testing::AssertionSuccess();
    }
    // Strings, booleans and nulls are left for the library's own equality.
    if (want == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << at << ": want " << want << ", got " << got;
}

// Four users look at the same rows with different rights, and tests compare what each is told.
// GoogleTest builds a new object per test, so the app, ids and tokens are made anew each time. The
// members are public because a TEST_F body is a derived class, and it could not form pointers such
// as &StatisticsApi::admin_id to protected members.
class StatisticsApi : public ::testing::Test {
public:
    // The order matters: the users come first because their ids are known only once they are
    // added, and the fixture rows refer to those ids.
    void SetUp() override {
        admin_id = app.add_user("admin", {"permission_admin"});
        reader_id = app.add_user("reader", {});
        narrow_id = app.add_user("narrow", {});
        nobody_id = app.add_user("nobody", {});
        admin = app.token_for(admin_id, "admin");
        reader = app.token_for(reader_id, "reader");
        narrow = app.token_for(narrow_id, "narrow");
        nobody = app.token_for(nobody_id, "nobody");
        // The SQL file holds the markers {R}, {N}, {A} and {Z} where user ids belong. All four are
        // replaced before the script runs, since a marker left over would not be a number in the
        // statement.
        std::string sql = fixture_text(std::string(FOLIOARK_SOURCE_DIR) + "/tests/api/statistics/fixture.sql");
        sql = with_ids(sql, "{R}", std::to_string(reader_id));
        sql = with_ids(sql, "{N}", std::to_string(narrow_id));
        sql = with_ids(sql, "{A}", std::to_string(admin_id));
        sql = with_ids(sql, "{Z}", std::to_string(nobody_id));
        app.script(sql);
    }

    // Sends a GET through curl. The -g option stops curl from reading brackets and braces in the
    // address as patterns, and an empty token leaves the Authorization header out altogether.
    StatsAnswer get(const std::string& path, const std::string& token) {
        std::vector<std::string> args{"-g", "-w", "\n%{http_code}", app.url(path)};
        if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
        const auto out = curl(args).out;
        // curl writes a newline and the status after the body, so the last newline is the divider
        // even when the body has newlines of its own. Output of {"a":1}, a newline and 200 becomes
        // status 200 and text {"a":1}.
        const auto nl = out.rfind('\n');
        StatsAnswer a;
        a.status = std::stoi(out.substr(nl + 1));
        a.text = out.substr(0, nl);
        // With exceptions turned off, a plain-text answer does not throw here; callers can test
        // body.is_object() to tell the two kinds apart.
        a.body = nlohmann::ordered_json::parse(a.text, nullptr, false);
        return a;
    }

    // The script's answers for each request ("path?query") of `user`, in order.
    nlohmann::json golden(std::int64_t user, const std::vector<std::string>& requests) {
        // One run of the script answers the whole list. It gets the path of the app's database
        // file, the user id and then the requests as separate arguments, so no shell quoting is
        // involved.
        std::vector<std::string> args{"python3", std::string(FOLIOARK_SOURCE_DIR) + "/tests/api/statistics/golden.py",
                                      (app.dir() / "folioark.db").string(), std::to_string(user)};
        args.insert(args.end(), requests.begin(), requests.end());
        const auto r = run_process(args);
        // ASSERT_EQ would not compile in a function that returns a value. After a failed run the
        // parse below may give a discarded value, which expect_golden catches with its array
        // check.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // The answers of `user` for each request against the script's figures.
    void expect_golden(std::int64_t user, const std::string& token, const std::vector<std::string>& requests) {
        const nlohmann::json want = golden(user, requests);
        // Both conditions protect want[i] in the loop. A failed ASSERT returns from this helper
        // only; the calling test carries on, for example with its next user.
        ASSERT_TRUE(want.is_array() && want.size() == requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const std::string& request = requests[i];
            SCOPED_TRACE(request);
            const auto a = get(request, token);
            // A status other than 200 ends the list here, before the parse below, which unlike the
            // one in get() throws on text that is not JSON.
            ASSERT_EQ(a.status, 200) << a.text;
            nlohmann::json got = nlohmann::json::parse(a.text);
            // Genres with equal session counts come in no particular order.
            if (request.ends_with("/genres")) {
                // Puts the server's list into one fixed order, most sessions first and then by
                // genre name, because arrays are compared by position. Two genres with 3 sessions
                // each thus always land in name order, the order the script's list must have as
                // well. The test on the ending means that a genres request with a query string
                // would not be sorted.
                std::stable_sort(got.begin(), got.end(), [](const auto& x, const auto& y) {
                    if (x["totalSessions"] != y["totalSessions"]) return x["totalSessions"] > y["totalSessions"];
                    return x["genre"] < y["genre"];
                });
            }
            // EXPECT rather than ASSERT, so one wrong figure does not hide differences in later
            // requests.
            EXPECT_TRUE(same_stats_json(want[i], got));
        }
    }

    AppFixture app;
    std::int64_t admin_id = 0, reader_id = 0, narrow_id = 0, nobody_id = 0;
    std::string admin, reader, narrow, nobody;
};

// Both prefixes end in a slash, so route names are appended without one.
const std::string user_stats_path = "/api/v1/user-stats/";
const std::string library_stats_path = "/api/v1/library-stats/";

TEST_F(StatisticsApi, EveryRouteAnswersWhatTheRowsSay) {
    struct Case {
        std::string path, query;
    };
    // Besides ordinary requests, the list holds odd but accepted values: limit=0, limit=-5,
    // months=500 and includeUnset=1 must all answer 200, with the script deciding the figures. A
    // plus sign is written %2B because a bare + in a query string commonly stands for a blank;
    // limit=%2B3 therefore arrives as +3.
    const std::vector<Case> cases{
        // Sessions across midnight count on their start day; a month 13 matches nothing.
        {user_stats_path + "heatmap", "year=2024"},
        {user_stats_path + "heatmap", "year=2023"},
        {user_stats_path + "heatmap/monthly", "year=2024&month=2"},
        {user_stats_path + "heatmap/monthly", "year=2024&month=13"},
        // ISO weeks: the last week of 2024 holds 30 December; Sunday 5 January 2025 ends week 1.
        {user_stats_path + "timeline", "year=2025&week=1"},
        {user_stats_path + "timeline", "year=2024&week=52"},
        {user_stats_path + "timeline", "year=2025&week=2"},
        {user_stats_path + "timeline", "year=2024&week=34"},
        {user_stats_path + "speed", "year=2024"},
        {user_stats_path + "completion-timeline", "year=2024"},
        {user_stats_path + "completion-timeline", "year=2025"},
        {user_stats_path + "peak-hours", ""},
        {user_stats_path + "peak-hours", "year=2024&month=8"},
        {user_stats_path + "favorite-days", "month=2"},
        {user_stats_path + "favorite-days", "year=2025&foo=1"},
        {user_stats_path + "genres", ""},
        {user_stats_path + "book-completion-heatmap", ""},
        {user_stats_path + "page-turner-scores", ""},
        {user_stats_path + "completion-race", "year=2024"},
        {user_stats_path + "reading-dates", ""},
        {user_stats_path + "session-scatter", "year=2024"},
        {user_stats_path + "session-scatter", "year=1999"},
        {user_stats_path + "book-distributions", ""},
        {user_stats_path + "book-distributions", "includeUnset=TRUE"},
        {user_stats_path + "book-distributions", "includeUnset=1"},
        {user_stats_path + "book-distributions", "includeUnset=true&libraryId=2"},
        {user_stats_path + "book-length", ""},
        {user_stats_path + "book-length", "limit=0"},
        {user_stats_path + "book-length", "limit=%2B3"},
        {user_stats_path + "rating-taste", ""},
        {user_stats_path + "rating-taste", "limit=-5"},
        {user_stats_path + "series-progress", ""},
        {user_stats_path + "series-progress", "limit=2"},
        {user_stats_path + "series-progress", "libraryId=2"},
        {user_stats_path + "reading-debt", ""},
        {user_stats_path + "reading-debt", "months=0"},
        {user_stats_path + "reading-debt", "months=500"},
        {user_stats_path + "book-flow", ""},
        {user_stats_path + "reading-survival", ""},
        {user_stats_path + "reading-dna", ""},
        {user_stats_path + "reading-dna", "libraryId=2"},
        {user_stats_path + "reading-habits", ""},
        {user_stats_path + "reading-habits", "libraryId=1"},
        {user_stats_path + "publication-era", ""},
        {library_stats_path + "summary", ""},
        {library_stats_path + "summary", "libraryId=%2B1"},
        {library_stats_path + "metadata-score", ""},
        {library_stats_path + "page-count", ""},
        {library_stats_path + "publication-years", ""},
        {library_stats_path + "reading-journey", ""},
        {library_stats_path + "top-items", "type=tags"},
        {library_stats_path + "top-items", "type=moods"},
        {library_stats_path + "top-items", "type=authors&limit=2"},
        {library_stats_path + "top-items", "type=categories&limit=1000"},
        {library_stats_path + "top-items", "type=series&limit=0"},
        {library_stats_path + "top-items", "type=publishers"},
        {library_stats_path + "author-universe", ""},
        {library_stats_path + "author-universe", "limit=1"},
    };
    std::vector<std::string> requests;
    // The question mark is added only when there is a query, which also keeps the genres request
    // ending in /genres, as the sorting in expect_golden needs.
    for (const auto& c : cases) requests.push_back(c.path + (c.query.empty() ? "" : "?" + c.query));
    expect_golden(reader_id, reader, requests);
}

TEST_F(StatisticsApi, ScopedFiguresFollowLibrariesAndRestrictions) {
    // Administrator: every library; narrow: library 1 without the restricted books; nobody: no
    // book at all, so zeros, nulls and empty lists, never an error.
    const std::vector<std::string> routes{
        user_stats_path + "book-length",      user_stats_path + "rating-taste",     user_stats_path + "series-progress",
        user_stats_path + "reading-debt",     user_stats_path + "book-flow",        user_stats_path + "reading-survival",
        user_stats_path + "reading-dna",      user_stats_path + "reading-habits",   user_stats_path + "publication-era",
        library_stats_path + "summary",       library_stats_path + "metadata-score", library_stats_path + "page-count",
        library_stats_path + "publication-years", library_stats_path + "reading-journey", library_stats_path + "author-universe",
        library_stats_path + "top-items?type=series"};
    // Each row points to members of the fixture instead of copying their values; this->* reads
    // them from the running test.
    const struct {
        std::string name;
        std::int64_t StatisticsApi::*id;
        std::string StatisticsApi::*token;
    } users[] = {{"administrator", &StatisticsApi::admin_id, &StatisticsApi::admin},
                 {"one library, restricted", &StatisticsApi::narrow_id, &StatisticsApi::narrow},
                 {"no library", &StatisticsApi::nobody_id, &StatisticsApi::nobody}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.name);
        // The id tells the script whose figures to compute and the token tells the server who is
        // asking, so both must belong to the same user.
        expect_golden(this->*u.id, this->*u.token, routes);
    }
    // The exact text is compared because same_stats_json ignores key order. It also pins a total
    // size of 0, where an SQL sum over no rows would be null.
    const auto none = get(library_stats_path + "summary", nobody);
    EXPECT_EQ(none.text, R"({"totalBooks":0,"totalSizeKb":0,"totalAuthors":0,"totalSeries":0,"totalPublishers":0})");
    const auto dna = get(user_stats_path + "reading-dna", nobody);
    EXPECT_TRUE(dna.body["profile"].is_null()) << dna.text;
    // The restricted books of the narrow user are only the two content restrictions away.
    EXPECT_EQ(get(library_stats_path + "summary?libraryId=2", narrow).body["totalBooks"], 0);
}

// Checks what the golden comparison lets through, namely the order of keys, and spells out the
// answers for a user without books.
TEST_F(StatisticsApi, RecordsKeepTheirKeyOrderAndNulls) {
    const auto habits = get(user_stats_path + "reading-habits", nobody);
    std::vector<std::string> keys;
    for (const auto& [k, v] : habits.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"totalBooks", "finishedWithDates", "profile", "counts"}));
    EXPECT_TRUE(habits.body["counts"]["minYear"].is_null());
    EXPECT_TRUE(habits.body["counts"]["maxYear"].is_null());
    const auto items = get(library_stats_path + "top-items?type=tags", reader);
    std::vector<std::string> statuses;
    // Names come in byte order, in which an underscore sorts behind capital letters: RE_READING
    // therefore follows READING.
    for (const auto& [k, v] : items.body["items"][0]["statusBreakdown"].items()) statuses.push_back(k);
    EXPECT_EQ(statuses, (std::vector<std::string>{"ABANDONED", "PARTIALLY_READ", "PAUSED", "READ", "READING", "RE_READING",
                                                  "UNREAD", "UNSET", "WONT_READ"}));
    // Every range is listed even at count 0. The bounds include both ends and leave no gap, so a
    // book of 100 pages belongs to the first range and one of 101 to the second. The last range
    // starts at 1001 despite its key 1000+, and its null max means no upper bound.
    const auto pages = get(library_stats_path + "page-count", nobody);
    EXPECT_EQ(pages.text, R"({"total":0,"ranges":[{"key":"0-100","min":0,"max":100,"count":0},)"
                          R"({"key":"101-200","min":101,"max":200,"count":0},{"key":"201-300","min":201,"max":300,"count":0},)"
                          R"({"key":"301-500","min":301,"max":500,"count":0},{"key":"501-750","min":501,"max":750,"count":0},)"
                          R"({"key":"751-1000","min":751,"max":1000,"count":0},{"key":"1000+","min":1001,"max":null,"count":0}]})");
    // With no dated book the list is empty and both ends are null, not year 0.
    const auto years = get(library_stats_path + "publication-years", nobody);
    EXPECT_EQ(years.text, R"({"totalWithDate":0,"years":[],"oldest":null,"newest":null})");
}

TEST_F(StatisticsApi, BadParametersAnswer400BeforeAnyQuery) {
    struct Case {
        std::string name, path;
        int status;
        std::string message;  // the JSON message, or the plain-text body of the query reader
    };
    // Several rows fix the order of the checks, since only the first problem is reported. For
    // top-items, a missing type comes before a bad limit, and a bad limit before an unknown type:
    // type=Tags&limit=abc complains about abc. Messages repeat the decoded value, so %2B shows as
    // + and %20 as a blank. The limit 9223372036854775808 is 2 to the power 63, one more than a
    // signed 64-bit integer can hold.
    const std::vector<Case> cases{
        {"limit not a number", user_stats_path + "rating-taste?limit=abc", 400, "Invalid limit parameter: abc"},
        {"empty limit", user_stats_path + "book-length?limit=", 400, "Invalid limit parameter: "},
        {"lone sign", user_stats_path + "series-progress?limit=%2B", 400, "Invalid limit parameter: +"},
        {"limit with blanks", user_stats_path + "series-progress?limit=%203", 400, "Invalid limit parameter:  3"},
        {"limit beyond 64 bits", library_stats_path + "author-universe?limit=9223372036854775808", 400,
         "Invalid limit parameter: 9223372036854775808"},
        {"months not a number", user_stats_path + "reading-debt?months=1.5", 400, "Invalid months parameter: 1.5"},
        {"bad library id", library_stats_path + "summary?libraryId=abc", 400, "Invalid libraryId parameter: abc"},
        {"empty library id", user_stats_path + "reading-dna?libraryId=", 400, "Invalid libraryId parameter: "},
        {"library id before limit", user_stats_path + "series-progress?libraryId=x&limit=y", 400,
         "Invalid libraryId parameter: x"},
        {"scope checked by book distributions", user_stats_path + "book-distributions?libraryId=-", 400,
         "Invalid libraryId parameter: -"},
        {"bad magic shelf", library_stats_path + "summary?facet=shelf:magic:abc", 400, "Invalid magic shelf id: magic:abc"},
        {"unknown facet", user_stats_path + "book-flow?facet=colour:red", 400, "Unknown facet: colour"},
        {"no type, bad limit", library_stats_path + "top-items?limit=abc", 400, "Missing type parameter"},
        {"bad limit before bad type", library_stats_path + "top-items?type=Tags&limit=abc", 400, "Invalid limit parameter: abc"},
        {"type in capitals", library_stats_path + "top-items?type=Tags", 400, "Unknown top-items type: Tags"},
        {"type in the singular", library_stats_path + "top-items?type=tag", 400, "Unknown top-items type: tag"},
        {"empty type", library_stats_path + "top-items?type=", 400, "Unknown top-items type: "},
        {"week far outside the calendar", user_stats_path + "timeline?year=262142&week=2147483647", 400,
         "Invalid week parameter: 2147483647"},
        {"week far before the calendar", user_stats_path + "timeline?year=-262143&week=-2147483648", 400,
         "Invalid week parameter: -2147483648"},
        {"missing year", user_stats_path + "heatmap", 400, "Failed to deserialize query string: missing field `year`"},
        {"repeated year", user_stats_path + "speed?year=2024&year=2025", 400,
         "Failed to deserialize query string: duplicate field `year`"},
        {"missing week", user_stats_path + "timeline?year=2024", 400,
         "Failed to deserialize query string: missing field `week`"},
        {"missing scatter year", user_stats_path + "session-scatter", 400,
         "Failed to deserialize query string: missing field `year`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = get(c.path, reader);
        EXPECT_EQ(a.status, c.status) << a.text;
        // Errors come in two shapes: a JSON object with a message, or a bare text such as the one
        // for a missing year. Either shape is accepted as long as the wording matches.
        if (a.body.is_object()) {
            EXPECT_EQ(a.body["message"], c.message) << a.text;
        } else {
            EXPECT_EQ(a.text, c.message);
        }
    }
    // The value 2147483648 is one more than a signed 32-bit integer can hold, and the last entry
    // has a valid year so that the month is what fails. Only the start of the message is checked,
    // leaving the detail behind it free.
    for (const std::string bad : {"year=", "year=abc", "year=2147483648", "year=1&month=x"}) {
        SCOPED_TRACE(bad);
        const auto a = get(user_stats_path + "heatmap/monthly?" + bad, reader);
        EXPECT_EQ(a.status, 400) << a.text;
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // exactly when the text begins with this prefix.
        EXPECT_EQ(a.text.rfind("Failed to deserialize query string: ", 0), 0u) << a.text;
    }
    // The token is checked first.
    EXPECT_EQ(get(user_stats_path + "heatmap", "").status, 401);
    // The year is missing here too, which gave 400 with a valid token above; 401 shows that the
    // token is judged before the query.
    EXPECT_EQ(get(user_stats_path + "heatmap", "not-a-token").status, 401);
    EXPECT_EQ(get(library_stats_path + "top-items", "").status, 401);
}

// SQLite converts text in a REAL column only when it looks like a number, so 'half' is stored as
// text and the bad value really reaches the statistics query.
TEST_F(StatisticsApi, AnUnreadableProgressValueFailsTheDistributionsAsADatabaseError) {
    // The progress columns are REAL; a text written there by hand is refused, not read as 0.
    app.exec("UPDATE user_book_progress SET kobo_progress_percent = 'half' WHERE book_id = 3 AND user_id = " +
             std::to_string(reader_id));
    const auto a = get(user_stats_path + "book-distributions", reader);
    EXPECT_EQ(a.status, 500) << a.text;
    // The client gets a general message that names neither the column nor the value.
    EXPECT_EQ(a.body["message"], "Internal server error");
}

}  // namespace
}  // namespace folioark::api::testing
