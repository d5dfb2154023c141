#include "media/audio/audiobook_processor.hpp"
#include "media/processor/shown_path.hpp"

#include "media/audio/audiobook.hpp"
#include "platform/log/log.hpp"

namespace folioark::media::audiobook {
namespace {
constexpr std::string_view kAudiobookProcessorTarget = "folioark_media::processor::audiobook";
}  // namespace

processor::ExtractedMetadata AudiobookProcessor::extract_metadata(const std::filesystem::path& path) const {
    try {
        return read_metadata(path);
    } catch (const AudioReadError& e) {
        throw processor::MediaError::parse(e.what());
    }
}

std::optional<processor::DecodedImage> AudiobookProcessor::extract_cover(const std::filesystem::path& path) const {
    std::vector<std::string> pictures;
    try {
        pictures = cover_candidates(path);
    } catch (const AudioReadError& e) {
        throw processor::MediaError::parse(e.what());
    }
    for (const auto& picture : pictures) {
        try {
            return image::decode({reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()});
        } catch (const image::DecodeError& e) {
            log::warn(kAudiobookProcessorTarget, "Failed to decode audio cover art", {{"path", processor::shown_path(path)}, {"error", e.what()}});
        }
    }
    return std::nullopt;
}

}  // namespace folioark::media::audiobook
