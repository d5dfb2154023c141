/*
 * Checks file hashing against two independent answers, the system's sha256sum tool and the
 * in-memory hash of the same bytes, then checks that paths which cannot be read end in an Io
 * error.
 */
#include "core/blob/file_hash.hpp"

#include "blob_test_support.hpp"
#include "core/error/api_error.hpp"

#include <cstdio>

namespace folioark::core::blob {
namespace {

using namespace testing;

// Takes the digest from the first 64 characters the tool prints, as the file name follows it; if
// the tool prints nothing, the result is empty and the comparison fails.
std::string sha256sum(const fs::path& p) {
    std::string out;
    FILE* pipe = popen(("sha256sum " + p.string()).c_str(), "r");
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return out.substr(0, 64);
}

TEST(FileHash, MatchesSha256sumAcrossTheBlockBoundary) {
    TempDir dir;
    // Empty, one byte either side of 65536 and exactly on it, then 200001, which is three full
    // blocks and 3393 bytes over.
    for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{200001}}) {
        auto data = pattern_bytes(size, 11);
        auto path = dir.path / ("f" + std::to_string(size));
        write_file(path, data);
        auto hex = sha256_file_hex(path.string());
        EXPECT_EQ(hex, sha256sum(path)) << size;
        EXPECT_EQ(hex, sha256_hex(data)) << size;
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The explicit length 3 keeps the leading NUL, and each byte must give two digits, so 0x0f
    // becomes "0f".
    EXPECT_EQ(digest_to_hex(std::string("\x00\x0f\xa0", 3)), "000fa0");
}

TEST(FileHash, UnreadablePathsAreIoErrors) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string path;
        std::string text;  // empty: any
    };
    std::vector<Case> cases = {
        {"directory", dir.path.string(), ""},
        {"missing", (dir.path / "none").string(), "I/O error: No such file or directory"},
        {"nul_in_path", std::string("a\0b", 3), "I/O error: file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        try {
            sha256_file_hex(c.path);
            ADD_FAILURE() << c.name << " hashed";
        } catch (const ApiError& e) {
            EXPECT_EQ(e.kind(), ApiErrorKind::Io) << c.name;
            if (!c.text.empty()) { EXPECT_EQ(e.text(), c.text) << c.name; }
        }
    }
}

}  // namespace
}  // namespace folioark::core::blob
