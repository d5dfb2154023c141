#pragma once
// Whether a store holds the object a record name names: pictures, sidecars, fonts and icons are
// written under a version key of their name (core/blob/object_key.hpp), older ones under the
// name itself. For the tests that look at what a change left in the store.

#include "core/blob/blob_store.hpp"
#include "core/blob/object_key.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace folioark::core::blob::testing {

inline runtime::Task<bool> holds_named(const BlobStore& store, std::string name) {
    if (co_await store.exists(name)) co_return true;
    auto listing = store.list_prefix(name.substr(0, name.rfind('/') + 1));
    while (auto item = co_await listing.next()) {
        if (name_of_version_key(item->location) == name) co_return true;
    }
    co_return false;
}

// The file of a local store that holds the object named `name`: the name itself, else the
// newest version of it; the name's path when there is none.
inline std::filesystem::path named_file(const std::filesystem::path& root, const std::string& name) {
    if (std::filesystem::exists(root / name)) return root / name;
    const auto slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    std::optional<std::filesystem::path> newest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root / dir, ec)) {
        if (name_of_version_key(dir + entry.path().filename().string()) != name) continue;
        if (!newest || std::filesystem::last_write_time(entry.path()) > std::filesystem::last_write_time(*newest)) {
            newest = entry.path();
        }
    }
    return newest.value_or(root / name);
}

// Whether a local store's directory holds the object named `name`.
inline bool holds_named_file(const std::filesystem::path& root, const std::string& name) {
    return std::filesystem::exists(named_file(root, name));
}

}  // namespace folioark::core::blob::testing
