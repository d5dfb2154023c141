#pragma once
// The written form of a metadata update: every member always present (null when absent),
// lists as arrays even when empty, in the order the update readers take by name or by
// position. A refresh stores it as a proposal for review; sent back unchanged as the
// `metadata` of an update, it reads into the same record.

#include "core/repository/metadata_update_payload.hpp"

#include <string>

namespace folioark::service::metadata_refresh {

std::string payload_json(const core::repository::MetadataUpdatePayload& payload);
void append_comic_payload_json(std::string& out, const core::repository::ComicMetadataUpdatePayload& comic);

}  // namespace folioark::service::metadata_refresh
