#pragma once
// Reads what the catalogue takes from a PDF: the page count, the five Info entries it
// knows (by the Info text rule) and the XMP packet of the catalog's Metadata stream.

#include "core/budget/work_budget.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace folioark::media::pdf {

struct PdfDocumentInfo {
    std::int32_t page_count = 0;
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::string> description;
    std::vector<std::string> categories;
    std::optional<std::string> published_date;
    // The Metadata stream's content when it is valid UTF-8.
    std::optional<std::string> xmp_packet;
};

// The PDF library could not load the file; what() is the library's own text.
class PdfLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest XMP packet kept from a Metadata stream.
inline constexpr std::uint64_t max_xmp_packet = 16ull * 1024 * 1024;

// Loads the document (its own, shared with no other call: calls on other documents run beside
// it). A failed load throws, and so does a Metadata stream that decodes past the read's budget
// or past max_xmp_packet, or a stream the library decodes to load the document or resolve its
// objects past the same budget (BudgetExceeded); a damaged Info dictionary, page tree or metadata
// stream leaves its values absent.
PdfDocumentInfo read_pdf_document(const std::filesystem::path& path, core::budget::WorkBudget& budget);

}  // namespace folioark::media::pdf
