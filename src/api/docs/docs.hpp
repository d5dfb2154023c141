#pragma once
// The documentation pages compiled into the executable (Markdown, one directory per kind:
// tutorials, how-to, reference, explanation), listed and served to signed-in users.

#include "api/app/route.hpp"
#include "api/docs/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::docs {

// The page's Markdown, or nothing; backslashes count as "/", otherwise an exact match.
std::optional<std::string_view> find_page(std::string_view relative_path);
// The rest of the first line that begins "# ", trimmed; `fallback` when there is none.
std::string extract_title(std::string_view markdown, std::string_view fallback);
std::optional<DocEntry> entry_for(std::string_view file_path);
// Every listed page (".md" files other than README.md), in table order.
std::vector<DocEntry> collect_entries();
// Listing order: kind of the section, then section, then path.
bool compare_entries(const DocEntry& a, const DocEntry& b);

runtime::Task<http::Response> list_docs(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_doc(http::Request& req, const Caller& caller);

}  // namespace folioark::api::docs
