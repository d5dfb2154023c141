// Requests per second of a trivial JSON route over HTTP/1.1 keep-alive, measured with wrk
// against our server and against a Node.js peer in the same run.

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace folioark;

// json_record ties each JSON key to its member, which is how write_json knows what to write for
// the healthcheck answer.
struct Health {
    std::string status;
    std::string version;
    static constexpr auto json_record() {
        return json::record("Health", json::required("status", &Health::status), json::required("version", &Health::version));
    }
};

// Returns all the command's standard output, gathered in pieces of up to 4095 characters, or an
// empty string if no pipe could be opened.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// The label is 13 characters long, and stod skips the blanks after it. Output without the label,
// such as an error text or an empty string, counts as 0.
double requests_per_second(const std::string& wrk_output) {
    const auto at = wrk_output.find("Requests/sec:");
    if (at == std::string::npos) return 0;
    return std::stod(wrk_output.substr(at + 13));
}

// The first match in wrk's report is the thread statistics row with average, deviation and
// maximum, not the later distribution table.
std::string latency_line(const std::string& wrk_output) {
    const auto at = wrk_output.find("Latency");
    if (at == std::string::npos) return "";
    return wrk_output.substr(at, wrk_output.find('\n', at) - at);
}

// VmHWM is the high-water mark of resident memory, so reading it once at the end is enough.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
    const int threads = 2;

    runtime::Runtime rt;
    http::Router router;
    router.get("/api/v1/healthcheck", [](http::Request&) -> http::Task<http::Response> {
        // The record is built and serialised for each request, so the rate includes the JSON
        // writing.
        co_return http::Response::json(200, json::write_json(Health{"UP", "1.0.0"}));
    });
    http::Server server(rt.executor(), router.build());
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    // The peer, in its own process.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    const pid_t peer = fork();
    if (peer == 0) {
        // The peer's standard output becomes the pipe, through which the parent learns its port.
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        const std::string script = std::string(FOLIOARK_BENCH_DIR) + "/peer.js";
        execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this the read below could wait for ever on a peer that never started, since the pipe
    // would still have a writer.
    close(pipe_fds[1]);
    char port_text[32] = {};
    const auto n = read(pipe_fds[0], port_text, sizeof port_text - 1);
    const int peer_port = n > 0 ? std::atoi(port_text) : 0;

    // Both servers get the same command apart from the port. Standard error is merged in, so it is
    // captured with the report.
    const auto wrk = [&](int p) {
        return run(fmt::format("wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}/api/v1/healthcheck 2>&1", threads, connections,
                               seconds, p));
    };
    run(fmt::format("wrk -t1 -c8 -d1s http://127.0.0.1:{}/api/v1/healthcheck >/dev/null 2>&1", port));  // warm-up
    const std::string ours = wrk(port);
    // Runs after ours has finished, so the two loads do not compete. With no peer port the text is
    // empty, its rate becomes 0 and no ratio is printed.
    const std::string theirs = peer_port > 0 ? wrk(peer_port) : std::string();
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);

    const double ours_rps = requests_per_second(ours);
    const double peer_rps = requests_per_second(theirs);
    fmt::print("GET /api/v1/healthcheck, HTTP/1.1 keep-alive, wrk -t{} -c{} -d{}s, server workers: {}\n", threads, connections, seconds,
               rt.worker_count());
    fmt::print("  folioark: {:>10.0f} req/s   {}\n", ours_rps, latency_line(ours));
    fmt::print("  node peer:{:>10.0f} req/s   {}\n", peer_rps, latency_line(theirs));
    if (peer_rps > 0) fmt::print("  ratio folioark/node: {:.2f}\n", ours_rps / peer_rps);
    fmt::print("  folioark peak RSS (whole process): {} KiB\n", peak_rss_kib());
    server.stop();
    rt.shutdown();
    // The exit status tells a calling script whether our server produced a rate; a missing peer
    // does not count as failure.
    return ours_rps > 0 ? 0 : 1;
}
