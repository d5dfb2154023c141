#pragma once
// Writes a book's metadata into the tag of an audio file (M4B/M4A, MP3, FLAC, Ogg and the
// other types the audio reader knows). Unlike the archive and document writers it edits the
// tag in place: the caller always hands it a working copy, never the stored payload.

#include <cstdint>

#include "media/writer/metadata_writer.hpp"

namespace folioark::media::writer {

class AudiobookMetadataWriter : public MetadataWriter {
public:
    // Puts title, authors, narrator, description, publisher, year, categories, language and
    // series into the file's main tag (an ID3v2 tag is created when the file has none); the
    // series number becomes the track number only when the file is the book's only audio file.
    // Throws MediaError: Parse "Cannot read audio file: ..." for a file that is not audio of
    // the type its extension names, Io when it cannot be opened for writing, Parse "Cannot
    // write audio tags: ..." when the tag cannot be written.
    void write_metadata(const std::string& path, const MetadataForWrite& metadata) const override;
};

// The track number a series number is stored as: truncated toward zero and clamped to
// 0..4294967295; a value that is not a number counts as 0.
std::uint32_t series_track_number(double series_number);

}  // namespace folioark::media::writer
