/*
 * These tests record into counters and summaries of a Registry and compare the text that render
 * produces, in places also running it through promtool. Summaries depend on time, so tests that
 * need a steady or moving clock pass in a FakeClock, which moves only when advance is called. Each
 * test builds its own Registry, so no series are shared between tests. The quantile estimator is
 * also tested alone against exact values, followed by series limits, registration errors and
 * recording from several threads during rendering.
 */
#include "platform/metrics/metrics.hpp"
#include "platform/metrics/quantiles.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace folioark::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand, so ageing is tested without waiting.
struct FakeClock {
    // The time is held through a shared pointer, so the function handed to a Registry sees each
    // advance and stays usable even if this object goes first. It is atomic so that it can be read
    // and moved from different threads.
    std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
    std::function<Clock::time_point()> fn() const {
        return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
    }
    void advance(Clock::duration d) const { *ticks += d.count(); }
};

// The status is the command's exit code, or -1 if the pipe could not be opened or the command did
// not exit normally.
struct PromtoolResult {
    int status;
    std::string output;
};

// Runs `promtool check metrics` (Debian package prometheus, installed by scripts/setup) on `text`.
PromtoolResult promtool_check(const std::string& text) {
    // The process id keeps test programs running side by side apart. Calls within one process
    // share the path, and each deletes it at the end, so they must run one after another.
    auto dir = std::filesystem::temp_directory_path() / ("folioark-metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "metrics.txt";
    // The temporary stream is closed at the end of this statement, which puts all the text on disk
    // before the command reads it.
    std::ofstream(file, std::ios::binary) << text;
    // Standard error is merged in so that promtool's complaints appear in the failure message.
    std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
    PromtoolResult result{-1, {}};
    // popen starts a shell, so a missing promtool still gives a pipe; it shows up as the shell's
    // exit code 127 and not as null.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) result.output.append(buf.data(), n);
        // pclose returns a wait status, not an exit code, so it has to be unpacked; a command
        // ended by a signal gives -1.
        int raw = ::pclose(p);
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::filesystem::remove_all(dir);
    return result;
}

TEST(MetricsRender, CountersAreRenderedExactlyInNameThenLabelOrder) {
    Registry r;
    // The returned references are used after further metrics are registered, so the Registry must
    // keep each metric at a fixed address.
    auto& requests = r.counter("http_requests_total", "Total number of HTTP requests.", {"method", "path", "status"});
    auto& other = r.counter("app_events_total", "Events.", {});
    requests.increment({"GET", "/api/v1/books/{id}", "200"});
    requests.increment({"GET", "/api/v1/books/{id}", "200"});
    requests.increment({"DELETE", "/api/v1/books/{id}", "404"});
    requests.increment({"GET", "/", "200"}, 0.5);
    other.increment({});
    // Order comes from sorting, not from registration or first use: app_events_total was
    // registered second but comes first, and DELETE precedes GET. Whole counts have no decimal
    // point, and a metric without labels has no braces.
    EXPECT_EQ(r.render(),
              "# HELP app_events_total Events.\n"
              "# TYPE app_events_total counter\n"
              "app_events_total 1\n"
              "# HELP http_requests_total Total number of HTTP requests.\n"
              "# TYPE http_requests_total counter\n"
              "http_requests_total{method=\"DELETE\",path=\"/api/v1/books/{id}\",status=\"404\"} 1\n"
              "http_requests_total{method=\"GET\",path=\"/\",status=\"200\"} 0.5\n"
              "http_requests_total{method=\"GET\",path=\"/api/v1/books/{id}\",status=\"200\"} 2\n");
}

TEST(MetricsRender, LabelValuesAndHelpAreEscapedAndInvalidUtf8IsReplaced) {
    Registry r;
    // The two places escape differently: help text escapes backslash and newline but leaves quotes
    // alone, while label values escape quotes as well.
    auto& c = r.counter("odd_total", "Help with \\ backslash\nand a second line \"quoted\".", {"path"});
    c.increment({"/a\\b"});
    c.increment({"/say \"hi\""});
    c.increment({"/two\nlines"});
    c.increment({"/caf\xC3\xA9"});   // valid UTF-8 stays as it is
    c.increment({"/bad\xFF\xC3"});   // a stray byte and a truncated sequence
    std::string text = r.render();
    EXPECT_EQ(text,
              "# HELP odd_total Help with \\\\ backslash\\nand a second line \"quoted\".\n"
              "# TYPE odd_total counter\n"
              "odd_total{path=\"/a\\\\b\"} 1\n"
              "odd_total{path=\"/bad\xEF\xBF\xBD\xEF\xBF\xBD\"} 1\n"
              "odd_total{path=\"/caf\xC3\xA9\"} 1\n"
              "odd_total{path=\"/say \\\"hi\\\"\"} 1\n"
              "odd_total{path=\"/two\\nlines\"} 1\n");
    auto check = promtool_check(text);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST(MetricsRender, SummaryHasEveryQuantileThenSumAndCount) {
    FakeClock clock;
    Registry r(clock.fn());
    auto& d = r.summary("http_request_duration_seconds", "HTTP request duration in seconds.", {"method", "path"});
    // With a single sample, every quantile must print exactly 0.25, although quantiles between the
    // ends are otherwise estimates.
    d.observe({"GET", "/api/v1/books/{id}"}, 0.25);
    EXPECT_EQ(r.render(),
              "# HELP http_request_duration_seconds HTTP request duration in seconds.\n"
              "# TYPE http_request_duration_seconds summary\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0.5\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0.9\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0.95\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0.99\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"0.999\"} 0.25\n"
              "http_request_duration_seconds{method=\"GET\",path=\"/api/v1/books/{id}\",quantile=\"1\"} 0.25\n"
              "http_request_duration_seconds_sum{method=\"GET\",path=\"/api/v1/books/{id}\"} 0.25\n"
              "http_request_duration_seconds_count{method=\"GET\",path=\"/api/v1/books/{id}\"} 1\n");
}

TEST(MetricsRender, ServerLikeOutputPassesPromtool) {
    FakeClock clock;
    Registry r(clock.fn());
    auto& requests = r.counter("http_requests_total", "Total number of HTTP requests.", {"method", "path", "status"});
    auto& duration = r.summary("http_request_duration_seconds", "HTTP request duration in seconds.", {"method", "path"});
    const char* paths[] = {"/", "/api/v1/books/{id}", "/api/v1/libraries/", "/api/kobo/abc-123/v1/library/sync",
                           "/weird \"path\"\\x"};
    int i = 0;
    for (const char* path : paths) {
        for (const char* method : {"GET", "POST", "PROPFIND"}) {
            // i is raised only in the next statement, so this sees the old value. With three
            // methods per path, GET meets 0, 3, 6, 9 and 12 and gets 404, while the other two get
            // 200. The durations run from 0.0001 to 0.0015.
            requests.increment({method, path, i % 3 ? "200" : "404"});
            duration.observe({method, path}, 0.0001 * ++i);
        }
    }
    // A series whose samples have all aged out renders NaN quantiles, which is valid too.
    duration.observe({"GET", "/old"}, 3);
    // After an hour the earlier samples have left the window. The GET series of "/" then gets a
    // new one, so the output mixes real quantiles with NaN.
    clock.advance(1h);
    duration.observe({"GET", "/"}, 1.5);
    std::string text = r.render();
    EXPECT_NE(text.find("http_request_duration_seconds{method=\"GET\",path=\"/old\",quantile=\"0.5\"} NaN\n"), std::string::npos);
    EXPECT_EQ(text.find("_bucket"), std::string::npos);
    auto check = promtool_check(text);
    EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
}

TEST(MetricsSummary, OldSamplesLeaveTheQuantilesButNotTheSumAndCount) {
    FakeClock clock;
    Registry r(clock.fn());
    SummaryOptions options;
    options.quantiles = {0, 1};
    // Ten minutes in five slices makes two minutes a slice. The checks at 9 and 11 minutes lie on
    // either side of the ten-minute edge, not on it.
    options.max_age = 10min;
    options.age_slices = 5;
    auto& s = r.summary("job_seconds", "Job time.", {}, options);
    s.observe({}, 100);  // at 0
    clock.advance(7min);
    s.observe({}, 2);  // at 7 min
    clock.advance(2min);
    // At 9 min both are inside the window.
    EXPECT_NE(r.render().find("job_seconds{quantile=\"1\"} 100\n"), std::string::npos);
    clock.advance(2min);
    // At 11 min the first is gone: the largest recent sample is 2.
    std::string text = r.render();
    EXPECT_NE(text.find("job_seconds{quantile=\"0\"} 2\njob_seconds{quantile=\"1\"} 2\n"), std::string::npos) << text;
    // The sum is still 100 + 2 and the count 2, though only one sample is left in the quantiles.
    // Prometheus computes rates from these two, so ageing must not make them fall.
    EXPECT_NE(text.find("job_seconds_sum 102\njob_seconds_count 2\n"), std::string::npos) << text;
    // At 41 minutes both samples are too old: the quantile has nothing to report and becomes NaN,
    // not 0.
    clock.advance(30min);
    text = r.render();
    EXPECT_NE(text.find("job_seconds{quantile=\"1\"} NaN\n"), std::string::npos) << text;
    EXPECT_NE(text.find("job_seconds_count 2\n"), std::string::npos) << text;
}

TEST(QuantileSketch, EstimatesStayWithinTheRelativeAccuracy) {
    QuantileSketch sketch(0.01);
    // 1 ms to 10 s in 10000 steps, added out of order.
    std::vector<double> values;
    // The list itself stays in ascending order, so the exact quantile can be looked up by index
    // further down.
    for (int i = 1; i <= 10000; ++i) values.push_back(0.001 * i);
    // The first pass adds 10.0, 9.998 and so on down to 0.002, and the second fills the gaps from
    // 9.999 down to 0.001.
    for (std::size_t i = 0; i < values.size(); i += 2) sketch.add(values[values.size() - 1 - i]);
    for (std::size_t i = 1; i < values.size(); i += 2) sketch.add(values[values.size() - 1 - i]);
    for (double q : {0.0, 0.01, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
        // The rank is q times (n - 1), rounded down: for 0.5 that is 4999.5, so index 4999, which
        // holds 5.0.
        double exact = values[static_cast<std::size_t>(q * (values.size() - 1))];
        // The tolerance is a little wider than the sketch's 0.01 to leave room for floating-point
        // rounding.
        EXPECT_NEAR(sketch.quantile(q), exact, exact * 0.0101) << "q=" << q;
    }
    // The two ends must be the true smallest and largest samples, not estimates.
    EXPECT_EQ(sketch.quantile(0), 0.001);
    EXPECT_EQ(sketch.quantile(1), 10.0);
}

TEST(QuantileSketch, NegativeZeroAndPositiveValuesKeepTheirOrder) {
    QuantileSketch sketch(0.01);
    // Five samples have ranks 0 to 4, so 0.25 falls on -2 and both 0.5 and 0.75 on a zero. The
    // second zero must count as a sample of its own, or 0.75 would move on to 3.
    for (double v : {-8.0, -2.0, 0.0, 0.0, 3.0}) sketch.add(v);
    EXPECT_EQ(sketch.quantile(0), -8.0);
    EXPECT_NEAR(sketch.quantile(0.25), -2.0, 0.02 * 2);
    EXPECT_EQ(sketch.quantile(0.5), 0.0);
    EXPECT_EQ(sketch.quantile(0.75), 0.0);
    EXPECT_EQ(sketch.quantile(1), 3.0);
    // A sketch without samples answers NaN, which is where the NaN in rendered summaries fits in.
    EXPECT_TRUE(std::isnan(QuantileSketch().quantile(0.5)));
}

TEST(MetricsLimit, NewSeriesBeyondTheBoundAreRefusedWhileKnownOnesGoOn) {
    Registry r;
    SeriesLimit limit;
    // /a and /b use up the bound, so /c is refused with false and leaves no line in the output. /a
    // already exists, so it still counts up to 2.
    limit.max_series = 2;
    auto& c = r.counter("hits_total", "Hits.", {"path"}, limit);
    EXPECT_TRUE(c.increment({"/a"}));
    EXPECT_TRUE(c.increment({"/b"}));
    EXPECT_FALSE(c.increment({"/c"}));
    EXPECT_TRUE(c.increment({"/a"}));
    EXPECT_EQ(r.render(),
              "# HELP hits_total Hits.\n# TYPE hits_total counter\n"
              "hits_total{path=\"/a\"} 2\nhits_total{path=\"/b\"} 1\n");
}

TEST(MetricsLimit, FoldedSeriesGatherEverythingBeyondTheBound) {
    Registry r;
    SeriesLimit limit;
    limit.max_series = 1;
    // Folding replaces all label values, not just the new one: GET /b goes to other/other even
    // though GET is already known. That series exists beside the one the bound allows, so
    // recording still returns true.
    limit.overflow = Overflow::Fold;
    limit.fold_value = "other";
    auto& c = r.counter("hits_total", "Hits.", {"method", "path"}, limit);
    auto& s = r.summary("took_seconds", "Took.", {"path"}, {}, limit);
    EXPECT_TRUE(c.increment({"GET", "/a"}));
    EXPECT_TRUE(c.increment({"GET", "/b"}));
    EXPECT_TRUE(c.increment({"PUT", "/c"}));
    EXPECT_EQ(c.value({"other", "other"}), 2);
    // Asking for a series that was never created gives 0, which shows that GET /b was not kept
    // under its own name.
    EXPECT_EQ(c.value({"GET", "/b"}), 0);
    s.observe({"/a"}, 1);
    s.observe({"/b"}, 2);
    s.observe({"/c"}, 4);
    std::string text = r.render();
    // /b and /c are folded together, 2 + 4 = 6 from two samples, while /a keeps its own series.
    EXPECT_NE(text.find("took_seconds_sum{path=\"other\"} 6\ntook_seconds_count{path=\"other\"} 2\n"), std::string::npos) << text;
}

TEST(MetricsRegistry, RegistrationIsCheckedAndRepeatableWithTheSameShape) {
    Registry r;
    auto& a = r.counter("x_total", "X.", {"a"});
    // The addresses are compared because a repeated registration has to return the existing
    // counter, not a second one with the same name.
    EXPECT_EQ(&a, &r.counter("x_total", "X.", {"a"}));
    struct Bad {
        const char* why;
        std::function<void()> call;
    };
    // Names starting with two underscores are reserved by Prometheus, and a quantile label would
    // clash with the one a summary adds to its own lines. The last three rows concern recording,
    // not registration: a counter may only go up, so negative and NaN amounts are refused.
    const Bad bad[] = {
        {"same name, other labels", [&] { r.counter("x_total", "X.", {"b"}); }},
        {"same name, other kind", [&] { r.summary("x_total", "X.", {"a"}); }},
        {"metric name with a dash", [&] { r.counter("bad-name", "", {}); }},
        {"metric name starting with a digit", [&] { r.counter("1x", "", {}); }},
        {"reserved label name", [&] { r.counter("y_total", "", {"__name"}); }},
        {"label name with a colon", [&] { r.counter("y_total", "", {"a:b"}); }},
        {"label named twice", [&] { r.counter("y_total", "", {"a", "a"}); }},
        {"summary with a quantile label", [&] { r.summary("z", "", {"quantile"}); }},
        {"quantile above one", [&] { SummaryOptions o; o.quantiles = {1.5}; r.summary("z", "", {}, o); }},
        {"wrong number of label values", [&] { a.increment({"1", "2"}); }},
        {"negative increment", [&] { a.increment({"1"}, -1); }},
        {"NaN increment", [&] { a.increment({"1"}, std::nan("")); }},
    };
    for (const auto& b : bad) EXPECT_THROW(b.call(), std::invalid_argument) << b.why;
    // A refused call must leave nothing behind. No y_total or z appears, and the refused
    // increments of x_total created no series, so only its two header lines are printed.
    EXPECT_EQ(r.render(), "# HELP x_total X.\n# TYPE x_total counter\n");
}

TEST(MetricsConcurrency, RecordsFromManyThreadsAreAllCountedWhileRendering) {
    Registry r;
    auto& c = r.counter("req_total", "Requests.", {"path"});
    auto& s = r.summary("req_seconds", "Durations.", {"path"});
    constexpr int kThreads = 4, kEach = 5000;
    std::atomic<bool> stop{false};
    // Adds up the counts of all req_seconds series in one rendering, so it sees the same text a
    // scrape would.
    auto total_count = [&r] {
        std::size_t counted = 0;
        std::istringstream lines(r.render());
        for (std::string line; std::getline(lines, line);) {
            // rfind from position 0 only matches at the start of the line. The count is what
            // follows the last space, so a line ending in "} 12" adds 12.
            if (line.rfind("req_seconds_count", 0) == 0) counted += std::stoul(line.substr(line.rfind(' ') + 1));
        }
        return counted;
    };
    std::thread renderer([&] {
        std::size_t last = 0;
        while (!stop) {
            std::size_t now = total_count();
            // Samples are only ever added, so the total over all series may stay level between two
            // renders but never fall.
            EXPECT_GE(now, last) << "a render saw fewer samples than an earlier one";
            last = now;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // All threads use the same seven paths, so they compete both to create a series
                // and to update it.
                std::string path = "/p" + std::to_string(i % 7);
                c.increment({path});
                s.observe({path}, 0.001 * (t + 1));
            }
        });
    }
    for (auto& w : workers) w.join();
    // The renderer is stopped only after the workers are done, so it overlaps with all of the
    // recording, and is joined before the objects it uses go away.
    stop = true;
    renderer.join();
    double total = 0;
    for (int p = 0; p < 7; ++p) total += c.value({"/p" + std::to_string(p)});
    // Four threads with 5000 records each make 20000. A lost update in the counter or, in the next
    // check, the summary would leave its total short.
    EXPECT_EQ(total, kThreads * kEach);
    EXPECT_EQ(total_count(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace folioark::metrics
