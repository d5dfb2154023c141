#pragma once
// The channel count an AAC track declares in its decoder configuration. The MP4 sample
// entry's own channel field says 2 for every AAC track written by common muxers (the file
// format fixes it), so a mono audiobook would be catalogued as stereo; the
// AudioSpecificConfig inside the `esds` box carries the real layout.

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace folioark::media::mp4_chapters {

// Channels of the first sound track's first `mp4a` entry; nothing when the file has no such
// entry, the configuration cannot be read, or it defers the layout to a program element.
std::optional<std::int32_t> aac_channel_count(const std::filesystem::path& path);
std::optional<std::int32_t> aac_channel_count(const std::filesystem::path& path, core::budget::WorkBudget& budget);

// The channel configuration of an `esds` payload (version and flags included).
std::optional<std::int32_t> esds_channel_count(std::span<const std::uint8_t> esds);

}  // namespace folioark::media::mp4_chapters
