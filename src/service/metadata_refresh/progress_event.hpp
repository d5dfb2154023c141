/*
 * Describes the state of one metadata fetch job as a plain record that also carries its own
 * mapping to JSON.
 */
#pragma once
// A metadata fetch job's progress as its events and its listing describe it.

#include "core/models/enums.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::service::metadata_refresh {

struct MetadataBatchProgressEvent {
    std::string task_id;
    // The empty braces give the enum's zero value, so a fresh event does not hold an indeterminate
    // status.
    core::models::enums::MetadataFetchTaskStatus status{};
    std::optional<std::int32_t> total;
    std::optional<std::int32_t> completed;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> message;
    bool review = false;

    // Ties each JSON name to its member. The members held in std::optional are the ones declared
    // optional, and a new member has to be listed here to be part of the record.
    static constexpr auto json_record() {
        using S = MetadataBatchProgressEvent;
        using namespace json;
        return record("MetadataBatchProgressEvent", required("taskId", &S::task_id), required("status", &S::status),
                      optional("total", &S::total), optional("completed", &S::completed),
                      required("startedAt", &S::started_at), optional("completedAt", &S::completed_at),
                      optional("message", &S::message), required("review", &S::review));
    }
};

}  // namespace folioark::service::metadata_refresh
