#pragma once
// The format processor for single-file audiobooks (M4B, M4A, MP3 and the other audio types
// the tag reader knows): tags, audio facts and chapters, and the first picture that decodes.

#include "media/processor/media_processor.hpp"

namespace folioark::media::audiobook {

class AudiobookProcessor : public processor::MediaProcessor {
public:
    processor::ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<processor::DecodedImage> extract_cover(const std::filesystem::path& path) const override;
};

}  // namespace folioark::media::audiobook
