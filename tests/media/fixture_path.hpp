/*
 * Builds paths into the source tree's fixture folders, reads whole files into memory and owns a
 * temporary directory for tests that must write. Each namespace has its own read_file, one
 * returning a byte vector and the other a string. Paths returned by ScratchDir::write are usable
 * only while that object lives.
 */
#pragma once
// Locates the committed fixtures of the media tests and gives each test its own
// scratch directory.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::test {

inline std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures" / relative;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty, with no error raised.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace folioark::media::test

namespace folioark::media::testing {

inline std::vector<std::string> strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

inline std::filesystem::path fixture2(std::string_view relative) {
    const char* root = std::getenv("FOLIOARK_SOURCE_DIR");
    // A value set in the environment at run time wins over the compiled-in root.
    return std::filesystem::path(root ? root : FOLIOARK_SOURCE_DIR) / "tests/media/fixtures2" / relative;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory under the system temporary directory, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("folioark-media2-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, under the surviving object.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        auto target = path_ / name;
        // A name may hold folders: "a/b.txt" needs "a" made first.
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return target;
    }

private:
    std::filesystem::path path_;
};

}  // namespace folioark::media::testing
