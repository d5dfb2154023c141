/*
 * Delivers live events to the browsers that are listening, limited to the users and books each may
 * hear of. An operation first asks the broker who listens and reads the database only if someone
 * does. Book events then run in chunks: rights are checked and entries made in a read, the entries
 * are gathered into a frame, and the frame is sent before more are made. Queued events wait in a
 * lane per acting user, emptied by one drain at a time, so that a user's jobs run in turn. The
 * broker, the database and the lanes sit in one shared record that each running coroutine must
 * keep alive, and a mutex guards the lanes.
 */
#include "stomp/events.hpp"

#include "core/query/content_restrictions.hpp"
#include "core/repository/book.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace folioark::stomp::events {

namespace {

constexpr std::string_view kEventsTarget = "folioark_stomp::events";

// Lets the operations below, which are plain functions and no coroutines, give their caller
// something to await when there is nothing to do.
runtime::Task<void> noop() { co_return; }

namespace repo = core::repository;

// The accounts of `listening` (ascending user ids) that still exist, ascending; a failure to
// read the users throws.
std::vector<std::int64_t> listening_accounts(core::db::Connection& c, const std::vector<std::int64_t>& listening) {
    std::vector<std::int64_t> out;
    for (const auto& user : repo::user::find_all(c)) {
        // The binary search needs `listening` in ascending order, which is how listening_users
        // gives it; an unsorted list would silently lose users.
        if (std::binary_search(listening.begin(), listening.end(), user.id)) out.push_back(user.id);
    }
    // The order of find_all is not relied on; the audience is promised in ascending user id.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// One job of a lane: events to run in order over the same book ids.
struct FanOutJob {
    // The key by which a waiting job takes in a later one, so it must name whatever sets two jobs
    // apart, such as the library or the receiving user.
    std::string kind;
    std::vector<BookEvent> events;
    std::vector<std::int64_t> ids;
    // Whether the ids are sorted again after a later job's were merged in; otherwise the new ones
    // go to the end.
    bool ascending = false;
};

// The jobs of one acting user: the one running, and at most one waiting of each kind.
struct FanOutLane {
    // Jobs not yet begun, the next one at the front. The running job has been taken out, so a job
    // of its kind queued meanwhile waits here as a new one.
    std::deque<FanOutJob> waiting;
};

// Held through pointers to const by the publisher and by the coroutines it starts; what changes
// after construction is therefore mutable and does its own locking.
struct EventPublisher::Shared {
    broker::StompBroker broker;
    core::db::Database db;
    // Atomic because the drains of several lanes, and events run outside any lane, may add to it
    // at the same time.
    mutable std::atomic<std::uint64_t> entries_made{0};
    // Guards `lanes` and the jobs in them. It is held for short steps on the map and never across
    // a co_await, so a suspended coroutine cannot block the others.
    mutable std::mutex lanes_mutex;
    // A lane exists while its drain runs; at most one per user who changed something.
    mutable std::unordered_map<std::int64_t, FanOutLane> lanes;

    Shared(broker::StompBroker b, core::db::Database d) : broker(std::move(b)), db(std::move(d)) {}

    // Who receives an event, in ascending user id, each with the books of `book_ids` it may
    // hear of: administrators, and when `library_id` is given also the users assigned to that
    // library, of the users in `among` only (those listening). With `book_ids` given, a user
    // whose content restrictions hide every one of them is left out and the others get only the
    // ids they may see, in the order given; without it, each receiver's list is empty. A user
    // whose permissions, assignments or restrictions cannot be read is skipped.
    static runtime::Task<BookAudience> audience(core::db::Database db, std::optional<std::int64_t> library_id,
                                                std::optional<std::vector<std::int64_t>> book_ids,
                                                std::vector<std::int64_t> among) {
        // The job refers to `book_ids` and `among` in this coroutine's frame, so the read has to
        // be awaited here, before the frame goes.
        auto job = [library_id, &book_ids, &among](core::db::Connection& c) {
            BookAudience out;
            for (const auto user_id : listening_accounts(c, among)) {
                try {
                    auto permissions = repo::permissions::find_by_user_id(c, user_id);
                    // A user without a permissions record counts as no administrator.
                    const bool admin = permissions && permissions->permission_admin;
                    bool receives = admin;
                    // Without a library there is no assignment to look for, and administrators
                    // alone receive.
                    if (!receives && library_id) {
                        for (const auto& library : repo::user_library::find_libraries_for_user(c, user_id)) {
                            if (library.id == *library_id) {
                                receives = true;
                                break;
                            }
                        }
                    }
                    if (!receives) continue;
                    std::vector<std::int64_t> visible;
                    if (book_ids) {
                        if (admin) {
                            // Content restrictions never narrow an administrator.
                            visible = *book_ids;
                        } else {
                            const auto allowed_ids = core::query::content_restriction::filter_allowed_book_ids(c, user_id, *book_ids);
                            const std::unordered_set<std::int64_t> allowed(allowed_ids.begin(), allowed_ids.end());
                            // Walking `book_ids` rather than the filter's answer keeps the
                            // caller's order: for ids 7, 3, 9 with 9 and 7 allowed, the receiver
                            // gets 7, 9.
                            for (const auto id : *book_ids) {
                                if (allowed.contains(id)) visible.push_back(id);
                            }
                        }
                        // Applies to administrators too: an empty `book_ids`, unlike an absent
                        // one, leaves nobody in the audience.
                        if (visible.empty()) continue;
                    }
                    out.push_back({user_id, std::move(visible)});
                } catch (const std::exception&) {
                    // This user misses the event; the others still get it.
                }
            }
            return out;
        };
        auto reading = db.read(std::move(job));
        co_return co_await std::move(reading);
    }

    // Keeps a failed read apart from an empty audience: nullopt means that the read failed and was
    // logged here with `fetch_failure`, an empty list that nobody may hear of the event.
    static runtime::Task<std::optional<BookAudience>> audience_or_log(const Shared& self, std::optional<std::int64_t> library_id,
                                                                      std::optional<std::vector<std::int64_t>> book_ids,
                                                                      std::vector<std::int64_t> among,
                                                                      std::string_view fetch_failure) {
        std::exception_ptr failure;
        try {
            auto reading = audience(self.db, library_id, std::move(book_ids), std::move(among));
            co_return co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        log::error(kEventsTarget, fetch_failure, {{"error", runtime::error_text(failure)}});
        co_return std::nullopt;
    }

    // One payload to each receiver among the users listening on `destination`: nothing is read
    // while none listens.
    static runtime::Task<void> fan_out(std::shared_ptr<const Shared> self, std::optional<std::int64_t> library_id,
                                       std::string destination, std::string json, std::string_view fetch_failure,
                                       std::optional<std::int64_t> book_id = std::nullopt) {
        auto asking = self->broker.listening_users(destination);
        auto listening = co_await std::move(asking);
        if (listening.empty()) co_return;
        // Stays absent when no book is given, which `audience` takes as no filtering by book. An
        // empty list in its place would shut out every receiver.
        std::optional<std::vector<std::int64_t>> ids;
        if (book_id) ids = std::vector<std::int64_t>{*book_id};
        auto reading = audience_or_log(*self, library_id, std::move(ids), std::move(listening), fetch_failure);
        auto receivers = co_await std::move(reading);
        if (!receivers) co_return;
        // Receivers are served one after another in ascending user id, each with its own copy of
        // the destination and the JSON.
        for (auto& receiver : *receivers) {
            auto sending = self->broker.send_to_user(receiver.user_id, destination, json);
            co_await std::move(sending);
        }
    }
};

namespace {

// One receiver of an event about books, and what it may hear.
struct EventReceiver {
    std::int64_t user_id = 0;
    bool admin = false;
    // ToUser: every entry made.
    bool every_entry = false;
    // The libraries the user is assigned (read for ToEntryLibraries).
    std::unordered_set<std::int64_t> libraries;
    // Lives as long as the event, over all its frames and destinations, so that time spent waiting
    // adds up; next_frame clears only which sessions have the current frame.
    broker::Patience patience;
};

// The listening users `audience` names, with what each may hear; read in one reader unit.
std::vector<EventReceiver> event_receivers(core::db::Connection& c, const BookEventAudience& audience,
                                           const std::vector<std::int64_t>& listening) {
    std::vector<EventReceiver> out;
    // An event for one user needs no database read: being among the listeners is enough, and
    // `every_entry` later lets each entry through without a check of library or restrictions.
    if (const auto* to_user = std::get_if<ToUser>(&audience)) {
        if (std::binary_search(listening.begin(), listening.end(), to_user->user_id)) {
            EventReceiver receiver;
            receiver.user_id = to_user->user_id;
            receiver.every_entry = true;
            out.push_back(std::move(receiver));
        }
        return out;
    }
    // Null for ToEntryLibraries, where the library is checked for each book in `hearing` instead.
    const auto* to_library = std::get_if<ToLibrary>(&audience);
    for (const auto user_id : listening_accounts(c, listening)) {
        try {
            EventReceiver receiver;
            receiver.user_id = user_id;
            const auto permissions = repo::permissions::find_by_user_id(c, user_id);
            receiver.admin = permissions && permissions->permission_admin;
            // An administrator's `libraries` stays empty; `hearing` looks at `admin` first and
            // never consults it.
            if (!receiver.admin) {
                for (const auto& library : repo::user_library::find_libraries_for_user(c, user_id)) {
                    receiver.libraries.insert(library.id);
                }
                // For ToLibrary the user must be assigned that very library; for ToEntryLibraries
                // one assignment of any kind keeps them in, as someone without a library could
                // hear of no book.
                if (to_library ? !receiver.libraries.contains(to_library->library_id) : receiver.libraries.empty()) continue;
            }
            out.push_back(std::move(receiver));
        } catch (const std::exception&) {
            // This user misses the event; the others still get it.
        }
    }
    return out;
}

// Which of `book_ids` each receiver may hear of, as sets: by library (for ToEntryLibraries, the
// library each live book is in), then by its content restrictions, which never narrow an
// administrator. A receiver whose restrictions cannot be read hears of none of them.
std::vector<std::unordered_set<std::int64_t>> hearing(core::db::Connection& c, const BookEventAudience& audience,
                                                      const std::vector<EventReceiver>& receivers,
                                                      std::span<const std::int64_t> book_ids) {
    // A book that find_by_ids does not return gets no library here, so under ToEntryLibraries only
    // administrators hear of it.
    std::unordered_map<std::int64_t, std::int64_t> library_of;
    if (std::holds_alternative<ToEntryLibraries>(audience)) {
        for (const auto& book : repo::book::find_by_ids(c, book_ids)) library_of.emplace(book.id, book.library_id);
    }
    const bool by_book_library = std::holds_alternative<ToEntryLibraries>(audience);
    std::vector<std::unordered_set<std::int64_t>> out;
    out.reserve(receivers.size());
    for (const auto& receiver : receivers) {
        std::unordered_set<std::int64_t> hears;
        if (receiver.admin || receiver.every_entry) {
            hears.insert(book_ids.begin(), book_ids.end());
        } else {
            std::vector<std::int64_t> candidates;
            // Under ToLibrary every id is a candidate: event_receivers has already kept only users
            // assigned to that library, and the ids are taken to belong to it.
            for (const auto id : book_ids) {
                const auto found = library_of.find(id);
                if (!by_book_library || (found != library_of.end() && receiver.libraries.contains(found->second))) {
                    candidates.push_back(id);
                }
            }
            try {
                const auto allowed =
                    core::query::content_restriction::filter_allowed_book_ids(c, receiver.user_id, candidates);
                hears.insert(allowed.begin(), allowed.end());
            } catch (const std::exception&) {
            }
        }
        // Added even when empty, so that the set at index r belongs to the receiver at index r;
        // run_book_event depends on the two lists lining up.
        out.push_back(std::move(hears));
    }
    return out;
}

// The entries of one frame, with who may hear of each.
struct FrameBatch {
    std::vector<BookListEntry> entries;
    // By receiver, then by entry.
    std::vector<std::vector<bool>> sees;
    // The JSON bytes of all entries plus one for each, whoever may see them. It is thus an upper
    // bound on what any one receiver is sent, less the one byte of a list's brackets not counted
    // here.
    std::size_t bytes = 0;

    explicit FrameBatch(std::size_t receivers) : sees(receivers) {}
    bool empty() const { return entries.empty(); }
    // Empties each receiver's column but keeps the columns themselves, since there must be one for
    // every receiver for as long as the event runs.
    void clear() {
        entries.clear();
        for (auto& column : sees) column.clear();
        bytes = 0;
    }
};

// The payload of the frame for receiver `r`: its entries as a JSON array, or the one entry.
std::size_t payload_bytes(const FrameBatch& batch, std::size_t r, bool list) {
    // Counts the two brackets of a list and a comma before each entry but the first. Entries of 3
    // and 5 bytes come to 2 + 3 + 1 + 5 = 11.
    std::size_t bytes = list ? 2 : 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        if (!batch.sees[r][i]) continue;
        bytes += batch.entries[i].json.size() + (n++ > 0 ? 1 : 0);
    }
    // Zero, and not the 2 bytes of an empty list, tells send_frame that this receiver may hear of
    // nothing in the batch and gets no frame.
    return n == 0 ? 0 : bytes;
}

// Has to come out exactly as long as payload_bytes says, because the broker decides about room by
// that number before the text exists. Without `list` the batch holds a single entry, so no comma
// is written.
std::string payload_text(const FrameBatch& batch, std::size_t r, bool list) {
    std::string out;
    out.reserve(payload_bytes(batch, r, list));
    if (list) out += '[';
    bool first = true;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        if (!batch.sees[r][i]) continue;
        if (!std::exchange(first, false)) out += ',';
        out += batch.entries[i].json;
    }
    if (list) out += ']';
    return out;
}

// How often a frame's sender looks again at receivers that had no room: their writers take
// frames on their own threads.
constexpr auto kOfferAgain = std::chrono::milliseconds(10);

// Sends the batch as one frame to each receiver that may hear of some of it, on each
// destination in turn, offered again while a receiver's sessions make room: the next frame's
// entries are made only once this one has gone. Receivers that have room get the frame at once,
// whoever else is waited for.
runtime::Task<void> send_frame(const broker::StompBroker& broker, const BookEvent& event,
                               std::vector<EventReceiver>& receivers, const FrameBatch& batch) {
    // A destination is finished for all receivers before the next begins, so a user subscribed to
    // two gets the frame on both.
    for (const auto& destination : event.destinations) {
        std::vector<std::size_t> pending;
        for (std::size_t r = 0; r < receivers.size(); ++r) {
            if (payload_bytes(batch, r, event.list) == 0) continue;
            // Needed for each destination as well as for each frame: sessions marked as having it
            // on the previous destination would otherwise be passed over on this one.
            receivers[r].patience.next_frame();
            pending.push_back(r);
        }
        while (!pending.empty()) {
            std::vector<std::size_t> still;
            for (const auto r : pending) {
                // Refers to the batch instead of copying it. That holds because the offer is
                // awaited here, and the caller leaves the batch alone until send_frame has
                // returned.
                auto make = [&batch, r, list = event.list] { return payload_text(batch, r, list); };
                auto offering = broker.offer_to_user(receivers[r].user_id, destination, payload_bytes(batch, r, event.list),
                                                     std::move(make), receivers[r].patience);
                // False means that some session of the user still waits for room. Only such users
                // are offered the frame again, and their patience remembers which sessions have it
                // already.
                if (!co_await std::move(offering)) still.push_back(r);
            }
            pending = std::move(still);
            // Rests only when someone is left waiting. The wait has an end because the broker ends
            // sessions whose patience has run out, after which the offer counts as done.
            if (!pending.empty()) co_await runtime::sleep_for(kOfferAgain);
        }
    }
}

// Whether it went to its end (an event that had nobody to tell did): a failure ends the job.
runtime::Task<bool> run_book_event(std::shared_ptr<const EventPublisher::Shared> self, BookEvent event,
                                   std::vector<std::int64_t> ids) {
    // Nothing to tell counts as success, so a job goes on to its next event.
    if (ids.empty() || !event.make) co_return true;
    std::vector<std::int64_t> listening;
    for (const auto& destination : event.destinations) {
        auto asking = self->broker.listening_users(destination);
        for (const auto user : co_await std::move(asking)) listening.push_back(user);
    }
    // Each destination's list is ascending, but joined they are not: 2, 5 and 3, 5 give 2, 5, 3,
    // 5. Sorting and removing repeats makes it 2, 3, 5, which the binary searches need and which
    // keeps a user of two destinations from becoming two receivers.
    std::sort(listening.begin(), listening.end());
    listening.erase(std::unique(listening.begin(), listening.end()), listening.end());
    if (listening.empty()) co_return true;

    std::vector<EventReceiver> receivers;
    std::exception_ptr failure;
    try {
        // Refers to locals of this coroutine, which stay in its frame while the read is awaited.
        auto job = [&](core::db::Connection& c) { return event_receivers(c, event.audience, listening); };
        receivers = co_await self->db.read(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log::error(kEventsTarget, "Failed to fetch users for library broadcast", {{"error", runtime::error_text(failure)}});
        co_return false;
    }
    if (receivers.empty()) co_return true;

    // One column for each receiver; from here on the receivers must be neither reordered nor
    // removed, as everything about them goes by index.
    FrameBatch batch(receivers.size());
    // Books are made in numbers that the largest entry of the last ones would fit in what is left
    // of the frame, the first alone; kMaxEntriesMadeAtOnce bounds what small entries before
    // large ones can make be made at once.
    std::size_t largest = kMaxListFrameBytes;
    // Index of the first book not yet taken into a chunk.
    std::size_t next = 0;
    while (next < ids.size()) {
        // An event of one record a frame makes up to a frame's worth of them at once too.
        const std::size_t room = kMaxListFrameBytes - (event.list ? std::min(batch.bytes, kMaxListFrameBytes) : 0);
        // With 60000 bytes of room and a largest entry of 500, 120 books are made, if the cap
        // allows it. The lower limit of 1 keeps the loop moving when the frame is full or the
        // entry is larger than the room, and the inner maximum avoids a division by zero when the
        // last entries had no text.
        const std::size_t count =
            std::clamp<std::size_t>(room / std::max<std::size_t>(largest, 1), 1, kMaxEntriesMadeAtOnce);
        // A view into `ids`, which is not changed while the event runs; the last chunk is cut to
        // what remains.
        const std::span<const std::int64_t> chunk(ids.data() + next, std::min(count, ids.size() - next));
        next += chunk.size();
        std::vector<BookListEntry> entries;
        std::vector<std::unordered_set<std::int64_t>> hears;
        try {
            auto job = [&](core::db::Connection& c) {
                // Rights and entries come from the same read. Restrictions, and for
                // ToEntryLibraries the books' libraries, are looked up anew for each chunk, while
                // the administrator flag and the assigned libraries stay as they were read at the
                // start.
                hears = hearing(c, event.audience, receivers, chunk);
                // Only the books some receiver may hear of are made.
                std::vector<std::int64_t> wanted;
                for (const auto id : chunk) {
                    if (std::any_of(hears.begin(), hears.end(), [id](const auto& set) { return set.contains(id); })) {
                        wanted.push_back(id);
                    }
                }
                // The maker may return fewer entries than it was asked for, so they are matched to
                // receivers by their book id below and not by position.
                if (!wanted.empty()) entries = event.make(c, wanted);
            };
            co_await self->db.read(std::move(job));
        } catch (const EventAbandoned&) {
            // Ends the job without a log line. Frames sent before stay sent; entries gathered but
            // not yet sent are dropped.
            co_return false;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::warn(kEventsTarget, "Skipping book event: its entries could not be made",
                      {{"destination", event.destinations.empty() ? std::string() : event.destinations.front()},
                       {"error", runtime::error_text(failure)}});
            co_return false;
        }
        self->entries_made += entries.size();
        // Measured afresh from this chunk. A chunk without entries says nothing about size, so the
        // earlier value stands.
        if (!entries.empty()) largest = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            largest = std::max(largest, entries[i].json.size());
            // One more byte than the JSON, for the comma or the closing bracket after it.
            const std::size_t adds = entries[i].json.size() + 1;
            // The sum with the last 1, for the opening bracket, is the exact length of the array
            // holding all entries: sizes 3 and 5 give 4 + 6 + 1 = 11. The batch goes out before
            // the entry that would pass the limit. An entry too large by itself still goes, alone
            // in its frame, since an empty batch is never sent. Without `list` each entry gets its
            // own frame.
            if (!batch.empty() && (!event.list || batch.bytes + adds + 1 > kMaxListFrameBytes)) {
                auto sending = send_frame(self->broker, event, receivers, batch);
                co_await std::move(sending);
                batch.clear();
            }
            batch.bytes += adds;
            batch.entries.push_back(std::move(entries[i]));
            // Copied for each entry now, because a batch can hold entries of several chunks while
            // `hears` covers just the present one.
            for (std::size_t r = 0; r < receivers.size(); ++r) {
                batch.sees[r].push_back(hears[r].contains(batch.entries.back().book_id));
            }
        }
    }
    // The last frame is rarely full, and nothing in the loop would send it.
    if (!batch.empty()) {
        auto sending = send_frame(self->broker, event, receivers, batch);
        co_await std::move(sending);
    }
    co_return true;
}

// Call with `lanes_mutex` held. The ids of the running job are not counted, as it has left the
// lane.
std::size_t held_ids(const FanOutLane& lane) {
    std::size_t n = 0;
    for (const auto& job : lane.waiting) n += job.ids.size();
    return n;
}

// Takes the later job's ids into the waiting one of its kind, each once.
void absorb(FanOutJob& waiting, std::vector<std::int64_t> later) {
    // Merging 9, 2 into a waiting 4, 9 gives 4, 9, 2, or 2, 4, 9 when the job is ascending.
    std::unordered_set<std::int64_t> seen(waiting.ids.begin(), waiting.ids.end());
    for (const auto id : later) {
        if (seen.insert(id).second) waiting.ids.push_back(id);
    }
    if (waiting.ascending) std::sort(waiting.ids.begin(), waiting.ids.end());
}

// Runs the lane's jobs in turn until none waits; the lane goes with the last.
runtime::Task<void> drain_lane(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t actor) {
    for (;;) {
        // Moved out of the lane so that the job can run without the lock.
        FanOutJob job;
        {
            std::lock_guard guard(self->lanes_mutex);
            auto found = self->lanes.find(actor);
            if (found == self->lanes.end()) co_return;
            if (found->second.waiting.empty()) {
                // The lane is removed under the same lock that found it empty. A job queued at
                // that moment either is seen here or finds no lane and starts a new drain; checked
                // and removed in two steps, a job could be left with nobody to run it.
                self->lanes.erase(found);
                co_return;
            }
            job = std::move(found->second.waiting.front());
            found->second.waiting.pop_front();
        }
        // An event that fails ends its job: what follows it reports on the same books.
        for (auto& event : job.events) {
            // Stays false when the event throws, so an exception ends the job just as a reported
            // failure does.
            bool ran = false;
            // The lambda is a coroutine that uses its captures after suspending, so it must be a
            // named object that outlives the task made from it. The ids are copied for each event,
            // as the job's next one needs them too.
            auto running = [&]() -> runtime::Task<void> {
                auto event_run = run_book_event(self, std::move(event), job.ids);
                ran = co_await std::move(event_run);
            };
            auto task = running();
            // Turns an exception into a value. Were it to leave this function, the lane would stay
            // in the map without a drain, and later jobs of the same user would wait in it
            // forever.
            if (const auto failure = co_await runtime::failure_of(std::move(task))) {
                log::warn(kEventsTarget, "Live event failed", {{"kind", job.kind}, {"error", runtime::error_text(failure)}});
            }
            if (!ran) break;
        }
    }
}

// Asks the broker alone and reads no database. It may say yes for listeners who turn out to have
// no right to the event; run_book_event sorts that out.
runtime::Task<bool> any_listener(std::shared_ptr<const EventPublisher::Shared> self,
                                 const std::vector<BookEvent>& events) {
    for (const auto& event : events) {
        for (const auto& destination : event.destinations) {
            auto asking = self->broker.listening_users(destination);
            const auto listening = co_await std::move(asking);
            // For an event to one user, other people listening on the destination do not count.
            if (const auto* to_user = std::get_if<ToUser>(&event.audience)) {
                if (std::binary_search(listening.begin(), listening.end(), to_user->user_id)) co_return true;
            } else if (!listening.empty()) {
                co_return true;
            }
        }
    }
    co_return false;
}

runtime::Task<void> queue_in(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t actor, FanOutJob job) {
    if (job.ids.empty() || job.events.empty()) co_return;
    auto asking = any_listener(self, job.events);
    // With nobody listening the job is dropped, not kept: a browser that subscribes later does not
    // get it.
    if (!co_await std::move(asking)) co_return;
    bool start = false;
    {
        std::lock_guard guard(self->lanes_mutex);
        auto [lane, fresh] = self->lanes.try_emplace(actor);
        // Only the call that created the lane starts a drain. An existing lane has one already,
        // even while nothing waits in it because its last job is running.
        start = fresh;
        auto same = std::find_if(lane->second.waiting.begin(), lane->second.waiting.end(),
                                 [&](const FanOutJob& waiting) { return waiting.kind == job.kind; });
        if (same != lane->second.waiting.end()) {
            // Only the ids are taken over. The later job's events are discarded in favour of the
            // waiting ones, so jobs of the same kind must carry events that mean the same.
            absorb(*same, std::move(job.ids));
        } else {
            lane->second.waiting.push_back(std::move(job));
        }
    }
    // Done after the lock is released: drain_lane takes the same mutex, which is not recursive.
    if (start) {
        auto spawning = runtime::spawn_here(drain_lane(self, actor), "live event fan-out");
        co_await std::move(spawning);
    }
}

// The JSON of an entry is the bare number, so a list frame of books 7 and 12 reads [7,12].
std::vector<BookListEntry> id_entries(std::span<const std::int64_t> book_ids) {
    std::vector<BookListEntry> entries;
    entries.reserve(book_ids.size());
    for (const auto id : book_ids) entries.push_back({id, std::to_string(id)});
    return entries;
}

// A maker that hands out entries made already, looked up by book id.
EntryMaker made_entries(std::vector<BookListEntry> entries) {
    // Shared so that copies of the maker use one map. Of two entries for the same book, the first
    // is kept.
    auto by_id = std::make_shared<std::unordered_map<std::int64_t, BookListEntry>>();
    for (auto& entry : entries) by_id->try_emplace(entry.book_id, std::move(entry));
    return [by_id](core::db::Connection&, std::span<const std::int64_t> ids) {
        std::vector<BookListEntry> out;
        for (const auto id : ids) {
            // Handed out as a copy, leaving the map whole for a later call; an id without an entry
            // is skipped.
            if (const auto found = by_id->find(id); found != by_id->end()) out.push_back(found->second);
        }
        return out;
    };
}

std::vector<std::int64_t> ids_of(const std::vector<BookListEntry>& entries) {
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.book_id);
    return ids;
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_nanos) {
    std::int64_t seconds = unix_nanos / 1'000'000'000;
    std::int64_t nanos = unix_nanos % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 it is
    // moved to second -1 with 999999999 nanoseconds, giving 1969-12-31T23:59:59.999999999+00:00.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Writes into the caller's own `tm`, where gmtime would use a buffer shared between threads.
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing, and is left out when
    // zero: 500000000 gives .500 and 250000 gives .000250.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        }
        out += buf;
    }
    out += "+00:00";
    return out;
}

LogNotification LogNotification::new_info(std::string message) {
    auto now = std::chrono::system_clock::now();
    // The cast fixes the unit, as the tick of the system clock differs between platforms.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return LogNotification{rfc3339_utc(nanos), std::move(message), "INFO"};
}

EventPublisher::EventPublisher(broker::StompBroker broker, core::db::Database db)
    : shared_(std::make_shared<const Shared>(std::move(broker), std::move(db))) {}

// Null for a publisher without a shared record. The pointer is borrowed and lasts only as long as
// that record does.
const broker::StompBroker* EventPublisher::broker() const { return shared_ ? &shared_->broker : nullptr; }

void EventPublisher::log_serialize_failure(std::string_view message, std::string_view error) {
    log::error(kEventsTarget, message, {{"error", error}});
}

runtime::Task<void> EventPublisher::publish_log(std::string message) const {
    return broadcast_to_admins(std::string(kLog), LogNotification::new_info(std::move(message)));
}

// The operations run on their own copy of the shared record, so an event outlives the
// publisher handle it was raised on (a handle copied into a request that has since ended).
runtime::Task<void> EventPublisher::send_json_to_user(std::int64_t user_id, std::string destination,
                                                      std::optional<std::string> json) const {
    // Absent JSON means that there is nothing to send, and the caller still gets a task to await.
    if (!shared_ || !json) return noop();
    return shared_->broker.send_to_user(user_id, std::move(destination), std::move(*json));
}

namespace {
// Holds the shared record, as the other operations do.
runtime::Task<void> end_sessions_in(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t user_id,
                                    std::optional<std::string> error_message) {
    auto ending = self->broker.end_user_sessions(user_id, std::move(error_message));
    const std::size_t ended = co_await std::move(ending);
    // Silent when the user had no session, so the log shows only changes that reached a live
    // connection.
    if (ended != 0) log::info(kEventsTarget, "Ended live sessions of a changed account", {{"user_id", user_id}, {"sessions", ended}});
}
}  // namespace

runtime::Task<void> EventPublisher::end_user_sessions(std::int64_t user_id, std::optional<std::string> error_message) const {
    if (!shared_) return noop();
    return end_sessions_in(shared_, user_id, std::move(error_message));
}

runtime::Task<void> EventPublisher::broadcast_json(std::string topic, std::optional<std::string> json) const {
    if (!shared_ || !json) return noop();
    return shared_->broker.broadcast(std::move(topic), std::move(*json));
}

runtime::Task<void> EventPublisher::broadcast_json_to_admins(std::string destination, std::optional<std::string> json) const {
    if (!shared_ || !json) return noop();
    // No library is given, which leaves administrators as the only receivers.
    return Shared::fan_out(shared_, std::nullopt, std::move(destination), std::move(*json),
                           "Failed to fetch users for admin broadcast");
}

runtime::Task<void> EventPublisher::broadcast_json_to_library(std::int64_t library_id, std::string destination,
                                                              std::optional<std::string> json) const {
    if (!shared_ || !json) return noop();
    return Shared::fan_out(shared_, library_id, std::move(destination), std::move(*json),
                           "Failed to fetch users for library broadcast");
}

runtime::Task<void> EventPublisher::broadcast_json_about_book(std::int64_t library_id, std::int64_t book_id,
                                                              std::string destination, std::optional<std::string> json) const {
    if (!shared_ || !json) return noop();
    // The book id makes the fan-out apply content restrictions too, so an assigned user from whom
    // the book is hidden is not told of it.
    return Shared::fan_out(shared_, library_id, std::move(destination), std::move(*json),
                           "Failed to fetch users for library broadcast", book_id);
}

namespace {

runtime::Task<bool> has_listeners_in(std::shared_ptr<const EventPublisher::Shared> self, std::string destination) {
    auto asking = self->broker.listening_users(std::move(destination));
    co_return !(co_await std::move(asking)).empty();
}

runtime::Task<bool> no() { co_return false; }

runtime::Task<BookAudience> audience_of(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t library_id,
                                        std::vector<std::int64_t> book_ids) {
    // Looks at listeners of the removal destination, as that is where notify_books_removed sends
    // to this audience. It is fixed from here on: someone who subscribes afterwards is not added.
    auto asking = self->broker.listening_users(std::string(kBooksRemove));
    auto listening = co_await std::move(asking);
    if (listening.empty()) co_return BookAudience{};
    auto reading = EventPublisher::Shared::audience_or_log(*self, library_id, std::move(book_ids), std::move(listening),
                                                           "Failed to fetch users for library broadcast");
    auto receivers = co_await std::move(reading);
    // A failed read, already logged, looks to the caller like an audience of nobody.
    co_return receivers ? std::move(*receivers) : BookAudience{};
}

runtime::Task<BookAudience> no_audience() { co_return BookAudience{}; }

// Runs the event at once, outside the lanes, so it is neither merged with queued jobs nor ordered
// among them. The result is dropped because no further event depends on it.
runtime::Task<void> run_to_end(std::shared_ptr<const EventPublisher::Shared> self, BookEvent event,
                               std::vector<std::int64_t> ids) {
    auto running = run_book_event(std::move(self), std::move(event), std::move(ids));
    co_await std::move(running);
}

runtime::Task<void> removed_to_each(std::shared_ptr<const EventPublisher::Shared> self, BookAudience audience, std::int64_t actor) {
    for (auto& receiver : audience) {
        // ToUser sends the ids without another check of rights, which were settled when the
        // audience was read.
        BookEvent event{{std::string(kBooksRemove)}, ToUser{receiver.user_id}, true, [](core::db::Connection&, std::span<const std::int64_t> ids) {
                            return id_entries(ids);
                        }};
        // The user id in the kind keeps the lists apart: two receivers may see different books,
        // and merging their jobs would tell one of them about the other's.
        FanOutJob job{"books-removed-to-user:" + std::to_string(receiver.user_id), {}, std::move(receiver.book_ids)};
        job.events.push_back(std::move(event));
        auto queueing = queue_in(self, actor, std::move(job));
        co_await std::move(queueing);
    }
}

}  // namespace

runtime::Task<bool> EventPublisher::has_listeners(std::string destination) const {
    if (!shared_) return no();
    return has_listeners_in(shared_, std::move(destination));
}

runtime::Task<void> EventPublisher::send_book_event(BookEvent event, std::vector<std::int64_t> book_ids) const {
    if (!shared_) return noop();
    // The task ends when the last frame has been taken or its receivers are gone, so the caller
    // waits for slow browsers too; queue_book_events leaves that wait to the lane.
    return run_to_end(shared_, std::move(event), std::move(book_ids));
}

runtime::Task<void> EventPublisher::queue_book_events(std::int64_t actor, std::string kind, std::vector<BookEvent> events,
                                                      std::vector<std::int64_t> book_ids, bool ascending) const {
    if (!shared_) return noop();
    return queue_in(shared_, actor, FanOutJob{std::move(kind), std::move(events), std::move(book_ids), ascending});
}

runtime::Task<void> EventPublisher::broadcast_json_book_list(std::int64_t library_id, std::string destination,
                                                             std::optional<std::vector<BookListEntry>> entries) const {
    if (!shared_ || !entries || entries->empty()) return noop();
    // Must come before the next statement, which moves the entries into the maker.
    auto ids = ids_of(*entries);
    BookEvent event{{std::move(destination)}, ToLibrary{library_id}, true, made_entries(std::move(*entries))};
    return run_to_end(shared_, std::move(event), std::move(ids));
}

runtime::Task<void> EventPublisher::send_json_book_list(std::int64_t user_id, std::string destination,
                                                        std::optional<std::vector<BookListEntry>> entries) const {
    if (!shared_ || !entries || entries->empty()) return noop();
    auto ids = ids_of(*entries);
    BookEvent event{{std::move(destination)}, ToUser{user_id}, true, made_entries(std::move(*entries))};
    return run_to_end(shared_, std::move(event), std::move(ids));
}

runtime::Task<void> EventPublisher::notify_books_removed(std::int64_t library_id, std::vector<std::int64_t> book_ids,
                                                         std::int64_t actor) const {
    if (!shared_ || book_ids.empty()) return noop();
    BookEvent event{{std::string(kBooksRemove)}, ToLibrary{library_id}, true,
                    [](core::db::Connection&, std::span<const std::int64_t> ids) { return id_entries(ids); }};
    // One kind for each library, such as books-removed:5, so that removals merge within a library
    // and never across two, whose audiences differ.
    FanOutJob job{"books-removed:" + std::to_string(library_id), {}, std::move(book_ids)};
    job.events.push_back(std::move(event));
    return queue_in(shared_, actor, std::move(job));
}

runtime::Task<BookAudience> EventPublisher::book_audience(std::int64_t library_id, std::vector<std::int64_t> book_ids) const {
    if (!shared_ || book_ids.empty()) return no_audience();
    return audience_of(shared_, library_id, std::move(book_ids));
}

runtime::Task<void> EventPublisher::notify_books_removed(BookAudience audience, std::int64_t actor) const {
    if (!shared_ || audience.empty()) return noop();
    return removed_to_each(shared_, std::move(audience), actor);
}

std::uint64_t EventPublisher::entries_made() const { return shared_ ? shared_->entries_made.load() : 0; }

FanOutLoad EventPublisher::fan_out_load() const {
    FanOutLoad load;
    if (!shared_) return load;
    // Held for the whole count, so the three numbers belong to the same moment. A user with one
    // job running and two waiting, of 3 and 4 ids, adds 1 lane, 2 waiting jobs and 7 ids.
    std::lock_guard guard(shared_->lanes_mutex);
    load.lanes = shared_->lanes.size();
    for (const auto& [actor, lane] : shared_->lanes) {
        load.waiting += lane.waiting.size();
        load.ids += held_ids(lane);
    }
    return load;
}

}  // namespace folioark::stomp::events
