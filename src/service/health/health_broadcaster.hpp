#pragma once
// The library-health broadcaster: every 30 seconds it takes the health of every library and,
// when the map changed since the last round, sends each user the part of it that covers the
// libraries that user may see, on "/topic/library-health". A library's existence is nobody's
// business who may not see it, so no subscriber is sent the whole map.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "platform/runtime/runtime.hpp"
#include "stomp/events.hpp"

#include <chrono>
#include <cstdint>
#include <map>

namespace folioark::service::health {

inline constexpr std::chrono::seconds health_broadcast_interval{30};

// One round: sends `current` to every user (filtered) unless it equals `last`, which then
// becomes `current`. Never fails.
runtime::Task<void> broadcast_health_once(const core::db::Database& db, const stomp::events::EventPublisher& events,
                                          const std::map<std::int64_t, bool>& current,
                                          std::map<std::int64_t, bool>& last);

// Started once by `serve`; runs until the process ends.
void spawn_health_broadcaster(const runtime::Executor& executor, core::db::Database db, core::blob::BlobStoreHandle store,
                              stomp::events::EventPublisher events);

}  // namespace folioark::service::health
