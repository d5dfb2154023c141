#pragma once
// What a reviewer settled for a bookdrop file before its import: the metadata members to apply
// to the new book as one metadata update, and the address of the cover to fetch for it. Nothing
// here can turn an imported file into a failed one; at worst its result message changes.

#include "core/repository/metadata_update_payload.hpp"
#include "service/bookdrop/finalize.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::bookdrop {

// The file name without its last extension; the whole name when it has no "." or its only "."
// is the first character; nothing for "..".
std::optional<std::string> file_stem(std::string_view file_name);

// The members of a reviewed metadata object that are applied: without "format" and
// "thumbnailUrl", nulls, empty arrays, blank texts, and a "title" equal to the file stem (the
// reviewer did not change what the file name said, so what the file itself holds stays).
nlohmann::json filter_reviewed_metadata(const nlohmann::json& metadata, const std::optional<std::string>& stem);

// Reads a metadata update from a JSON object: the book fields and their lock flags by their
// camel-case names, "authors", "categories", "moods", "tags", "allFieldsLocked" and
// "comicMetadata". Other members are ignored; null counts as absent. A member of the wrong type
// throws std::invalid_argument naming it.
core::repository::MetadataUpdatePayload metadata_update_from_json(const nlohmann::json& object);

// The trimmed "thumbnailUrl" when it is a text of at least 7 characters starting with
// "http://" or "https://" (lower case), else nothing.
std::optional<std::string> reviewed_cover_url(const nlohmann::json& metadata);

// Applies the reviewed metadata to the imported book, then fetches its cover and starts the
// follow-up on the book's files in the background. Returns the replacement result message
// when the metadata could not be applied (then neither of the others happens); nothing
// otherwise (also when `metadata` is no object, which starts nothing).
runtime::Task<std::optional<std::string>> apply_reviewed_metadata(const FinalizeServices& services, std::int64_t book_id,
                                                                  std::int64_t bookdrop_file_id,
                                                                  const std::string& file_name,
                                                                  const nlohmann::json& metadata);

// Downloads the cover at `url` under the state's address policy and stores it as the book's
// cover; every failure is logged and dropped.
runtime::Task<void> save_reviewed_cover(const FinalizeServices& services, std::int64_t book_id, const std::string& url);

}  // namespace folioark::service::bookdrop
