#pragma once
// What the HTTP benchmarks share: running a peer command, reading wrk's figures and this
// process's memory counters.

#include <cstdio>
#include <fstream>
#include <string>

namespace folioark::bench {

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

inline double requests_per_second(const std::string& wrk_output) {
    const auto at = wrk_output.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::stod(wrk_output.substr(at + 13));
}

// The 99% line of wrk's latency distribution ("99%    4.12ms").
inline std::string p99(const std::string& wrk_output) {
    const auto at = wrk_output.find(" 99%");
    if (at == std::string::npos) return "?";
    auto line = wrk_output.substr(at + 4, wrk_output.find('\n', at) - at - 4);
    line.erase(0, line.find_first_not_of(' '));
    return line;
}

inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}


// Requests per second and the p99 latency text of one wrk run (two threads, `connections`
// connections over HTTP/1.1 keep-alive) against `url`, with `header` as extra wrk arguments.
struct Measured {
    double rps = 0;
    std::string p99;
};

// With `cpus` ("2,3"), wrk runs pinned to those CPUs (taskset), away from the server's.
inline Measured measure(const std::string& url, const std::string& header, int seconds, int connections,
                        const std::string& cpus = "") {
    const std::string pin = cpus.empty() ? "" : "taskset -c " + cpus + " ";
    const auto out = run(pin + "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                         "s --latency " + header + " '" + url + "' 2>&1");
    return {requests_per_second(out), p99(out)};
}

// The milliseconds of a wrk latency text ("4.12ms", "850.00us", "1.20s"); -1 when unreadable.
inline double latency_ms(const std::string& text) {
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (...) {
        return -1;
    }
    const std::string unit = text.substr(used);
    if (unit.rfind("us", 0) == 0) return value / 1000;
    if (unit.rfind("ms", 0) == 0) return value;
    if (unit.rfind("s", 0) == 0) return value * 1000;
    if (unit.rfind("m", 0) == 0) return value * 60000;
    return -1;
}

}  // namespace folioark::bench
