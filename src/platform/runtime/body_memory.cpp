/*
 * Accounts for memory held by request bodies and refuses more with ServerBusy once a limit is
 * reached. BodyMemory checks and books bytes under one mutex; HeldBytes remembers one holder's
 * share, so that it gives back no more than it took.
 */
#include "platform/runtime/body_memory.hpp"

#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"

#include <algorithm>
#include <utility>

namespace folioark::runtime {

BodyMemory::BodyMemory(const PlacesKey&, BodyMemoryRules rules) : rules_(std::move(rules)) {}

// All checks come before the booking, so a refusal changes nothing.
void BodyMemory::take(const CallerKey& caller, std::size_t bytes, std::size_t holding) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    // Judged on the total including earlier takes, so a body growing in pieces stops being small
    // on the way.
    const bool small = holding + bytes <= rules_.small_body;
    // With whole = 100 and small_reserve = 20, larger bodies stop at 80 and small ones may fill
    // the rest. The min keeps the unsigned subtraction from wrapping.
    const std::size_t room = small ? rules_.whole : rules_.whole - std::min(rules_.whole, rules_.small_reserve);
    if (held_.held() + bytes > room) throw ServerBusy(rules_.busy_status, rules_.busy_text);
    if (!caller.is_server()) {
        if (held_.held_by(caller) + bytes > rules_.caller_share) throw ServerBusy(rules_.caller_status, rules_.caller_text);
        // A group_share of 0 turns this check off. A caller that is its own group has already been
        // checked above.
        if (rules_.group_share != 0 && caller.group() != caller &&
            held_.held_by_group(caller.group()) + bytes > rules_.group_share)
            throw ServerBusy(rules_.caller_status, rules_.caller_text);
    }
    held_.add(caller, bytes);
}

void BodyMemory::give(const CallerKey& caller, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_.give(caller, bytes);
}

std::size_t BodyMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_.held();
}

std::size_t BodyMemory::held_by(const CallerKey& caller) const {
    std::lock_guard lock(mutex_);
    return held_.held_by(caller);
}

std::size_t BodyMemory::held_by_group(const CallerKey& group) const {
    std::lock_guard lock(mutex_);
    return held_.held_by_group(group);
}

std::size_t BodyMemory::peak() const {
    std::lock_guard lock(mutex_);
    return held_.peak();
}

void BodyMemory::reset_peak() {
    std::lock_guard lock(mutex_);
    held_.reset_peak();
}

// Leaves the source empty, so the same bytes are not given back twice.
HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : place_(std::exchange(other.place_, nullptr)), caller_(other.caller_), held_(std::exchange(other.held_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
        release();
        place_ = std::exchange(other.place_, nullptr);
        caller_ = other.caller_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

void HeldBytes::take(std::size_t bytes) {
    if (!place_ || bytes == 0) return;
    // May throw; held_ grows only afterwards, so it counts granted bytes alone.
    place_->take(caller_, bytes, held_);
    held_ += bytes;
}

void HeldBytes::give(std::size_t bytes) {
    const std::size_t n = std::min(bytes, held_);
    if (!place_ || n == 0) return;
    place_->give(caller_, n);
    held_ -= n;
}

}  // namespace folioark::runtime
