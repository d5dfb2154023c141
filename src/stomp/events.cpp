#include "stomp/events.hpp"

#include "core/query/content_restrictions.hpp"
#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "platform/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace folioark::stomp::events {

namespace {

constexpr std::string_view kEventsTarget = "folioark_stomp::events";

runtime::Task<void> noop() { co_return; }

namespace repo = core::repository;

}  // namespace

struct EventPublisher::Shared {
    broker::StompBroker broker;
    core::db::Database db;

    // Who receives an event, in ascending user id, each with the books of `book_ids` it may
    // hear of: administrators, and when `library_id` is given also the users assigned to that
    // library. With `book_ids` given, a user whose content restrictions hide every one of them
    // is left out and the others get only the ids they may see, in the order given; without
    // it, each receiver's list is empty. A user whose permissions, assignments or restrictions
    // cannot be read is skipped; a failure to read the users throws.
    static runtime::Task<BookAudience> audience(core::db::Database db, std::optional<std::int64_t> library_id,
                                                std::optional<std::vector<std::int64_t>> book_ids) {
        auto job = [library_id, &book_ids](core::db::Connection& c) {
            BookAudience out;
            for (const auto& user : repo::user::find_all(c)) {
                try {
                    auto permissions = repo::permissions::find_by_user_id(c, user.id);
                    const bool admin = permissions && permissions->permission_admin;
                    bool receives = admin;
                    if (!receives && library_id) {
                        for (const auto& library : repo::user_library::find_libraries_for_user(c, user.id)) {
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
                            visible = *book_ids;
                        } else {
                            const auto allowed_ids = core::query::content_restriction::filter_allowed_book_ids(c, user.id, *book_ids);
                            const std::unordered_set<std::int64_t> allowed(allowed_ids.begin(), allowed_ids.end());
                            for (const auto id : *book_ids) {
                                if (allowed.contains(id)) visible.push_back(id);
                            }
                        }
                        if (visible.empty()) continue;
                    }
                    out.push_back({user.id, std::move(visible)});
                } catch (const std::exception&) {
                    // This user misses the event; the others still get it.
                }
            }
            return out;
        };
        auto reading = db.read(std::move(job));
        co_return co_await std::move(reading);
    }

    static runtime::Task<std::optional<BookAudience>> audience_or_log(const Shared& self, std::optional<std::int64_t> library_id,
                                                                      std::optional<std::vector<std::int64_t>> book_ids,
                                                                      std::string_view fetch_failure) {
        std::exception_ptr failure;
        try {
            auto reading = audience(self.db, library_id, std::move(book_ids));
            co_return co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        log::error(kEventsTarget, fetch_failure, {{"error", runtime::error_text(failure)}});
        co_return std::nullopt;
    }

    static runtime::Task<void> fan_out(std::shared_ptr<const Shared> self, std::optional<std::int64_t> library_id,
                                       std::string destination, std::string json, std::string_view fetch_failure,
                                       std::optional<std::int64_t> book_id = std::nullopt) {
        std::optional<std::vector<std::int64_t>> ids;
        if (book_id) ids = std::vector<std::int64_t>{*book_id};
        auto reading = audience_or_log(*self, library_id, std::move(ids), fetch_failure);
        auto receivers = co_await std::move(reading);
        if (!receivers) co_return;
        for (auto& receiver : *receivers) {
            auto sending = self->broker.send_to_user(receiver.user_id, destination, json);
            co_await std::move(sending);
        }
    }

    // Each receiver gets the JSON arrays of the entries of the books it may see, in frames of at
    // most kMaxListFrameBytes of entries. Before each frame after the first, the receiver's
    // sessions are given time to make room for it (while they take frames, until kListPatience
    // from the start), so a browser that reads takes a long list whole; one that does not is
    // then ended by its bound.
    static runtime::Task<void> send_lists(std::shared_ptr<const Shared> self, BookAudience receivers, std::string destination,
                                          std::vector<BookListEntry> entries) {
        std::unordered_map<std::int64_t, const std::string*> by_id;
        for (const auto& entry : entries) by_id.emplace(entry.book_id, &entry.json);
        const auto deadline = std::chrono::steady_clock::now() + kListPatience;
        for (auto& receiver : receivers) {
            std::string list = "[";
            bool first = true;
            const auto flush = [&]() -> runtime::Task<void> {
                if (list.size() == 1) co_return;
                list += ']';
                if (!std::exchange(first, false)) {
                    auto waiting = self->broker.wait_for_room(receiver.user_id, list.size(), deadline);
                    co_await std::move(waiting);
                }
                auto sending = self->broker.send_to_user(receiver.user_id, destination, std::exchange(list, "["));
                co_await std::move(sending);
            };
            for (const auto id : receiver.book_ids) {
                const auto found = by_id.find(id);
                if (found == by_id.end()) continue;
                if (list.size() > 1 && list.size() + found->second->size() > kMaxListFrameBytes) {
                    auto flushing = flush();
                    co_await std::move(flushing);
                }
                if (list.size() > 1) list += ',';
                list += *found->second;
            }
            auto flushing = flush();
            co_await std::move(flushing);
        }
    }
};

std::string rfc3339_utc(std::int64_t unix_nanos) {
    std::int64_t seconds = unix_nanos / 1'000'000'000;
    std::int64_t nanos = unix_nanos % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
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
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return LogNotification{rfc3339_utc(nanos), std::move(message), "INFO"};
}

EventPublisher::EventPublisher(broker::StompBroker broker, core::db::Database db)
    : shared_(std::make_shared<const Shared>(Shared{std::move(broker), std::move(db)})) {}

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
    if (!shared_ || !json) return noop();
    return shared_->broker.send_to_user(user_id, std::move(destination), std::move(*json));
}

namespace {
// Holds the shared record, as the other operations do.
runtime::Task<void> end_sessions_in(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t user_id,
                                    std::optional<std::string> error_message) {
    auto ending = self->broker.end_user_sessions(user_id, std::move(error_message));
    const std::size_t ended = co_await std::move(ending);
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
    return Shared::fan_out(shared_, library_id, std::move(destination), std::move(*json),
                           "Failed to fetch users for library broadcast", book_id);
}

namespace {

std::vector<std::int64_t> ids_of(const std::vector<BookListEntry>& entries) {
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.book_id);
    return ids;
}

runtime::Task<void> list_to_library(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t library_id,
                                    std::string destination, std::vector<BookListEntry> entries) {
    auto reading = EventPublisher::Shared::audience_or_log(*self, library_id, ids_of(entries),
                                                           "Failed to fetch users for library broadcast");
    auto receivers = co_await std::move(reading);
    if (!receivers) co_return;
    auto sending = EventPublisher::Shared::send_lists(self, std::move(*receivers), std::move(destination), std::move(entries));
    co_await std::move(sending);
}

runtime::Task<BookAudience> audience_of(std::shared_ptr<const EventPublisher::Shared> self, std::int64_t library_id,
                                        std::vector<std::int64_t> book_ids) {
    auto reading = EventPublisher::Shared::audience_or_log(*self, library_id, std::move(book_ids),
                                                           "Failed to fetch users for library broadcast");
    auto receivers = co_await std::move(reading);
    co_return receivers ? std::move(*receivers) : BookAudience{};
}

runtime::Task<BookAudience> no_audience() { co_return BookAudience{}; }

}  // namespace

runtime::Task<void> EventPublisher::broadcast_json_book_list(std::int64_t library_id, std::string destination,
                                                             std::optional<std::vector<BookListEntry>> entries) const {
    if (!shared_ || !entries || entries->empty()) return noop();
    return list_to_library(shared_, library_id, std::move(destination), std::move(*entries));
}

runtime::Task<void> EventPublisher::send_json_book_list(std::int64_t user_id, std::string destination,
                                                        std::optional<std::vector<BookListEntry>> entries) const {
    if (!shared_ || !entries || entries->empty()) return noop();
    BookAudience audience{{user_id, ids_of(*entries)}};
    return Shared::send_lists(shared_, std::move(audience), std::move(destination), std::move(*entries));
}

runtime::Task<BookAudience> EventPublisher::book_audience(std::int64_t library_id, std::vector<std::int64_t> book_ids) const {
    if (!shared_ || book_ids.empty()) return no_audience();
    return audience_of(shared_, library_id, std::move(book_ids));
}

runtime::Task<void> EventPublisher::notify_books_removed(BookAudience audience, const std::vector<std::int64_t>& book_ids) const {
    if (!shared_ || audience.empty()) return noop();
    auto entries = id_entries(book_ids);
    if (!entries) return noop();
    return Shared::send_lists(shared_, std::move(audience), std::string(kBooksRemove), std::move(*entries));
}

std::optional<std::vector<BookListEntry>> EventPublisher::id_entries(const std::vector<std::int64_t>& book_ids) const {
    return book_list_entries(book_ids, [](std::int64_t id) { return id; });
}

}  // namespace folioark::stomp::events
