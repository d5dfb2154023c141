/*
 * Answers a media processor's two requests, metadata and cover, for audio files by running the tag
 * reader inside a work budget made for that file. A file that cannot be read leaves either method
 * as a MediaError parse error with the same message. The cover takes two passes over one budget:
 * the candidate pictures are collected first, then decoded in stored order until one succeeds.
 */
#include "media/audio/audiobook_processor.hpp"
#include "media/processor/shown_path.hpp"

#include "media/audio/audiobook.hpp"
#include "platform/log/log.hpp"

namespace folioark::media::audiobook {
namespace {
constexpr std::string_view kAudiobookProcessorTarget = "folioark_media::processor::audiobook";
}  // namespace

processor::ExtractedMetadata AudiobookProcessor::extract_metadata(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    try {
        return processor::within_budget([&] { return read_metadata(path, budget); });
    } catch (const AudioReadError& e) {
        throw processor::MediaError::parse(e.what());
    }
}

std::optional<processor::DecodedImage> AudiobookProcessor::extract_cover(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    std::vector<std::string> pictures;
    try {
        pictures = processor::within_budget([&] { return cover_candidates(path, budget); });
    } catch (const AudioReadError& e) {
        throw processor::MediaError::parse(e.what());
    }
    // A picture that fails to decode costs a warning and the loop moves on, so one broken picture
    // does not hide a later good one. An empty list falls through to no cover.
    for (const auto& picture : pictures) {
        try {
            return image::decode({reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()}, budget,
                                 image::cover_limits());
        } catch (const image::DecodeError& e) {
            log::warn(kAudiobookProcessorTarget, "Failed to decode audio cover art", {{"path", processor::shown_path(path)}, {"error", e.what()}});
        } catch (const core::budget::BudgetExceeded& e) {
            // As with the other formats' covers: past the budget the book has no cover.
            log::warn(kAudiobookProcessorTarget, "Failed to decode audio cover art", {{"path", processor::shown_path(path)}, {"error", e.what()}});
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace folioark::media::audiobook
