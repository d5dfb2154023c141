#pragma once
// Where a read deep inside a parser asks whether it should go on. The work budget asks here at
// its charges (core/budget/work_budget.cpp), so every parser and decoder that takes a budget
// stops soon after the file work it runs in is no longer wanted. Header-only, so that a layer
// built without the runtime (a fuzz harness) still compiles: off the file-work pool, and in
// such a build, it never stops anything.

namespace folioark::runtime {

// Thrown from inside a file-work job that should stop: its requester is gone or the server
// stops. Deliberately no std::exception: the parsers read "every std::exception" as a part of
// the file they cannot read (an object that does not resolve, a cover that does not decode)
// and go on without it, which for a stop would make a read that ended early look like a read
// of a file without that part. The pool (file_work.hpp) hands it to the job's awaiter as
// Cancelled or FileWorkBusy.
struct FileWorkStop {};

namespace detail {
// Set by the file-work pool on its thread for the length of a job; null elsewhere.
inline thread_local bool (*file_work_stop_wanted)() = nullptr;
}  // namespace detail

// Throws FileWorkStop when the file-work job of this thread should stop.
inline void file_work_stop_point() {
    if (const auto wanted = detail::file_work_stop_wanted; wanted && wanted()) throw FileWorkStop{};
}

}  // namespace folioark::runtime
