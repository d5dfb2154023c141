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

namespace folioark::stomp::events {

namespace {

constexpr std::string_view kEventsTarget = "folioark_stomp::events";

runtime::Task<void> noop() { co_return; }

namespace repo = core::repository;

}  // namespace

struct EventPublisher::Shared {
    broker::StompBroker broker;
    core::db::Database db;

    // The user names that receive an event, in ascending user id: administrators, and when
    // `library_id` is given also the users assigned to that library, less those whose content
    // restrictions hide `book_id` when the event is about that book. A user whose permissions,
    // assignments or restrictions cannot be read is skipped; a failure to read the users throws.
    static runtime::Task<std::vector<std::string>> recipients(core::db::Database db, std::optional<std::int64_t> library_id,
                                                              std::optional<std::int64_t> book_id) {
        auto job = [library_id, book_id](core::db::Connection& c) {
            std::vector<std::string> names;
            for (const auto& user : repo::user::find_all(c)) {
                try {
                    auto permissions = repo::permissions::find_by_user_id(c, user.id);
                    bool receives = permissions && permissions->permission_admin;
                    if (!receives && library_id) {
                        for (const auto& library : repo::user_library::find_libraries_for_user(c, user.id)) {
                            if (library.id == *library_id) {
                                receives = true;
                                break;
                            }
                        }
                        if (receives && book_id) {
                            const std::int64_t ids[] = {*book_id};
                            receives = !core::query::content_restriction::filter_allowed_book_ids(c, user.id, ids).empty();
                        }
                    }
                    if (receives) names.push_back(user.username);
                } catch (const std::exception&) {
                    // This user misses the event; the others still get it.
                }
            }
            return names;
        };
        auto reading = db.read(std::move(job));
        co_return co_await std::move(reading);
    }

    static runtime::Task<void> fan_out(std::shared_ptr<const Shared> self, std::optional<std::int64_t> library_id,
                                       std::string destination, std::string json, std::string_view fetch_failure,
                                       std::optional<std::int64_t> book_id = std::nullopt) {
        std::vector<std::string> names;
        std::exception_ptr failure;
        try {
            names = co_await recipients(self->db, library_id, book_id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::error(kEventsTarget, fetch_failure, {{"error", runtime::error_text(failure)}});
            co_return;
        }
        for (auto& name : names) {
            auto sending = self->broker.send_to_user(std::move(name), destination, json);
            co_await std::move(sending);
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
runtime::Task<void> EventPublisher::send_json_to_user(std::string username, std::string destination,
                                                      std::optional<std::string> json) const {
    if (!shared_ || !json) return noop();
    return shared_->broker.send_to_user(std::move(username), std::move(destination), std::move(*json));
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

}  // namespace folioark::stomp::events
