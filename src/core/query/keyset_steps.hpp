#pragma once
// The places of an answer read by a walk of an index, a step of records at a time (a list sent
// in pieces by the record piece writer): where the walk stands before each record of its last
// step. The writer asks for its records in turn, but builds a step again from the first record
// that did not fit its piece, so a step must go on from any record of the one before; past the
// step before, the walk has only its start.

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace folioark::core::query {

template <class Cursor>
class KeysetSteps {
public:
    // Where the walk stands before position `first`: the cursor of the record before it, or
    // the start (an empty cursor) for the first; nothing when `first` lies outside the last
    // step, where the walk must be read again from its start.
    std::optional<std::optional<Cursor>> before(std::size_t first) const {
        if (first < base_ || first >= base_ + before_.size()) return std::nullopt;
        return before_[first - base_];
    }
    // Whether the walk met the end of its list before position `first`.
    bool ended(std::size_t first) const { return first >= end_; }
    // The step read from position `first`, which stood at `start`: the cursor after each of its
    // records, and how many it asked for (fewer found: the list has ended).
    void step(std::size_t first, std::optional<Cursor> start, std::vector<Cursor> after_each, std::size_t asked) {
        base_ = first;
        before_.assign(1, std::move(start));
        const std::size_t found = after_each.size();
        for (auto& cursor : after_each) before_.emplace_back(std::move(cursor));
        if (found < asked) end_ = first + found;
    }

private:
    std::size_t base_ = 0;
    std::vector<std::optional<Cursor>> before_{std::nullopt};
    std::size_t end_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace folioark::core::query
