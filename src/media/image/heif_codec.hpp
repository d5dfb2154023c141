#pragma once
// HEIF and AVIF pictures decoded on the calling thread, as the plan of their boxes says
// (heif_structure.hpp).
//
// The container library (libheif) would decode a grid's tiles on threads of its own, and the
// codecs it drives start their own as well (the AV1 decoder a thread per core for every tile, the
// HEVC decoder one), outside the file-work pool and beyond its count. So the library is told to
// decode the tiles one after another on the caller's thread, and its codecs are replaced by two of
// ours (dav1d and libde265 driven on that thread alone). Ours also hold the decode to its plan: no
// more items than it counts, none larger than its largest, and between two items the decode asks
// whether its requester is still there (runtime::file_work_stop_point), so a decode whose client
// has gone stops within one item.
//
// The libraries are opened on first use, as the image library is (vips_library.hpp).

#include "media/image/heif_structure.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace folioark::media::image {

struct HeifPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 3 or 4 (with alpha), interleaved, rows without padding.
    std::uint32_t channels = 3;
    // 8, or 16 for a picture of more than 8 bits a sample kept wide (its samples scaled to 16 bits).
    std::uint32_t bits = 8;
    std::vector<std::uint8_t> pixels;
};

// The primary picture of a file whose plan was read, opened by the container library (its boxes
// read again, nothing decoded yet). The bytes must outlive it. Throws DecodeError with a
// displayable text for a file the library refuses or a library that cannot be loaded.
class HeifPicture {
public:
    static HeifPicture open(std::span<const std::uint8_t> bytes, const HeifPlan& plan);
    HeifPicture(HeifPicture&&) noexcept;
    HeifPicture& operator=(HeifPicture&&) noexcept;
    ~HeifPicture();

    // As the library will give it: turned, mirrored and cropped as the file says.
    std::uint32_t width() const;
    std::uint32_t height() const;
    bool has_alpha() const;
    // Bits a sample of its luma as coded.
    std::uint32_t bits() const;

    // Decodes it, on this thread. With `keep_wide`, a picture of more than 8 bits a sample keeps
    // them (16 bits a sample); without, it is brought to 8. Throws DecodeError for a file the
    // codecs refuse or a decode past the plan; runtime::FileWorkStop once the requester is gone.
    HeifPixels decode(bool keep_wide);

    struct State;

private:
    explicit HeifPicture(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace folioark::media::image
