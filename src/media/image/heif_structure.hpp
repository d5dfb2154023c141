#pragma once
// What a HEIF or AVIF file makes its decoder do, read from its boxes alone before any codec sees
// the bytes: the primary picture's size, and every coded item a decode of it runs (each tile of a
// grid, each layer of an overlay, each reference counted, the alpha beside them) with the pixels
// those decodes make. A file names items by reference, so a few hundred bytes can make a decoder
// run one tile thousands of times; this is what lets a decode be charged and refused for what it
// would do rather than for its size in bytes.
//
// The reader walks the boxes of known depth (the file, its meta box, the item and property
// boxes) with loops, never by recursion on the file's nesting, and follows derivations (grid,
// overlay, identity) with a stack of its own, bounded in depth and in the decodes counted.

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <span>

namespace folioark::media::image {

// Coded items one picture's decode may run, every reference counted: a 48-megapixel phone
// picture is 192 tiles of 512x512. Past it the file is refused before anything is decoded.
inline constexpr std::uint64_t heif_max_items = 256;
// Items a file may declare at all, whatever its picture runs: the container library's reading of
// a file costs it the square of its items (a second for 4,096), before anything is decoded. A
// phone picture of 48 megapixels declares a few hundred.
inline constexpr std::uint64_t heif_max_file_items = 1024;
// Derivations above a coded item: a grid (or an overlay, or an identity) of coded items is one,
// an identity of a grid two.
inline constexpr std::uint32_t heif_max_derivation_depth = 2;

struct HeifPlan {
    // The primary picture as it comes out: its declared size, turned by its rotation.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Coded items decoded, every reference counted; the pixels of those decodes and of the
    // canvases the derivations fill (each decode's size as declared).
    std::uint64_t coded_decodes = 0;
    std::uint64_t decoded_pixels = 0;
    // The most pixels one coded item may decode into: its declared size, each side rounded up to
    // a whole 64 (the largest coding block), so that a bitstream declaring a larger frame than
    // its item is refused by the codec before it decodes.
    std::uint64_t largest_item_pixels = 0;
    bool has_alpha = false;
};

// The plan of the file's primary picture, its item reads charged to `budget` (items kept, boxes
// walked). Throws DecodeError for a file whose boxes cannot be read, whose primary picture is
// missing or of a kind the decoder does not take, whose derivations nest deeper than
// heif_max_derivation_depth, run more than heif_max_items coded items, or whose decodes make more
// than twice `max_pixels` (a picture and its alpha) pixels; and for a file that declares more than
// heif_max_file_items items.
HeifPlan read_heif_plan(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, core::budget::WorkBudget& budget);

// The primary picture's size alone (its declared size, turned by its rotation), whatever its
// decode would run. Throws DecodeError for a file whose boxes cannot be read or that declares
// more than heif_max_file_items items.
struct HeifSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
HeifSize read_heif_size(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget);

}  // namespace folioark::media::image
