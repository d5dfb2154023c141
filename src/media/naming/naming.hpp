#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Turns a book's metadata and a user-written naming pattern into a relative path such as
// "Mira Tallow/Tidewater Ledgers/02 - The Quillwright of Varn.epub", and moves files into place.
//
// The pattern language: "{name}" or "{name:modifier}" placeholders; "<...>" optional blocks that
// vanish (or take their "|else" side) when one of their placeholders is empty.
namespace folioark::media::naming {

struct NamingMetadata {
  std::optional<double> series_number;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> published_date;
  std::optional<std::string> series_name;
  std::optional<std::string> language;
  std::optional<std::string> publisher;
  std::optional<std::string> isbn13;
  std::optional<std::string> isbn10;
};

// Placeholder name (without braces) -> value.
using NamingValues = std::map<std::string, std::string, std::less<>>;

NamingValues build_naming_values(const NamingMetadata& metadata, std::string_view current_name,
                                 bool folder_based);

// Never fails; the result may be empty (a pattern of slashes only and no extension, say).
std::string apply_naming_pattern(const NamingMetadata& metadata, std::string_view pattern,
                                 std::string_view current_name, bool folder_based);

std::string expand_placeholders(std::string_view text, const NamingValues& values);

// Removes control characters and the characters no file system accepts in a name, folds runs
// of whitespace into one space and trims both ends.
std::string sanitize_component(std::string_view text);

// Renames, or copies and deletes the source when a rename cannot do it (another file system).
// Blocking: run it where blocking work is allowed.
std::error_code move_file(const std::string& source, const std::string& destination);

}  // namespace folioark::media::naming
