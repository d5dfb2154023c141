/*
 * Naming runs in stages: metadata is cleaned into a map of values, the pattern's optional blocks
 * and then its remaining placeholders are filled from that map, and the text is split at slashes
 * into path components of bounded length. Values lose their own slashes while the map is built, so
 * folders come from the slashes in the pattern; the current file name is the exception, as it
 * enters the map raw and relies on the last stage. An empty pattern skips all of this and keeps
 * the current name. Nothing is kept between calls. Moving a file is independent of naming and
 * touches the disk, which the naming code does not.
 */
#include "media/naming/naming.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/crypto/crypto.hpp"
#include "platform/text/unicode.hpp"

namespace folioark::media::naming {
namespace {

// This and the limits below count bytes of the string, not characters, so accented or non-Latin
// text reaches them sooner.
constexpr std::size_t kAuthorsLimit = 180;
constexpr std::size_t kTextLimit = 200;
constexpr std::size_t kComponentLimit = 245;
// Counted with its dot. Whatever follows the last dot beyond this length is treated as part of the
// name, not as an extension to preserve.
constexpr std::size_t kLongExtension = 50;

using text::cut_to_bytes;
using text::first_character_upper;
using text::next_code_point;
using text::trim;

// The sign is tested first because a negative value cast to char32_t would turn into a huge code
// point.
bool is_white_space(int c) { return c >= 0 && text::is_white_space(static_cast<char32_t>(c)); }

std::string cut_to(std::string_view s, std::size_t limit) { return std::string(cut_to_bytes(s, limit)); }

// "book.epub" gives "book". A folder name is kept whole, since "Vol. 2" has no extension to drop,
// and so is a name whose only dot comes first, such as ".m4b".
std::string stem_of(std::string_view name, bool folder_based) {
  if (name.empty()) return "Untitled";
  auto dot = name.rfind('.');
  if (!folder_based && dot != std::string_view::npos && dot != 0) {
    return std::string(name.substr(0, dot));
  }
  return std::string(name);
}

// Returned without the dot. Unlike stem_of, this accepts a leading dot, so ".m4b" yields "m4b"
// here while its stem is still ".m4b"; apply_naming_pattern has to cope with the two overlapping.
// A trailing dot gives nothing.
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

std::string joined_authors(const std::vector<std::string>& authors) {
  std::string joined;
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i) joined += ", ";
    joined += authors[i];
  }
  if (joined.size() <= kAuthorsLimit) return joined;

  // The joined text is split again rather than the list reused, so an author written "Tallow,
  // Mira" counts as two pieces and may be parted by the cut.
  std::vector<std::string_view> pieces;
  std::string_view rest = joined;
  for (;;) {
    auto sep = rest.find(", ");
    if (sep == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, sep));
    rest.remove_prefix(sep + 2);
  }
  // The suffix " et al." takes 7 bytes, so a first piece cut to 173 ends at exactly 180.
  if (pieces.front().size() >= 174) return cut_to(pieces.front(), 173) + " et al.";
  std::string out(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // 171 leaves room for the 2-byte separator and a later 7-byte suffix: 171 + 2 + 7 = 180.
    // Change this number together with the limit.
    if (out.size() + pieces[i].size() > 171) {
      out += " et al.";
      break;
    }
    out += ", ";
    out += pieces[i];
  }
  return out;
}

std::string padded_integer(double whole) {
  // The largest double has 309 digits in fixed notation, so the buffer holds any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, whole, std::chars_format::fixed, 0);
  std::string digits(buf, ec == std::errc() ? end : buf);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

std::string series_index_text(std::optional<double> number) {
  if (!number || std::isnan(*number) || std::isinf(*number) || *number < 0) return {};
  double whole = std::floor(*number);
  if (whole == *number) return padded_integer(whole);
  // The shortest fixed-notation form that reads back as the same double.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *number, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string_view shortest(buf, static_cast<std::size_t>(end - buf));
  auto dot = shortest.find('.');
  std::string fraction = dot == std::string_view::npos ? "" : std::string(shortest.substr(dot + 1));
  return padded_integer(whole) + (fraction.empty() ? "" : "." + fraction);
}

// Only the first four characters are checked: "2019-05-01" gives "2019", while "May 2019" gives
// nothing.
std::string year_of(const std::optional<std::string>& date) {
  if (!date || date->size() < 4) return {};
  for (int i = 0; i < 4; ++i) {
    if ((*date)[i] < '0' || (*date)[i] > '9') return {};
  }
  return date->substr(0, 4);
}

// Cleaning comes before cutting, so characters that are dropped anyway do not use up the limit.
std::string cleaned_cut(const std::optional<std::string>& value) {
  return value ? cut_to(sanitize_component(*value), kTextLimit) : std::string();
}

std::string first_part(std::string_view value) {
  auto sep = value.find(", ");
  return std::string(trim(sep == std::string_view::npos ? value : value.substr(0, sep)));
}

// For authors "Mira Tallow, Jo Reed", "first" gives "Mira Tallow", "sort" gives "Tallow, Mira" and
// "initial" gives "T", taken from the last word of the first author. For other names "initial"
// takes the first character of the whole value. An unknown modifier leaves the value unchanged.
std::string apply_modifier(std::string_view name, std::string_view modifier, const std::string& value) {
  if (modifier == "first") return first_part(value);
  if (modifier == "sort") {
    std::string first = first_part(value);
    auto space = first.rfind(' ');
    if (space == std::string::npos) return first;
    return first.substr(space + 1) + ", " + first.substr(0, space);
  }
  if (modifier == "initial") {
    if (name != "authors") return first_character_upper(value);
    std::string first = first_part(value);
    auto space = first.rfind(' ');
    std::string word = space == std::string::npos ? first : first.substr(space + 1);
    return first_character_upper(word);
  }
  if (modifier == "upper") return text::to_upper(value);
  if (modifier == "lower") return text::to_lower(value);
  return value;
}

// The names of every "{...}" group of a block side, as the emptiness test sees them.
std::vector<std::string_view> placeholder_names(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    auto close = text.find('}', pos + 1);
    if (close == std::string_view::npos) break;
    auto inner = text.substr(pos + 1, close - pos - 1);
    // Without a colon, find returns npos and substr keeps the whole inner text, so "{title}" and
    // "{title:upper}" both yield "title".
    names.push_back(inner.substr(0, inner.find(':')));
    pos = close + 1;
  }
  return names;
}

// With no series, "<{series} - |Single - >" becomes "Single - ". Only the first bar separates the
// sides; later ones are plain text of the second. The second side is expanded without a presence
// test of its own.
std::string resolve_block(std::string_view block, const NamingValues& values) {
  auto bar = block.find('|');
  std::string_view primary = block.substr(0, bar);
  std::optional<std::string_view> otherwise;
  if (bar != std::string_view::npos) otherwise = block.substr(bar + 1);

  bool all_present = true;
  for (auto name : placeholder_names(primary)) {
    // A name the map does not know counts as empty here, whereas expand_placeholders writes it out
    // unchanged. A block without placeholders passes the test and keeps its text.
    auto it = values.find(name);
    if (it == values.end() || trim(it->second).empty()) {
      all_present = false;
      break;
    }
  }
  if (all_present) return expand_placeholders(primary, values);
  return otherwise ? expand_placeholders(*otherwise, values) : std::string();
}

// Characters that are never kept in a path component, whatever wrote them: control characters
// confuse every client that lists the files, and a backslash is a separator on other systems.
bool is_unsafe_in_component(int c) {
  return c == '\\' || (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
}

std::string without_unsafe(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  std::size_t i = 0;
  while (i < piece.size()) {
    std::size_t start = i;
    int c = next_code_point(piece, i);
    // The original bytes are copied instead of re-encoding the code point, so a sequence that
    // decodes to a negative value passes through unchanged.
    if (!is_unsafe_in_component(c)) out.append(piece.substr(start, i - start));
  }
  return out;
}

bool is_dot_component(std::string_view piece) { return piece == "." || piece == ".."; }

// Shortens the stem and spares the extension: a 300-byte stem with ".epub" becomes 240 + 5 = 245
// bytes. The caller must make sure the piece holds a dot, since substr throws when rfind finds
// none.
std::string limit_last_piece(std::string_view piece) {
  auto p = piece.rfind('.');
  if (p == 0) return cut_to(piece, kComponentLimit);
  std::string_view extension = piece.substr(p);
  if (extension.size() > kLongExtension) return cut_to(piece, kComponentLimit);
  // The subtraction cannot wrap below zero, because the extension is at most 50 bytes by now.
  if (p > kComponentLimit - extension.size()) {
    return cut_to(piece.substr(0, p), kComponentLimit - extension.size()) + std::string(extension);
  }
  return std::string(piece);
}

// Empty pieces are dropped, so "/a//b" becomes "a/b" and the result is relative whatever the
// pattern begins with.
std::string assemble(std::string_view text, bool folder_based) {
  std::vector<std::string_view> raw;
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      raw.push_back(text.substr(start));
      break;
    }
    raw.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }

  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string piece = without_unsafe(raw[i]);
    // A name that starts with a dot is hidden on Unix, and the library scan passes over it:
    // a book moved to such a name would drop out of its own library. The blanks the dots
    // stood before go too (". dotspace" is "dotspace", not " dotspace").
    piece.erase(0, piece.find_first_not_of(". "));
    if (piece.empty()) continue;
    // Judged by position in the raw split: in "a/b/" the last piece is the empty one, so "b" is
    // handled as a folder and gets no extension treatment.
    bool last = i + 1 == raw.size();
    if (last && !folder_based && piece.find('.') != std::string::npos) {
      piece = limit_last_piece(piece);
    } else {
      piece = cut_to(piece, kComponentLimit);
      if (!folder_based) {
        while (!piece.empty() && piece.back() == '.') piece.pop_back();
      }
    }
    // "." and ".." would step out of the folder the path is meant for.
    if (piece.empty() || is_dot_component(piece)) continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

}  // namespace

// Slashes are removed from a value so that it cannot open a folder: "AC/DC" becomes "ACDC".
std::string sanitize_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    int c = next_code_point(text, i);
    // Tabs and line breaks fall under this test before the whitespace test sees them, so they
    // vanish instead of becoming a space.
    if ((c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F)) continue;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        // The space flag is left as it was, so "a : b" gives "a b" with one space, not two.
        continue;
      default:
        break;
    }
    if (is_white_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    out.append(text.substr(start, i - start));
  }
  return std::string(trim(out));
}

// Sets every key, with an empty string for what is missing, so that a known but empty placeholder
// expands to nothing while an unknown one stays visible in the path.
NamingValues build_naming_values(const NamingMetadata& m, std::string_view current_name,
                                 bool folder_based) {
  NamingValues values;
  values["authors"] = m.authors ? sanitize_component(joined_authors(*m.authors)) : std::string();
  // The file's own stem stands in only when no title is given at all; a title that is present but
  // empty stays empty.
  values["title"] = cut_to(sanitize_component(m.title ? *m.title : stem_of(current_name, folder_based)),
                           kTextLimit);
  values["subtitle"] = cleaned_cut(m.subtitle);
  values["year"] = year_of(m.published_date);
  values["series"] = cleaned_cut(m.series_name);
  values["seriesIndex"] = sanitize_component(series_index_text(m.series_number));
  values["language"] = m.language ? sanitize_component(*m.language) : std::string();
  values["publisher"] = cleaned_cut(m.publisher);
  const auto& isbn = m.isbn13 ? m.isbn13 : m.isbn10;
  values["isbn"] = isbn ? sanitize_component(*isbn) : std::string();
  values["currentFilename"] = std::string(current_name);
  values["extension"] = folder_based ? std::string() : sanitize_component(extension_of(current_name));
  return values;
}

std::string expand_placeholders(std::string_view text, const NamingValues& values) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // A brace that is not closed is ordinary text, and scanning goes on right after it.
      out += '{';
      pos = open + 1;
      continue;
    }
    auto inner = text.substr(open + 1, close - open - 1);
    auto colon = inner.find(':');
    auto name = inner.substr(0, colon);
    auto it = values.find(name);
    if (it == values.end()) {
      out.append(text.substr(open, close - open + 1));
    } else if (colon == std::string_view::npos) {
      out += it->second;
    } else if (!it->second.empty()) {
      out += apply_modifier(name, inner.substr(colon + 1), it->second);
    }
    pos = close + 1;
  }
  return out;
}

std::string apply_naming_pattern(const NamingMetadata& metadata, std::string_view pattern,
                                 std::string_view current_name, bool folder_based) {
  if (pattern.empty()) {
    // The stored name stands as it is, but never as a step out of its folder.
    return is_dot_component(current_name) ? std::string() : std::string(current_name);
  }
  NamingValues values = build_naming_values(metadata, current_name, folder_based);

  // Blocks are resolved while placeholder names are still in the text, since the emptiness test
  // needs those names. They are also looked for in the pattern alone, so a "<" in the current file
  // name does not start one.
  std::string intermediate;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '<') {
      intermediate += c;
      ++i;
      continue;
    }
    int depth = 1;
    std::size_t j = i + 1;
    for (; j < pattern.size(); ++j) {
      if (pattern[j] == '<') ++depth;
      // The depth count pairs the opening sign with its own closing one. If none is found, j stops
      // at the end and the rest of the pattern becomes the block.
      if (pattern[j] == '>' && --depth == 0) break;
    }
    std::string_view block = pattern.substr(i + 1, j - i - 1);
    intermediate += resolve_block(block, values);
    i = j + 1;
  }
  std::string text = expand_placeholders(intermediate, values);

  if (trim(text).empty()) {
    text = std::string(current_name);
  } else {
    const std::string& extension = values["extension"];
    // Looked up in the pattern, not the result: "{title}" for "old.epub" gets ".epub" appended,
    // while a pattern that places the extension itself is not given a second one.
    bool extension_written = pattern.find("{extension}") != std::string_view::npos ||
                             pattern.find("{currentFilename}") != std::string_view::npos;
    if (!folder_based && !extension_written && !extension.empty()) text += "." + extension;
  }
  {
    const std::string& extension = values["extension"];
    // A file name that is its extension alone (the pattern ends in "/", or its values came out
    // as dots) would be left as the bare extension once its leading dot goes: it keeps the
    // stem of the file's own name instead.
    const std::size_t slash = text.rfind('/');
    const std::string_view last = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t stem_end = last.find_first_not_of('.');
    // For "{authors}/" and "old.epub" the text is now "Mira Tallow/.epub"; the last part is the
    // extension behind a dot, so it is replaced and the path ends in "/old.epub". For ".m4b" it
    // ends in "/Untitled.m4b".
    if (!folder_based && !extension.empty() && stem_end != 0 && stem_end != std::string_view::npos &&
        last.substr(stem_end) == extension) {
      text.resize(text.size() - last.size());
      // A file whose own name is all extension too (".m4b") has no stem to lend.
      std::string stem = stem_of(current_name, false);
      stem.erase(0, std::min(stem.find_first_not_of('.'), stem.size()));
      if (stem.empty() || stem == extension) stem = "Untitled";
      text += stem + "." + extension;
    }
  }
  return assemble(text, folder_based);
}

// The destination's folder must already exist. Any failed rename leads to the copy, whatever the
// reason, and an error returned from there leaves the source in place.
std::error_code move_file(const std::string& source, const std::string& destination) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec) return {};

  // Copy next to the destination first and rename it over, so a failed copy never leaves a
  // truncated file where a whole one stood.
  fs::path dest(destination);
  // The temporary file shares the destination's folder so that the final rename stays within one
  // file system. The random name keeps parallel moves into that folder apart.
  fs::path temp = dest.parent_path() /
                  (".move-" + folioark::crypto::to_hex(folioark::crypto::random_bytes(8)) + ".tmp");
  ec.clear();
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::status(source).permissions(), ec);
  if (!ec) fs::rename(temp, dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return ec;
  }
  std::error_code ignored;
  // The destination is complete by now, so failing to delete the source still counts as success
  // and leaves both files.
  fs::remove(source, ignored);
  return {};
}

}  // namespace folioark::media::naming
