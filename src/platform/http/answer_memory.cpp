/*
 * Keeps account of the bytes that answers occupy, by caller, by group and in total, and turns new
 * ones away beyond the bounds. take and count both enter bytes and return a shared Claim, whose
 * destruction hands them back through give. take first asks refusal and may throw ServerBusy;
 * count enters them regardless. Each use of held_ happens under mutex_, which refusal does not
 * lock itself, so its callers must hold it.
 */
#include "platform/http/answer_memory.hpp"

#include "platform/runtime/busy.hpp"
#include "platform/runtime/places.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace folioark::http {

namespace {

// Uses a larger unit only when it divides evenly, so the text is exact: 2097152 is "2 MiB",
// 1572864 is "1536 KiB" and 1500 is "1500 bytes".
std::string bytes_text(std::size_t n) {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t mib = 1024 * kib;
    if (n >= mib && n % mib == 0) return fmt::format("{} MiB", n / mib);
    if (n >= kib && n % kib == 0) return fmt::format("{} KiB", n / kib);
    return fmt::format("{} bytes", n);
}

}  // namespace

AnswerMemoryRules answer_memory_rules(std::size_t caller_share, std::size_t group_share, std::size_t whole) {
    const auto& row = runtime::place_row(runtime::Place::AnswerBytes);
    AnswerMemoryRules rules;
    rules.whole = whole;
    rules.caller_share = caller_share;
    rules.group_share = group_share;
    rules.caller_status = row.caller_status;
    rules.busy_status = row.busy_status;
    // The texts name the bounds this server holds.
    rules.caller_text = runtime::answer_bytes_caller_text(bytes_text(caller_share));
    rules.busy_text = runtime::answer_bytes_busy_text(bytes_text(whole));
    rules.too_large_text = "This answer is larger than all the server holds for answers waiting for their clients (" +
                           bytes_text(whole) + ")";
    return rules;
}

AnswerMemory::AnswerMemory(AnswerMemoryRules rules) : rules_(std::move(rules)) {}

AnswerMemory::Claim::~Claim() {
    if (place_) place_->give(caller_, bytes_);
}

// Returns 0 for room, otherwise the status to answer with. The total comes first and binds the
// server's own work too, which is exempt from the shares below. Reaching a bound exactly is
// allowed.
int AnswerMemory::refusal(const runtime::CallerKey& caller, std::size_t bytes) const {
    if (held_.held() + bytes > rules_.whole) return rules_.busy_status;
    if (caller.is_server()) return 0;
    // Alone, an answer passes the share: what it holds is then that one answer.
    const std::size_t own = held_.held_by(caller);
    // With a share of 10, a first answer of 15 passes because own is 0; after that even 1 more
    // byte is refused until it is released.
    if (own != 0 && own + bytes > rules_.caller_share) return rules_.caller_status;
    // A group share of 0 turns this check off, and a caller that is its own group has already been
    // checked.
    if (rules_.group_share != 0 && caller.group() != caller) {
        const std::size_t group = held_.held_by_group(caller.group());
        if (group != 0 && group + bytes > rules_.group_share) return rules_.caller_status;
    }
    return 0;
}

std::shared_ptr<const AnswerMemory::Claim> AnswerMemory::take(const runtime::CallerKey& caller, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        if (const int status = refusal(caller, bytes))
            throw runtime::ServerBusy(status, status == rules_.busy_status ? rules_.busy_text : rules_.caller_text);
        held_.add(caller, bytes);
    }
    // Built after the lock is released. shared_from_this needs this object to be owned by a
    // shared_ptr.
    return std::make_shared<const Claim>(shared_from_this(), caller, bytes);
}

std::shared_ptr<const AnswerMemory::Claim> AnswerMemory::count(const runtime::CallerKey& caller, std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // This may lift the total above the whole, in which case take refuses everyone until
        // enough is given back.
        held_.add(caller, bytes);
    }
    return std::make_shared<const Claim>(shared_from_this(), caller, bytes);
}

void AnswerMemory::check_room(const runtime::CallerKey& caller) const {
    std::lock_guard lock(mutex_);
    // Asks about a single byte and reserves nothing, so a later take can still be refused.
    if (const int status = refusal(caller, 1))
        throw runtime::ServerBusy(status, status == rules_.busy_status ? rules_.busy_text : rules_.caller_text);
}

// Must receive the same caller and size that were added, which Claim ensures by keeping both.
void AnswerMemory::give(const runtime::CallerKey& caller, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_.give(caller, bytes);
}

std::size_t AnswerMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_.held();
}

std::size_t AnswerMemory::held_by(const runtime::CallerKey& caller) const {
    std::lock_guard lock(mutex_);
    return held_.held_by(caller);
}

std::size_t AnswerMemory::held_by_group(const runtime::CallerKey& group) const {
    std::lock_guard lock(mutex_);
    return held_.held_by_group(group);
}

std::size_t AnswerMemory::peak() const {
    std::lock_guard lock(mutex_);
    return held_.peak();
}

void AnswerMemory::reset_peak() {
    std::lock_guard lock(mutex_);
    held_.reset_peak();
}

}  // namespace folioark::http
