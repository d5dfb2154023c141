#pragma once
// Package-document helpers shared by the EPUB reader and writer.

#include <string>

#include "core/budget/work_budget.hpp"
#include <string_view>

namespace folioark::media::zip {
class ZipArchive;
}

namespace folioark::media::opf {

// Where the package document is when the container does not say.
inline constexpr std::string_view default_package_path = "OEBPS/content.opf";
inline constexpr std::string_view container_entry = "META-INF/container.xml";

// Removes the first DOCTYPE declaration (with its bracketed internal subset); the text comes
// back unchanged when there is none or it never closes, so that the XML reader refuses it.
std::string strip_doctype(std::string_view text);

// The entry name of the package document, from META-INF/container.xml's first rootfile with a
// full-path, percent-decoded. Throws MediaError.
std::string find_package_path(const zip::ZipArchive& archive, core::budget::WorkBudget& budget);

}  // namespace folioark::media::opf
