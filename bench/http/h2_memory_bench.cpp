// Resident memory of the server around hostile HTTP/2 clients, beside Node's HTTP/2 server
// as the peer in the same run: thousands of connections that ask for a large answer and
// leave without reading it, then many connections holding many streams with large header
// blocks that all drop at once. Prints the growth per aborted connection, the peak under
// the header pressure and what stays after it, for both.
//   build-bench/bench/folioark_h2_memory_bench [aborted connections] [pressure connections]

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace folioark;
using namespace std::chrono_literals;

// Reads the resident size from /proc, with pid 0 meaning this process. The label is six characters
// long; stol skips the blanks after it and stops at the unit.
long rss_kib(pid_t pid) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the process has gone or its status has no such line.
    return 0;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// All in KiB. The start value is read after a warm-up, so the differences show growth under load
// and not first-use allocations.
struct Figures {
    long start = 0, after_aborts = 0, pressure_peak = 0, after_pressure = 0;
};

// Takes one server through both phases in a fixed order: warm-up, baseline, aborted connections,
// settling, header pressure, settling. The pid says whose memory is read, so the same steps serve
// our process and the peer.
Figures measure(std::uint16_t port, pid_t pid, int aborts, int pressure_connections) {
    const std::string abort_script = std::string(FOLIOARK_SOURCE_DIR) + "/tests/platform/http/h2_abort.py";
    const std::string pressure_script = std::string(FOLIOARK_BENCH_DIR) + "/h2_pressure.py";
    Figures f;
    run(fmt::format("python3 {} {} 200 /big /big >/dev/null 2>&1", abort_script, port));  // warm-up
    std::this_thread::sleep_for(1s);
    f.start = rss_kib(pid);
    if (!run(fmt::format("python3 {} {} {} /big /big /big >/dev/null", abort_script, port, aborts)))
        fmt::print("  (the server stopped answering during the aborted connections)\n");
    std::this_thread::sleep_for(6s);  // the server hands memory back within five seconds of a burst
    f.after_aborts = rss_kib(pid);

    FILE* p = popen(fmt::format("python3 {} {} {} 100 16000 3", pressure_script, port, pressure_connections).c_str(), "r");
    char line[64] = {};
    // fgets blocks until the script prints its first line, and sampling starts then. Without a
    // line the peak stays 0.
    if (p && std::fgets(line, sizeof line, p)) {
        // 2.5 seconds at 50 ms steps give about 50 readings; the highest is kept.
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < until) {
            f.pressure_peak = std::max(f.pressure_peak, rss_kib(pid));
            std::this_thread::sleep_for(50ms);
        }
    }
    // Waits for the script to exit, so its connections are closed before the settling time begins.
    if (p) pclose(p);
    std::this_thread::sleep_for(6s);
    f.after_pressure = rss_kib(pid);
    return f;
}

void print(const char* who, const Figures& f, int aborts) {
    // Growth is divided as a double to keep fractions: 10,000 KiB over 5,000 connections prints
    // +2.00. The forced sign shows when memory fell below the start.
    fmt::print("  {:<9} start {:>7} KiB | after aborts {:>7} KiB ({:+.2f} KiB/connection) | header pressure peak {:>7} KiB, "
               "after {:>7} KiB ({:+} KiB over start)\n",
               who, f.start, f.after_aborts, double(f.after_aborts - f.start) / aborts, f.pressure_peak, f.after_pressure,
               f.after_pressure - f.start);
}

}  // namespace

int main(int argc, char** argv) {
    const int aborts = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int pressure_connections = argc > 2 ? std::atoi(argv[2]) : 200;

    runtime::Runtime rt;
    http::Router router;
    router.get("/big", [](http::Request&) -> http::Task<http::Response> {
        co_return http::Response::text(200, std::string(300000, 'b'));
    });
    // Answers only after the request body has ended, so a client that leaves its body open keeps
    // the stream open here.
    router.post("/wait", [](http::Request& req) -> http::Task<http::Response> {
        std::uint64_t total = 0;
        while (auto piece = co_await req.body().chunk()) total += piece->size();
        co_return http::Response::text(200, std::to_string(total));
    });
    http::ServerOptions options;
    options.max_connections = 4096;
    options.max_connections_per_address = 0;  // every client of the run is 127.0.0.1
    http::Server server(rt.executor(), router.build(), options);
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    // The peer chooses its own port and reports it through this pipe, which becomes its standard
    // output.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    const pid_t peer = fork();
    if (peer == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        const std::string script = std::string(FOLIOARK_BENCH_DIR) + "/h2_peer.js";
        execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if node could not be started. _exit leaves without running the exit
        // handlers copied from the parent.
        _exit(127);
    }
    // With the parent's write end closed, a peer that dies early gives the read an end of file
    // instead of blocking it for good.
    close(pipe_fds[1]);
    char port_text[32] = {};
    // One byte is held back so that the zeroed buffer stays terminated for atoi.
    const auto n = read(pipe_fds[0], port_text, sizeof port_text - 1);
    const int peer_port = n > 0 ? std::atoi(port_text) : 0;

    fmt::print("HTTP/2: {} connections leaving before the 300 KB answer, then {} connections x 100 streams x 16 KB headers\n",
               aborts, pressure_connections);
    // The servers are measured one after the other, ours first while the peer is idle.
    const Figures ours = measure(port, 0, aborts, pressure_connections);
    print("folioark", ours, aborts);
    if (peer_port > 0) {
        const Figures theirs = measure(static_cast<std::uint16_t>(peer_port), peer, aborts, pressure_connections);
        print("node peer", theirs, aborts);
        const double ours_growth = double(ours.after_pressure - ours.start);
        const double peer_growth = double(theirs.after_pressure - theirs.start);
        // A peer that did not grow gives no meaningful divisor. Growth of 6,000 KiB against 12,000
        // KiB prints 0.50.
        if (peer_growth > 0) fmt::print("  ratio of memory kept, folioark/node: {:.2f}\n", ours_growth / peer_growth);
    }
    // waitpid reaps the child, also when it had already ended because node was not found.
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    server.stop();
    rt.shutdown();
    return 0;
}
