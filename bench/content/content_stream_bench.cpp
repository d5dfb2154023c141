// Streaming throughput and memory of the content endpoint: one large file from the local
// object store, fetched with curl; in the same run the same file from Python's http.server
// and read by `cat` to /dev/null. Prints MB/s of each, the ratios, the server's resident
// memory before and at its peak during the download, and the machine's load. Both servers run
// on CPUs 0 and 1, curl on CPUs 2 and 3.

#include "api/app/app_state.hpp"
#include "api/router/build_router.hpp"
#include "core/auth/access_token.hpp"
#include "core/blob/object_key.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace folioark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The command goes through the shell, so callers quote their paths and URLs themselves. The call
// blocks until the command closes its output, and returns what it printed; a pipe that can't be
// opened gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Reads this process's own status, which is the server's memory because the server runs in this
// process; curl, cat and Python are children and don't count. Substr(6) drops "VmRSS:", and stol
// skips the blanks and stops before the unit, so "VmRSS:   20480 kB" gives 20480.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

constexpr int kServerCpus[] = {0, 1};
constexpr const char* kClientCpus = "2,3";

// curl's average download speed in bytes per second.
double curl_speed(const std::string& url, const std::string& extra = "") {
    const auto out = run(fmt::format("taskset -c {} curl -s -o /dev/null -w '%{{speed_download}} %{{size_download}}' {} '{}'",
                                     kClientCpus, extra, url));
    // Curl prints speed and size separated by a space; stod stops at that space, so only the speed
    // is used. No output gives 0, which the ratios in main check for before dividing.
    return out.empty() ? 0 : std::stod(out);
}

void write_payload(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    std::string block(1 << 20, '\0');
    // The bytes run 7, 138, 16 and so on, repeating every 253, so the file has real content rather
    // than zeros.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 253);
    std::ofstream out(path, std::ios::binary);
    // Whole 1 MiB blocks are written, so the size is rounded up to a multiple of that; main passes
    // whole MiB, which keeps the file equal to the size stored in its book_file row.
    for (std::uint64_t written = 0; written < bytes; written += block.size()) out.write(block.data(), block.size());
}

int free_port() {
    // Binding to port 0 lets the kernel pick an unused port; it is released when this short Python
    // process exits, so http.server can bind it afterwards.
    const auto out = run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'");
    return std::stoi(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::uint64_t bytes = mib << 20;
    const fs::path dir = fs::temp_directory_path() / ("folioark-content-bench-" + crypto::uuid_v4());
    fs::create_directories(dir);
    // With SIGPIPE ignored, a write to a connection the client has closed returns an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Set before the runtime's threads exist, so that they and Python's server (a child)
    // share the same two CPUs; curl is moved to two others.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : kServerCpus) CPU_SET(cpu, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
    runtime::Runtime rt(runtime::available_cpus());
    // The path is a by-value parameter, so the coroutine keeps its own copy across the awaits; the
    // lambda captures nothing and can be a temporary.
    auto db = rt.block_on([](std::string path) -> runtime::Task<core::db::Database> {
        auto d = co_await core::db::Database::connect(path);
        co_await d.run_migrations();
        co_return d;
    }((dir / "folioark.db").string()));
    const fs::path store_root = dir / "store";
    // The key places the file under the store root and later forms the path in Python's URL, so
    // both servers read the same file.
    const std::string key = core::blob::object_key_for_book_file(1, 1, "big.pdf");
    write_payload(store_root / key, bytes);
    // Parents are inserted before the rows that refer to them. The library and its path get no
    // explicit id: they are the first rows of a new database, and the rows below count on both
    // being 1.
    rt.block_on(db.write([bytes](core::db::Connection& c) {
        c.execute("INSERT INTO library (name, icon) VALUES ('Bench', 'book')");
        c.execute("INSERT INTO library_path (library_id, path) VALUES (1, '/bench')");
        c.execute("INSERT INTO book (id, library_id, library_path_id) VALUES (1, 1, 1)");
        c.execute("INSERT INTO book_file (id, book_id, file_name, file_sub_path, is_book, book_type, file_size_bytes) "
                  "VALUES (1, 1, 'big.pdf', '', 1, 'PDF', ?)",
                  static_cast<std::int64_t>(bytes));
        c.execute("INSERT INTO users (id, username, password_hash, name) VALUES (1, 'bench', 'x', 'bench')");
        c.execute("INSERT INTO user_permissions (user_id, permission_admin) VALUES (1, 1)");
    }));
    const std::string secret = "bench-secret-0123456789abcdef0123456789abcdef";
    api::AppState state{db, {}, core::blob::open_local_store(store_root, dir / "cache", {}),
                        core::auth::jwt::JwtService::from_secret(secret), nullptr};
    // Signed here because state, with its jwt, is moved into the application on the next line.
    const auto token = core::auth::jwt::create_access_token(state.jwt, 1, "bench", false, 3600);
    http::Server server(rt.executor(), api::build_app(std::move(state)));
    const auto port = server.listen("127.0.0.1", 0);
    server.start();

    // Warm the page cache so that every reader meets the file in memory.
    run(fmt::format("cat '{}' > /dev/null", (store_root / key).string()));
    // Only this second read is timed. The figure includes starting the shell and cat, which
    // inherit the server's CPUs.
    const auto cat_start = Clock::now();
    run(fmt::format("cat '{}' > /dev/null", (store_root / key).string()));
    const double cat_seconds = std::chrono::duration<double>(Clock::now() - cat_start).count();
    const double cat_rate = static_cast<double>(bytes) / cat_seconds;

    // Taken with the server already listening, so the growth printed at the end leaves out the
    // database setup and startup.
    const long rss_before = rss_kib();
    std::atomic<bool> sampling{true};
    // Starts at the earlier reading, so growth can't be negative. Only the sampler writes it, so a
    // separate load and store lose no update; a peak shorter than the 20 ms pause can be missed.
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const double ours = curl_speed(fmt::format("http://127.0.0.1:{}/api/v1/books/1/content", port),
                                   fmt::format("-H 'Authorization: Bearer {}'", token));
    sampling = false;
    // After the join no further sample can change the peak, and a thread still joinable at its
    // destruction would terminate the program.
    sampler.join();

    const int py_port = free_port();
    // The child inherits the CPU set, which puts Python's server on the same CPUs as ours. Its
    // output goes to /dev/null to keep request logs out of the report.
    const pid_t py = fork();
    if (py == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("python3", "python3", "-m", "http.server", std::to_string(py_port).c_str(), "--bind", "127.0.0.1",
               "--directory", store_root.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit leaves without running the parent's exit handlers or
        // flushing its copied output buffers.
        _exit(127);
    }
    const std::string py_url = fmt::format("http://127.0.0.1:{}/{}", py_port, key);
    // A HEAD: http.server answers a Range with the whole file, which would fetch it every try.
    for (int i = 0; i < 100 && run(fmt::format("curl -s -I -o /dev/null -w '%{{http_code}}' '{}'", py_url)) != "200"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double python = curl_speed(py_url);
    kill(py, SIGTERM);
    waitpid(py, nullptr, 0);

    // Speeds are in decimal megabytes, while the file size and memory are in MiB.
    const double mb = 1e6;
    fmt::print("file: {} MiB\n", mib);
    fmt::print("folioark /content: {:9.1f} MB/s\n", ours / mb);
    fmt::print("python http.server:{:9.1f} MB/s\n", python / mb);
    fmt::print("cat > /dev/null:   {:9.1f} MB/s\n", cat_rate / mb);
    fmt::print("ratio folioark / python: {:.2f} (target >= 1)\n", python > 0 ? ours / python : 0);
    // The division is the other way round from the line above, so lower is better here: cat at
    // 3000 MB/s against 1500 gives 2.00, just within the target.
    fmt::print("ratio cat / folioark:    {:.2f} (target <= 2)\n", ours > 0 ? cat_rate / ours : 0);
    fmt::print("server RSS: {:.1f} MiB before, {:.1f} MiB peak during the download, growth {:.1f} MiB (target < 16 MiB)\n",
               rss_before / 1024.0, rss_peak.load() / 1024.0, (rss_peak.load() - rss_before) / 1024.0);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    fmt::print("servers on CPUs 0,1, curl on CPUs {}; {} CPUs, load average {:.2f} {:.2f} {:.2f}\n", kClientCpus,
               std::thread::hardware_concurrency(), load[0], load[1], load[2]);

    // The server runs on the runtime's executor, so it stops first; the directory goes last, once
    // nothing is serving from it.
    server.stop();
    rt.shutdown();
    fs::remove_all(dir);
    return 0;
}
