#pragma once
// Turns an audio file's tags, properties and chapters into the fields the catalogue keeps
// for an audiobook, and picks its cover picture.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/chapter_info.hpp"
#include "media/audio/tagged_file.hpp"
#include "media/processor/extracted_metadata.hpp"

namespace folioark::media::audiobook {

// The tag read for metadata and cover: the first of the file type's primary tag type,
// else the file's first tag, else none.
const AudioTag* choose_tag(const TaggedFile& file);

// The text of the first item with `key`; absent when there is none or when that first
// item is not text (later items of the key are not looked at).
std::optional<std::string> item_text(const AudioTag& tag, ItemKey key);

// Chapters from ID3v2 CHAP frames in tag order, titled by element id or "Chapter N".
std::vector<AudiobookChapterInfo> read_id3_chapters(const std::vector<Id3ChapterFrame>& frames);

using processor::ExtractedMetadata;

// The metadata of an already read file: descriptive fields from the chosen tag, audio
// facts, chapters; `path` serves the MP4 chapter reader and the file-name title.
ExtractedMetadata build_metadata(const TaggedFile& file, const std::filesystem::path& path,
                                 core::budget::WorkBudget& budget);

// Reads the file and builds its metadata; throws AudioReadError when it cannot be read and
// BudgetExceeded past the budget (the first form's is the file's, "Audio file").
ExtractedMetadata read_metadata(const std::filesystem::path& path);
ExtractedMetadata read_metadata(const std::filesystem::path& path, core::budget::WorkBudget& budget);

// The chosen tag's non-empty pictures, in stored order; the caller decodes the first that
// decodes. Throws AudioReadError when the file cannot be read, BudgetExceeded past the budget.
std::vector<std::string> cover_candidates(const std::filesystem::path& path, core::budget::WorkBudget& budget);

}  // namespace folioark::media::audiobook
