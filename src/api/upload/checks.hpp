#pragma once
// The checks every file uploaded into a library passes before the ingest sees it: its name
// and extension, the book type the extension gives and the upload size limit (the formats
// the target library allows are checked by service::book_files::ensure_format_allowed).

#include "api/app/app_state.hpp"
#include "platform/http/request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::upload {

// The routes that take a client's name for a stored object, and the form field that carries
// it. Each refuses, before anything is stored, a name the store cannot hold as one object
// (require_object_name).
struct NamedObjectRoute {
    std::string_view path;   // POST, multipart
    std::string_view field;  // the file part whose file name is taken
    std::string_view stored_as;
};
inline constexpr std::array<NamedObjectRoute, 4> named_object_routes{{
    {"/api/v1/files/upload", "file", "the new book's file name (its object is keyed by ids)"},
    {"/api/v1/files/upload/bookdrop", "file", "bookdrop/{name}"},
    {"/api/v1/books/{bookId}/files", "file", "the added file's name (its object is keyed by ids)"},
    {"/api/v1/custom-fonts/upload", "file", "the font's original file name (its object is fonts/{id}.{ext})"},
}};

// 400 "Invalid filename: {why}" unless `name` can name one stored object
// (core::blob::object_name_fault).
void require_object_name(std::string_view name);

struct CheckedName {
    std::string name;       // trimmed of Unicode white space
    std::string extension;  // lower-cased; empty when there is none (lenient check only)
};

// 400 "Invalid filename: {why}" (require_object_name, after trimming), "File has no extension",
// "Unsupported file format: .{}".
CheckedName validate_file_name(std::string_view file_name);
// The name rules without the list of extensions.
CheckedName validate_file_name_lenient(std::string_view file_name);
// pdf PDF, epub EPUB, cbz/cbr/cb7 CBX, fb2 FB2, mobi MOBI, azw3 and azw AZW3, m4b/m4a/mp3
// AUDIOBOOK (any case); nothing otherwise.
std::optional<std::string> upload_book_type(std::string_view extension);

// The extension of a single path component: after its last ".", none when the name has no
// ".", its only "." is the first character, or it is "." or ".."; empty after a final ".".
std::optional<std::string_view> name_extension(std::string_view name);
// The name before its last "." (the whole name when there is no extension as above).
std::string_view name_stem(std::string_view name);

// The largest file an upload may carry (the stored setting, in bytes). A request whose
// declared length could not hold a form under that limit is refused (413) here, before its
// body is asked for, so a client waiting to be told to send it hears the refusal instead.
runtime::Task<std::uint64_t> upload_size_limit(http::Request& req, const AppState& state);

}  // namespace folioark::api::upload
