#pragma once
// The sends of books by e-mail that a request leaves behind, and how the server's stop ends them.
//
// A send is a kept record of the catalogue (core/repository/email_send.hpp) from its request on:
// the request admits it within the "mail-sends" row of the places table (a user's waiting sends
// and all users' are bounded there, refused 429 or 503 past them before anything is kept), and
// its task then waits for a place of the row, holding the send's ids and no bytes. The places
// are given in turn by user, one holding fewest first, so one user's pile never stands before
// another user's first send. The waits are never refused: the admission bounds them.
//
// Every send's task is entered here for its whole life, so that the stop reaches it: the stop
// ends the waiting ones (recorded as stopped before they began), tells the running ones' transfers
// to end, waits for them within its bound, and records as stopped those still running then, whose
// late end then writes nothing.

#include "core/db/database.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/places.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/events.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace folioark::service::mail {

// How a send ended when the server's own stop or start ended it.
inline constexpr std::string_view kStoppedBeforeStart = "The server stopped before the send began";
inline constexpr std::string_view kStoppedDuringSend = "The server stopped during the send";
inline constexpr std::string_view kUnfinishedAtStart = "The server stopped before the send ended (found unfinished at the next start)";

// The most the stop waits for running sends to end once told to.
inline constexpr std::chrono::seconds kSendStopBound{5};

class MailSends {
public:
    MailSends();
    MailSends(const MailSends&) = delete;
    MailSends& operator=(const MailSends&) = delete;

    // The places of the "mail-sends" row, and the row.
    runtime::SharedPlaces& places() const { return *places_; }
    static const runtime::PlaceRow& row();

    // A send's entry, held by its task for its whole life.
    class Entry {
    public:
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&&) = delete;
        Entry(const Entry&) = delete;
        ~Entry();
        // Cancelled when the stop begins: a wait for a place ends.
        const runtime::CancellationToken& stop() const { return stop_; }
        // Set when the stop begins: the send's transfers end.
        const std::shared_ptr<std::atomic<bool>>& cancel() const { return cancel_; }
        bool stopped() const { return cancel_->load(); }

    private:
        friend class MailSends;
        Entry(MailSends* sends, std::int64_t id, runtime::CancellationToken stop, std::shared_ptr<std::atomic<bool>> cancel)
            : sends_(sends), id_(id), stop_(std::move(stop)), cancel_(std::move(cancel)) {}
        MailSends* sends_ = nullptr;
        std::int64_t id_ = 0;
        runtime::CancellationToken stop_;
        std::shared_ptr<std::atomic<bool>> cancel_;
    };
    // The entry of send `id`; none once the stop has begun.
    std::optional<Entry> enter(std::int64_t id);

    bool stopping() const;
    // The sends whose tasks are entered now (waiting for a place or sending).
    std::size_t entered() const;

    // The stop: refuses new entries, ends the waits, tells the transfers to end, waits for the
    // entered sends within `bound`, then records those still running as stopped during the send
    // (FAILED, EMAIL_FAILED and the administrators told, as any failure). Never throws.
    runtime::Task<void> stop(core::db::Database db, stomp::events::EventPublisher events,
                             std::chrono::steady_clock::duration bound = kSendStopBound);

private:
    void leave(std::int64_t id);

    std::shared_ptr<runtime::SharedPlaces> places_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    runtime::CancellationToken stop_;
    std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> entered_;
};

}  // namespace folioark::service::mail
