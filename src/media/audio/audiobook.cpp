/*
 * Turns an audiobook file's tags, audio properties and chapters into ExtractedMetadata, and lists
 * its embedded cover pictures. read_metadata reads the tagged file, then build_metadata picks a
 * single tag with choose_tag, maps its items to book fields and adds the chapters. One WorkBudget
 * is passed by reference through tag and chapter reading, so both draw on the same object. The
 * title has a chain of fallbacks that ends with the file name.
 */
#include "media/audio/audiobook.hpp"

#include <algorithm>
#include <string_view>

#include "media/audio/mp4_chapters.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/json/text_util.hpp"

namespace folioark::media::audiobook {
namespace {

// An optional "+" then decimal digits, at most 4,294,967,295.
std::optional<std::uint32_t> parse_track_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after every digit keeps value at or below 42,949,672,959 before the test, so
        // the 64-bit sum cannot wrap however long the text is. A text like "3/12" is refused at
        // the slash.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool only_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::vector<AudiobookChapterInfo>> chapters_of(const TaggedFile& file, const std::filesystem::path& path,
                                                             core::budget::WorkBudget& budget) {
    if (file.type == AudioFileType::Mp4) return mp4_chapters::read_chapters(path, budget);
    if (file.type != AudioFileType::Mpeg || !file.id3_chapters) return std::nullopt;
    auto chapters = read_id3_chapters(*file.id3_chapters);
    // Stable, so chapters with equal starts keep their frame order. The index is renumbered
    // afterwards, while a title such as "Chapter 2" was made from the frame position and stays.
    std::stable_sort(chapters.begin(), chapters.end(), [](const auto& a, const auto& b) {
        return a.start_time_ms < b.start_time_ms;
    });
    for (std::size_t i = 0; i < chapters.size(); ++i) chapters[i].index = static_cast<std::int32_t>(i);
    return chapters;
}

}  // namespace

// A tag of the format's primary type wins over an earlier tag of another type; otherwise the first
// tag is used, and null means there are none. The pointer aims into file.tags, so file must
// outlive it.
const AudioTag* choose_tag(const TaggedFile& file) {
    const auto primary = primary_tag_type(file.type);
    for (const auto& tag : file.tags) {
        if (tag.type == primary) return &tag;
    }
    return file.tags.empty() ? nullptr : &file.tags.front();
}

// The first item with the key wins. A present but empty text is returned as an empty string, not
// as nullopt, and build_metadata relies on that difference.
std::optional<std::string> item_text(const AudioTag& tag, ItemKey key) {
    for (const auto& item : tag.items) {
        if (item.key == key) return item.text;
    }
    return std::nullopt;
}

std::vector<AudiobookChapterInfo> read_id3_chapters(const std::vector<Id3ChapterFrame>& frames) {
    std::vector<AudiobookChapterInfo> chapters;
    chapters.reserve(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto& frame = frames[k];
        AudiobookChapterInfo chapter;
        chapter.index = static_cast<std::int32_t>(k);
        // An id made only of digits is not used as a title; the 1-based frame position is: "07" on
        // the second frame gives "Chapter 2". An id like "Intro" is kept.
        chapter.title = frame.element_id.empty() || only_digits(frame.element_id)
                            ? "Chapter " + std::to_string(k + 1)
                            : json::decode_utf8_lossy(frame.element_id);
        chapter.start_time_ms = frame.start_ms;
        chapter.end_time_ms = frame.end_ms;
        chapter.duration_ms = chapter.end_time_ms - chapter.start_time_ms;
        chapters.push_back(std::move(chapter));
    }
    return chapters;
}

ExtractedMetadata build_metadata(const TaggedFile& file, const std::filesystem::path& path,
                                 core::budget::WorkBudget& budget) {
    ExtractedMetadata out;
    if (const AudioTag* tag = choose_tag(file)) {
        out.title = item_text(*tag, ItemKey::AlbumTitle);
        // Tried only when there is no album title item. An empty one counts as found, which also
        // rules out the file name fallback at the end.
        if (!out.title) out.title = item_text(*tag, ItemKey::TrackTitle);
        // A present but empty album artist means "no author": the track artist is not a
        // stand-in for it.
        if (auto album_artist = item_text(*tag, ItemKey::AlbumArtist)) {
            if (!album_artist->empty()) out.authors.push_back(*album_artist);
        } else if (auto artist = item_text(*tag, ItemKey::TrackArtist); artist && !artist->empty()) {
            out.authors.push_back(*artist);
        }
        // Composer serves as the narrator, and further down ContentGroup and TrackNumber serve as
        // the series name and number.
        out.narrator = item_text(*tag, ItemKey::Composer);
        out.description = item_text(*tag, ItemKey::Comment);
        out.publisher = item_text(*tag, ItemKey::Label);
        out.published_date = item_text(*tag, ItemKey::Year);
        out.language = item_text(*tag, ItemKey::Language);
        out.series_name = item_text(*tag, ItemKey::ContentGroup);
        if (auto genre = item_text(*tag, ItemKey::Genre); genre && !genre->empty()) out.categories.push_back(*genre);
        if (auto track = item_text(*tag, ItemKey::TrackNumber)) {
            if (auto number = parse_track_number(*track)) out.series_number = static_cast<double>(*number);
        }
    }
    // Set outside the tag block, so a file without tags still gets its audio properties.
    out.duration_seconds = file.properties.duration_ms / 1000;
    out.bitrate = file.properties.bitrate_kbps;
    out.sample_rate = file.properties.sample_rate;
    out.channels = file.properties.channels;
    out.codec = std::string(file_type_name(file.type));
    // No chapter source and an empty chapter list are treated alike: neither the count nor the
    // JSON is set.
    if (auto chapters = chapters_of(file, path, budget); chapters && !chapters->empty()) {
        out.chapter_count = static_cast<std::int32_t>(chapters->size());
        out.chapters_json = chapters_to_json(*chapters);
    }
    if (!out.title) out.title = processor::file_stem(path);
    return out;
}

ExtractedMetadata read_metadata(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    return read_metadata(path, budget);
}

ExtractedMetadata read_metadata(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    return build_metadata(read_tagged_file(path, budget), path, budget);
}

std::vector<std::string> cover_candidates(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    const auto file = read_tagged_file(path, budget);
    std::vector<std::string> pictures;
    // Only the chosen tag is searched: if it has no pictures, those in other tags are not looked
    // at and the result is empty. The tag's picture order is kept.
    if (const AudioTag* tag = choose_tag(file)) {
        for (const auto& picture : tag->pictures) {
            if (!picture.empty()) pictures.push_back(picture);
        }
    }
    return pictures;
}

}  // namespace folioark::media::audiobook
