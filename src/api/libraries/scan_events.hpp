#pragma once
// The library scan event stream: server-sent events of one library's running refresh scan,
// or one "no-scan-active" event when none runs. Producers send complete records on the
// application state's scan event sender; sending never blocks and never fails them.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "service/tasks/library_sync.hpp"

#include <cstdint>
#include <string>

namespace folioark::api::scan_events {

ScanEvent scan_started(std::int64_t library_id, std::uint64_t total_paths);
ScanEvent book_discovered(std::int64_t library_id, std::string file_path, std::string book_type);
ScanEvent book_processed(std::int64_t library_id, std::int64_t book_id, std::string title, std::string status);
ScanEvent progress(std::int64_t library_id, std::int32_t percentage, std::uint64_t books_added,
                   std::uint64_t books_deleted, std::uint64_t errors);
ScanEvent scan_complete(std::int64_t library_id, std::uint64_t books_added, std::uint64_t books_deleted,
                        std::uint64_t errors, std::uint64_t duration_ms);

// Hands the record to every open stream; nobody listening drops it.
void publish(const AppState& state, ScanEvent event);

// The record of one step of a library scan.
ScanEvent event_of_step(const service::tasks::ScanStep& step);
// An observer of library scans that sends each step on `sender`.
std::function<void(const service::tasks::ScanStep&)> step_publisher(std::shared_ptr<ScanEventSender> sender);

// GET /api/v1/libraries/{id}/scan/stream.
runtime::Task<http::Response> stream_scan_events(http::Request& req, const Caller& caller);

}  // namespace folioark::api::scan_events
