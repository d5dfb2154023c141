#pragma once
// A peer program that speaks JSON lines: started with pipes on its standard input and output,
// it announces itself with one line, then answers one line per request line. Closing its
// input stops it; a peer that does not stop within five seconds is killed.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace folioark::testing {

class LinePeer {
public:
    LinePeer() = default;
    ~LinePeer();
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    // Starts the program and reads its announcement (up to 60 s); false when it gave none.
    bool start(const std::vector<std::string>& argv);
    const nlohmann::json& announcement() const { return announcement_; }
    // Sends one request and reads its answer (up to 60 s); a discarded value when none came.
    nlohmann::json ask(const nlohmann::json& request);

private:
    nlohmann::json read_line();

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    nlohmann::json announcement_;
};

}  // namespace folioark::testing
