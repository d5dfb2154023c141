#include "media/writer/audiobook_metadata_writer.hpp"

#include "media/audio/audiobook.hpp"
#include "media/audio/tagged_file.hpp"
#include "platform/text/ascii.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace folioark::media::writer {
namespace {

using audiobook::AudioFileType;
using audiobook::TagType;

// What the writer puts into a tag, independent of how each tag type stores it.
enum class Item {
    AlbumTitle,
    // The title of the track, which players show first: for a book in one file it is the
    // book's title as well (a book in several files keeps its chapters' titles there).
    TrackTitle,
    AlbumArtist,
    // The artist of the track, which players show and which the reader takes for the authors
    // where the album artist is missing: written with the album artist, so neither keeps an old
    // author.
    TrackArtist,
    Composer,
    Comment,
    Label,
    RecordingDate,
    Year,
    Genre,
    Language,
    ContentGroup,
    TrackNumber,
};

TagLib::String text_of(const std::string& text) { return {text, TagLib::String::UTF8}; }

std::optional<std::uint32_t> unsigned_number(const std::string& text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || last != end) return std::nullopt;
    return value;
}

// One tag of the opened file. `remove` takes out every stored entry that the audio reader
// would read as the item, so that a value written afterwards is the one read back; `set`
// replaces them by one text. A tag type without a key for the item stores nothing.
class TagEditor {
public:
    virtual ~TagEditor() = default;
    virtual void remove(Item item) = 0;
    virtual void set(Item item, const std::string& text) = 0;
};

class Id3v2Editor final : public TagEditor {
public:
    explicit Id3v2Editor(TagLib::ID3v2::Tag& tag) : tag_(tag) {}

    void remove(Item item) override {
        switch (item) {
            case Item::AlbumArtist:
                tag_.removeFrames("TPE2");
                // Taggers also keep the album artist in a user text frame, which the reader
                // takes when it comes first.
                remove_if([](const TagLib::ID3v2::Frame* frame) {
                    const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
                    if (!user) return false;
                    const auto description = text::ascii_upper(user->description().to8Bit(true));
                    return description == "ALBUMARTIST" || description == "ALBUM ARTIST";
                });
                return;
            case Item::Comment:
                // Described comments hold players' private data (normalisation and the like);
                // the book's description is the comment without a description.
                remove_if([](const TagLib::ID3v2::Frame* frame) {
                    if (frame->frameID() != "COMM") return false;
                    const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
                    return !comment || comment->description().isEmpty();
                });
                return;
            default:
                if (const char* id = frame_id(item)) tag_.removeFrames(id);
                return;
        }
    }

    void set(Item item, const std::string& text) override {
        if (item != Item::Comment && !frame_id(item)) return;
        remove(item);
        if (item == Item::Comment) {
            auto comment = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF8);
            comment->setLanguage("XXX");
            comment->setDescription(TagLib::String());
            comment->setText(text_of(text));
            tag_.addFrame(comment.release());
            return;
        }
        auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(frame_id(item), TagLib::String::UTF8);
        frame->setText(text_of(text));
        tag_.addFrame(frame.release());
    }

private:
    static const char* frame_id(Item item) {
        switch (item) {
            case Item::AlbumTitle: return "TALB";
            case Item::TrackTitle: return "TIT2";
            case Item::AlbumArtist: return "TPE2";
            case Item::TrackArtist: return "TPE1";
            case Item::Composer: return "TCOM";
            case Item::Label: return "TPUB";
            case Item::RecordingDate: return "TDRC";
            case Item::Genre: return "TCON";
            case Item::Language: return "TLAN";
            case Item::ContentGroup: return "TIT1";
            case Item::TrackNumber: return "TRCK";
            case Item::Comment:
            case Item::Year: return nullptr;
        }
        return nullptr;
    }

    template <class Pred>
    void remove_if(Pred matches) {
        std::vector<TagLib::ID3v2::Frame*> doomed;
        for (auto* frame : tag_.frameList()) {
            if (matches(frame)) doomed.push_back(frame);
        }
        for (auto* frame : doomed) tag_.removeFrame(frame, true);
    }

    TagLib::ID3v2::Tag& tag_;
};

class Mp4Editor final : public TagEditor {
public:
    explicit Mp4Editor(TagLib::MP4::Tag& tag) : tag_(tag) {}

    void remove(Item item) override {
        if (const char* key = atom(item)) tag_.removeItem(TagLib::String(key, TagLib::String::Latin1));
        // A numeric genre atom would otherwise outlive a cleared or replaced genre.
        if (item == Item::Genre) tag_.removeItem("gnre");
    }

    void set(Item item, const std::string& text) override {
        const char* key = atom(item);
        if (!key) return;
        remove(item);
        if (item == Item::TrackNumber) {
            // The track atom holds a 16-bit number; a larger one cannot be stored and is
            // dropped rather than written wrapped around.
            const auto number = unsigned_number(text);
            if (number && *number <= 0xFFFF) tag_.setItem("trkn", TagLib::MP4::Item(static_cast<int>(*number), 0));
            return;
        }
        tag_.setItem(TagLib::String(key, TagLib::String::Latin1), TagLib::MP4::Item(TagLib::StringList(text_of(text))));
    }

private:
    // Atom names in Latin-1, as the tag library keys its item map.
    static const char* atom(Item item) {
        switch (item) {
            case Item::AlbumTitle: return "\251alb";
            case Item::TrackTitle: return "\251nam";
            case Item::AlbumArtist: return "aART";
            case Item::TrackArtist: return "\251ART";
            case Item::Composer: return "\251wrt";
            case Item::Comment: return "\251cmt";
            case Item::Label: return "----:com.apple.iTunes:LABEL";
            case Item::RecordingDate: return "\251day";
            case Item::Genre: return "\251gen";
            case Item::Language: return "----:com.apple.iTunes:LANGUAGE";
            case Item::ContentGroup: return "\251grp";
            case Item::TrackNumber: return "trkn";
            case Item::Year: return nullptr;
        }
        return nullptr;
    }

    TagLib::MP4::Tag& tag_;
};

// Stored names of an item in a text-keyed tag: the one written, and an alias that the reader
// also takes for the item (removed with it).
struct Names {
    const char* written = nullptr;
    const char* alias = nullptr;

    template <class Fn>
    void each(Fn fn) const {
        if (written) fn(written);
        if (alias) fn(alias);
    }
};

class VorbisEditor final : public TagEditor {
public:
    explicit VorbisEditor(TagLib::Ogg::XiphComment& comment) : comment_(comment) {}

    void remove(Item item) override {
        names(item).each([&](const char* name) { comment_.removeFields(name); });
    }

    void set(Item item, const std::string& text) override {
        const Names fields = names(item);
        if (!fields.written) return;
        remove(item);
        comment_.addField(fields.written, text_of(text), true);
    }

private:
    static Names names(Item item) {
        switch (item) {
            case Item::AlbumTitle: return {"ALBUM"};
            case Item::TrackTitle: return {"TITLE"};
            case Item::AlbumArtist: return {"ALBUMARTIST", "ALBUM ARTIST"};
            case Item::TrackArtist: return {"ARTIST"};
            case Item::Composer: return {"COMPOSER"};
            case Item::Comment: return {"COMMENT"};
            case Item::Label: return {"LABEL", "ORGANIZATION"};
            case Item::RecordingDate: return {"DATE"};
            case Item::Year: return {"YEAR"};
            case Item::Genre: return {"GENRE"};
            case Item::Language: return {"LANGUAGE"};
            case Item::ContentGroup: return {"GROUPING"};
            case Item::TrackNumber: return {"TRACKNUMBER"};
        }
        return {};
    }

    TagLib::Ogg::XiphComment& comment_;
};

class ApeEditor final : public TagEditor {
public:
    explicit ApeEditor(TagLib::APE::Tag& tag) : tag_(tag) {}

    // APE keys compare without regard to case; the first name is the one written.
    void remove(Item item) override {
        names(item).each([&](const char* name) { tag_.removeItem(name); });
    }

    void set(Item item, const std::string& text) override {
        const Names keys = names(item);
        if (!keys.written) return;
        remove(item);
        tag_.addValue(keys.written, text_of(text), true);
    }

private:
    static Names names(Item item) {
        switch (item) {
            case Item::AlbumTitle: return {"Album"};
            case Item::TrackTitle: return {"Title"};
            case Item::AlbumArtist: return {"Album Artist", "ALBUMARTIST"};
            case Item::TrackArtist: return {"Artist"};
            case Item::Composer: return {"Composer"};
            case Item::Comment: return {"Comment"};
            case Item::Label: return {"Label"};
            case Item::RecordingDate:
            case Item::Year: return {"Year"};
            case Item::Genre: return {"Genre"};
            case Item::Language: return {"language"};
            case Item::ContentGroup: return {"Grouping"};
            case Item::TrackNumber: return {"Track"};
        }
        return {};
    }

    TagLib::APE::Tag& tag_;
};

// ID3v1 has fixed fields only: album, comment, year, genre (by its number in the standard
// list) and track (one byte). Values that do not fit are left out, not cut into something
// else.
class Id3v1Editor final : public TagEditor {
public:
    explicit Id3v1Editor(TagLib::ID3v1::Tag& tag) : tag_(tag) {}

    void remove(Item item) override {
        switch (item) {
            case Item::AlbumTitle: tag_.setAlbum(TagLib::String()); return;
            case Item::TrackTitle: tag_.setTitle(TagLib::String()); return;
            case Item::TrackArtist: tag_.setArtist(TagLib::String()); return;
            case Item::Comment: tag_.setComment(TagLib::String()); return;
            case Item::RecordingDate:
            case Item::Year: tag_.setYear(0); return;
            case Item::Genre: tag_.setGenre(TagLib::String()); return;
            case Item::TrackNumber: tag_.setTrack(0); return;
            default: return;
        }
    }

    void set(Item item, const std::string& text) override {
        switch (item) {
            case Item::AlbumTitle: tag_.setAlbum(text_of(text)); return;
            case Item::TrackTitle: tag_.setTitle(text_of(text)); return;
            case Item::TrackArtist: tag_.setArtist(text_of(text)); return;
            case Item::Comment: tag_.setComment(text_of(text)); return;
            case Item::RecordingDate:
            case Item::Year: {
                const auto year = unsigned_number(text);
                tag_.setYear(year && *year <= 9999 ? *year : 0);
                return;
            }
            case Item::Genre: tag_.setGenre(text_of(text)); return;
            case Item::TrackNumber: {
                const auto track = unsigned_number(text);
                tag_.setTrack(track && *track <= 255 ? *track : 0);
                return;
            }
            default: return;
        }
    }

private:
    TagLib::ID3v1::Tag& tag_;
};

// RIFF INFO chunks of WAV files, under the chunk ids the reader takes.
class InfoEditor final : public TagEditor {
public:
    explicit InfoEditor(TagLib::RIFF::Info::Tag& tag) : tag_(tag) {}

    void remove(Item item) override {
        ids(item).each([&](const char* id) { tag_.removeField(id); });
    }

    void set(Item item, const std::string& text) override {
        const Names chunks = ids(item);
        if (!chunks.written) return;
        remove(item);
        tag_.setFieldText(chunks.written, text_of(text));
    }

private:
    static Names ids(Item item) {
        switch (item) {
            case Item::AlbumTitle: return {"IPRD"};
            case Item::TrackTitle: return {"INAM"};
            case Item::TrackArtist: return {"IART"};
            case Item::Comment: return {"ICMT"};
            case Item::RecordingDate: return {"ICRD"};
            case Item::Genre: return {"IGNR"};
            case Item::TrackNumber: return {"IPRT", "ITRK"};
            default: return {};
        }
    }

    TagLib::RIFF::Info::Tag& tag_;
};

const char* tag_type_name(TagType type) {
    switch (type) {
        case TagType::Ape: return "APE";
        case TagType::Id3v1: return "ID3v1";
        case TagType::Id3v2: return "ID3v2";
        case TagType::Mp4Ilst: return "MP4 item list";
        case TagType::VorbisComments: return "Vorbis comments";
        case TagType::RiffInfo: return "RIFF INFO";
        case TagType::AiffText: return "AIFF text chunks";
    }
    return "unknown";
}

// Which tag types each file type can carry.
bool can_carry(AudioFileType file, TagType tag) {
    using F = AudioFileType;
    switch (tag) {
        case TagType::Id3v2: return file == F::Aac || file == F::Aiff || file == F::Mpeg || file == F::Wav;
        case TagType::Id3v1: return file == F::Aac || file == F::Ape || file == F::Mpeg || file == F::WavPack;
        case TagType::Ape: return file == F::Ape || file == F::Mpeg || file == F::Mpc || file == F::WavPack;
        case TagType::Mp4Ilst: return file == F::Mp4;
        case TagType::VorbisComments:
            return file == F::Flac || file == F::Opus || file == F::Vorbis || file == F::Speex;
        case TagType::RiffInfo: return file == F::Wav;
        case TagType::AiffText: return file == F::Aiff;
    }
    return false;
}

template <class Editor, class Tag>
std::unique_ptr<TagEditor> edit(Tag* tag) {
    return tag ? std::make_unique<Editor>(*tag) : nullptr;
}

template <class File>
File& as(TagLib::File& file) {
    return static_cast<File&>(file);
}

// The file's tag of the chosen type, created when missing; null when the tag library has no
// such tag for this file type.
std::unique_ptr<TagEditor> editor_for(TagLib::File& file, AudioFileType type, TagType tag) {
    using F = AudioFileType;
    namespace T = TagLib;
    switch (tag) {
        case TagType::Id3v2:
            if (type == F::Mpeg) return edit<Id3v2Editor>(as<T::MPEG::File>(file).ID3v2Tag(true));
            if (type == F::Wav) return edit<Id3v2Editor>(as<T::RIFF::WAV::File>(file).ID3v2Tag());
            if (type == F::Aiff) return edit<Id3v2Editor>(as<T::RIFF::AIFF::File>(file).tag());
            return nullptr;
        case TagType::Id3v1:
            if (type == F::Mpeg) return edit<Id3v1Editor>(as<T::MPEG::File>(file).ID3v1Tag(true));
            if (type == F::Ape) return edit<Id3v1Editor>(as<T::APE::File>(file).ID3v1Tag(true));
            if (type == F::WavPack) return edit<Id3v1Editor>(as<T::WavPack::File>(file).ID3v1Tag(true));
            return nullptr;
        case TagType::Ape:
            if (type == F::Mpeg) return edit<ApeEditor>(as<T::MPEG::File>(file).APETag(true));
            if (type == F::Ape) return edit<ApeEditor>(as<T::APE::File>(file).APETag(true));
            if (type == F::Mpc) return edit<ApeEditor>(as<T::MPC::File>(file).APETag(true));
            if (type == F::WavPack) return edit<ApeEditor>(as<T::WavPack::File>(file).APETag(true));
            return nullptr;
        case TagType::Mp4Ilst:
            if (type == F::Mp4) return edit<Mp4Editor>(as<T::MP4::File>(file).tag());
            return nullptr;
        case TagType::VorbisComments:
            if (type == F::Flac) return edit<VorbisEditor>(as<T::FLAC::File>(file).xiphComment(true));
            return edit<VorbisEditor>(dynamic_cast<T::Ogg::XiphComment*>(file.tag()));
        case TagType::RiffInfo:
            if (type == F::Wav) return edit<InfoEditor>(as<T::RIFF::WAV::File>(file).InfoTag());
            return nullptr;
        case TagType::AiffText: return nullptr;
    }
    return nullptr;
}

// Rewrites the chosen tag only; the file's other tags stay as they are.
bool save_tag(TagLib::File& file, AudioFileType type, TagType tag) {
    using F = AudioFileType;
    if (type == F::Mpeg) {
        const int which = tag == TagType::Id3v2 ? TagLib::MPEG::File::ID3v2
                          : tag == TagType::Id3v1 ? TagLib::MPEG::File::ID3v1
                                                  : TagLib::MPEG::File::APE;
        return static_cast<TagLib::MPEG::File&>(file).save(which, TagLib::File::StripNone, TagLib::ID3v2::v4,
                                                            TagLib::File::DoNotDuplicate);
    }
    if (type == F::Wav) {
        const auto which = tag == TagType::Id3v2 ? TagLib::RIFF::WAV::File::ID3v2 : TagLib::RIFF::WAV::File::Info;
        return static_cast<TagLib::RIFF::WAV::File&>(file).save(which, TagLib::File::StripNone, TagLib::ID3v2::v4);
    }
    if (type == F::Aiff) return static_cast<TagLib::RIFF::AIFF::File&>(file).save(TagLib::ID3v2::v4);
    return file.save();
}

std::string join_tag_values(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) {
        if (!out.empty()) out += "; ";
        out += value;
    }
    return out;
}

void apply_fields(TagEditor& tag, const MetadataForWrite& in) {
    const auto& row = in.metadata;
    const auto& clear = in.clear_flags;
    const auto text_field = [&](bool cleared, const std::optional<std::string>& value, Item item) {
        if (cleared) {
            tag.remove(item);
        } else if (value) {
            tag.set(item, *value);
        }
    };
    // Players show a file's track title before its album: a book in one file carries its
    // title in both, or an edited title would never show (nor a cleared one go).
    const bool one_file = in.audio_file_count == 1;
    if (clear.title) {
        tag.remove(Item::AlbumTitle);
        if (one_file) tag.remove(Item::TrackTitle);
    } else if (!row.title.empty()) {
        tag.set(Item::AlbumTitle, row.title);
        if (one_file) tag.set(Item::TrackTitle, row.title);
    }
    if (clear.authors) {
        tag.remove(Item::AlbumArtist);
        tag.remove(Item::TrackArtist);
    } else if (!in.authors.empty()) {
        tag.set(Item::AlbumArtist, join_tag_values(in.authors));
        tag.set(Item::TrackArtist, join_tag_values(in.authors));
    }
    text_field(clear.narrator, row.narrator, Item::Composer);
    text_field(clear.description, row.description, Item::Comment);
    text_field(clear.publisher, row.publisher, Item::Label);
    if (clear.published_date) {
        tag.remove(Item::RecordingDate);
        tag.remove(Item::Year);
    } else if (row.published_date) {
        const auto& date = *row.published_date;
        const std::string year = date.substr(0, date.find('-'));
        tag.set(Item::RecordingDate, year);
        tag.set(Item::Year, year);
    }
    if (clear.categories) {
        tag.remove(Item::Genre);
    } else if (!in.categories.empty()) {
        tag.set(Item::Genre, join_tag_values(in.categories));
    }
    text_field(clear.language, row.language, Item::Language);
    // The series has no clear flag here: a cleared series leaves the file's grouping.
    if (row.series_name) tag.set(Item::ContentGroup, *row.series_name);
    // Each file of a book in several files keeps its own track number, which orders them.
    if (row.series_number && in.audio_file_count == 1) {
        tag.set(Item::TrackNumber, std::to_string(series_track_number(*row.series_number)));
    }
}

// The tag read back by the audio reader: the primary type when the file has it, else the
// file's first tag; a file without tags gets an ID3v2 tag.
TagType chosen_tag_type(const audiobook::TaggedFile& view) {
    if (const auto* tag = audiobook::choose_tag(view)) return tag->type;
    return TagType::Id3v2;
}

void check_writable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        throw MediaError::io("Cannot open audio file for writing: " + std::system_category().message(error));
    }
    ::close(fd);
}

}  // namespace

std::uint32_t series_track_number(double series_number) {
    if (std::isnan(series_number) || series_number <= 0) return 0;
    if (series_number >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(series_number);
}

void AudiobookMetadataWriter::write_metadata(const std::string& path, const MetadataForWrite& metadata) const {
    // The type comes from the name alone: a working copy named .bin or .txt is not audio
    // to this writer, whatever its bytes are.
    const auto type = audiobook::file_type_from_extension(path);
    if (!type) throw MediaError::parse("Cannot read audio file: the file name names no audio type");
    audiobook::TaggedFile view;
    try {
        view = audiobook::read_tagged_file(path);
    } catch (const audiobook::AudioReadError& e) {
        throw MediaError::parse(std::string("Cannot read audio file: ") + e.what());
    } catch (const core::budget::BudgetExceeded& e) {
        throw MediaError::parse(std::string("Cannot read audio file: ") + e.what());
    }
    const TagType tag_type = chosen_tag_type(view);

    check_writable(path);
    const auto file = audiobook::open_audio_file(*type, path);
    if (!file || !file->isOpen() || !file->isValid()) {
        throw MediaError::parse("Cannot read audio file: the tag library cannot open it");
    }
    if (file->readOnly()) throw MediaError::io("Cannot open audio file for writing: the file is read-only");
    if (!can_carry(*type, tag_type)) {
        throw MediaError::parse("Cannot write audio tags: " + std::string(audiobook::file_type_name(*type)) +
                                " files cannot carry " + tag_type_name(tag_type) + " tags");
    }
    auto editor = editor_for(*file, *type, tag_type);
    if (!editor) {
        throw MediaError::parse("Cannot write audio tags: " + std::string(tag_type_name(tag_type)) +
                                " tags cannot be written into " + std::string(audiobook::file_type_name(*type)) +
                                " files");
    }
    apply_fields(*editor, metadata);
    if (!save_tag(*file, *type, tag_type)) {
        throw MediaError::parse(std::string("Cannot write audio tags: the ") + tag_type_name(tag_type) +
                                " tag could not be saved");
    }
}

}  // namespace folioark::media::writer
