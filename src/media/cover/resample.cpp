#include "media/cover/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace folioark::media::cover {
namespace {

std::size_t sample_bytes(Raster::Depth depth) {
    switch (depth) {
    case Raster::Depth::U8: return 1;
    case Raster::Depth::U16: return 2;
    case Raster::Depth::F32: return 4;
    }
    return 1;
}

// Halves away from zero, at least 1.
std::uint32_t scaled_side(std::uint32_t side, double ratio) {
    double v = std::round(static_cast<double>(side) * ratio);
    if (v < 1) return 1;
    return static_cast<std::uint32_t>(v);
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source samples that make one output sample, with normalised weights.
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// Taps for the outputs [offset, offset + count) of a source axis of `in` samples scaled to `out`.
std::vector<Taps> taps_for(std::uint32_t in, std::uint32_t out, std::uint32_t offset, std::uint32_t count) {
    const double scale = static_cast<double>(out) / in;
    const double widen = std::max(1.0, 1.0 / scale);
    const double support = 3.0 * widen;
    std::vector<Taps> result(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const double centre = (offset + i + 0.5) / scale;
        auto lo = static_cast<std::int64_t>(std::floor(centre - support + 0.5));
        auto hi = static_cast<std::int64_t>(std::floor(centre + support + 0.5));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        if (hi <= lo) {  // only for degenerate sizes: take the nearest sample
            lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, in - 1);
            hi = lo + 1;
        }
        Taps& t = result[i];
        t.first = static_cast<std::uint32_t>(lo);
        t.weights.resize(static_cast<std::size_t>(hi - lo));
        double total = 0;
        for (std::int64_t s = lo; s < hi; ++s) {
            double w = lanczos3((static_cast<double>(s) + 0.5 - centre) / widen);
            t.weights[static_cast<std::size_t>(s - lo)] = static_cast<float>(w);
            total += w;
        }
        if (total == 0) {
            std::fill(t.weights.begin(), t.weights.end(), 0.0f);
            t.weights[t.weights.size() / 2] = 1.0f;
        } else {
            for (float& w : t.weights) w = static_cast<float>(w / total);
        }
    }
    return result;
}

// One source row (as floats) through the horizontal taps. The channel count is a constant
// here so that the tap loop keeps its sums in registers: this loop is most of a thumbnail's
// time. The sums are taken in the same order for any channel count.
template <std::size_t Channels>
void horizontal_taps(const std::vector<Taps>& columns, const float* source, float* dest) {
    for (const Taps& t : columns) {
        float sum[Channels] = {};
        const float* from = source + std::size_t{t.first} * Channels;
        for (const float w : t.weights) {
            for (std::size_t c = 0; c < Channels; ++c) sum[c] += w * from[c];
            from += Channels;
        }
        for (std::size_t c = 0; c < Channels; ++c) dest[c] = sum[c];
        dest += Channels;
    }
}

// lround's result clamped to 0..255: halves away from zero, computed in double, where v + 0.5
// is exact, without the library call.
std::uint8_t rounded_u8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(static_cast<double>(v) + 0.5);
}

// sums[i] = the weighted sum of lines[k][i] over the taps, in tap order. A block of columns
// stays in registers across all taps instead of going through memory at each one.
void vertical_taps(const std::vector<float>& weights, const float* const* lines, std::size_t count, float* sums) {
    constexpr std::size_t block = 16;
    const std::size_t taps = weights.size();
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        float sum[block] = {};
        for (std::size_t k = 0; k < taps; ++k) {
            const float w = weights[k];
            const float* line = lines[k] + i;
            for (std::size_t j = 0; j < block; ++j) sum[j] += w * line[j];
        }
        for (std::size_t j = 0; j < block; ++j) sums[i + j] = sum[j];
    }
    for (; i < count; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < taps; ++k) sum += weights[k] * lines[k][i];
        sums[i] = sum;
    }
}

void write_sample(Raster& out, std::size_t index, float v) {
    switch (out.depth) {
    case Raster::Depth::U8:
        out.data[index] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        return;
    case Raster::Depth::U16: {
        auto s = static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
        std::memcpy(out.data.data() + index * 2, &s, 2);
        return;
    }
    case Raster::Depth::F32:
        std::memcpy(out.data.data() + index * 4, &v, 4);
        return;
    }
}

Raster empty_like(const RasterView& image, Size size) {
    Raster out{size.width, size.height, image.channels, image.depth, {}};
    out.data.resize(std::size_t{size.width} * size.height * image.channels * sample_bytes(image.depth));
    return out;
}

void check_window(Size scaled, std::uint32_t x, std::uint32_t y, Size window) {
    if (std::uint64_t{x} + window.width > scaled.width || std::uint64_t{y} + window.height > scaled.height) {
        throw std::invalid_argument("resample window lies outside the scaled picture");
    }
}

}  // namespace

std::optional<Size> fit_within(Size image, Size bound) {
    if (image.width <= bound.width && image.height <= bound.height) return std::nullopt;
    const double ratio = std::min(static_cast<double>(bound.width) / image.width,
                                  static_cast<double>(bound.height) / image.height);
    return Size{scaled_side(image.width, ratio), scaled_side(image.height, ratio)};
}

FillCrop fill_and_crop(Size image, Size target) {
    const double ratio = std::max(static_cast<double>(target.width) / image.width,
                                  static_cast<double>(target.height) / image.height);
    FillCrop r;
    r.scaled = {scaled_side(image.width, ratio), scaled_side(image.height, ratio)};
    // Rounding can leave a side one short of the target; the window must still fit.
    r.scaled.width = std::max(r.scaled.width, target.width);
    r.scaled.height = std::max(r.scaled.height, target.height);
    if (std::uint64_t{target.width} * r.scaled.height > std::uint64_t{target.height} * r.scaled.width) {
        r.y = (r.scaled.height - target.height) / 2;
    } else {
        r.x = (r.scaled.width - target.width) / 2;
    }
    return r;
}

RasterView view_of(const Raster& image) {
    return {image.width, image.height, image.channels, image.depth, image.data.data()};
}

RasterView view_of(const image::DecodedImage& image) {
    using image::PixelLayout;
    RasterView v{image.width, image.height, 3, Raster::Depth::U8, image.pixels.data()};
    switch (image.layout) {
    case PixelLayout::Grey8: v.channels = 1; break;
    case PixelLayout::GreyAlpha8: v.channels = 2; break;
    case PixelLayout::Rgb8: v.channels = 3; break;
    case PixelLayout::Rgba8: v.channels = 4; break;
    case PixelLayout::Grey16: v.channels = 1, v.depth = Raster::Depth::U16; break;
    case PixelLayout::GreyAlpha16: v.channels = 2, v.depth = Raster::Depth::U16; break;
    case PixelLayout::Rgb16: v.channels = 3, v.depth = Raster::Depth::U16; break;
    case PixelLayout::Rgba16: v.channels = 4, v.depth = Raster::Depth::U16; break;
    case PixelLayout::RgbF32: v.channels = 3, v.depth = Raster::Depth::F32; break;
    case PixelLayout::RgbaF32: v.channels = 4, v.depth = Raster::Depth::F32; break;
    }
    const std::size_t expected = std::size_t{v.width} * v.height * v.channels * sample_bytes(v.depth);
    if (image.pixels.size() < expected) throw std::invalid_argument("decoded image holds fewer pixels than its size");
    return v;
}

Raster copy_raster(RasterView image) {
    Raster out = empty_like(image, image.size());
    if (!out.data.empty()) std::memcpy(out.data.data(), image.data, out.data.size());
    return out;
}

Raster resample_lanczos3(RasterView image, Size scaled, std::uint32_t x0, std::uint32_t y0, Size window) {
    check_window(scaled, x0, y0, window);
    Raster out = empty_like(image, window);
    if (out.data.empty() || image.width == 0 || image.height == 0) return out;
    const std::size_t channels = image.channels;
    const std::size_t sample = sample_bytes(image.depth);

    if (scaled == image.size()) {
        const std::size_t row_bytes = std::size_t{window.width} * channels * sample;
        for (std::uint32_t y = 0; y < window.height; ++y) {
            const std::uint8_t* from = image.data + ((std::size_t{y0} + y) * image.width + x0) * channels * sample;
            std::memcpy(out.data.data() + std::size_t{y} * row_bytes, from, row_bytes);
        }
        return out;
    }

    auto columns = taps_for(image.width, scaled.width, x0, window.width);
    const auto rows = taps_for(image.height, scaled.height, y0, window.height);

    // Vertical pass first, then horizontal: a reduction has fewer output rows than source
    // rows, so the horizontal taps (the costly ones, interleaved channels) run once per output
    // row instead of once per source row, while the vertical taps run over whole rows, which
    // the compiler vectorises. Only the source columns the window's taps reach are read.
    std::uint32_t first_column = image.width;
    std::uint32_t end_column = 0;
    for (const Taps& t : columns) {
        first_column = std::min(first_column, t.first);
        end_column = std::max(end_column, t.first + static_cast<std::uint32_t>(t.weights.size()));
    }
    for (Taps& t : columns) t.first -= first_column;
    const std::size_t span = std::size_t{end_column - first_column} * channels;

    // Source rows as floats, kept in a ring just deep enough for one output row's vertical
    // taps. Consecutive output rows use source windows that only move down.
    std::size_t depth = 1;
    for (const auto& t : rows) depth = std::max(depth, t.weights.size());
    std::vector<float> ring(depth * span);
    std::vector<std::int64_t> ring_row(depth, -1);
    auto load_row = [&](std::uint32_t source_row, float* dest) {
        const std::uint8_t* from =
            image.data + (std::size_t{source_row} * image.width + first_column) * channels * sample;
        switch (image.depth) {
        case Raster::Depth::U8:
            for (std::size_t i = 0; i < span; ++i) dest[i] = from[i];
            break;
        case Raster::Depth::U16:
            for (std::size_t i = 0; i < span; ++i) {
                std::uint16_t v;
                std::memcpy(&v, from + i * 2, 2);
                dest[i] = v;
            }
            break;
        case Raster::Depth::F32:
            std::memcpy(dest, from, span * 4);
            break;
        }
    };

    const std::size_t row_len = std::size_t{window.width} * channels;
    std::vector<float> column_sums(span);
    std::vector<const float*> lines(depth);
    std::vector<float> acc(row_len);
    for (std::uint32_t y = 0; y < window.height; ++y) {
        const Taps& t = rows[y];
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const std::uint32_t source_row = t.first + static_cast<std::uint32_t>(k);
            const std::size_t slot = source_row % depth;
            float* line = ring.data() + slot * span;
            if (ring_row[slot] != source_row) {
                load_row(source_row, line);
                ring_row[slot] = source_row;
            }
            lines[k] = line;
        }
        vertical_taps(t.weights, lines.data(), span, column_sums.data());
        switch (channels) {
        case 1: horizontal_taps<1>(columns, column_sums.data(), acc.data()); break;
        case 2: horizontal_taps<2>(columns, column_sums.data(), acc.data()); break;
        case 3: horizontal_taps<3>(columns, column_sums.data(), acc.data()); break;
        default: horizontal_taps<4>(columns, column_sums.data(), acc.data()); break;
        }
        const std::size_t out_base = std::size_t{y} * row_len;
        if (out.depth == Raster::Depth::U8) {
            std::uint8_t* to = out.data.data() + out_base;
            for (std::size_t i = 0; i < row_len; ++i) to[i] = rounded_u8(acc[i]);
        } else {
            for (std::size_t i = 0; i < row_len; ++i) write_sample(out, out_base + i, acc[i]);
        }
    }
    return out;
}

Raster resize_to_fit(RasterView image, Size bound) {
    auto size = fit_within(image.size(), bound);
    if (!size) return copy_raster(image);
    return resample_lanczos3(image, *size, 0, 0, *size);
}

Raster fill_crop(RasterView image, Size target) {
    const FillCrop plan = fill_and_crop(image.size(), target);
    return resample_lanczos3(image, plan.scaled, plan.x, plan.y, target);
}

}  // namespace folioark::media::cover
