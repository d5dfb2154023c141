#pragma once
// The EPUB reader: container, package document and cover image.

#include "core/budget/work_budget.hpp"
#include "media/processor/media_processor.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::zip {
class ZipArchive;
}

namespace folioark::media::processor {

class EpubProcessor final : public MediaProcessor {
public:
    ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<DecodedImage> extract_cover(const std::filesystem::path& path) const override;
};

namespace epub {

// The whole uncompressed entry, read under the archive's whole-entry cap and counted against the
// read's budget. A missing entry or one that cannot be opened gives Parse "Missing entry '{}': {}";
// a damaged or oversized content gives Io.
std::vector<std::uint8_t> read_entry_bytes(const zip::ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget);
// The same, checked to be UTF-8 (Parse "Invalid UTF-8: {}").
std::string read_entry_text(const zip::ZipArchive& archive, std::string_view name, core::budget::WorkBudget& budget);

// What extract_metadata and extract_cover do once the archive is open; the file-path forms
// only add the opening. `path` names the file in log lines.
// Each takes the read's budget (an EPUB's own is WorkBudget::for_file(path, "EPUB")).
ExtractedMetadata metadata_from_archive(const zip::ZipArchive& archive, core::budget::WorkBudget& budget);
std::optional<DecodedImage> cover_from_archive(const zip::ZipArchive& archive, const std::filesystem::path& path,
                                               core::budget::WorkBudget& budget);

}  // namespace epub

}  // namespace folioark::media::processor
