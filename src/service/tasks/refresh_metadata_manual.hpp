#pragma once
// The manual metadata refresh: the books named in the task options (or one library's live
// books), one after another, each refreshed from the online providers under the options that
// apply to it, with batch progress events to the user who started it.

#include "config/app_config.hpp"
#include "core/db/database.hpp"
#include "metadata/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "stomp/events.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::tasks {

// What the body reads of the task options.
struct ManualRefreshSelection {
    std::vector<std::int64_t> book_ids;
    std::optional<std::string> refresh_type;  // trimmed and upper-cased
    std::optional<std::int64_t> library_id;
};
ManualRefreshSelection read_manual_refresh_selection(const std::optional<std::string>& options);

// Returns the run's summary. Throws BadRequest "No book IDs provided for manual refresh" when
// the options select no book (a run that did nothing is a failure, not a success), and the
// error of a job that cannot be created.
runtime::Task<std::string> refresh_metadata_manual(std::optional<std::int64_t> user_id,
                                                   const stomp::events::EventPublisher& events,
                                                   std::optional<std::string> options, const core::db::Database& db,
                                                   const config::MetadataConfig& config, const metadata::Clock& clock,
                                                   runtime::CancellationToken cancel);

}  // namespace folioark::service::tasks
