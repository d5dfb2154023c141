#pragma once
// What the library refresh and the scan event stream share through the application state: the
// set of libraries whose refresh scan runs, and the broadcast channel of scan events.

#include "platform/runtime/broadcast.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace folioark::api::scan_events {

// The library ids whose refresh scan runs. Each operation is atomic on its own.
class ScanningLibraries {
public:
    // False when the id was claimed already.
    bool try_claim(std::int64_t library_id) {
        std::lock_guard guard(mutex_);
        return ids_.insert(library_id).second;
    }
    void release(std::int64_t library_id) {
        std::lock_guard guard(mutex_);
        ids_.erase(library_id);
    }
    bool contains(std::int64_t library_id) const {
        std::lock_guard guard(mutex_);
        return ids_.contains(library_id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> ids_;
};

// One scan event: its kind ("scan-started", "book-discovered", "book-processed",
// "progress", "scan-complete"), the library it concerns and its data as compact JSON with
// "type" first (built by the make_* functions of scan_events.hpp).
struct ScanEvent {
    std::string type;
    std::int64_t library_id = 0;
    std::string json;
};

inline constexpr std::size_t scan_event_capacity = 256;

using ScanEventSender = runtime::BroadcastSender<ScanEvent>;

}  // namespace folioark::api::scan_events
