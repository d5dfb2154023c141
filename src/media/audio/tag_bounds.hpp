#pragma once
// What the tag library will hold and do for a file, counted before it is handed the file. The
// library parses a whole ID3v2 tag and a whole MP4 box tree inside itself, recursing once per
// level of nested boxes and of chapter frames inside chapter frames, and inflating compressed
// frames to whatever size they declare; none of that can be stopped once it has begun. So the
// same structures are walked here first, without building anything, and the file is refused
// when the walk goes past the read's budget or nests deeper than any real file does.

#include "core/budget/work_budget.hpp"
#include "media/audio/tagged_file.hpp"

#include <cstddef>
#include <filesystem>

namespace folioark::media::audiobook {

// Boxes inside boxes, counted from the file's top level, as the tag library nests them.
inline constexpr std::size_t max_box_depth = 32;
// Chapter and table-of-contents frames inside one another (a real tag nests none).
inline constexpr std::size_t max_chapter_frame_depth = 4;
// The values one ID3v2 text frame holds, and all of a tag's text frames together. The tag
// library splits a text frame at every NUL into strings of its own, each costing far more than
// the byte that ends it: a 10 MB frame of 3,000,000 values holds over a gigabyte. A real frame
// holds a few (a list of genres or artists); a tag of many chapters a few per chapter.
inline constexpr std::size_t max_frame_values = 100;
inline constexpr std::size_t max_tag_values = 262144;

// Counts, for the file the tag library is about to read as `type`, its ID3v2 tag (leading, or in
// a WAV or AIFF chunk: its bytes, every frame, what compressed frames inflate to, the values
// each text frame splits into) and the MP4 box tree (every box; the payloads of the item list).
// BudgetExceeded past the budget; AudioReadError for nesting past the depths above and for
// text values past the bounds above.
void check_before_parsing(AudioFileType type, const std::filesystem::path& path, core::budget::WorkBudget& budget);
// The same for a file whose type is not known yet: every structure its bytes could be read as.
void check_before_sniffing(const std::filesystem::path& path, core::budget::WorkBudget& budget);

}  // namespace folioark::media::audiobook
