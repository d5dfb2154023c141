#pragma once
// Shared helpers of the object-store tests: a runtime, a temporary directory, draining streams
// and listings, and capturing the kind and text of an ApiError.

#include "core/blob/blob_store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace folioark::core::blob::testing {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("folioark-blob-" + crypto::uuid_v4());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline std::string pattern_bytes(std::size_t n, unsigned seed = 0) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
    return out;
}

inline void write_file(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Task<std::string> drain(ObjectByteStream& stream) {
    std::string out;
    while (auto chunk = co_await stream.next()) out += *chunk;
    co_return out;
}

inline Task<std::vector<std::string>> list_keys(const BlobStore& store, std::string prefix) {
    std::vector<std::string> keys;
    auto listing = store.list_prefix(std::move(prefix));
    while (auto item = co_await listing.next()) keys.push_back(item->location);
    std::sort(keys.begin(), keys.end());
    co_return keys;
}

// The error an operation ends with; the test fails when it does not throw an ApiError.
struct Caught {
    ApiErrorKind kind = ApiErrorKind::Internal;
    std::string text;
    bool thrown = false;
};

inline Caught catch_api_error(runtime::Runtime& rt, std::function<Task<void>()> op) {
    Caught c;
    try {
        rt.block_on(op());
    } catch (const ApiError& e) {
        c = {e.kind(), e.text(), true};
    }
    return c;
}

}  // namespace folioark::core::blob::testing
