/*
 * Ties the JSON bodies of the two requests to plain structs: each json_record pairs a camelCase
 * key with a member, and the kind is read from the texts json_enum_texts gives. That function
 * stands in the enum's own namespace so that argument-dependent lookup can find it.
 */
#pragma once
// The bodies of the catalogue-wide consolidation and deletion of metadata values.

#include "core/repository/metadata_consolidation.hpp"
#include "platform/json/record.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository::metadata_values {
// The kinds as the web client names them.
constexpr auto json_enum_texts(MetadataType) {
    // Texts pair with enumerators by position alone, so reordering or adding a kind must be done
    // in both places.
    return std::to_array<std::string_view>({"authors", "categories", "moods", "tags", "series", "publishers", "languages"});
}
}  // namespace folioark::core::repository::metadata_values

namespace folioark::api::metadata_manage {

using core::repository::metadata_values::MetadataType;

// One old value with one target is a rename, several with one target a merge, one with several
// targets a split.
struct MergeMetadataRequest {
    MetadataType metadata_type{};
    std::vector<std::string> target_values;
    std::vector<std::string> values_to_merge;

    static constexpr auto json_record() {
        using S = MergeMetadataRequest;
        return json::record("MergeMetadataRequest", json::required("metadataType", &S::metadata_type),
                            json::required("targetValues", &S::target_values),
                            json::required("valuesToMerge", &S::values_to_merge));
    }
};

struct DeleteMetadataRequest {
    MetadataType metadata_type{};
    std::vector<std::string> values_to_delete;

    static constexpr auto json_record() {
        using S = DeleteMetadataRequest;
        return json::record("DeleteMetadataRequest", json::required("metadataType", &S::metadata_type),
                            json::required("valuesToDelete", &S::values_to_delete));
    }
};

}  // namespace folioark::api::metadata_manage
