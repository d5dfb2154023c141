#pragma once
// Answers a stop still owes. A request whose work the stop itself ends (a Kobo download waiting
// for its conversion, whose converter the stop kills) must be answered, 503 "The server is
// stopping", rather than have its connection cut when the process ends. Such a request holds an
// OwedAnswer from before it waits until its answer has been sent (Response::hold); the serve
// command, once the listener is closed, waits for them, bounded, before the process goes on to
// end.

#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <memory>

namespace folioark::api {

// Counted from its making to its last copy's end.
using OwedAnswer = std::shared_ptr<const void>;
OwedAnswer owe_answer();

// Whether every owed answer was sent within `within` (asked every few milliseconds).
runtime::Task<bool> owed_answers_sent(std::chrono::milliseconds within);

}  // namespace folioark::api
