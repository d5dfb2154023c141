/*
 * Looks a file up by binary search, so a table out of byte order could miss paths it holds.
 */
#include "api/embed/embedded_files.hpp"

#include <algorithm>

namespace folioark::api::embed {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path) {
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    // The search may stop at the next greater path.
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace folioark::api::embed
