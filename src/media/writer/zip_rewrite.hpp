#pragma once
// Building a new ZIP archive from the entries of an old one, for the writers that rewrite a
// container (EPUB, CBZ). Entry content is streamed from the source archive while the new one
// is written, so no page or chapter is held in memory whole; entries the source stores with
// LZMA, XZ or zstd come through the zip reader's own decoders.
//
// Everything copied counts against one budget of uncompressed bytes: an archive whose entries
// expand past it (a zip bomb) fails the write instead of filling the disk it is written to.

#include "media/processor/media_error.hpp"

#include <cstdint>
#include <filesystem>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace folioark::media::zip {
class ZipArchive;
}

namespace folioark::media::writer {

// Opens the archive a writer rewrites: Io when the file cannot be opened, Parse
// "Invalid {kind}/ZIP: {}" when it is not a readable ZIP archive.
zip::ZipArchive open_source_archive(const std::string& path, std::string_view kind);

// The most a rewrite may expand to: sixteen times the source archive, and never less than
// 512 MiB, which leaves room for any honest book or comic and none for a bomb.
std::uint64_t uncompressed_budget_for(std::uint64_t archive_size);

enum class EntryCompression { Stored, Deflated };

class ZipRewriter {
public:
    // Creates the output file, truncating an existing one; MediaError Io when it cannot.
    ZipRewriter(const std::string& output_path, std::uint64_t uncompressed_budget);
    // An archive never finished is discarded; the output file stays as it was created.
    ~ZipRewriter();
    ZipRewriter(const ZipRewriter&) = delete;
    ZipRewriter& operator=(const ZipRewriter&) = delete;

    // The modification time stamped on the entries added from now on (UTC, DOS precision).
    void set_time(std::time_t now);

    // An entry whose whole content is given. Parse "ZIP write error: {}" when it cannot be added.
    void add_bytes(const std::string& name, std::string content, EntryCompression compression);
    // An entry whose content is the file at `path`, read when the archive is finished (the file
    // must stay until then), so that it is never held in memory. Counted against the budget by
    // its size now; Io when it cannot be read, Parse "ZIP write error: {}" when it cannot be added.
    void add_file(const std::string& name, const std::filesystem::path& path, EntryCompression compression);
    // An entry whose content is the decompressed content of the source's entry `index`,
    // streamed when the archive is finished; the source must outlive finish(). The source
    // entry is opened once here (Parse "ZIP read error: {}") so that an unreadable entry
    // fails before anything is written. Directory entries are added as directories.
    void add_copy(const zip::ZipArchive& source, std::size_t index, const std::string& name);

    // Writes the archive out and closes it. A copied entry that fails to read, or the budget
    // running out, gives Io; any other failure Parse "ZIP finalize error: {}".
    void finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace folioark::media::writer
