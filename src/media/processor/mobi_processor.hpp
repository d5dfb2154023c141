#pragma once
// The MOBI / AZW3 / AZW reader: PalmDB records, the MOBI header's full name, EXTH metadata
// records and the cover among the image records. Every structure read is bounded, by the fixed
// caps below and by the read's work budget (records, EXTH records and texts kept, bytes read
// into memory, the cover's pixels); a damaged file degrades to the title taken from its name,
// one past its budget fails as a Parse error with the budget's text.

#include "core/budget/work_budget.hpp"
#include "media/processor/media_processor.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace folioark::media::processor {

class MobiProcessor final : public MediaProcessor {
public:
    ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<DecodedImage> extract_cover(const std::filesystem::path& path) const override;
};

namespace mobi {

struct PalmDbRecord {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct MobiHeader {
    std::optional<std::string> title;
    bool utf8 = false;
    std::uint32_t first_image_index = 0;
    // Records in file order; authors after the first are stored under 1100 + n so none is lost,
    // and every subject (105) record is kept. Other repeated types keep their last text.
    std::vector<std::pair<std::uint32_t, std::string>> exth_text;
    std::map<std::uint32_t, std::uint32_t> exth_numbers;  // 201 cover offset, 202 thumbnail offset
};

// A file read with exact reads; a failed seek or short read throws std::system_error.
class RandomFile {
public:
    explicit RandomFile(const std::filesystem::path& path);  // throws MediaError Io
    ~RandomFile();
    RandomFile(const RandomFile&) = delete;
    RandomFile& operator=(const RandomFile&) = delete;

    std::uint64_t size() const { return size_; }
    void seek(std::uint64_t offset);
    void read_exact(void* out, std::size_t n);
    std::uint32_t read_u32();
    std::uint16_t read_u16();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

using core::budget::WorkBudget;

std::optional<std::vector<PalmDbRecord>> read_palmdb(RandomFile& file, WorkBudget& budget);
std::optional<MobiHeader> read_mobi_header(RandomFile& file, const std::vector<PalmDbRecord>& records,
                                           WorkBudget& budget);
// `file` is positioned just after the "EXTH" text.
void read_exth(RandomFile& file, bool utf8, MobiHeader& header, WorkBudget& budget);
ExtractedMetadata metadata_from_file_name(const std::filesystem::path& path);
// A picture past the budget is no picture (logged), as one that does not decode.
std::optional<DecodedImage> decode_image_record(RandomFile& file, std::uint32_t offset, std::uint32_t length,
                                               WorkBudget& budget);
// The processor's two reads within a budget handed down; BudgetExceeded past it.
ExtractedMetadata metadata_from_file(const std::filesystem::path& path, WorkBudget& budget);
std::optional<DecodedImage> cover_from_file(const std::filesystem::path& path, WorkBudget& budget);

// The type-106 date rule: "YYYY-MM-DD", "YYYY/MM/DD" (slashes become dashes) or "YYYY".
std::optional<std::string> normalise_date(std::string_view text);
// Header and EXTH values into the record (title fallback not included).
ExtractedMetadata metadata_from_header(const MobiHeader& header);

}  // namespace mobi

}  // namespace folioark::media::processor
