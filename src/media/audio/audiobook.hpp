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

namespace folioark::media::audiobook {

// The fields an audiobook's tags fill; every other metadata field stays empty.
struct AudiobookFields {
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::string> narrator;
    std::optional<std::string> description;
    std::optional<std::string> publisher;
    std::optional<std::string> published_date;
    std::optional<std::string> language;
    std::optional<std::string> series_name;
    std::vector<std::string> categories;
    std::optional<double> series_number;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::int32_t> bitrate;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string> codec;
    std::optional<std::int32_t> chapter_count;
    std::optional<std::string> chapters_json;
};

// The tag read for metadata and cover: the first of the file type's primary tag type,
// else the file's first tag, else none.
const AudioTag* choose_tag(const TaggedFile& file);

// The text of the first item with `key`; absent when there is none or when that first
// item is not text (later items of the key are not looked at).
std::optional<std::string> item_text(const AudioTag& tag, ItemKey key);

// Chapters from ID3v2 CHAP frames in tag order, titled by element id or "Chapter N".
std::vector<AudiobookChapterInfo> read_id3_chapters(const std::vector<Id3ChapterFrame>& frames);

// The last path component without its last extension, when it is valid UTF-8.
std::optional<std::string> file_stem_title(const std::filesystem::path& path);

// Builds the fields from an already read file; `path` serves the MP4 chapter reader and
// the file-name title.
AudiobookFields build_fields(const TaggedFile& file, const std::filesystem::path& path);

// Reads the file and builds its fields; throws AudioReadError when the file cannot be read.
AudiobookFields read_fields(const std::filesystem::path& path);

// The chosen tag's non-empty pictures, in stored order; the caller decodes the first that
// decodes. Throws AudioReadError when the file cannot be read.
std::vector<std::string> cover_candidates(const std::filesystem::path& path);

}  // namespace folioark::media::audiobook
