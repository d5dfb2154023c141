#pragma once
// One finished audiobook chapter and the JSON text of a chapter list, as stored in a
// book file's chapters_json column and handed to the audiobook player.

#include <cstdint>
#include <string>
#include <vector>

namespace folioark::media {

struct AudiobookChapterInfo {
    std::int32_t index = 0;
    std::string title;
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    std::int64_t duration_ms = 0;

    bool operator==(const AudiobookChapterInfo&) const = default;
};

// Compact JSON array of {"index","title","startTimeMs","endTimeMs","durationMs"} objects,
// members in that order.
std::string chapters_to_json(const std::vector<AudiobookChapterInfo>& chapters);

}  // namespace folioark::media
