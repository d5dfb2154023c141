#pragma once
// Chapter list of an MP4-family audiobook (M4B, M4A), read straight from its box
// structure: the Nero chapter list (moov/udta/chpl) or a QuickTime chapter text track.
// Every read is bounded, by the caps below and by the read's work budget (boxes walked, bytes
// read into memory, table entries and chapters kept); a damaged file gives no chapters, never an
// error, and one past its budget fails with BudgetExceeded.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/budget/work_budget.hpp"
#include "media/audio/chapter_info.hpp"

namespace folioark::media::mp4_chapters {

// Largest box payload or text sample read into memory.
inline constexpr std::uint64_t max_payload_bytes = 64ull * 1024 * 1024;
// Most samples a chapter text track may describe, in its time table and its size table.
inline constexpr std::uint64_t max_text_samples = 100'000;

struct ChapterMark {
    std::string title;
    std::uint64_t start_ms = 0;
};

// Absolute file offsets of a box payload: [start, end).
struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool empty() const { return end <= start; }
};

// A file opened for reading with positioned exact reads, and the budget its walk counts against.
class BoxFile {
public:
    BoxFile(const std::filesystem::path& path, core::budget::WorkBudget& budget);
    // Within a budget of its own, the file's ("Audio file").
    explicit BoxFile(const std::filesystem::path& path);
    ~BoxFile();
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    bool is_open() const { return file_ != nullptr; }
    std::optional<std::uint64_t> size() const { return size_; }
    // Reads exactly out.size() bytes at offset; false on a failed seek or a short read.
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out);
    core::budget::WorkBudget& budget() { return *budget_; }

private:
    std::FILE* file_ = nullptr;
    std::optional<std::uint64_t> size_;
    std::optional<core::budget::WorkBudget> own_budget_;
    core::budget::WorkBudget* budget_ = nullptr;
};

std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::filesystem::path& path,
                                                               core::budget::WorkBudget& budget);
std::optional<std::vector<AudiobookChapterInfo>> read_chapters(const std::filesystem::path& path);

std::optional<Range> find_box(BoxFile& file, std::uint64_t start, std::uint64_t end, std::string_view type);
std::optional<std::vector<std::uint8_t>> read_range(BoxFile& file, std::uint64_t start, std::uint64_t end);

std::optional<std::uint32_t> be_u32_at(std::span<const std::uint8_t> bytes, std::size_t position);
std::optional<std::uint64_t> be_u64_at(std::span<const std::uint8_t> bytes, std::size_t position);

// Sorts, drops repeated starts, closes each chapter at the next start (the last one at the
// movie duration when that lies after it) and names untitled chapters "Chapter N".
std::vector<AudiobookChapterInfo> finish_marks(std::vector<ChapterMark> marks,
                                               std::optional<std::uint64_t> movie_duration_ms);

}  // namespace folioark::media::mp4_chapters
