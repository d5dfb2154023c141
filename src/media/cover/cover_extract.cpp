/*
 * Gates a format name through a fixed list, has the matching reader pull the picture out of the
 * file, and re-encodes it as JPEG.
 */
#include "media/cover/cover_extract.hpp"

#include "media/cover/cover.hpp"
#include "media/cover/resample.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/text/ascii.hpp"

#include <algorithm>
#include <array>

namespace folioark::media::cover {

namespace {

using processor::MediaError;

// Compared with upper-cased text, so entries must be upper case: "epub" matches, ".epub" does not.
constexpr std::array<std::string_view, 10> kCoverFormats = {"EPUB", "PDF",  "CBZ",  "CBR", "CB7",
                                                            "CBX",  "FB2",  "MOBI", "AZW3", "AZW"};

// Built on the first call, then shared; C++ makes that initialisation thread-safe.
const processor::ProcessorRegistry& registry() {
    static const processor::ProcessorRegistry readers = processor::build_registry();
    return readers;
}

}  // namespace

std::string encode_cover_jpeg(const image::DecodedImage& image) {
    try {
        return encode_jpeg(view_of(image));
    } catch (const std::exception&) {
        // Empty text stands for failure here, so callers must test for it.
        return {};
    }
}

std::optional<std::string> extract_cover_jpeg(std::string_view format, const std::filesystem::path& path) {
    const std::string key = text::ascii_upper(format);
    const bool known = std::find(kCoverFormats.begin(), kCoverFormats.end(), key) != kCoverFormats.end();
    // Null covers both an unlisted format and a listed one the lookup finds no reader for.
    const processor::MediaProcessor* reader = known ? processor::lookup(registry(), key) : nullptr;
    if (!reader) throw MediaError::unsupported_format(key);
    auto cover = reader->extract_cover(path);
    if (!cover) return std::nullopt;
    std::string jpeg = encode_cover_jpeg(*cover);
    if (jpeg.empty()) throw MediaError::parse("Failed to encode cover as JPEG");
    return jpeg;
}

}  // namespace folioark::media::cover
