#pragma once
// The passes over RAR and 7z comic archives that the comic book processor makes: the
// ComicInfo.xml text, the chosen cover's bytes, or both in as few passes as the archive
// kind allows. Decoding the cover and parsing ComicInfo.xml are left to the caller.

#include <filesystem>
#include <optional>
#include <string>

namespace folioark::media::cbx {

struct ComicParts {
    std::optional<std::string> comic_info;  // valid UTF-8 text
    std::optional<std::string> cover_name;
    std::optional<std::string> cover_bytes;
};

// All throw cbx_archive::ArchiveError with the archive library's description.

// First ComicInfo entry of the listing, read by name; invalid UTF-8 counts as absent.
std::optional<std::string> rar_comic_info(const std::filesystem::path& path);
// The cover chosen among the listed page candidates, read by name.
ComicParts rar_cover(const std::filesystem::path& path);
// One listing and one filtered walk for both.
ComicParts rar_process(const std::filesystem::path& path);

// One walk; the last ComicInfo entry that is valid UTF-8 wins.
std::optional<std::string> sevenzip_comic_info(const std::filesystem::path& path);
// One walk to choose the cover, one to read it.
ComicParts sevenzip_cover(const std::filesystem::path& path);
// One walk keeping the text and the best candidate's bytes so far.
ComicParts sevenzip_process(const std::filesystem::path& path);

}  // namespace folioark::media::cbx
