#pragma once
// Reading an EPUB package document (OPF 2 or 3) into an ExtractedMetadata record: Dublin Core,
// OPF 2 attributes, EPUB 3 refinements, page-count and layout properties, calibre's series
// and custom columns, and our own folioark: properties.

#include "core/budget/work_budget.hpp"
#include "media/processor/extracted_metadata.hpp"
#include "media/processor/name_list.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::media::processor::epub {

inline constexpr std::string_view opf_namespace = "http://www.idpf.org/2007/opf";

// Throws MediaError Parse "Invalid OPF XML: {}" for a malformed document or a DTD left after
// the DOCTYPE removal, and BudgetExceeded when the document holds more than the read's budget.
ExtractedMetadata read_package_metadata(std::string_view package_document, core::budget::WorkBudget& budget);

// calibre's "calibre:user_metadata" JSON, read by text search (never parsed as a whole), into
// the record and the two lists. Fails only when the texts kept pass the budget.
void apply_calibre_user_metadata(std::string_view json, ExtractedMetadata& metadata, NameList& moods, NameList& tags,
                                 core::budget::WorkBudget& budget);

// The "#value#" member of one column object, as text; nothing when absent or null.
std::optional<std::string> calibre_column_value(std::string_view column_object);

// Adds the items of a list value (a JSON-like array of quoted texts, or a comma list) until the
// list is full; each one read is an item kept.
void split_list_value(std::string_view list, NameList& names, core::budget::WorkBudget& budget);

}  // namespace folioark::media::processor::epub
