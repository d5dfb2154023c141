#pragma once
// Work refused for the server's sake rather than for anything in the request: a bounded queue
// or store is full. The HTTP layer answers it with its status (503 for the whole server, 429
// for a share of one caller) and its text, and the client may ask again shortly.

#include "platform/runtime/cancellation.hpp"

#include <stdexcept>
#include <string>

namespace folioark::runtime {

class ServerBusy : public std::runtime_error, public GivenUp {
public:
    ServerBusy(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

}  // namespace folioark::runtime
