#pragma once
// The bytes of answers built whole in memory (a JSON record, a feed, a picture read into
// memory) that wait for their clients, over HTTP/1.1 and HTTP/2 alike: the "answer-bytes" row
// of the places table (platform/runtime/places.hpp). The session takes an answer's bytes before
// its head, in the share of its caller (the caller key: the signed-in user, else its network),
// and the answer holds them until its last byte is taken or it is dropped. So however many
// connections and streams one caller leaves unread, what the server keeps for them is its share
// in bytes, not as many whole answers as it asks for.
//
// None wait: the bytes are taken or refused at once, before the head, so a refusal is a 429
// (past the caller's share or its group's) or a 503 (past the whole), never an answer cut short.
// One answer larger than a share still goes to a caller (and a group) holding none, so that an
// answer is never refused for its size alone while the whole has room for it.

#include "platform/runtime/caller.hpp"
#include "platform/runtime/caller_bytes.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace folioark::http {

struct AnswerMemoryRules {
    std::size_t whole = 0;
    std::size_t caller_share = 0;
    // 0: the group is bounded by the whole alone.
    std::size_t group_share = 0;
    int caller_status = 429;
    std::string caller_text;
    int busy_status = 503;
    std::string busy_text;
    // The refusal of an answer larger than the whole, which no room could ever hold (the busy
    // status, with no Retry-After: asking again changes nothing).
    std::string too_large_text;
};

// The rules of the "answer-bytes" row, with the bounds given (the row's own by default).
AnswerMemoryRules answer_memory_rules(std::size_t caller_share, std::size_t group_share, std::size_t whole);

class AnswerMemory : public std::enable_shared_from_this<AnswerMemory> {
public:
    explicit AnswerMemory(AnswerMemoryRules rules);
    AnswerMemory(const AnswerMemory&) = delete;
    AnswerMemory& operator=(const AnswerMemory&) = delete;

    // What one answer holds, given back when the last reference goes (the response, or the
    // HTTP/2 stream its bytes were moved into, lets go of it).
    class Claim {
    public:
        Claim(std::shared_ptr<AnswerMemory> place, runtime::CallerKey caller, std::size_t bytes)
            : place_(std::move(place)), caller_(caller), bytes_(bytes) {}
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        std::size_t bytes() const { return bytes_; }

    private:
        std::shared_ptr<AnswerMemory> place_;
        runtime::CallerKey caller_;
        std::size_t bytes_;
    };

    // The bytes of one answer of `caller`. Throws runtime::ServerBusy and takes nothing: the
    // busy status past the whole; the caller's status past the caller's share or its group's,
    // unless that caller (or group) holds none. The server's own work is bounded by the whole.
    std::shared_ptr<const Claim> take(const runtime::CallerKey& caller, std::size_t bytes);
    // The bytes of an answer that must go out whatever the shares hold (the answer of a change
    // already made): counted, never refused.
    std::shared_ptr<const Claim> count(const runtime::CallerKey& caller, std::size_t bytes);
    // Throws runtime::ServerBusy as take() would for any answer at all: the caller (or its
    // group) holds its whole share, or the whole is held. A request is refused so before its
    // handler does any work.
    void check_room(const runtime::CallerKey& caller) const;

    std::size_t held() const;
    std::size_t held_by(const runtime::CallerKey& caller) const;
    std::size_t held_by_group(const runtime::CallerKey& group) const;
    // The most held at once since the server started (or since reset_peak).
    std::size_t peak() const;
    void reset_peak();
    const AnswerMemoryRules& rules() const { return rules_; }

private:
    void give(const runtime::CallerKey& caller, std::size_t bytes);
    // The refusal of `bytes` more for `caller`, or 0 when they fit; under the lock.
    int refusal(const runtime::CallerKey& caller, std::size_t bytes) const;

    AnswerMemoryRules rules_;
    mutable std::mutex mutex_;
    runtime::CallerBytes held_;
};

// The answer memory of the server a request came through, in the request's context: a layer
// that knows the request's caller refuses it before its work when that caller has no room left,
// and a streamed answer that holds more than a piece of its own (a whole icon) takes its bytes.
struct AnswerRoom {
    std::shared_ptr<AnswerMemory> memory;
};

}  // namespace folioark::http
