#pragma once
// The format processor for PDF books: page count, Info dictionary and XMP packet. A PDF
// never yields a cover here (pages are rendered elsewhere, when asked for).

#include "media/processor/media_processor.hpp"
#include "media/xmp/xmp.hpp"

namespace folioark::media::pdf {

class PdfProcessor : public processor::MediaProcessor {
public:
    processor::ExtractedMetadata extract_metadata(const std::filesystem::path& path) const override;
    std::optional<processor::DecodedImage> extract_cover(const std::filesystem::path&) const override {
        return std::nullopt;
    }
    processor::ProcessedMedia process(const std::filesystem::path& path) const override {
        return {extract_metadata(path), std::nullopt};
    }
};

// Every field the packet carries (for lists: a non-empty list) replaces the same field.
void apply_xmp(processor::ExtractedMetadata& metadata, const XmpMetadata& xmp);

}  // namespace folioark::media::pdf
