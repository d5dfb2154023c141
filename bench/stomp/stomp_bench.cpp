// STOMP fan-out: MESSAGE frames broadcast to many idle WebSocket sessions held by a Node.js
// client, counted as deliveries per second until the client has every frame; and the server's
// resident memory per idle session. A Node.js `ws` server doing the same broadcast is measured
// in the same run.

#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/http/websocket.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/broker.hpp"
#include "stomp/handler.hpp"

#include <fmt/core.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace folioark;
using Clock = std::chrono::steady_clock;

const std::string kModules = std::string(FOLIOARK_SOURCE_DIR) + "/tests/e2e/node_modules";

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    FILE* in = nullptr;

    static Child start(std::vector<std::string> argv) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        c.out = fdopen(from_child[0], "r");
        c.in = fdopen(to_child[1], "w");
        return c;
    }
    std::string line() {
        char buf[256] = {};
        if (!std::fgets(buf, sizeof buf, out)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    void say(const std::string& text) {
        std::fputs((text + "\n").c_str(), in);
        std::fflush(in);
    }
    void stop() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::fclose(out);
        std::fclose(in);
    }
};

// The sessions spread over several Node processes, so that one client's event loop is not
// what gets measured.
struct Fanout {
    std::vector<Child> clients;

    Fanout(std::uint16_t port, int sessions, int messages, int processes) {
        for (int i = 0; i < processes; ++i) {
            const int share = sessions / processes + (i < sessions % processes ? 1 : 0);
            clients.push_back(Child::start({"node", std::string(FOLIOARK_BENCH_DIR) + "/fanout.mjs", kModules,
                                            fmt::format("ws://127.0.0.1:{}/ws", port), std::to_string(share),
                                            std::to_string(messages)}));
        }
    }
    bool all(std::string_view word) {
        bool ok = true;
        for (auto& c : clients) ok &= c.line().rfind(word, 0) == 0;
        return ok;
    }
    void stop() {
        for (auto& c : clients) c.stop();
    }
};

// Broadcasts in bursts below the queue capacity, waiting between bursts for the writers to
// catch up, so that no session is dropped for being slow.
runtime::Task<void> broadcast_all(stomp::broker::StompBroker broker, int messages) {
    for (int i = 0; i < messages; ++i) {
        if (i % 128 == 0) {
            while (co_await broker.deepest_queue() > 64) co_await runtime::sleep_for(std::chrono::microseconds(200));
        }
        auto sending = broker.broadcast("/topic/bench", fmt::format(R"({{"seq":{},"libraryId":1,"healthy":true}})", i));
        co_await std::move(sending);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int processes = argc > 3 ? std::atoi(argv[3]) : 4;
    const double deliveries = static_cast<double>(messages) * sessions;

    runtime::Runtime rt;
    stomp::broker::StompBroker broker;
    // Each connection is an account of its own, as the browsers of a household are: one account
    // may hold only a bounded number of subscriptions.
    auto next_account = std::make_shared<std::atomic<std::int64_t>>(1);
    stomp::handler::Authenticator accept_any =
        [next_account](const stomp::frame::Headers&)
        -> runtime::Task<std::variant<stomp::handler::SessionUser, stomp::handler::Refused>> {
        const std::int64_t id = next_account->fetch_add(1);
        co_return stomp::handler::SessionUser{id, "bench-" + std::to_string(id)};
    };
    http::Router router;
    router.get("/ws", [broker, accept_any](http::Request& req) -> http::Task<http::Response> {
        co_return http::websocket_upgrade(req, {{"v12.stomp", "v11.stomp", "v10.stomp"}, 131072},
                                          [broker, accept_any](http::WebSocket ws) -> http::Task<void> {
                                              return stomp::handler::handle_connection(std::move(ws), broker, accept_any, {});
                                          });
    });
    // Every session holds a connection for its whole life.
    http::ServerOptions options;
    options.max_connections = static_cast<std::size_t>(sessions) + 16;
    options.max_connections_per_address = 0;  // every session of the run is 127.0.0.1
    http::Server server(rt.executor(), router.build(), options);
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    // Ours: connect everyone, measure memory once they sit idle, then fan out.
    const long before = rss_kib();
    Fanout client(port, sessions, messages, processes);
    if (!client.all("ready")) {
        fmt::print(stderr, "fan-out client failed\n");
        return 1;
    }
    while (rt.block_on(broker.subscription_count()) < static_cast<std::size_t>(sessions))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = rss_kib();
    const auto start = Clock::now();
    rt.block_on(broadcast_all(broker, messages));
    const bool done = client.all("done");
    const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();
    client.stop();
    const double ours = done ? deliveries / ours_s : 0;

    // The peer, in its own process, with its own client.
    auto peer = Child::start({"node", std::string(FOLIOARK_BENCH_DIR) + "/peer.mjs", kModules});
    const int peer_port = std::atoi(peer.line().c_str());
    double theirs = 0;
    if (peer_port > 0) {
        Fanout peer_client(static_cast<std::uint16_t>(peer_port), sessions, messages, processes);
        if (peer_client.all("ready")) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto peer_start = Clock::now();
            peer.say(fmt::format("go {}", messages));
            const bool peer_done = peer_client.all("done");
            const double s = std::chrono::duration<double>(Clock::now() - peer_start).count();
            if (peer_done) theirs = deliveries / s;
        }
        peer_client.stop();
    }
    peer.stop();

    fmt::print("STOMP fan-out: {} messages to {} idle sessions ({} deliveries) held by {} Node clients, server workers: {}\n",
               messages, sessions, deliveries, processes, rt.worker_count());
    fmt::print("  folioark:  {:>10.0f} deliveries/s ({:.2f} s)\n", ours, ours_s);
    fmt::print("  node peer: {:>10.0f} deliveries/s\n", theirs);
    if (theirs > 0) fmt::print("  ratio folioark/node: {:.2f}\n", ours / theirs);
    fmt::print("  folioark RSS per idle session: {:.1f} KiB ({} KiB before, {} KiB with the sessions)\n",
               static_cast<double>(idle - before) / sessions, before, idle);
    server.stop();
    rt.shutdown();
    return ours > 0 ? 0 : 1;
}
