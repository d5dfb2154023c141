#pragma once
// What the in-browser PDF reader asks of the server (it renders the file itself): the page
// count and the outline, each entry with the page it leads to. Each call loads a document of
// its own. (Kept free of C++20-only headers: this module builds as C++17
// where qpdf's headers need it.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::pdf {

struct PdfOutlineItem {
    std::string title;  // never empty
    // 1 for the first page of the page tree; null when the destination leads to no page.
    std::optional<std::uint32_t> page;
    std::vector<PdfOutlineItem> children;
};

struct PdfInfo {
    std::uint32_t page_count = 0;
    std::vector<PdfOutlineItem> outline;
};

// The document could not be loaded: "Cannot open PDF: {the PDF library's text}".
class PdfOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An outline deeper than this is cut off below it; a book's outline is a few levels deep.
inline constexpr int max_outline_depth = 32;

// A text string of the document as UTF-8: UTF-16BE after its byte-order mark, UTF-8 after its
// mark or when the bytes already are UTF-8, PDFDocEncoding otherwise.
std::string pdf_text_string(std::string_view bytes);

// Blocking; throw PdfOpenError, and BudgetExceeded when the streams the library decodes to load the
// document and walk its pages pass the file's work budget (library_budget.hpp).
std::uint32_t count_pages(const std::filesystem::path& path);
// A broken or oddly shaped outline is never an error: what cannot be followed is cut off,
// and an entry met again (a cycle through Next or First) ends its level. A Dests name tree whose
// names pass the file's work budget is (BudgetExceeded), as a stream past it is.
PdfInfo read_pdf_info(const std::filesystem::path& path);

}  // namespace folioark::media::pdf
