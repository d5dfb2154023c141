#pragma once
// What the audiobook reader needs of an audio file, read frame by frame per tag type:
// the file type, the audio properties, and each tag's items under the generic keys the
// reader consults, in file order. The stored keys that feed each generic key are our
// own table (the tag library's unified property names group TPUB, TIT1 and TXXX frames
// differently from what the catalogue stores).

#include "core/budget/work_budget.hpp"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace TagLib {
class File;
}

namespace folioark::media::audiobook {

enum class AudioFileType { Aac, Aiff, Ape, Flac, Mpeg, Mp4, Mpc, Opus, Vorbis, Speex, Wav, WavPack };
enum class TagType { Ape, Id3v1, Id3v2, Mp4Ilst, VorbisComments, RiffInfo, AiffText };
enum class ItemKey {
    AlbumTitle,
    TrackTitle,
    AlbumArtist,
    TrackArtist,
    Composer,
    Label,
    Year,
    Genre,
    Comment,
    Language,
    ContentGroup,
    TrackNumber,
};

std::string_view file_type_name(AudioFileType type);
TagType primary_tag_type(AudioFileType type);

// The file type a file name extension names (case-insensitive); none for other extensions.
std::optional<AudioFileType> file_type_from_extension(const std::filesystem::path& path);

// The tag library's file object for `type`, opened for reading and, where the file allows
// it, writing; null for a type the library cannot open (Aac). Callers include TagLib.
std::unique_ptr<TagLib::File> open_audio_file(AudioFileType type, const std::filesystem::path& path);

struct TagItem {
    ItemKey key;
    // Absent when the stored value is not text (a locator, raw bytes, a number pair...).
    std::optional<std::string> text;
};

struct AudioTag {
    TagType type;
    std::vector<TagItem> items;
    // Image bytes of the tag's pictures, in stored order.
    std::vector<std::string> pictures;
};

struct AudioProperties {
    std::int64_t duration_ms = 0;
    std::optional<std::int32_t> bitrate_kbps;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
};

// A CHAP frame of an ID3v2 tag: element id and times in milliseconds.
struct Id3ChapterFrame {
    std::string element_id;
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
};

struct TaggedFile {
    AudioFileType type = AudioFileType::Mpeg;
    AudioProperties properties;
    std::vector<AudioTag> tags;
    // The CHAP frames of the file's ID3v2 tag in tag order; absent when it has no ID3v2 tag.
    std::optional<std::vector<Id3ChapterFrame>> id3_chapters;
};

// A failure of read_tagged_file; what() is the whole message ("Failed to open audio file: ...").
class AudioReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens the file with the type its extension names, or the type its content shows when
// the extension names none, and reads tags and properties. The structures the tag library
// will parse are walked first (tag_bounds.hpp); everything read counts against the budget
// (BudgetExceeded past it), which the first form makes from the file ("Audio file").
TaggedFile read_tagged_file(const std::filesystem::path& path);
TaggedFile read_tagged_file(const std::filesystem::path& path, core::budget::WorkBudget& budget);

}  // namespace folioark::media::audiobook
