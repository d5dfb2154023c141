#pragma once
// Single resources of an EPUB read a piece at a time, for answers that stream them.

#include "media/readers/epub_package.hpp"
#include "media/zip/zip_archive.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace folioark::media::readers {

// One resource opened for reading piece by piece, so that serving it holds one piece at a
// time rather than the whole inflated entry.
class EpubEntryReader {
public:
    EpubEntryReader(std::unique_ptr<zip::ZipArchive> archive, std::unique_ptr<zip::EntryStream> stream, std::string name,
                    std::string content_type, std::uint64_t declared);
    ~EpubEntryReader();
    EpubEntryReader(EpubEntryReader&&) noexcept;

    const std::string& content_type() const { return content_type_; }
    // Up to `max` more bytes; empty at the end. Throws EpubEntryError Unreadable "failed to
    // read '{}': ..." for damaged data, once more than the entry declares came out, or more
    // than the ZIP reader's whole-entry cap. Blocking; one inflation of the process's few at a time.
    std::string next(std::size_t max);

private:
    std::unique_ptr<zip::ZipArchive> archive_;
    std::unique_ptr<zip::EntryStream> stream_;
    std::string name_;
    std::string content_type_;
    std::uint64_t declared_;
    std::uint64_t read_ = 0;
};

// The entry as read_epub_entry finds it, opened for reading; an entry that declares more than
// the whole-entry cap is refused at once (TooLarge), with the text a whole read gives. Blocking.
EpubEntryReader open_epub_entry(const std::filesystem::path& path, std::string_view entry_path);

}  // namespace folioark::media::readers
