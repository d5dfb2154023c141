#pragma once
// What the library refresh and the scan event stream share through the application state: the
// set of libraries whose refresh scan runs, and the broadcast channel of scan events.

#include "platform/runtime/broadcast.hpp"
#include "service/tasks/scanning_libraries.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace folioark::api::scan_events {

// The library ids whose scan runs.
using ScanningLibraries = service::tasks::ScanningLibraries;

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
