#pragma once
// The FictionBook 2 reader (plain or gzip-compressed): title-info and publish-info metadata and
// the Base64 cover picture.

#include "core/budget/work_budget.hpp"
#include "media/processor/media_processor.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::processor {

class Fb2Processor final : public MediaProcessor {
public:
    ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<DecodedImage> extract_cover(const std::filesystem::path& path) const override;
};

namespace fb2 {

// The largest decompressed FB2 accepted from a gzip file.
inline constexpr std::size_t max_gzip_output = 50u * 1024 * 1024;

// The whole file as UTF-8 text, gunzipped when the extension is gz or the data says gzip (what
// that inflates counts against the read's budget).
std::string read_text(const std::filesystem::path& path, core::budget::WorkBudget& budget);
// The same for file content already in memory; `gz_extension` tells whether the name ends in gz.
std::string text_from_bytes(std::string data, bool gz_extension, core::budget::WorkBudget& budget);

// The metadata and the cover of FB2 text already in memory; `path` gives the fallback title
// and names the file in log lines.
ExtractedMetadata metadata_from_text(std::string_view text, const std::filesystem::path& path, core::budget::WorkBudget& budget);
std::optional<DecodedImage> cover_from_text(std::string_view text, const std::filesystem::path& path, core::budget::WorkBudget& budget);

// Lenient Base64: white space removed, groups of four with foreign bytes skipped, never fails.
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace fb2

}  // namespace folioark::media::processor
