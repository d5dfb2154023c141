#pragma once
// Directories compiled into the executable: the web client's build output and the
// documentation pages. Each is a table of files sorted by path in byte order, generated at
// build time by cmake/embed_directory.cmake; nothing is read from disk at run time.

#include <array>
#include <span>
#include <string_view>

namespace folioark::api::embed {

struct EmbeddedFile {
    // Relative to the embedded directory, "/" between directories, no leading slash.
    std::string_view path;
    std::string_view content;
    // SHA-256 of `content`, computed when the table was built.
    std::array<unsigned char, 32> digest;
};

// The web client's files (the directory FOLIOARK_WEB_DIST, by default web/dist).
std::span<const EmbeddedFile> web_assets_table();
// The documentation pages (the directory docs/).
std::span<const EmbeddedFile> docs_table();

// The entry whose path equals `path` byte for byte in a table sorted by path, or nullptr.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace folioark::api::embed
