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
// The values one tag item holds, and all of a tag's items together. The tag library makes a
// string (or a cover, or a number) of every value, each costing far more than the bytes that
// separate it: a 10 MB ID3v2 frame of 3,000,000 NUL-separated values holds over a gigabyte. An
// item is an ID3v2 text frame (split at NUL), an MP4 item list entry (a value per "data" atom), an
// APE text item (split at NUL), a Vorbis comment field (a value per comment naming it) and a RIFF
// INFO field (one value). A real item holds a few (a list of genres or artists); a tag of many
// chapters a few per chapter.
inline constexpr std::size_t max_frame_values = 100;
inline constexpr std::size_t max_tag_values = 262144;

// Counts, for the file the tag library is about to read as `type`, the tags it will read: the
// ID3v2 tag (leading, or in a WAV or AIFF chunk: its bytes, every frame, what compressed frames
// inflate to, the values each text frame splits into), the MP4 box tree (every box; the payloads
// and values of the item list), the APE tag at the file's end (its items and values), FLAC's
// metadata blocks and Ogg's pages up to the comment packet (the comments of each field), and a
// WAV's INFO lists. BudgetExceeded past the budget; AudioReadError for nesting past the depths
// above and for values past the bounds above ("an APE tag item holds more than 100 values",
// "Vorbis comments hold more than 262144 values").
void check_before_parsing(AudioFileType type, const std::filesystem::path& path, core::budget::WorkBudget& budget);
// The same for a file whose type is not known yet: every structure its bytes could be read as.
void check_before_sniffing(const std::filesystem::path& path, core::budget::WorkBudget& budget);

}  // namespace folioark::media::audiobook
