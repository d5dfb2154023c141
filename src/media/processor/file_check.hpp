#pragma once

#include <filesystem>

namespace folioark::media::processor {

// Opens the file for reading and closes it again: a missing or unreadable file becomes
// MediaError Io with the system's own text before any format reader sees the path.
void check_readable(const std::filesystem::path& path);

}  // namespace folioark::media::processor
