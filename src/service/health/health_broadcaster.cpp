/*
 * Runs a detached loop that computes library health, compares it with the map of the previous
 * round and, on a change, sends each user a filtered copy. The loop owns the previous map and
 * lends it to each round, which updates it. Users and their rights are read afresh for every
 * broadcast, so a changed grant counts from the next one sent.
 */
#include "service/health/health_broadcaster.hpp"

#include "core/repository/permissions.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_library.hpp"
#include "service/health/library_health.hpp"
#include "platform/json/record.hpp"
#include "platform/log/log.hpp"

#include <set>
#include <string>
#include <vector>

namespace folioark::service::health {

namespace {

constexpr std::string_view kHealthBroadcasterTarget = "folioark_api::library_health";

struct LibraryHealthEvent {
    std::map<std::string, bool> library_health;

    static constexpr auto json_record() {
        using S = LibraryHealthEvent;
        return json::record("LibraryHealthEvent", json::required("libraryHealth", &S::library_health));
    }
};

// For an admin `libraries` stays empty, so test `admin` before reading it as a list of grants.
struct Recipient {
    std::int64_t user_id = 0;
    bool admin = false;
    std::set<std::int64_t> libraries;
};

std::vector<Recipient> recipients(core::db::Connection& c) {
    std::vector<Recipient> out;
    for (const auto& user : core::repository::user::find_all(c)) {
        Recipient r;
        r.user_id = user.id;
        const auto permissions = core::repository::permissions::find_by_user_id(c, user.id);
        // A user without a permissions row counts as no admin and sees only the libraries assigned
        // to them.
        r.admin = permissions && permissions->permission_admin;
        if (!r.admin) {
            const auto ids = core::repository::user_library::find_library_ids_for_user(c, user.id);
            r.libraries.insert(ids.begin(), ids.end());
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The parameters are taken by value because the coroutine outlives its caller; the references
// handed to each round point into this frame and stay valid, as each round is awaited before the
// next begins.
runtime::Task<void> broadcast_loop(core::db::Database db, core::blob::BlobStoreHandle store,
                                   stomp::events::EventPublisher events) {
    // Starts empty, so the first round that finds a library is sent as a change.
    std::map<std::int64_t, bool> last;
    for (;;) {
        co_await runtime::sleep_for(health_broadcast_interval);
        auto computing = service::health::compute_library_health(db, *store);
        const auto current = co_await std::move(computing);
        auto round = broadcast_health_once(db, events, current, last);
        co_await std::move(round);
    }
}

}  // namespace

runtime::Task<void> broadcast_health_once(const core::db::Database& db, const stomp::events::EventPublisher& events,
                                          const std::map<std::int64_t, bool>& current,
                                          std::map<std::int64_t, bool>& last) {
    if (current == last) co_return;
    // Taken over before anything is sent, so an unchanged map is not tried again, even if no one
    // was told this round.
    last = current;
    if (!events.active()) co_return;
    std::vector<Recipient> users;
    try {
        users = co_await db.read([](core::db::Connection& c) { return recipients(c); });
    } catch (const std::exception& e) {
        log::error(kHealthBroadcasterTarget, "Failed to fetch users for library health broadcast", {{"error", e.what()}});
        co_return;
    }
    for (const auto& user : users) {
        LibraryHealthEvent event;
        for (const auto& [id, healthy] : current) {
            // With {1: true, 2: false}, a user assigned only library 2 gets {"2": false}, and an
            // admin gets both.
            if (user.admin || user.libraries.contains(id)) event.library_health.emplace(std::to_string(id), healthy);
        }
        auto sending = events.send_to_user(user.user_id, std::string(stomp::events::kLibraryHealth), event);
        co_await std::move(sending);
    }
}

void spawn_health_broadcaster(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store,
                              stomp::events::EventPublisher events) {
    runtime::spawn(executor, broadcast_loop(std::move(db), std::move(store), std::move(events)), "library health");
}

}  // namespace folioark::service::health
