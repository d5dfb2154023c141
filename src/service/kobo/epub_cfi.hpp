#pragma once
// Reading positions inside an EPUB in the two languages the server meets: the EPUB CFI of the
// web reader ("epubcfi(/6/10!/4/2/8/1:12)") and the XPointer of KOReader
// ("/body/DocFragment[5]/body/div/p[3]/text().12"). Both name a chapter by its place in the
// spine and walk elements inside it; the conversions parse that one chapter with a lenient
// HTML scanner, since chapters in the wild are rarely well-formed XML.
//
// Everything here is synchronous and reads the EPUB file; callers run it on the blocking pool.
// Syntax and lookup failures are ApiError BadRequest, file and archive failures Internal.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::service::kobo::epub_cfi {

struct CfiPath {
    std::vector<std::uint32_t> steps;
    std::optional<std::uint64_t> offset;
};

struct ParsedCfi {
    std::uint32_t spine_index = 0;
    std::vector<std::uint32_t> steps;
    std::optional<std::uint64_t> offset;
    bool is_range = false;
    // The parent path followed by the range's end part: a range stands for its end.
    std::optional<std::vector<std::uint32_t>> range_steps;
    std::optional<std::uint64_t> end_offset;
};

struct DocElement;
struct DocText {
    std::string text;  // basic entities decoded, white-space runs collapsed to one space
    std::size_t source_offset = 0;
    // Every character reference decoded (named ones of HTML and numeric ones), white space
    // untouched; the basic decoding of `text` when a reference is unknown or unterminated.
    std::string raw_text;
};
using DocNode = std::variant<std::unique_ptr<DocElement>, DocText>;
struct DocElement {
    std::string name;  // ASCII lower case; "#root" for the artificial root
    std::vector<DocNode> children;
    std::size_t source_offset = 0;

    DocElement() = default;
    DocElement(DocElement&&) = default;
    DocElement& operator=(DocElement&&) = default;
    // Frees the subtree with an explicit stack: a chapter is outside input, and a destructor
    // recursing once per level would overflow the thread's stack on a deep one.
    ~DocElement();
};

// Elements nested deeper than this below the root are not kept: their tags are dropped and
// their text goes to the innermost element kept. Real chapters stay far below it.
inline constexpr std::size_t max_document_depth = 256;

// A spine document a CFI points into and how far into its source, in percent (0 to 100).
struct ChapterPosition {
    std::string href;
    std::optional<double> percent;
};

CfiPath parse_cfi_path(std::string_view path);
ParsedCfi parse_cfi(std::string_view cfi);

// The document tree of a chapter, at most max_document_depth elements deep; never fails.
std::unique_ptr<DocElement> parse_document(std::string_view text);

// The text of the spine item at `spine_index`; nothing when there is none or it is blank.
std::optional<std::string> load_spine_document(const std::filesystem::path& epub_path, std::uint32_t spine_index);

std::string xpointer_to_cfi(const std::filesystem::path& epub_path, std::string_view xpointer);
// Element-level only: the character offset of the CFI is not carried over.
std::string cfi_to_xpointer(const std::filesystem::path& epub_path, std::string_view cfi);

// Never fails: a CFI that cannot be resolved logs "Failed to resolve chapter position from CFI"
// at DEBUG and gives nothing.
std::optional<ChapterPosition> chapter_position_from_cfi(const std::filesystem::path& epub_path, std::string_view cfi);

// The first element named "body", depth first, the element itself included.
const DocElement* find_body(const DocElement& element);
// The byte offset in the chapter source that the CFI's target designates, if its steps lead
// to an element under `body`.
std::optional<std::size_t> resolve_position(const DocElement& body, const ParsedCfi& cfi);

// Named (HTML's complete list), decimal and hexadecimal character references decoded; nothing
// when a reference is unknown or lacks its ";".
std::optional<std::string> unescape_html(std::string_view text);

// An href as an archive path: fragment dropped, backslashes as "/", percent-decoded (the raw
// text when that is not UTF-8), leading "/" removed.
std::string normalize_entry_path(std::string_view href);

}  // namespace folioark::service::kobo::epub_cfi
