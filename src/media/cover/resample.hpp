#pragma once
// Sizing of stored pictures: the two sizing rules (fit within a box, fill and crop to a box)
// and a separable Lanczos3 resampler that keeps the picture's pixel layout (grey or RGB,
// with or without alpha, 8 or 16 bits or float). Our own resampler rather than the image
// library's: the output sizes must be exactly the ones the sizing rules compute, and the
// resampler must take the decoder's pixels as they are, in whatever layout they come.

#include "media/cover/raster.hpp"
#include "media/image/image_decoder.hpp"

#include <cstdint>
#include <optional>

namespace folioark::media::cover {

// The new size of a picture that must fit within `bound`, or nothing when it already fits
// (never enlarged). The aspect ratio is kept; at least one side meets its bound.
std::optional<Size> fit_within(Size image, Size bound);

// Fill and crop: the picture is scaled to `scaled` (covering the target, aspect ratio kept),
// then the target-sized window at (x, y) is cut out, centred on the axis that exceeds.
struct FillCrop {
    Size scaled;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
FillCrop fill_and_crop(Size image, Size target);

RasterView view_of(const Raster& image);
RasterView view_of(const image::DecodedImage& image);
Raster copy_raster(RasterView image);

// Resamples `image` to `scaled` with Lanczos3 (support 3 source pixels, widened when
// shrinking) and returns the `window` of the result starting at (x, y). Only the rows and
// columns of the window are computed, and the source is walked row by row, so memory stays
// near the size of the result whatever the size of the source. A `scaled` size equal to the
// source's copies the window unchanged.
Raster resample_lanczos3(RasterView image, Size scaled, std::uint32_t x, std::uint32_t y, Size window);

// The two sizing rules applied.
Raster resize_to_fit(RasterView image, Size bound);  // a picture that fits is copied unchanged
Raster fill_crop(RasterView image, Size target);

}  // namespace folioark::media::cover
