// Error replies and the success envelope: status, body, log line per error kind, and the
// two timestamp forms under different time zones.

#include "api/response/response.hpp"
#include "api/response/http_response.hpp"

#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace folioark::api::response {
namespace {

using core::ApiError;
using core::DatabaseError;
namespace chr = std::chrono;

// Owns copies of an event's text, so the lines can still be compared after the call that logged
// them has returned.
struct LoggedLine {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Log sink as a plain function: its state comes in through `context`, which the tests set to the
// address of their own vector. Events for other targets are dropped, so the line counts below
// cover only what is logged under `log_target`.
void capture(const log::Event& event, void* context) {
    if (event.target != log_target) return;
    LoggedLine line{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) line.fields.emplace_back(std::string(f.key), f.value);
    // The cast is unchecked, so whoever registers this sink must pass exactly a
    // `std::vector<LoggedLine>*`.
    static_cast<std::vector<LoggedLine>*>(context)->push_back(std::move(line));
}

// One row of the error table. `level` stands last with a default so that rows leave it out unless
// they log at another level; only the foreign key row does, with Warn. It is not looked at when
// `logged` is null.
struct KindCase {
    const char* name;
    ApiError error;
    std::uint16_t status;
    const char* message;
    const char* logged;  // nullptr: nothing logged
    log::Level level = log::Level::Error;
};

// Test names in ctest output instead of a byte dump.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ErrorReply : public ::testing::TestWithParam<KindCase> {};

// Turns the row's error into a reply while a sink listens, then checks both sides: what the caller
// is told and what the log keeps. For a logged kind these differ on purpose, since the payload
// must be in the log field and absent from the body.
TEST_P(ErrorReply, StatusBodyAndLogLine) {
    const KindCase& c = GetParam();
    std::vector<LoggedLine> lines;
    const int sink = log::add_sink(&capture, &lines);
    const HttpReply reply = into_response(c.error);
    // Removed before any check, because a failing ASSERT leaves the function early and the sink
    // would keep a pointer to a `lines` that no longer exists.
    log::remove_sink(sink);

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "application/json");
    const nlohmann::json body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body.at("status"), c.status);
    // Compared after parsing, so a message with quotes, such as the Conflict row's, passes only if
    // the body escaped it properly.
    EXPECT_EQ(body.at("message"), c.message);
    EXPECT_FALSE(body.contains("details"));
    // Keys in the order status, message, timestamp.
    EXPECT_EQ(reply.body.rfind(std::string(R"({"status":)") + std::to_string(c.status) + R"(,"message":)", 0), 0u);
    // Searched in the raw text because nlohmann::json sorts object keys, which loses the written
    // order. The leading comma shows that the timestamp follows another member.
    EXPECT_NE(reply.body.find(R"(,"timestamp":")"), std::string::npos);

    if (c.logged == nullptr) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // ASSERT rather than EXPECT: with no line captured, `lines[0]` below would read past the end
    // of the vector. The same holds for the field count.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.logged);
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].first, "error");
    EXPECT_EQ(lines[0].fields[0].second, c.error.payload());
    // The cause stays in the log.
    EXPECT_EQ(reply.body.find(c.error.payload()), std::string::npos);
}

// Several rows share an error type and differ by code alone. DatabaseError gives 500 for code 5,
// 404 for 19 and 507 for 13; cache errors go by errno, with ENOSPC and EDQUOT giving 507, EROFS
// and EACCES 503, and EIO 500. Row names become test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorReply,
    ::testing::Values(
        KindCase{"Config", ApiError::config("bad port in /etc/x.toml"), 500, "Internal server error", "Configuration error"},
        KindCase{"DatabaseNoRow", ApiError(DatabaseError::row_not_found()), 404, "Resource not found", nullptr},
        KindCase{"DatabaseOther", ApiError(DatabaseError("database is locked", 5)), 500, "Internal server error",
                 "Database error"},
        // A write whose reference went meanwhile: the caller's thing is gone, not the server broken.
        KindCase{"DatabaseForeignKey", ApiError(DatabaseError("error returned from database: (code: 787) FOREIGN KEY constraint failed", 19)),
                 404, "Resource not found", "Write refers to a row that is gone", log::Level::Warn},
        KindCase{"Io", ApiError::io("No such file or directory (os error 2)"), 500, "Internal server error", "I/O error"},
        KindCase{"Unauthorized", ApiError::unauthorized("Invalid token"), 401, "Invalid token", nullptr},
        KindCase{"Forbidden", ApiError::forbidden("Admin only"), 403, "Admin only", nullptr},
        KindCase{"NotFound", ApiError::not_found("Library not found"), 404, "Library not found", nullptr},
        KindCase{"Conflict", ApiError::conflict("Duplicate \"book\""), 409, "Duplicate \"book\"", nullptr},
        KindCase{"BadRequest", ApiError::bad_request("Invalid id"), 400, "Invalid id", nullptr},
        KindCase{"PayloadTooLarge", ApiError::payload_too_large("File too big"), 413, "File too big", nullptr},
        KindCase{"TooManyRequests", ApiError::too_many_requests("Slow down"), 429, "Slow down", nullptr},
        KindCase{"Storage", ApiError::storage("S3 answered 503 for books/1"), 502, "Storage backend error",
                 "Storage error"},
        // A full disk, named: the book store's, the catalogue's or the cache directory's.
        KindCase{"StoreFull", ApiError::no_space("books/1: No space left on device"), 507, core::no_space_text.data(),
                 "Storage is full"},
        KindCase{"CatalogueFull", ApiError(DatabaseError("database or disk is full", 13)), 507,
                 core::catalogue_no_space_text.data(), "Catalogue disk is full"},
        KindCase{"CacheFull", ApiError::cache("Spool write failed /c/uploads/1.spool: No space left on device", ENOSPC),
                 507, core::cache_no_space_text.data(), "Cache directory is full"},
        KindCase{"CacheQuota", ApiError::cache("Cache write failed: Disk quota exceeded", EDQUOT), 507,
                 core::cache_no_space_text.data(), "Cache directory is full"},
        // The cache directory refusing writes is the operator's to fix, as a read-only catalogue is.
        KindCase{"CacheReadOnly", ApiError::cache("Failed to create cache temp file: Read-only file system", EROFS), 503,
                 core::cache_read_only_text.data(), "Cache directory cannot be written"},
        KindCase{"CacheClosed", ApiError::cache("Failed to create spool dir /c/uploads: Permission denied", EACCES), 503,
                 core::cache_read_only_text.data(), "Cache directory cannot be written"},
        KindCase{"CacheOther", ApiError::cache("Cache flush failed: Input/output error", EIO), 500,
                 core::cache_failure_text.data(), "Cache directory error"},
        KindCase{"Internal", ApiError::internal("thread pool gone"), 500, "Internal server error", "Internal error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorResponse, BuildsTheSameBodyAndLogsNothing) {
    std::vector<LoggedLine> lines;
    const int sink = log::add_sink(&capture, &lines);
    const HttpReply reply = error_response(501, "Not Implemented");
    log::remove_sink(sink);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.content_type, "application/json");
    // `rfind(text, 0) == 0` is a prefix test. The prefix ends at the timestamp's opening quote
    // because the value after it changes with each run.
    EXPECT_EQ(reply.body.rfind(R"({"status":501,"message":"Not Implemented","timestamp":")", 0), 0u);
}

// Runs the body with TZ set, restoring the previous zone afterwards.
class TimeZone : public ::testing::Test {
protected:
    // Runs even when the test's checks failed. TZ belongs to the whole process, so a zone left
    // behind would reach later tests. An empty `saved_` means that TZ was not set before, and it
    // is then removed rather than set to an empty string, which is a different setting.
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        // Makes the C library read TZ again; changing the environment alone need not affect
        // conversions already set up.
        tzset();
    }
    // May be called several times in a test. Only the first call saves the old value; otherwise a
    // switch from UTC to Asia/Kolkata would save the test's own UTC as the zone to restore.
    void use(const char* zone) {
        if (!checked_) {
            const char* old = std::getenv("TZ");
            // Copied before `setenv`, which may invalidate the pointer `getenv` returned.
            if (old) saved_ = old;
            checked_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    std::optional<std::string> saved_;
    // Kept apart from `saved_`, which is also empty when TZ was looked up and found unset.
    bool checked_ = false;
};

// 2024-03-05T07:08:09 UTC plus a sub-second part.
Instant at(long long nanos) {
    return Instant(chr::seconds(1709622489)) + chr::nanoseconds(nanos);
}

// An instant in a zone and its two expected forms: `format_a` with ZeroOffset::numeric, `format_b`
// with ZeroOffset::z. They differ only where the offset is zero.
struct StampCase {
    const char* zone;
    long long nanos;
    const char* format_a;
    const char* format_b;
};

// The fraction is written in groups of three digits, as few as lose nothing, and left out when
// zero: 250000000 ns gives .250, 1000 ns gives .000001, and 120000 ns gives .000120 with its last
// zero kept.
TEST_F(TimeZone, FormatsWithFractionAndOffset) {
    for (const StampCase& c : {
             StampCase{"UTC", 0, "2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09Z"},
             StampCase{"UTC", 250000000, "2024-03-05T07:08:09.250+00:00", "2024-03-05T07:08:09.250Z"},
             StampCase{"UTC", 1000, "2024-03-05T07:08:09.000001+00:00", "2024-03-05T07:08:09.000001Z"},
             StampCase{"UTC", 123456789, "2024-03-05T07:08:09.123456789+00:00", "2024-03-05T07:08:09.123456789Z"},
             StampCase{"UTC", 120000, "2024-03-05T07:08:09.000120+00:00", "2024-03-05T07:08:09.000120Z"},
             StampCase{"Asia/Kolkata", 250000000, "2024-03-05T12:38:09.250+05:30", "2024-03-05T12:38:09.250+05:30"},
             StampCase{"America/New_York", 0, "2024-03-05T02:08:09-05:00", "2024-03-05T02:08:09-05:00"},
             // Day boundary crossed backwards by the offset.
             StampCase{"Pacific/Honolulu", 0, "2024-03-04T21:08:09-10:00", "2024-03-04T21:08:09-10:00"},
         }) {
        // Must come before the conversion below, which reads the zone in force at that moment.
        use(c.zone);
        const LocalDateTime local = LocalDateTime::local(at(c.nanos));
        EXPECT_EQ(format_rfc3339(local, ZeroOffset::numeric), c.format_a) << c.zone;
        EXPECT_EQ(format_rfc3339(local, ZeroOffset::z), c.format_b) << c.zone;
    }
}

TEST_F(TimeZone, SummerTimeOffsetIsTheOneOfThatInstant) {
    use("America/New_York");
    // 09:46:40 in UTC, so 05:46:40 at -04:00. The table's March instant falls before the clocks
    // change and has -05:00 in the same zone, so an offset fixed per zone would fail one of the
    // two tests.
    const Instant july = Instant(chr::seconds(1720000000));  // 2024-07-03
    EXPECT_EQ(format_rfc3339(LocalDateTime::local(july), ZeroOffset::numeric), "2024-07-03T05:46:40-04:00");
}

TEST_F(TimeZone, ErrorBodyAndEnvelopeDifferOnlyInTheZeroOffset) {
    use("UTC");
    // `regex_match` must cover the whole string, so a fraction of any length other than three, six
    // or nine digits fails. The clock decides which of them appears, or none.
    const std::regex format_a(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    const std::regex format_b(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");
    const nlohmann::json error = nlohmann::json::parse(into_response(ApiError::not_found("x")).body);
    EXPECT_TRUE(std::regex_match(error.at("timestamp").get<std::string>(), format_a)) << error.dump();

    const ApiResponseBody<std::string> envelope(200, "ok");
    const std::string written = json::write_json(envelope);
    const nlohmann::json parsed = nlohmann::json::parse(written);
    EXPECT_TRUE(std::regex_match(parsed.at("timestamp").get<std::string>(), format_b)) << written;

    // With an offset other than zero, the error body carries the local one; the last six
    // characters are exactly "+05:30".
    use("Asia/Kolkata");
    const nlohmann::json local = nlohmann::json::parse(into_response(ApiError::conflict("x")).body);
    EXPECT_EQ(local.at("timestamp").get<std::string>().substr(local.at("timestamp").get<std::string>().size() - 6),
              "+05:30");
}

struct Item {
    std::int64_t id = 0;
    std::string name;
    // Names the members for the JSON writer. The envelope test expects `id` before `name`, the
    // order given here.
    static constexpr auto json_record() {
        return json::record("Item", json::required("id", &Item::id), json::required("name", &Item::name));
    }
};

// Builds the envelope with and without a payload, passing the message once as an owned string and
// once as a view.
TEST(Envelope, DataOmittedWhenAbsentAndWrittenInItsOwnForm) {
    const ApiResponseBody<Item> empty(204, std::string("Deleted"));
    const std::string without = json::write_json(empty);
    EXPECT_EQ(without.rfind(R"({"status":204,"message":"Deleted","timestamp":")", 0), 0u) << without;
    // A search of the whole text is enough, since neither the message nor the other keys contain
    // "data".
    EXPECT_EQ(without.find("data"), std::string::npos);

    const std::string_view borrowed = "Created";
    const ApiResponseBody<Item> full(200, borrowed, Item{7, "Dune"});
    // The payload sits between message and timestamp as a nested object, not as a quoted string.
    EXPECT_EQ(json::write_json(full).rfind(R"({"status":200,"message":"Created","data":{"id":7,"name":"Dune"},"timestamp":")", 0), 0u);
}

// Takes the Forbidden error through to an http::Response and expects the status, content type and
// body start that the table expects of the plain reply.
TEST(HttpBridge, ErrorBecomesAnHttpResponseWithItsJsonBody) {
    const http::Response response = error_http_response(ApiError::forbidden("Admin only"));
    EXPECT_EQ(response.status(), 403);
    EXPECT_EQ(response.headers().get("content-type"), "application/json");
    EXPECT_EQ(std::string(response.body_text()).rfind(R"({"status":403,"message":"Admin only","timestamp":")", 0), 0u);
}

}  // namespace
}  // namespace folioark::api::response
