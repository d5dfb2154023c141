// The stored ZIP made as it is read, judged by outside readers (Python's zipfile, which checks
// every CRC-32, and Info-ZIP's unzip), and refused once a file is no longer what its header
// promised.

#include "media/zip/stored_zip_writer.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include <sys/stat.h>

namespace folioark::media::zip {
namespace {

namespace fs = std::filesystem;
using folioark::testing::run_process;
using folioark::testing::TempDir;

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return out;
}

// Every byte of the archive, read in pieces of at most `piece`; the pieces' sizes are checked.
std::string read_all(StoredZipReader& reader, std::size_t piece) {
    std::string out;
    for (int guard = 0; guard < 1000000; ++guard) {
        auto got = reader.next(piece);
        if (got.empty()) return out;
        EXPECT_LE(got.size(), std::max<std::size_t>(piece, 4096)) << "a piece past its bound (headers aside)";
        out += got;
    }
    ADD_FAILURE() << "the archive never ended";
    return out;
}

const char* kCheck =
    "import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "bad = z.testzip()\n"
    "assert bad is None, bad\n"
    "for i in z.infolist():\n"
    "    assert i.compress_type == zipfile.ZIP_STORED, i\n"
    "    print(i.filename, i.file_size, i.date_time[0] >= 2020)\n";

TEST(StoredZip, OutsideReadersTakeTheArchiveWholeInEveryPieceSize) {
    const TempDir dir;
    struct File {
        std::string name;
        std::string bytes;
    };
    const std::vector<File> files{{"book.epub", pattern(300000, 1)},
                                  {"empty.txt", ""},
                                  {"\xC3\xA9t\xC3\xA9 notes.pdf", pattern(70001, 2)},
                                  {"tiny", "x"}};
    std::vector<StoredEntry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = dir.path() / ("source" + std::to_string(i));
        write(path, files[i].bytes);
        entries.push_back({path, files[i].name});
    }
    for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        auto plan = std::make_shared<StoredZipPlan>(std::chrono::system_clock::now());
        for (const auto& e : entries) plan->add(e);
        StoredZipReader reader(plan);
        const std::string archive = read_all(reader, piece);
        EXPECT_EQ(archive.size(), plan->size()) << "the length announced before the first byte";
        const auto path = dir.path() / "out.zip";
        write(path, archive);
        const auto checked = run_process({"python3", "-c", kCheck, path.string()});
        ASSERT_EQ(checked.exit_code, 0) << checked.err;
        std::string listed;
        for (const auto& f : files) listed += f.name + " " + std::to_string(f.bytes.size()) + " True\n";
        EXPECT_EQ(checked.out, listed);
        const auto tested = run_process({"unzip", "-t", path.string()});
        EXPECT_EQ(tested.exit_code, 0) << tested.out;
        const auto extracted = run_process({"unzip", "-p", path.string(), files[2].name});
        EXPECT_TRUE(extracted.out == files[2].bytes);
    }
}

TEST(StoredZip, AFileThatIsNoLongerWhatItsHeaderSaysEndsTheArchiveWithAnError) {
    const TempDir dir;
    const auto path = dir.path() / "a.epub";
    const std::string before = pattern(200000, 3);
    struct Change {
        const char* what;
        std::string after;
    };
    for (const auto& change : std::vector<Change>{{"the same size, other bytes", pattern(200000, 4)},
                                                  {"shorter", before.substr(0, 1000)},
                                                  {"longer", before + "more"}}) {
        SCOPED_TRACE(change.what);
        write(path, before);
        auto plan = std::make_shared<StoredZipPlan>(std::chrono::system_clock::now());
        plan->add({path, "a.epub"});
        write(path, change.after);
        StoredZipReader reader(plan);
        EXPECT_THROW(read_all(reader, 65536), ZipWriteError);
    }
    // Refused while planned: two entries of one name, a file that is not there.
    write(path, before);
    StoredZipPlan plan(std::chrono::system_clock::now());
    plan.add({path, "a.epub"});
    EXPECT_THROW(plan.add({path, "a.epub"}), ZipWriteError);
    EXPECT_THROW(plan.add({dir.path() / "missing", "b.epub"}), ZipWriteError);
    // A FIFO where a file was is refused at once, not waited on.
    const auto fifo = dir.path() / "fifo.epub";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(plan.add({fifo, "c.epub"}), ZipWriteError);
}

// Past 4 GiB the archive carries the ZIP64 records. The payloads are left as holes of a sparse
// file (zeros, whose CRC-32 the plan is given), so no gigabytes are written; the entry past
// the 4 GiB mark is read back whole by Python's zipfile.
TEST(StoredZip, AnArchivePastFourGibibytesIsReadByItsZip64Records) {
    const TempDir dir;
    constexpr std::uint64_t kBig = 2'200'000'000ULL;
    // The CRC-32 of kBig zeros, from one block's by zlib's combining rule.
    const std::string block(1 << 20, '\0');
    const auto block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    uLong zeros = crc32(0, nullptr, 0);
    std::uint64_t done = 0;
    for (; done + block.size() <= kBig; done += block.size()) zeros = crc32_combine64(zeros, block_crc, block.size());
    zeros = crc32_combine64(zeros, crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(kBig - done)),
                            static_cast<z_off64_t>(kBig - done));
    const std::string last = "the entry past four gibibytes";
    StoredZipPlan plan(std::chrono::system_clock::now());
    plan.add_known("unused-1", "one.bin", kBig, static_cast<std::uint32_t>(zeros));
    plan.add_known("unused-2", "two.bin", kBig, static_cast<std::uint32_t>(zeros));
    plan.add_known("unused-3", "last.txt", last.size(),
                   static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(last.data()), last.size())));
    ASSERT_GT(plan.entries()[2].offset, 0xFFFFFFFFULL);
    const auto path = dir.path() / "large.zip";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < plan.entries().size(); ++i) {
            out.seekp(static_cast<std::streamoff>(plan.entries()[i].offset));
            out << plan.local_header(i);
        }
        out << last;
        out << plan.directory();
    }
    ASSERT_EQ(fs::file_size(path), plan.size());
    const auto read = run_process(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "print([(i.filename, i.file_size, i.header_offset > 0xFFFFFFFF) for i in z.infolist()])\n"
         "print(z.read('last.txt').decode())\n",
         path.string()});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "[('one.bin', 2200000000, False), ('two.bin', 2200000000, False), ('last.txt', 29, True)]\n" + last +
                            "\n");
}

}  // namespace
}  // namespace folioark::media::zip
