#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace folioark::media::test {

inline std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(FOLIOARK_SOURCE_DIR) / "tests/media/fixtures" / relative;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace folioark::media::test
