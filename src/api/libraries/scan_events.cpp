/*
 * Turns the steps of a library scan into JSON events and streams them to clients as server-sent
 * events. A scan's observer maps each step to an event and sends it on the broadcast channel
 * shared through the application state. Each open stream holds its own subscription to that
 * channel, which carries the events of all libraries, and passes on only those of the library it
 * was opened for. If no scan runs for that library, the stream gives one closing notice instead.
 */
#include "api/libraries/scan_events.hpp"

#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/sse.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"

#include <memory>

namespace folioark::api::scan_events {

namespace {

// The event records share a pattern: "type" has a default that the builders below leave alone,
// since their designated initialisers name only the other members. The same text becomes the event
// name and the JSON "type", so the two cannot differ.
struct ScanStarted {
    std::string type = "scan-started";
    std::int64_t library_id = 0;
    std::uint64_t total_paths = 0;
    static constexpr auto json_record() {
        using S = ScanStarted;
        using namespace json;
        // The keys are snake case here, unlike the camel case of the API's other records, and
        // "type" is listed first, as ScanEvent promises its readers.
        return record("ScanStarted", required("type", &S::type), required("library_id", &S::library_id),
                      required("total_paths", &S::total_paths));
    }
};

struct BookDiscovered {
    std::string type = "book-discovered";
    std::int64_t library_id = 0;
    std::string file_path;
    std::string book_type;
    static constexpr auto json_record() {
        using S = BookDiscovered;
        using namespace json;
        return record("BookDiscovered", required("type", &S::type), required("library_id", &S::library_id),
                      required("file_path", &S::file_path), required("book_type", &S::book_type));
    }
};

struct BookProcessed {
    std::string type = "book-processed";
    std::int64_t library_id = 0;
    std::int64_t book_id = 0;
    std::string title;
    std::string status;
    static constexpr auto json_record() {
        using S = BookProcessed;
        using namespace json;
        return record("BookProcessed", required("type", &S::type), required("library_id", &S::library_id),
                      required("book_id", &S::book_id), required("title", &S::title), required("status", &S::status));
    }
};

struct Progress {
    std::string type = "progress";
    std::int64_t library_id = 0;
    std::int32_t percentage = 0;
    std::uint64_t books_added = 0;
    std::uint64_t books_deleted = 0;
    std::uint64_t errors = 0;
    static constexpr auto json_record() {
        using S = Progress;
        using namespace json;
        return record("Progress", required("type", &S::type), required("library_id", &S::library_id),
                      required("percentage", &S::percentage), required("books_added", &S::books_added),
                      required("books_deleted", &S::books_deleted), required("errors", &S::errors));
    }
};

struct ScanComplete {
    std::string type = "scan-complete";
    std::int64_t library_id = 0;
    std::uint64_t books_added = 0;
    std::uint64_t books_deleted = 0;
    std::uint64_t errors = 0;
    std::uint64_t duration_ms = 0;
    static constexpr auto json_record() {
        using S = ScanComplete;
        using namespace json;
        return record("ScanComplete", required("type", &S::type), required("library_id", &S::library_id),
                      required("books_added", &S::books_added), required("books_deleted", &S::books_deleted),
                      required("errors", &S::errors), required("duration_ms", &S::duration_ms));
    }
};

// Has no "type" member and so cannot pass through event_of; the stream handler names the event
// itself and writes, for library 7, just the key library_id with 7.
struct NoScanActive {
    std::int64_t library_id = 0;
    static constexpr auto json_record() {
        using S = NoScanActive;
        return json::record("NoScanActive", json::required("library_id", &S::library_id));
    }
};

// Works for a record that has both type and library_id. The JSON is written once here, before
// sending, so open streams forward finished text. The id is also kept beside the text, which lets
// a stream filter by library without parsing JSON.
template <class R>
ScanEvent event_of(const R& record) {
    return ScanEvent{record.type, record.library_id, json::write_json(record)};
}

}  // namespace

ScanEvent scan_started(std::int64_t library_id, std::uint64_t total_paths) {
    return event_of(ScanStarted{.library_id = library_id, .total_paths = total_paths});
}
ScanEvent book_discovered(std::int64_t library_id, std::string file_path, std::string book_type) {
    return event_of(BookDiscovered{.library_id = library_id, .file_path = std::move(file_path), .book_type = std::move(book_type)});
}
ScanEvent book_processed(std::int64_t library_id, std::int64_t book_id, std::string title, std::string status) {
    return event_of(BookProcessed{.library_id = library_id, .book_id = book_id, .title = std::move(title), .status = std::move(status)});
}
ScanEvent progress(std::int64_t library_id, std::int32_t percentage, std::uint64_t books_added,
                   std::uint64_t books_deleted, std::uint64_t errors) {
    return event_of(Progress{.library_id = library_id, .percentage = percentage, .books_added = books_added,
                             .books_deleted = books_deleted, .errors = errors});
}
ScanEvent scan_complete(std::int64_t library_id, std::uint64_t books_added, std::uint64_t books_deleted,
                        std::uint64_t errors, std::uint64_t duration_ms) {
    return event_of(ScanComplete{.library_id = library_id, .books_added = books_added, .books_deleted = books_deleted,
                                 .errors = errors, .duration_ms = duration_ms});
}

// Without a sender in the application state the event is dropped silently.
void publish(const AppState& state, ScanEvent event) {
    if (state.scan_event_sender) state.scan_event_sender->send(std::move(event));
}

// The strings are copied out of the step, which stays the caller's. No kind leads to
// book_discovered.
ScanEvent event_of_step(const service::tasks::ScanStep& step) {
    using Kind = service::tasks::ScanStep::Kind;
    switch (step.kind) {
        case Kind::Started:
            return scan_started(step.library_id, step.total_paths);
        case Kind::BookProcessed:
            return book_processed(step.library_id, step.book_id, step.title, step.status);
        case Kind::Progress:
            return progress(step.library_id, step.percentage, step.books_added, step.books_deleted, step.errors);
        case Kind::Complete:
            // Complete leaves the switch for the return below it, which also gives the function a
            // result on every path. A kind added without its own case would therefore be reported
            // as scan-complete.
            break;
    }
    return scan_complete(step.library_id, step.books_added, step.books_deleted, step.errors, step.duration_ms);
}

// The returned observer shares ownership of the sender, so the channel outlives whoever set it up.
// A null sender is accepted: it is tested at each step, and then no event is built.
std::function<void(const service::tasks::ScanStep&)> step_publisher(std::shared_ptr<ScanEventSender> sender) {
    return [sender = std::move(sender)](const service::tasks::ScanStep& step) {
        if (sender) sender->send(event_of_step(step));
    };
}

runtime::Task<http::Response> stream_scan_events(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    // Checked before the scan state is looked at, so a caller without access is not told whether a
    // scan runs.
    if (!caller.can_see_library(id)) throw core::ApiError::forbidden("No access to this library");
    // Past this block the sender is known to be set, which the subscription below relies on.
    if (!state.scanning_libraries->contains(id) || !state.scan_event_sender) {
        // The flag lives on the heap because the lambda's captures are const, and copies of the
        // source must share it. The first call gives the notice, the second gives nullopt, which
        // ends the stream.
        auto sent = std::make_shared<bool>(false);
        http::SseSource once = [sent, id]() -> runtime::Task<std::optional<http::SseEvent>> {
            if (*sent) co_return std::nullopt;
            *sent = true;
            co_return http::SseEvent{"no-scan-active", json::write_json(NoScanActive{id})};
        };
        co_return http::sse_response(std::move(once));
    }
    // Subscribed now: only what is sent from here on reaches this stream.
    auto receiver = std::make_shared<runtime::BroadcastReceiver<ScanEvent>>(state.scan_event_sender->subscribe());
    // Runs after this handler has returned, so it captures the id and the shared receiver by value
    // and nothing of the request.
    http::SseSource source = [receiver, id]() -> runtime::Task<std::optional<http::SseEvent>> {
        for (;;) {
            auto next = co_await receiver->receive();
            if (std::holds_alternative<runtime::BroadcastClosed>(next)) co_return std::nullopt;
            // A lagging stream just goes on with the oldest record still held.
            if (std::holds_alternative<runtime::Lagged>(next)) continue;
            auto& event = std::get<ScanEvent>(next);
            // A stream opened for library 7 skips an event of library 3 and waits again. A
            // scan-complete event is forwarded like the others; the loop ends the stream only when
            // the channel closes.
            if (event.library_id != id) continue;
            co_return http::SseEvent{event.type, event.json};
        }
    };
    co_return http::sse_response(std::move(source));
}

}  // namespace folioark::api::scan_events
