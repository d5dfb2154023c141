// What the providers add to each answer they receive (decode, map, rank) and how soon the
// candidate stream hands out its first event, against a loopback stand-in that answers at
// once. The baseline is a bare GET of the same answer through the same HTTP client, so the
// difference is our own work per answer. Target: under 2 ms per answer on one core.

#include "metadata/candidate_json.hpp"
#include "metadata/http/provider_client.hpp"
#include "metadata/registry/provider_registry.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/metadata_search/candidate_stream.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace folioark;
using Clock = std::chrono::steady_clock;

// Pacing without waiting: every sleep moves time on at once.
class NoWaitClock final : public metadata::Clock {
public:
    std::uint64_t now_millis() const override { return now_.load(); }
    // Adding the requested wait to the stored time means a caller that compares now_millis() with
    // a deadline finds the wait already over: after sleep(250ms) a reading of 1'700'000'000'000
    // becomes 1'700'000'000'250.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
        now_ += static_cast<std::uint64_t>(d.count());
        co_return;
    }

private:
    // Mutable because sleep() is const in the interface yet has to move the time on.
    mutable std::atomic<std::uint64_t> now_{1'700'000'000'000ULL};
};

// The stand-in server, spoken to over its standard input and output.
class Stub {
public:
    Stub() {
        // `in` carries requests from parent to child and `out` carries replies back; index 0 is
        // the read end and index 1 the write end.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/metadata/support/fixture_server.py";
            execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
            // _exit skips the exit handlers and stdio buffers copied from the parent. If exec
            // fails, the reply pipe closes, line() returns an empty string and the parse in the
            // parent throws.
            _exit(127);
        }
        // The parent drops the child's ends. If it kept out[1] open, reading from a dead child
        // would block forever instead of reaching end of file.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        // Blocks until the server's first line, a JSON object holding its port, so base() is valid
        // once construction finishes.
        port_ = nlohmann::json::parse(line()).at("port").get<int>();
    }
    ~Stub() {
        fclose(to_);
        fclose(from_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Sends one request as one line, which works because dump() without indentation escapes
    // newlines inside strings. Waiting for the reply line keeps requests and replies in step; its
    // content is discarded.
    void route(nlohmann::json r) {
        r["op"] = "route";
        const auto text = r.dump() + "\n";
        fputs(text.c_str(), to_);
        fflush(to_);
        line();
    }

private:
    std::string line() {
        std::string s;
        // `c` is an int so that EOF stays distinct from a 0xFF byte. End of file and a blank line
        // both give an empty string.
        for (int c; (c = fgetc(from_)) != EOF && c != '\n';) s += static_cast<char>(c);
        return s;
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
    int port_ = 0;
};

std::string google_answer() {
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) {
        // In these nested braces a list of pairs that each start with a string becomes an object,
        // and other lists become arrays. The extra pair around the identifiers therefore makes an
        // array of one object.
        items.push_back({{"id", "vol" + std::to_string(i)},
                         {"volumeInfo",
                          {{"title", "A Title Number " + std::to_string(i)},
                           {"subtitle", "With a subtitle"},
                           {"authors", {"First Author", "Second Author"}},
                           {"publisher", "Some House"},
                           {"publishedDate", "2019-04-02"},
                           {"description", std::string(1500, 'd')},
                           {"pageCount", 320},
                           {"categories", {"Fiction / Fantasy"}},
                           {"language", "en"},
                           {"industryIdentifiers", {{{"type", "ISBN_13"}, {"identifier", "9780000000002"}}}},
                           {"imageLinks", {{"thumbnail", "http://books.example/cover?id=1&zoom=1"}}}}}});
    }
    return nlohmann::json({{"items", items}}).dump();
}

std::string audible_answer() {
    nlohmann::json products = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) {
        // The two-digit padding keeps each identifier at ten characters: i = 3 gives B000000003.
        products.push_back({{"asin", fmt::format("B0000000{:02}", i)},
                            {"title", "Heard Title " + std::to_string(i)},
                            {"authors", {{{"name", "An Author"}}}},
                            {"narrators", {{{"name", "A Reader"}}}},
                            {"publisher_summary", "<p>" + std::string(1200, 's') + "</p>"},
                            {"runtime_length_min", 600},
                            {"language", "english"},
                            {"rating", {{"num_reviews", 12}, {"overall_distribution", {{"average_rating", 4.5}}}}},
                            {"product_images", {{"1000", "http://images.example/a.jpg"}}},
                            {"series", {{{"title", "Saga"}, {"sequence", "3"}}}}});
    }
    return nlohmann::json({{"products", products}}).dump();
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: 300 samples give index 150, the 151st smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and so ends up as 10 requests.
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    // Created before the runtime, so the fork cannot copy a lock held by one of its threads, and
    // destroyed last, so the server outlives its clients.
    Stub stub;
    stub.route({{"path", "/books/v1/volumes"}, {"body", google_answer()}, {"content_type", "application/json"}});
    stub.route({{"path", "/1.0/catalog/products"}, {"body", audible_answer()}, {"content_type", "application/json"}});

    config::MetadataConfig config;
    config.endpoints.google_books = stub.base();
    config.endpoints.audible = stub.base();
    // Declared ahead of the registry, so it is still alive when this function's hold on the
    // providers is released.
    NoWaitClock clock;
    auto registry = std::make_shared<const metadata::provider_registry::ProviderRegistry>(
        metadata::provider_registry::build_providers(config, {}, clock));
    runtime::Runtime rt(1);
    metadata::http::ProviderClient bare(metadata::http::ClientSettings{});

    metadata::BookQuery query;
    query.title = "A Title";
    query.authors = {"First Author"};
    struct Row {
        const char* name;
        metadata::MetadataProvider provider;
        std::string url;
    };
    // The paths must match the routes registered above, and the requested counts match the 20 and
    // 10 entries generated.
    const Row rows[] = {
        {"Google Books (20 volumes)", metadata::MetadataProvider::Google,
         stub.base() + "/books/v1/volumes?q=intitle%3AA+Title&maxResults=20"},
        {"Audible (10 products)", metadata::MetadataProvider::Audible,
         stub.base() + "/1.0/catalog/products?keywords=A%20Title&num_results=10"},
    };
    fmt::print("provider answers: {} requests each, stand-in on loopback answering at once\n", requests);
    for (const auto& row : rows) {
        std::vector<double> ours, raw;
        std::size_t candidates = 0;
        for (int i = 0; i < requests; ++i) {
            // Time a to b covers the search and the JSON text, b to c the bare GET. Alternating
            // them within each round spreads any drift of the machine over both series.
            const auto a = Clock::now();
            auto found = rt.block_on(metadata::provider_registry::search_provider(*registry->find(row.provider), query, {}));
            std::string json;
            for (const auto& c : found) metadata::append_candidate_json(json, c);
            const auto b = Clock::now();
            auto page = rt.block_on(bare.get(row.url));
            const auto c = Clock::now();
            candidates = found.size();
            ours.push_back(std::chrono::duration<double, std::milli>(b - a).count());
            raw.push_back(std::chrono::duration<double, std::milli>(c - b).count());
            (void)page;
        }
        // A difference of two medians, not a median of differences: 3.1 ms against 1.4 ms gives
        // 1.7 ms, which meets the target. A missed target changes just the printed word, not the
        // exit status.
        const double overhead = median(ours) - median(raw);
        fmt::print("{:<28} search+JSON median {:.3f} ms, bare GET median {:.3f} ms, overhead {:.3f} ms per answer "
                   "({} candidates) — target < 2 ms: {}\n",
                   row.name, median(ours), median(raw), overhead, candidates, overhead < 2.0 ? "met" : "MISSED");
    }

    std::vector<double> first, whole;
    metadata::FetchMetadataRequest request;
    request.providers = {metadata::MetadataProvider::Google, metadata::MetadataProvider::Audible};
    // A tenth of the requests, but at least ten rounds: the default 300 gives 30.
    for (int i = 0; i < std::max(10, requests / 10); ++i) {
        const auto a = Clock::now();
        // The coroutine reaches its captures through the temporary lambda, which lives until
        // block_on returns. Starting the task without waiting for it in this same expression would
        // leave those references dangling.
        rt.block_on([&]() -> runtime::Task<void> {
            auto receiver = co_await service::metadata_search::stream_candidates(registry, query, request);
            auto event = co_await receiver.receive();
            // Counted from before the stream is opened, so starting the searches is included.
            first.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            (void)event;
            // Drain, so that the searches end before the next round.
            while (co_await receiver.receive()) {
            }
        }());
        // Taken after the drain loop has seen the end of the stream, so it covers both providers'
        // searches.
        whole.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    fmt::print("candidate stream, two providers: first event median {:.3f} ms, whole stream median {:.3f} ms\n",
               median(first), median(whole));
    return 0;
}
