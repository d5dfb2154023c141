// KOReader's sampled MD5 of a file, checked against Python's hashlib reading the same samples
// (1,024 bytes at 0 and at 1024 * 4^k, up to the end), for sizes around each sample edge.

#include "service/koreader/document_id.hpp"

#include "core/blob/document_samples.hpp"
#include "core/repository/book_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace folioark::service::koreader {
namespace {

using folioark::testing::run_process;
using folioark::testing::TempDir;

constexpr const char* reference = R"(
import hashlib, os, sys
for path in sys.argv[1:]:
    size = os.path.getsize(path)
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for off in [0] + [1024 << (2 * k) for k in range(11)]:
            if off >= size:
                break
            f.seek(off)
            h.update(f.read(1024))
    print(h.hexdigest())
)";

TEST(PartialMd5, MatchesAnIndependentReadingOfTheSamples) {
    TempDir dir;
    const std::uint64_t sizes[] = {0, 1, 1023, 1024, 1025, 4096, 4097, 70000, 1048576, 1048577 + 1024, 5u << 20};
    std::vector<std::string> argv{"python3", "-c", reference};
    std::string ours;
    // The same samples taken from the bytes as a whole read passes them, in pieces of a few
    // sizes (one that splits every sample, the store's read size, the whole at once).
    std::vector<std::string> streamed(3);
    for (const auto size : sizes) {
        const auto path = dir.path() / ("f" + std::to_string(size));
        std::string bytes(size, '\0');
        for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        std::ofstream(path, std::ios::binary) << bytes;
        argv.push_back(path.string());
        ours += partial_md5_of_file(path) + "\n";
        const std::size_t pieces[] = {700, 64 * 1024, std::max<std::size_t>(bytes.size(), 1)};
        for (std::size_t n = 0; n < 3; ++n) {
            core::blob::DocumentSampler sampler;
            for (std::size_t at = 0; at < bytes.size(); at += pieces[n]) sampler.update(std::string_view(bytes).substr(at, pieces[n]));
            streamed[n] += sampler.finish() + "\n";
        }
    }
    const auto expected = run_process(argv);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    EXPECT_EQ(ours, expected.out);
    for (const auto& taken : streamed) EXPECT_EQ(taken, expected.out);
}

TEST(PartialMd5, AnUnreadableFileIsNoIdAndNoFailure) {
    EXPECT_THROW(partial_md5_of_file("/nonexistent/book.epub"), std::exception);
    EXPECT_EQ(try_partial_md5_of_file("/nonexistent/book.epub"), std::nullopt);
}

TEST(FileNameMd5, IsTheMd5OfTheNameAsKoreaderSendsIt) {
    // printf '%s' 'Five Small Chapters.epub' | md5sum
    const auto expected = run_process({"sh", "-c", "printf '%s' 'Five Small Chapters.epub' | md5sum | cut -c1-32"});
    ASSERT_EQ(expected.exit_code, 0);
    EXPECT_EQ(core::repository::book_file::file_name_md5("Five Small Chapters.epub") + "\n", expected.out);
}

}  // namespace
}  // namespace folioark::service::koreader
