#pragma once
// Objects as files under a root directory: the object of store path P is the file root/P.
// Writes go to a hidden temporary file beside the target, are forced to disk and renamed into
// place, so a reader never sees half an object and a crash never leaves a truncated one.

#include "core/blob/backend.hpp"

#include <cstdint>
#include <filesystem>

namespace folioark::core::blob {

// Temporary files of unfinished writes carry this name prefix; listings skip them.
inline constexpr std::string_view kLocalPartPrefix = ".folioark-part-";

std::shared_ptr<ObjectBackend> make_local_backend(std::filesystem::path root);

// Removes, at any depth under `root`, the part files no live process is writing: those a
// process left when it died mid-write. Returns how many were removed. Blocking.
std::uint64_t remove_abandoned_parts(const std::filesystem::path& root);

}  // namespace folioark::core::blob
