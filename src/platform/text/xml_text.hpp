#pragma once
// Writing catalogue text into XML. XML 1.0 carries only its Char production (tab, line feed,
// carriage return, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF): one other character in one
// title makes the whole document ill-formed for every conforming reader, so every XML the
// server writes from stored text passes it through here.

#include <optional>
#include <string>
#include <string_view>

namespace folioark::text {

// Which quote characters become entities besides '&', '<' and '>'.
enum class XmlQuotes { None, Double, Both };

// Appends `text` escaped as XML character data or an attribute value. A character XML cannot
// carry is dropped, and an invalid UTF-8 sequence becomes U+FFFD.
void append_xml_escaped(std::string& out, std::string_view text, XmlQuotes quotes = XmlQuotes::Both);
std::string xml_escaped(std::string_view text, XmlQuotes quotes = XmlQuotes::Both);

// What in `text` XML cannot carry ("character U+FFFF", "an invalid UTF-8 sequence"), the first
// such, or nothing: for writers that refuse a text rather than change it.
std::optional<std::string> xml_unwritable(std::string_view text);

}  // namespace folioark::text
