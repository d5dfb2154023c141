#pragma once
// The one turn of an intake file (a `bookdrop_file` row) whose status may change: a finalize
// holds it from its look at the row until the row is FINALIZED (or left waiting), a discard and
// a scan hold it over their look at the row and their change of it. So a file is finalized once
// however many finalizes name it at once (the later ones find it finalized), and no discard or
// scan takes a file a finalize is importing. Only this process changes its catalogue's intake
// rows (the commands do not), so the turn is the process's own.

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/turn.hpp"

#include <cstdint>
#include <optional>

namespace folioark::service::bookdrop {

class IntakeTurn {
public:
    IntakeTurn() = default;
    IntakeTurn(IntakeTurn&& other) noexcept;
    IntakeTurn& operator=(IntakeTurn&& other) noexcept;
    IntakeTurn(const IntakeTurn&) = delete;
    IntakeTurn& operator=(const IntakeTurn&) = delete;
    ~IntakeTurn();

    std::int64_t file_id() const { return file_id_; }
    explicit operator bool() const { return static_cast<bool>(held_); }

private:
    friend runtime::Task<IntakeTurn> take_intake_turn(std::int64_t file_id);
    friend std::optional<IntakeTurn> try_intake_turn(std::int64_t file_id);
    IntakeTurn(std::int64_t file_id, runtime::Turn::Held held) : file_id_(file_id), held_(std::move(held)) {}
    void release();

    std::int64_t file_id_ = 0;
    runtime::Turn::Held held_;
};

// Waits for the file's turn (a finalize: the files of one finalize one after another).
runtime::Task<IntakeTurn> take_intake_turn(std::int64_t file_id);
// The turn when nobody holds it or waits for it now, else nothing: a discard or a scan leaves a
// file being finalized as it is, rather than wait for its import.
std::optional<IntakeTurn> try_intake_turn(std::int64_t file_id);
// Holders and waiters of the file's turn, for the tests that order them.
std::size_t intake_turn_users(std::int64_t file_id);

}  // namespace folioark::service::bookdrop
