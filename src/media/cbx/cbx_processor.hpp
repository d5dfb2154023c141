#pragma once
// The format processor for comic book archives (CBZ, CBR, CB7): ComicInfo.xml metadata and
// the cover page, read in as few passes over the archive as its kind allows.

#include "media/processor/media_processor.hpp"

namespace folioark::media::cbx {

struct ComicInfo;

class CbxProcessor : public processor::MediaProcessor {
public:
    processor::ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<processor::DecodedImage> extract_cover(const std::filesystem::path& path) const override;
    processor::ProcessedMedia process(const std::filesystem::path& path) const override;
};

// The metadata fields a ComicInfo.xml gives, every other field left empty.
processor::ExtractedMetadata to_extracted_metadata(ComicInfo info);

}  // namespace folioark::media::cbx
