#pragma once
// The Kobo reading services at the site root ("/api/v3", "/api/UserStorage",
// "/api/internal/notebooks"): annotation uploads and reads, the check for changed content and
// the device's housekeeping calls. These calls carry no token; an upload finds its user
// through the device id that tokened calls bound. Bodies are limited to 8 MiB.

#include "api/app/route.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::kobo {

inline constexpr std::uint64_t reading_services_body_limit = 8 * 1024 * 1024;

// The book of this server a content id names: its part before "!!", trimmed, an integer above 0.
std::optional<std::int64_t> local_book_id(std::string_view content_id);

// The entries of a content list that name no book of this server.
nlohmann::json retain_store_entries(const nlohmann::json& entries);

runtime::Task<http::Response> answer_annotations_get(http::Request& req, const std::string& content_id);
runtime::Task<http::Response> handle_annotation_patch(http::Request& req, const std::string& content_id);

runtime::Task<http::Response> check_for_changes(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_annotations(http::Request& req, const Caller& caller);
runtime::Task<http::Response> patch_annotations(http::Request& req, const Caller& caller);
runtime::Task<http::Response> v3_catch_all(http::Request& req, const Caller& caller);
runtime::Task<http::Response> user_storage(http::Request& req, const Caller& caller);
runtime::Task<http::Response> notebooks(http::Request& req, const Caller& caller);

RouteTable reading_services_routes();

}  // namespace folioark::api::kobo
