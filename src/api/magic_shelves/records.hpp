#pragma once
// The magic shelves API's records: the save and preview bodies, the magic shelf as every
// route answers it, and the preview's answer.

#include "platform/json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::magic_shelves {

// A rule may come as JSON text inside a text: its own bounds (nodes and depth, and a saved rule's
// compact size) are what limit it, so the text has the room of a whole body.
inline constexpr std::size_t max_rule_text_bytes = 2 * 1024 * 1024;

// POST /api/magic-shelves: creates without "id", updates the named shelf with it.
struct MagicShelfCreateRequest {
    std::optional<std::int64_t> id;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    nlohmann::json filter_json;  // null is a value here (refused by the filter check)
    bool is_public = false;

    static constexpr auto json_record() {
        using S = MagicShelfCreateRequest;
        using namespace json;
        return record("MagicShelfCreateRequest", optional("id", &S::id), required("name", &S::name).max_text(max_name_text_bytes),
                      defaulted("icon", &S::icon).max_text(max_name_text_bytes),
                      defaulted("iconType", &S::icon_type).max_text(max_name_text_bytes),
                      required("filterJson", &S::filter_json).max_text(max_rule_text_bytes),
                      defaulted("isPublic", &S::is_public).alias("publicShelf"));
    }
};

// POST /api/magic-shelves/preview.
struct MagicShelfPreviewRequest {
    nlohmann::json filter_json;
    std::optional<std::int64_t> sample_size;

    static constexpr auto json_record() {
        using S = MagicShelfPreviewRequest;
        using namespace json;
        return record("MagicShelfPreviewRequest", required("filterJson", &S::filter_json).max_text(max_rule_text_bytes),
                      defaulted("sampleSize", &S::sample_size));
    }
};

struct MagicShelfDto {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    std::string filter_json;
    bool is_public = false;
    bool public_shelf = false;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = MagicShelfDto;
        using namespace json;
        return record("MagicShelfDto", required("id", &S::id), required("userId", &S::user_id),
                      required("name", &S::name), optional("icon", &S::icon), optional("iconType", &S::icon_type),
                      required("filterJson", &S::filter_json), required("isPublic", &S::is_public),
                      required("publicShelf", &S::public_shelf), required("createdAt", &S::created_at),
                      required("updatedAt", &S::updated_at));
    }
};

struct MagicShelfPreviewResponse {
    std::int64_t count = 0;
    std::vector<std::int64_t> sample_ids;

    static constexpr auto json_record() {
        using S = MagicShelfPreviewResponse;
        return json::record("MagicShelfPreviewResponse", json::required("count", &S::count),
                            json::required("sampleIds", &S::sample_ids));
    }
};

}  // namespace folioark::api::magic_shelves
