#pragma once
// The one way the server raises live events: each operation serialises its payload to compact
// JSON once, works out who receives it (one named user, every administrator, or every user who
// can see a library) and hands the text to the broker once per recipient; topic events go to
// the broker's broadcast.
//
// Events about books (BookEvent) are built for listeners only: nothing is read or made while no
// session listens on their destination, and then their entries are made a few books at a time,
// each once for all its receivers, as their frames go out (at most kMaxListFrameBytes of entries
// a frame). The changes a request makes are told after its answer (queue_book_events): the work
// waits on a lane of the acting user, as book ids.
//
// An event reports work already done, so nothing here fails its caller: a payload that cannot
// be serialised or a failed database read is logged and ends the event. A publisher made
// without a broker (the default) does nothing at all, so code that raises events runs the same
// in commands and tests that start no broker.
//
//   co_await state.events.notify_book_added(book.library_id, summary);
//   co_await state.events.notify_task_progress(progress);   // administrators only

#include "core/db/database.hpp"
#include "platform/json/record.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/broker.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::stomp::events {

// The destinations of the server's events. A client may subscribe to a queue as written or with
// "/user" in front; the topic has no such second form.
inline constexpr std::string_view kBookAdd = "/queue/book-add";
inline constexpr std::string_view kBookUpdate = "/queue/book-update";
inline constexpr std::string_view kBooksRemove = "/queue/books-remove";
inline constexpr std::string_view kBooksCoverUpdate = "/queue/books-cover-update";
inline constexpr std::string_view kBookMetadataUpdate = "/queue/book-metadata-update";
inline constexpr std::string_view kBookMetadataBatchUpdate = "/queue/book-metadata-batch-update";
inline constexpr std::string_view kBookMetadataBatchProgress = "/queue/book-metadata-batch-progress";
inline constexpr std::string_view kTaskProgress = "/queue/task-progress";
inline constexpr std::string_view kBookdropFile = "/queue/bookdrop-file";
inline constexpr std::string_view kLog = "/queue/log";
inline constexpr std::string_view kSessionRevoked = "/queue/session-revoked";
inline constexpr std::string_view kLibraryHealth = "/topic/library-health";

// The payload of "/queue/log".
struct LogNotification {
    std::string timestamp;
    std::string message;
    std::string severity;

    // Now, in UTC, as RFC 3339 with "+00:00" and only as many fractional digits (0, 3, 6 or 9)
    // as the instant needs; severity "INFO", the only one the server raises.
    static LogNotification new_info(std::string message);

    static constexpr auto json_record() {
        using S = LogNotification;
        return json::record("LogNotification", json::required("timestamp", &S::timestamp),
                            json::required("message", &S::message), json::required("severity", &S::severity));
    }
};

// An event that lists books goes out in frames whose arrays hold at most this many bytes of
// entries (an entry larger than that in a frame of its own): a bulk edit of thousands of books
// would otherwise make one frame of megabytes for every session that hears of it, larger than a
// session may queue (broker::kSessionQueueBytes).
inline constexpr std::size_t kMaxListFrameBytes = 256 * 1024;
// The most books whose entries are made in one reader unit; fewer when the entries are large,
// so that what is made at once stays near one frame: however the records of an event are sized,
// no more than this many of them are held at once.
inline constexpr std::size_t kMaxEntriesMadeAtOnce = 16;

// One book's entry in an event about books: its id and the compact JSON of its entry.
struct BookListEntry {
    std::int64_t book_id;
    std::string json;
};

// Makes the entries of an event for a few of its books, inside one reader unit: one for each of
// `book_ids` still to tell of, in their order (a book gone since has none). It is given only
// books some listening receiver may hear of, and each once for all of them. What it throws ends
// the event and the events queued after it in the same job (logged, unless it is EventAbandoned:
// the maker has logged why itself).
using EntryMaker = std::function<std::vector<BookListEntry>(core::db::Connection&, std::span<const std::int64_t> book_ids)>;

// Thrown by an entry maker that has logged why it cannot go on.
struct EventAbandoned : std::runtime_error {
    EventAbandoned() : std::runtime_error("event abandoned") {}
};

// Who hears of an event about books. Administrators and users assigned the library hear of the
// books their content restrictions let them see (administrators of all); ToUser hears of every
// entry its maker made (the maker decides what the user may see).
struct ToLibrary {
    std::int64_t library_id = 0;
};
// As ToLibrary, with each book's own library; a book no longer live is heard of by
// administrators alone.
struct ToEntryLibraries {};
struct ToUser {
    std::int64_t user_id = 0;
};
using BookEventAudience = std::variant<ToLibrary, ToEntryLibraries, ToUser>;

// An event about books, made a few books at a time while it is sent: nothing at all while no
// session listens for it, and then only for the receivers among the listeners.
struct BookEvent {
    // In this order for each frame.
    std::vector<std::string> destinations;
    BookEventAudience audience;
    // Entries go out as JSON arrays of at most kMaxListFrameBytes; else each entry is a frame of
    // its own (the events that carry one record).
    bool list = true;
    EntryMaker make;
};

// The receivers of an event about books, each with the ids of the books it may hear of; for
// books deleted for good, worked out while their rows exist (EventPublisher::book_audience).
struct BookReceiver {
    std::int64_t user_id = 0;
    std::vector<std::int64_t> book_ids;
};
using BookAudience = std::vector<BookReceiver>;

// The event work left behind by the changes: kept as book ids, never as records. One lane per
// acting user (kServerWork for the server's own work), each running one event at a time.
struct FanOutLoad {
    std::size_t lanes = 0;
    std::size_t waiting = 0;
    std::size_t ids = 0;
};
// The lane of work no user asked for (scans, tasks) and of callers that name none.
inline constexpr std::int64_t kServerWork = 0;

// RFC 3339 in UTC for a count of nanoseconds since the epoch, as `new_info` writes it.
std::string rfc3339_utc(std::int64_t unix_nanos);

class EventPublisher {
public:
    // No broker: every operation returns at once without reading or sending anything.
    EventPublisher() = default;
    EventPublisher(broker::StompBroker broker, core::db::Database db);

    bool active() const { return shared_ != nullptr; }
    // The broker, for the few senders that address it directly; null when absent.
    const broker::StompBroker* broker() const;

    // The general operations; a payload is any value with a JSON form.
    template <class T>
    runtime::Task<void> send_to_user(std::int64_t user_id, std::string destination, const T& payload) const {
        return send_json_to_user(user_id, std::move(destination),
                                 serialize(payload, "Failed to serialize event payload"));
    }
    template <class T>
    runtime::Task<void> broadcast_topic(std::string topic, const T& payload) const {
        return broadcast_json(std::move(topic), serialize(payload, "Failed to serialize broadcast payload"));
    }
    template <class T>
    runtime::Task<void> broadcast_to_admins(std::string destination, const T& payload) const {
        return broadcast_json_to_admins(std::move(destination), serialize(payload, "Failed to serialize admin payload"));
    }
    template <class T>
    runtime::Task<void> broadcast_to_library(std::int64_t library_id, std::string destination, const T& payload) const {
        return broadcast_json_to_library(library_id, std::move(destination),
                                         serialize(payload, "Failed to serialize library event payload"));
    }

    // Whether any session listens on `destination` (either form).
    runtime::Task<bool> has_listeners(std::string destination) const;

    // The server's events.
    template <class BookSummary>
    runtime::Task<void> notify_book_added(std::int64_t library_id, const BookSummary& summary) const {
        return broadcast_to_library(library_id, std::string(kBookAdd), summary);
    }
    template <class Book>
    runtime::Task<void> notify_book_updated(std::int64_t library_id, const Book& book) const {
        return broadcast_to_library(library_id, std::string(kBookUpdate), book);
    }
    // The same two events about one known book whose record the caller holds already: users
    // whose content restrictions hide it are left out (see broadcast_json_about_book), and the
    // record is not even written while nobody listens.
    template <class BookSummary>
    runtime::Task<void> notify_book_added(std::int64_t library_id, std::int64_t book_id, const BookSummary& summary) const {
        return about_book_if_heard(library_id, book_id, std::string(kBookAdd), summary);
    }
    template <class Book>
    runtime::Task<void> notify_book_updated(std::int64_t library_id, std::int64_t book_id, const Book& book) const {
        return about_book_if_heard(library_id, book_id, std::string(kBookUpdate), book);
    }
    // The ids, in the caller's order, of books whose rows still exist (soft-deleted or moved),
    // to the users of the library who may see them; after the caller's answer, on the lane of
    // `actor`.
    runtime::Task<void> notify_books_removed(std::int64_t library_id, std::vector<std::int64_t> book_ids,
                                             std::int64_t actor = kServerWork) const;
    // For books deleted for good: their listening receivers are worked out while the rows still
    // exist (book_audience), and told once the deletion is committed.
    runtime::Task<BookAudience> book_audience(std::int64_t library_id, std::vector<std::int64_t> book_ids) const;
    runtime::Task<void> notify_books_removed(BookAudience audience, std::int64_t actor = kServerWork) const;
    template <class Progress>
    runtime::Task<void> notify_metadata_batch_progress(std::int64_t user_id, const Progress& progress) const {
        return send_to_user(user_id, std::string(kBookMetadataBatchProgress), progress);
    }
    template <class Counters>
    runtime::Task<void> notify_bookdrop_file(const Counters& counters) const {
        return broadcast_to_admins(std::string(kBookdropFile), counters);
    }
    template <class Progress>
    runtime::Task<void> notify_task_progress(const Progress& progress) const {
        return broadcast_to_admins(std::string(kTaskProgress), progress);
    }
    template <class Book>
    runtime::Task<void> notify_book_metadata_updated(std::int64_t library_id, const Book& book) const {
        return broadcast_to_library(library_id, std::string(kBookMetadataUpdate), book);
    }
    runtime::Task<void> publish_log(std::string message) const;

    // Ends every live session of the user (see StompBroker::end_user_sessions), each told
    // `error_message` first when given; for service::auth::end_live_grants.
    runtime::Task<void> end_user_sessions(std::int64_t user_id, std::optional<std::string> error_message = std::nullopt) const;

    // The same four operations for a payload already serialised; nothing (a payload that failed
    // to serialise) sends nothing.
    runtime::Task<void> send_json_to_user(std::int64_t user_id, std::string destination, std::optional<std::string> json) const;
    runtime::Task<void> broadcast_json(std::string topic, std::optional<std::string> json) const;
    runtime::Task<void> broadcast_json_to_admins(std::string destination, std::optional<std::string> json) const;
    runtime::Task<void> broadcast_json_to_library(std::int64_t library_id, std::string destination,
                                                  std::optional<std::string> json) const;
    // As broadcast_json_to_library, for an event about one book of that library: a user whose
    // content restrictions hide the book never hears of it, since the payload names the book.
    runtime::Task<void> broadcast_json_about_book(std::int64_t library_id, std::int64_t book_id, std::string destination,
                                                  std::optional<std::string> json) const;

    // An event about books (BookEvent) on `book_ids`, sent now: made a few books at a time as
    // its frames go, each frame offered to every receiver and waited for while its sessions
    // make room (StompBroker::offer_to_user: a session that takes nothing is ended on its own
    // patience, never another's). Returns when every receiver has had the last frame or was
    // ended; for work that may wait on its listeners (and for tests).
    runtime::Task<void> send_book_event(BookEvent event, std::vector<std::int64_t> book_ids) const;
    // The same after the caller's answer: the events (in order, over the same ids) join the lane
    // of `actor` and the call returns at once. A lane runs one job at a time; a job of the same
    // `kind` already waiting there takes these ids into its own (each once, and ascending when
    // `ascending`), so a lane holds at most one waiting job of each kind, of ids only. A kind
    // must name everything its events depend on but the ids. Nothing is kept while no session
    // listens on any of the events' destinations.
    runtime::Task<void> queue_book_events(std::int64_t actor, std::string kind, std::vector<BookEvent> events,
                                          std::vector<std::int64_t> book_ids, bool ascending = false) const;

    // An event whose payload is a JSON array of entries already made, about books of that
    // library: each receiver gets the entries of the books it may see, in the order given (in
    // frames of at most kMaxListFrameBytes of entries), and nothing when it may see none.
    // Nothing (an entry that failed to serialise) sends nothing. Sent now, as send_book_event.
    runtime::Task<void> broadcast_json_book_list(std::int64_t library_id, std::string destination,
                                                 std::optional<std::vector<BookListEntry>> entries) const;
    // The same to one user, who hears of every entry.
    runtime::Task<void> send_json_book_list(std::int64_t user_id, std::string destination,
                                            std::optional<std::vector<BookListEntry>> entries) const;
    // Each item's entry, with the book id `id_of` gives for it; nothing when one fails to serialise.
    template <class Items, class IdOf>
    std::optional<std::vector<BookListEntry>> book_list_entries(const Items& items, IdOf id_of) const {
        std::vector<BookListEntry> entries;
        for (const auto& item : items) {
            auto json = serialize(item, "Failed to serialize library event payload");
            if (!json) return std::nullopt;
            entries.push_back({static_cast<std::int64_t>(id_of(item)), std::move(*json)});
        }
        return entries;
    }
    // The compact JSON of a payload for an entry maker; nothing after logging `failure`.
    template <class T>
    static std::optional<std::string> entry_json(const T& payload,
                                                 std::string_view failure = "Failed to serialize library event payload") {
        try {
            return json::write_json(payload);
        } catch (const std::exception& e) {
            log_serialize_failure(failure, e.what());
        } catch (...) {
            log_serialize_failure(failure, "unknown error");
        }
        return std::nullopt;
    }

    // Entries the events' makers have made since the publisher was created: the records built
    // for listeners.
    std::uint64_t entries_made() const;
    // The event work waiting and running, over every lane.
    FanOutLoad fan_out_load() const;

    struct Shared;

private:
    // Compact JSON, or nothing after logging `failure` (also nothing when there is no broker,
    // which would send it nowhere).
    template <class T>
    std::optional<std::string> serialize(const T& payload, std::string_view failure) const {
        if (!active()) return std::nullopt;
        try {
            return json::write_json(payload);
        } catch (const std::exception& e) {
            log_serialize_failure(failure, e.what());
        } catch (...) {
            log_serialize_failure(failure, "unknown error");
        }
        return std::nullopt;
    }
    static void log_serialize_failure(std::string_view message, std::string_view error);
    template <class T>
    runtime::Task<void> about_book_if_heard(std::int64_t library_id, std::int64_t book_id, std::string destination,
                                            const T& payload) const {
        if (!active()) co_return;
        auto asking = has_listeners(destination);
        if (!co_await std::move(asking)) co_return;
        auto sending = broadcast_json_about_book(library_id, book_id, destination,
                                                 serialize(payload, "Failed to serialize library event payload"));
        co_await std::move(sending);
    }

    std::shared_ptr<const Shared> shared_;
};

}  // namespace folioark::stomp::events
