#pragma once
// The libraries API: listing, details, creation, update with path reconciliation, deletion,
// refresh and scan preview, format counts, the file-naming pattern and library health.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"

#include <optional>
#include <string>
#include <vector>

namespace folioark::api::libraries {

inline constexpr std::string_view kTarget = "folioark_api::libraries";

// BadRequest "Unknown format in allowedFormats: {} (expected one of ...)" for the first entry
// that, trimmed and upper-cased, names no book file type; blank entries are skipped.
void parse_allowed_formats(const std::optional<std::vector<std::string>>& allowed_formats);

// BadRequest "Unknown organizationMode: {} (expected one of ...)" / "Unknown metadataSource:
// ..." for a text that is not exactly one of the names; a library row holding anything else
// could not be read back.
void check_enumerations(const std::string& organization_mode, const std::string& metadata_source);

// The path a library created without paths gets: "/" and the name without blanks and
// slashes around it, or "/books" when nothing is left.
std::string default_library_path(const std::string& name);

runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_format_counts(http::Request& req, const Caller& caller);
runtime::Task<http::Response> refresh_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> preview_scan(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_file_naming_pattern(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_library_health(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_library_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_library_book(http::Request& req, const Caller& caller);

}  // namespace folioark::api::libraries
