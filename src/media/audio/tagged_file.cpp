/*
 * Reads an audio file's type, properties, tags and ID3v2 chapter frames through TagLib and copies
 * them into plain strings and numbers that outlive the library's objects. read_tagged_file drives
 * it: it picks a type from the extension or the content, has the file's structures checked against
 * the budget, lets TagLib parse it, then hands the open file to collect_tags. That function
 * chooses one reader per tag kind, and most readers translate stored keys to generic ones through
 * the constant tables below. The check has to come before the TagLib object is made, because
 * making the object already parses the file. The budget passed in is shared by the check, the MP4
 * channel lookup and the final count of what was kept.
 */
#include "media/audio/tagged_file.hpp"

#include "media/audio/mp4_audio_config.hpp"
#include "media/audio/tag_bounds.hpp"
#include "platform/text/ascii.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/chapterframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace folioark::media::audiobook {
namespace {

// The true asks TagLib for UTF-8; its default would give Latin-1 and lose characters outside that
// set.
std::string utf8(const TagLib::String& text) { return text.to8Bit(true); }
// The size is passed explicitly because image data and ids may contain NUL bytes, at which a plain
// C string copy would stop.
std::string bytes(const TagLib::ByteVector& data) { return std::string(data.data(), data.size()); }

// A track number stored as "3/12" names the track before the slash.
std::string track_part(std::string text) {
    // "3/12" becomes "3", text without a slash stays whole, and "/12" becomes an empty string.
    // Nothing checks that the rest is a number.
    if (auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
    return text;
}

// One row of a translation table. Several stored names may lead to the same key, but a stored name
// should appear once per table, since find_key stops at the first match.
struct KeyName {
    const char* stored;
    ItemKey key;
};

// ID3v2 text frames, by frame id. TPUB (publisher), TDRC (recording date) and TIT3 feed
// none of the consulted keys.
constexpr std::array<KeyName, 9> id3v2_text_frames{{
    {"TALB", ItemKey::AlbumTitle},
    {"TIT2", ItemKey::TrackTitle},
    {"TPE2", ItemKey::AlbumArtist},
    {"TPE1", ItemKey::TrackArtist},
    {"TCOM", ItemKey::Composer},
    {"TCON", ItemKey::Genre},
    {"TLAN", ItemKey::Language},
    {"TIT1", ItemKey::ContentGroup},
    {"TRCK", ItemKey::TrackNumber},
}};

// MP4 item list atoms (freeform atoms by their full "----:mean:name" key).
constexpr std::array<KeyName, 11> mp4_atoms{{
    {"\xC2\xA9" "alb", ItemKey::AlbumTitle},
    {"\xC2\xA9" "nam", ItemKey::TrackTitle},
    {"aART", ItemKey::AlbumArtist},
    {"\xC2\xA9" "ART", ItemKey::TrackArtist},
    {"\xC2\xA9" "wrt", ItemKey::Composer},
    {"----:com.apple.iTunes:LABEL", ItemKey::Label},
    {"\xC2\xA9" "gen", ItemKey::Genre},
    {"\xC2\xA9" "cmt", ItemKey::Comment},
    {"----:com.apple.iTunes:LANGUAGE", ItemKey::Language},
    {"\xC2\xA9" "grp", ItemKey::ContentGroup},
    {"trkn", ItemKey::TrackNumber},
}};

// read_xiph walks this table rather than the file's fields, so row order is output order: with
// both spellings present, the ALBUMARTIST item comes before the ALBUM ARTIST one. Names are in
// upper case because TagLib converts field names to upper case.
constexpr std::array<KeyName, 14> vorbis_fields{{
    {"ALBUM", ItemKey::AlbumTitle},
    {"TITLE", ItemKey::TrackTitle},
    {"ALBUMARTIST", ItemKey::AlbumArtist},
    {"ALBUM ARTIST", ItemKey::AlbumArtist},
    {"ARTIST", ItemKey::TrackArtist},
    {"COMPOSER", ItemKey::Composer},
    {"LABEL", ItemKey::Label},
    {"ORGANIZATION", ItemKey::Label},
    {"YEAR", ItemKey::Year},
    {"GENRE", ItemKey::Genre},
    {"COMMENT", ItemKey::Comment},
    {"LANGUAGE", ItemKey::Language},
    {"GROUPING", ItemKey::ContentGroup},
    {"TRACKNUMBER", ItemKey::TrackNumber},
}};

// APE keys compared in upper case: the format's keys are case-insensitive.
constexpr std::array<KeyName, 12> ape_keys{{
    {"ALBUM", ItemKey::AlbumTitle},
    {"TITLE", ItemKey::TrackTitle},
    {"ALBUM ARTIST", ItemKey::AlbumArtist},
    {"ALBUMARTIST", ItemKey::AlbumArtist},
    {"ARTIST", ItemKey::TrackArtist},
    {"COMPOSER", ItemKey::Composer},
    {"LABEL", ItemKey::Label},
    {"GENRE", ItemKey::Genre},
    {"COMMENT", ItemKey::Comment},
    {"LANGUAGE", ItemKey::Language},
    {"GROUPING", ItemKey::ContentGroup},
    {"TRACK", ItemKey::TrackNumber},
}};

// Row order is output order here too, as read_riff_info walks the table: a file with both IPRT and
// ITRK yields two track number items, IPRT first.
constexpr std::array<KeyName, 7> riff_info_fields{{
    {"IPRD", ItemKey::AlbumTitle},
    {"INAM", ItemKey::TrackTitle},
    {"IART", ItemKey::TrackArtist},
    {"IGNR", ItemKey::Genre},
    {"ICMT", ItemKey::Comment},
    {"IPRT", ItemKey::TrackNumber},
    {"ITRK", ItemKey::TrackNumber},
}};

// Compares exactly, case included, so callers must first bring the key to the table's spelling.
// The result points into the table itself, which lasts as long as the program, and is null for a
// key the reader doesn't consult.
template <std::size_t N>
const KeyName* find_key(const std::array<KeyName, N>& table, std::string_view stored) {
    for (const auto& entry : table) {
        // One side is a string_view, so this compares characters, not pointer values.
        if (stored == entry.stored) return &entry;
    }
    return nullptr;
}

// Goes through the frames in tag order and adds an item for each match, so a repeated frame gives
// repeated items. Three ids need their own handling before the table lookup: pictures, comments
// and user-defined text.
AudioTag read_id3v2(const TagLib::ID3v2::Tag& tag) {
    AudioTag out{TagType::Id3v2, {}, {}};
    for (const auto* frame : tag.frameList()) {
        const std::string id = bytes(frame->frameID());
        if (id == "APIC") {
            // The id alone doesn't prove the frame's class, so the cast decides; an APIC frame
            // held as another class is skipped.
            if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
                out.pictures.push_back(bytes(picture->picture()));
            }
            continue;
        }
        if (id == "COMM") {
            // Players keep private data in described comments (normalisation values and
            // the like); the book's comment is the one without a description.
            const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
            // A comment frame that isn't available as a CommentsFrame still leaves an item without
            // text, so its presence is recorded. One with a description is dropped entirely.
            if (!comment) {
                out.items.push_back({ItemKey::Comment, std::nullopt});
            } else if (comment->description().isEmpty()) {
                out.items.push_back({ItemKey::Comment, utf8(comment->text())});
            }
            continue;
        }
        if (id == "TXXX") {
            const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
            if (!user) continue;
            // The description serves as the key of a user text frame. It is upper-cased so that
            // "AlbumArtist" and "Album Artist" both match; other descriptions are ignored.
            const auto description = text::ascii_upper(utf8(user->description()));
            if (description != "ALBUMARTIST" && description != "ALBUM ARTIST") continue;
            auto fields = user->fieldList();
            std::string value;
            // TagLib puts the description at index 0 of this list, so the values start at 1.
            // Fields "ALBUMARTIST", "Ann", "Ben" give "Ann Ben"; a list with only the description
            // gives an empty string, which is still added as an item.
            for (unsigned i = 1; i < fields.size(); ++i) {
                if (i > 1) value += ' ';
                value += utf8(fields[i]);
            }
            out.items.push_back({ItemKey::AlbumArtist, value});
            continue;
        }
        const auto* entry = find_key(id3v2_text_frames, id);
        if (!entry) continue;
        const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        // A consulted id whose frame isn't a text frame gives an item without text, unlike an id
        // missing from the table, which gives nothing.
        if (!text) {
            out.items.push_back({entry->key, std::nullopt});
            continue;
        }
        // toString joins the values of a multi-value frame with spaces, so two genres arrive as
        // one string.
        std::string value = utf8(text->toString());
        if (entry->key == ItemKey::TrackNumber) value = track_part(std::move(value));
        out.items.push_back({entry->key, std::move(value)});
    }
    return out;
}

// Looks only at the tag's own frame list, so chapters embedded in other frames are not picked up.
// The order is that of the tag, not of start times, and a tag without chapters gives an empty
// list.
std::vector<Id3ChapterFrame> read_id3_chapter_frames(const TagLib::ID3v2::Tag& tag) {
    std::vector<Id3ChapterFrame> chapters;
    for (const auto* frame : tag.frameList()) {
        if (const auto* chapter = dynamic_cast<const TagLib::ID3v2::ChapterFrame*>(frame)) {
            chapters.push_back({bytes(chapter->elementID()), chapter->startTime(), chapter->endTime()});
        }
    }
    return chapters;
}

// ID3v1 has fixed fields with no way to mark one as missing, so empty text and zero numbers are
// taken as not set and produce no item.
AudioTag read_id3v1(const TagLib::ID3v1::Tag& tag) {
    AudioTag out{TagType::Id3v1, {}, {}};
    auto add = [&](ItemKey key, const TagLib::String& value) {
        if (!value.isEmpty()) out.items.push_back({key, utf8(value)});
    };
    add(ItemKey::TrackTitle, tag.title());
    add(ItemKey::TrackArtist, tag.artist());
    add(ItemKey::AlbumTitle, tag.album());
    // TagLib reports 0 when no year is stored, which must not turn into the text "0". The track
    // below follows the same rule.
    if (tag.year() != 0) out.items.push_back({ItemKey::Year, std::to_string(tag.year())});
    add(ItemKey::Comment, tag.comment());
    if (tag.track() != 0) out.items.push_back({ItemKey::TrackNumber, std::to_string(tag.track())});
    add(ItemKey::Genre, tag.genre());
    return out;
}

// Items follow the key order of TagLib's map. Atoms that aren't in the table are ignored, apart
// from the cover atom, whose images go to the pictures.
AudioTag read_mp4(const TagLib::MP4::Tag& tag) {
    AudioTag out{TagType::Mp4Ilst, {}, {}};
    const auto& items = tag.itemMap();
    for (auto it = items.begin(); it != items.end(); ++it) {
        const std::string key = utf8(it->first);
        if (key == "covr") {
            // One cover atom can hold several images, and each becomes a separate picture.
            for (const auto& art : it->second.toCoverArtList()) out.pictures.push_back(bytes(art.data()));
            continue;
        }
        const auto* entry = find_key(mp4_atoms, key);
        if (!entry) continue;
        if (entry->key == ItemKey::TrackNumber) {
            // The track atom is a number pair: (3, 12) gives "3", dropping the total. A track of 0
            // means none is set, so no item is added.
            const int track = it->second.toIntPair().first;
            if (track > 0) out.items.push_back({ItemKey::TrackNumber, std::to_string(track)});
            continue;
        }
        const auto values = it->second.toStringList();
        // An atom holding something other than text gives an empty string list, recorded as an
        // item without text. Of several values only the first is kept.
        if (values.isEmpty()) {
            out.items.push_back({entry->key, std::nullopt});
        } else {
            out.items.push_back({entry->key, utf8(values.front())});
        }
    }
    return out;
}

// Serves both FLAC and Ogg files. blocks is FLAC's own picture list, borrowed for the call, or
// null for Ogg formats.
AudioTag read_xiph(const TagLib::Ogg::XiphComment& comment, const TagLib::List<TagLib::FLAC::Picture*>* blocks) {
    AudioTag out{TagType::VorbisComments, {}, {}};
    const auto& fields = comment.fieldListMap();
    for (const auto& entry : vorbis_fields) {
        auto it = fields.find(entry.stored);
        // A field that is missing or has no values adds no item; otherwise only its first value is
        // used, so a second ARTIST comment is dropped.
        if (it == fields.end() || it->second.isEmpty()) continue;
        out.items.push_back({entry.key, utf8(it->second.front())});
    }
    // Pictures from FLAC metadata blocks come before those embedded in the comment itself; the
    // order of the pictures list depends on it.
    if (blocks) {
        for (const auto* picture : *blocks) out.pictures.push_back(bytes(picture->data()));
    }
    // pictureList is not a const member in TagLib, so const has to be cast away just to read it.
    // The comments collect_tags passes are not const objects.
    for (const auto* picture : const_cast<TagLib::Ogg::XiphComment&>(comment).pictureList()) {
        out.pictures.push_back(bytes(picture->data()));
    }
    return out;
}

// Each item has a declared type (text, binary or locator), and that type, not just the key,
// decides what is copied.
AudioTag read_ape(const TagLib::APE::Tag& tag) {
    AudioTag out{TagType::Ape, {}, {}};
    const auto& items = tag.itemListMap();
    for (auto it = items.begin(); it != items.end(); ++it) {
        const std::string key = text::ascii_upper(utf8(it->first));
        const auto& item = it->second;
        // A prefix is tested because the key goes on to name the kind of cover, as in "Cover Art
        // (Front)". A cover item that isn't binary falls through to the table, matches no row and
        // is skipped.
        if (key.starts_with("COVER ART") && item.type() == TagLib::APE::Item::Binary) {
            // Binary cover items hold a file name, a NUL, then the image.
            const auto data = item.binaryData();
            // With "a.jpg" in front, the NUL is at 5 and the image starts at 6. Without a NUL the
            // start of the image is unknown, so no picture is added.
            const int nul = data.find('\0');
            if (nul >= 0) out.pictures.push_back(bytes(data.mid(static_cast<unsigned>(nul) + 1)));
            continue;
        }
        const auto* entry = find_key(ape_keys, key);
        if (!entry) continue;
        // A binary or locator value, or a text item with no values, gives an item without text.
        // The empty check also guards the call to front() below.
        if (item.type() != TagLib::APE::Item::Text || item.values().isEmpty()) {
            out.items.push_back({entry->key, std::nullopt});
            continue;
        }
        std::string value = utf8(item.values().front());
        if (entry->key == ItemKey::TrackNumber) value = track_part(std::move(value));
        out.items.push_back({entry->key, std::move(value)});
    }
    return out;
}

// Each INFO field holds a single value, and an item is added even if that value is empty.
AudioTag read_riff_info(const TagLib::RIFF::Info::Tag& tag) {
    AudioTag out{TagType::RiffInfo, {}, {}};
    const auto fields = tag.fieldListMap();
    for (const auto& entry : riff_info_fields) {
        // TagLib keys this map by the raw four-character id, so the table's name is turned into a
        // byte vector for the lookup.
        auto it = fields.find(TagLib::ByteVector(entry.stored));
        if (it == fields.end()) continue;
        out.items.push_back({entry.key, utf8(it->second)});
    }
    return out;
}

// Keeps blank ID3v1 and INFO tags out of the result; a null pointer counts as blank.
bool has_items(const TagLib::Tag* tag) { return tag && !tag->isEmpty(); }

// Used for sniffed files, where TagLib chose the class and the type has to be found from it. A
// class not listed, such as Ogg FLAC, gives none, and read_tagged_file then refuses the file.
std::optional<AudioFileType> type_of(TagLib::File* file) {
    if (dynamic_cast<TagLib::MPEG::File*>(file)) return AudioFileType::Mpeg;
    if (dynamic_cast<TagLib::MP4::File*>(file)) return AudioFileType::Mp4;
    if (dynamic_cast<TagLib::FLAC::File*>(file)) return AudioFileType::Flac;
    if (dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return AudioFileType::Vorbis;
    if (dynamic_cast<TagLib::Ogg::Opus::File*>(file)) return AudioFileType::Opus;
    if (dynamic_cast<TagLib::Ogg::Speex::File*>(file)) return AudioFileType::Speex;
    if (dynamic_cast<TagLib::APE::File*>(file)) return AudioFileType::Ape;
    if (dynamic_cast<TagLib::MPC::File*>(file)) return AudioFileType::Mpc;
    if (dynamic_cast<TagLib::WavPack::File*>(file)) return AudioFileType::WavPack;
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(file)) return AudioFileType::Wav;
    if (dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) return AudioFileType::Aiff;
    return std::nullopt;
}

// Tags in the order they sit in the file: leading ID3v2, then the format's own tag, then
// the trailing APE and ID3v1 tags.
std::vector<AudioTag> collect_tags(AudioFileType type, TagLib::File* file, TaggedFile& out) {
    // Besides returning the tags, this function fills out.id3_chapters, which stays absent unless
    // an ID3v2 tag is found.
    std::vector<AudioTag> tags;
    // Chapters are recorded even if the tag has no frames, which then means an empty list rather
    // than an absent one. Only a tag with frames is added to the result, even if none of them
    // yields an item.
    auto id3v2 = [&](TagLib::ID3v2::Tag* tag) {
        if (!tag) return;
        out.id3_chapters = read_id3_chapter_frames(*tag);
        if (!tag->frameList().isEmpty()) tags.push_back(read_id3v2(*tag));
    };
    // The static casts below are unchecked, so type must match the object's real class. It does
    // because the object was either built by open_audio_file for this type or identified by
    // type_of.
    switch (type) {
        case AudioFileType::Mpeg: {
            auto* f = static_cast<TagLib::MPEG::File*>(file);
            // The has... calls ask about the file itself. TagLib may return a tag object even when
            // the file holds no such tag, so a non-null pointer proves nothing.
            if (f->hasID3v2Tag()) id3v2(f->ID3v2Tag());
            if (f->hasAPETag()) tags.push_back(read_ape(*f->APETag()));
            if (f->hasID3v1Tag() && has_items(f->ID3v1Tag())) tags.push_back(read_id3v1(*f->ID3v1Tag()));
            break;
        }
        case AudioFileType::Mp4: {
            auto* f = static_cast<TagLib::MP4::File*>(file);
            if (f->hasMP4Tag() && f->tag()) tags.push_back(read_mp4(*f->tag()));
            break;
        }
        case AudioFileType::Flac: {
            auto* f = static_cast<TagLib::FLAC::File*>(file);
            if (f->hasID3v2Tag()) id3v2(f->ID3v2Tag());
            // FLAC pictures sit in metadata blocks of their own, outside the comment, so they are
            // fetched whether or not there is a comment.
            auto blocks = f->pictureList();
            if (f->hasXiphComment()) {
                tags.push_back(read_xiph(*f->xiphComment(), &blocks));
            } else if (!blocks.isEmpty()) {
                // With pictures but no comment, a tag without items is made to carry them;
                // otherwise the covers would be lost.
                tags.push_back(AudioTag{TagType::VorbisComments, {}, {}});
                for (const auto* picture : blocks) tags.back().pictures.push_back(bytes(picture->data()));
            }
            if (f->hasID3v1Tag() && has_items(f->ID3v1Tag())) tags.push_back(read_id3v1(*f->ID3v1Tag()));
            break;
        }
        case AudioFileType::Vorbis:
        case AudioFileType::Opus:
        case AudioFileType::Speex: {
            // The three Ogg formats all expose their tag as a XiphComment through the base class,
            // so one cast covers them.
            auto* comment = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag());
            if (comment) tags.push_back(read_xiph(*comment, nullptr));
            break;
        }
        case AudioFileType::Ape: {
            auto* f = static_cast<TagLib::APE::File*>(file);
            if (f->hasAPETag()) tags.push_back(read_ape(*f->APETag()));
            if (f->hasID3v1Tag() && has_items(f->ID3v1Tag())) tags.push_back(read_id3v1(*f->ID3v1Tag()));
            break;
        }
        case AudioFileType::Mpc: {
            auto* f = static_cast<TagLib::MPC::File*>(file);
            if (f->hasAPETag()) tags.push_back(read_ape(*f->APETag()));
            if (f->hasID3v1Tag() && has_items(f->ID3v1Tag())) tags.push_back(read_id3v1(*f->ID3v1Tag()));
            break;
        }
        case AudioFileType::WavPack: {
            auto* f = static_cast<TagLib::WavPack::File*>(file);
            if (f->hasAPETag()) tags.push_back(read_ape(*f->APETag()));
            if (f->hasID3v1Tag() && has_items(f->ID3v1Tag())) tags.push_back(read_id3v1(*f->ID3v1Tag()));
            break;
        }
        case AudioFileType::Wav: {
            auto* f = static_cast<TagLib::RIFF::WAV::File*>(file);
            // In a WAV the INFO list is placed ahead of the ID3v2 tag.
            if (f->hasInfoTag() && has_items(f->InfoTag())) tags.push_back(read_riff_info(*f->InfoTag()));
            if (f->hasID3v2Tag()) id3v2(f->ID3v2Tag());
            break;
        }
        case AudioFileType::Aiff: {
            auto* f = static_cast<TagLib::RIFF::AIFF::File*>(file);
            if (f->hasID3v2Tag()) id3v2(f->tag());
            break;
        }
        // Not reached through read_tagged_file, which throws earlier because open_audio_file
        // returns null for this type.
        case AudioFileType::Aac: break;
    }
    return tags;
}

// TagLib reports unknown properties as 0, so zero and below become absent instead of posing as
// real values.
std::optional<std::int32_t> positive(int value) {
    if (value <= 0) return std::nullopt;
    return value;
}

}  // namespace

// The views point at string literals, so they stay valid. These names end up in the error text for
// unreadable files.
std::string_view file_type_name(AudioFileType type) {
    switch (type) {
        case AudioFileType::Aac: return "Aac";
        case AudioFileType::Aiff: return "Aiff";
        case AudioFileType::Ape: return "Ape";
        case AudioFileType::Flac: return "Flac";
        case AudioFileType::Mpeg: return "Mpeg";
        case AudioFileType::Mp4: return "Mp4";
        case AudioFileType::Mpc: return "Mpc";
        case AudioFileType::Opus: return "Opus";
        case AudioFileType::Vorbis: return "Vorbis";
        case AudioFileType::Speex: return "Speex";
        case AudioFileType::Wav: return "Wav";
        case AudioFileType::WavPack: return "WavPack";
    }
    return "";
}

// Judges by name alone and never opens the file. A name with no extension, or with only a trailing
// dot, gives none. There is no row for "AAC", so such files are sniffed by read_tagged_file.
std::optional<AudioFileType> file_type_from_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.empty()) return std::nullopt;
    // Drops the leading dot and upper-cases the rest: ".m4b" becomes "M4B".
    ext = text::ascii_upper(ext.substr(1));
    static constexpr std::pair<const char*, AudioFileType> table[] = {
        {"MP3", AudioFileType::Mpeg},  {"MP2", AudioFileType::Mpeg},    {"MPGA", AudioFileType::Mpeg},
        {"M4A", AudioFileType::Mp4},   {"M4B", AudioFileType::Mp4},     {"M4P", AudioFileType::Mp4},
        {"M4R", AudioFileType::Mp4},   {"MP4", AudioFileType::Mp4},     {"FLAC", AudioFileType::Flac},
        {"OGG", AudioFileType::Vorbis}, {"OPUS", AudioFileType::Opus},  {"SPX", AudioFileType::Speex},
        {"APE", AudioFileType::Ape},   {"MPC", AudioFileType::Mpc},     {"WV", AudioFileType::WavPack},
        {"WAV", AudioFileType::Wav},   {"AIFF", AudioFileType::Aiff},   {"AIF", AudioFileType::Aiff},
        {"AIFC", AudioFileType::Aiff},
    };
    for (const auto& [name, type] : table) {
        if (ext == name) return type;
    }
    return std::nullopt;
}

// The constructors parse tags and properties at once, so any limit on that work must be applied
// before this call. A path that can't be opened still gives a non-null object, and the caller has
// to test isOpen.
std::unique_ptr<TagLib::File> open_audio_file(AudioFileType type, const std::filesystem::path& path) {
    switch (type) {
        case AudioFileType::Mpeg: return std::make_unique<TagLib::MPEG::File>(path.c_str());
        case AudioFileType::Mp4: return std::make_unique<TagLib::MP4::File>(path.c_str());
        case AudioFileType::Flac: return std::make_unique<TagLib::FLAC::File>(path.c_str());
        case AudioFileType::Vorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(path.c_str());
        case AudioFileType::Opus: return std::make_unique<TagLib::Ogg::Opus::File>(path.c_str());
        case AudioFileType::Speex: return std::make_unique<TagLib::Ogg::Speex::File>(path.c_str());
        case AudioFileType::Ape: return std::make_unique<TagLib::APE::File>(path.c_str());
        case AudioFileType::Mpc: return std::make_unique<TagLib::MPC::File>(path.c_str());
        case AudioFileType::WavPack: return std::make_unique<TagLib::WavPack::File>(path.c_str());
        case AudioFileType::Wav: return std::make_unique<TagLib::RIFF::WAV::File>(path.c_str());
        case AudioFileType::Aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(path.c_str());
        case AudioFileType::Aac: return nullptr;
    }
    return nullptr;
}

// Depends on the format only, not on which tags a given file has: a WAV with nothing but an INFO
// list still gives Id3v2.
TagType primary_tag_type(AudioFileType type) {
    switch (type) {
        case AudioFileType::Aac:
        case AudioFileType::Aiff:
        case AudioFileType::Mpeg:
        case AudioFileType::Wav: return TagType::Id3v2;
        case AudioFileType::Ape:
        case AudioFileType::Mpc:
        case AudioFileType::WavPack: return TagType::Ape;
        case AudioFileType::Flac:
        case AudioFileType::Opus:
        case AudioFileType::Vorbis:
        case AudioFileType::Speex: return TagType::VorbisComments;
        case AudioFileType::Mp4: return TagType::Mp4Ilst;
    }
    return TagType::Id3v2;
}

TaggedFile read_tagged_file(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "Audio file");
    return read_tagged_file(path, budget);
}

// The steps run from cheap to costly: file kind, structure check, parsing, validity, copying. A
// failure at any step throws, so a partly filled result is never returned.
TaggedFile read_tagged_file(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    std::error_code ec;
    // The error_code form keeps filesystem exceptions from escaping in place of AudioReadError.
    // For a directory the query itself succeeds and ec stays clear, hence the fallback text.
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw AudioReadError("Failed to open audio file: " + (ec ? ec.message() : std::string("not a regular file")));
    }
    // Exactly one of owned and sniffed holds the open file, depending on the branch taken; file
    // only borrows it. Both are declared out here so the object lives until everything has been
    // copied.
    std::unique_ptr<TagLib::File> owned;
    TagLib::FileRef sniffed;
    TagLib::File* file = nullptr;
    AudioFileType type{};
    if (auto by_extension = file_type_from_extension(path)) {
        type = *by_extension;
        // Must stay ahead of open_audio_file, since the work it limits happens in the constructors
        // there.
        check_before_parsing(type, path, budget);
        owned = open_audio_file(type, path);
        if (!owned || !owned->isOpen()) throw AudioReadError("Failed to open audio file: cannot open file");
        file = owned.get();
    } else {
        // FileRef may settle on any format, so the check that doesn't assume a type is the one
        // needed here.
        check_before_sniffing(path, budget);
        // The true requests the audio properties; without them the test for null properties below
        // would refuse every sniffed file.
        sniffed = TagLib::FileRef(path.c_str(), true, TagLib::AudioProperties::Average);
        auto detected = sniffed.isNull() ? std::nullopt : type_of(sniffed.file());
        if (!detected) throw AudioReadError("Failed to sniff audio file type: unrecognised audio content");
        type = *detected;
        file = sniffed.file();
    }
    // A file can open and still not be the format its extension claims; it then ends here with,
    // for example, "not a readable Flac file".
    if (!file->isValid() || !file->audioProperties()) {
        throw AudioReadError(std::string("Failed to read audio file: not a readable ") +
                             std::string(file_type_name(type)) + " file");
    }
    // The MPEG reader accepts any bytes; a file in which no audio frame can be found is not
    // an MP3, whatever its name says.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file); mpeg && mpeg->firstFrameOffset() < 0) {
        throw AudioReadError("Failed to read audio file: no MPEG audio frame found");
    }
    TaggedFile out;
    out.type = type;
    const auto* properties = file->audioProperties();
    // The duration is copied as it is, so 0 stays 0, while the three properties below become
    // absent when not positive.
    out.properties.duration_ms = properties->lengthInMilliseconds();
    out.properties.bitrate_kbps = positive(properties->bitrate());
    out.properties.sample_rate = positive(properties->sampleRate());
    out.properties.channels = positive(properties->channels());
    if (type == AudioFileType::Mp4) {
        // For MP4, a channel count found by this lookup replaces TagLib's; if it finds none,
        // TagLib's value stays.
        if (auto channels = mp4_chapters::aac_channel_count(path, budget)) out.properties.channels = channels;
    }
    // Has to run before the counting below, because it also sets out.id3_chapters.
    out.tags = collect_tags(type, file, out);
    // What was copied out of the library's tags is held until the read returns.
    for (const auto& tag : out.tags) {
        // Each item and picture counts as one entry, so 8 items and 2 pictures add 10. Image bytes
        // are charged separately on the next line, by size.
        budget.keep(tag.items.size() + tag.pictures.size());
        for (const auto& picture : tag.pictures) budget.inflate(picture.size());
    }
    // Chapters sit outside the tags list, so the loop above doesn't count them.
    if (out.id3_chapters) budget.keep(out.id3_chapters->size());
    return out;
}

}  // namespace folioark::media::audiobook
