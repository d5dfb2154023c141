#pragma once
// The bookdrop API: the counters, the listing of waiting files, the rescan of the intake
// prefix, discarding, bulk edits and file-name patterns of their metadata, and the import of
// reviewed files into libraries.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "api/bookdrop/records.hpp"
#include "core/repository/bookdrop_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::bookdrop {

inline constexpr std::string_view kTarget = "folioark_api::bookdrop";

BookdropFileDto to_dto(const core::repository::bookdrop_file::BookdropFileRow& row);

// The stored status a listing asks for: upper-cased, with PENDING, ACCEPTED and REJECTED
// standing for PENDING_REVIEW, FINALIZED and DISCARDED.
std::string status_of_query(std::string_view status);

// selectAll: the pending ids (newest first) without the excluded ones; else the selected ids
// exactly as given.
runtime::Task<std::vector<std::int64_t>> resolve_selection(const AppState& state, const Selection& selection);

// The bookdrop counters to the administrators; never fails.
runtime::Task<void> broadcast_bookdrop_notification(const AppState& state);

// The stored metadata as an object: an empty one when it is missing, unreadable or no object.
nlohmann::json metadata_object(const std::optional<std::string>& stored);
// The patch a bulk edit applies (its "fields" with "enabledFields", else its "metadata").
nlohmann::json bulk_edit_patch(const BulkEditRequest& request);
// Sets each member of the patch on `current`, appending new array elements when merging.
void apply_patch(nlohmann::json& current, const nlohmann::json& patch, bool merge_arrays);

runtime::Task<http::Response> get_notification(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_files(http::Request& req, const Caller& caller);
runtime::Task<http::Response> rescan(http::Request& req, const Caller& caller);
runtime::Task<http::Response> discard_files(http::Request& req, const Caller& caller);
runtime::Task<http::Response> bulk_edit(http::Request& req, const Caller& caller);
runtime::Task<http::Response> extract_pattern(http::Request& req, const Caller& caller);
runtime::Task<http::Response> finalize_import(http::Request& req, const Caller& caller);

RouteTable routes();

}  // namespace folioark::api::bookdrop
