/*
 * Runs a child program over two pipes and trades JSON lines with it. start() forks and reads the
 * first line through read_line(), which ask() also uses after writing a request. Bytes that arrive
 * behind a newline wait in pending_ for the next read, and answers are matched to requests by
 * order alone.
 */
#include "support/line_peer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace folioark::testing {

LinePeer::~LinePeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
        // Once the loop has reaped the peer this returns -1, not 0, so a pid that is no longer
        // ours is not killed.
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) close(out_);
}

bool LinePeer::start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[1]);
        close(out[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, read() would not report end of file after the peer
    // exits.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    announcement_ = read_line();
    return announcement_.is_object();
}

nlohmann::json LinePeer::read_line() {
    while (true) {
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            const std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return nlohmann::json::parse(line, nullptr, false);
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return nlohmann::json::value_t::discarded;
        char buffer[4096];
        const auto n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return nlohmann::json::value_t::discarded;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

nlohmann::json LinePeer::ask(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nlohmann::json::value_t::discarded;
    return read_line();
}

}  // namespace folioark::testing
