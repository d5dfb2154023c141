#pragma once
// Where spawned tasks run. The workers are several threads, and the branches of `a || b`
// (awaitable operators) are tasks of their own on the parent's executor: without a strand one
// branch may complete, and cancel its sibling, on one thread while the sibling resumes on
// another, which corrupts the sibling's frame. runtime::spawn, block_on and the HTTP server
// therefore start every task on a strand of its own.

#include "platform/runtime/runtime.hpp"

namespace folioark::runtime {

// A new strand of `executor`.
Executor on_own_strand(const Executor& executor);

}  // namespace folioark::runtime
