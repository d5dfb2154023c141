/*
 * Shapes the JSON that the bookdrop routes read and answer, as plain structs with no behaviour
 * beyond their mapping. A struct that travels as JSON carries a json_record() tying each camelCase
 * name to a member pointer, so a C++ member can be renamed without touching the JSON. Request
 * bodies mark members they can do without as defaulted, while the answers use required and
 * optional. Selection has no such table, and the finalize body is borrowed from the service layer.
 */
#pragma once
// The bookdrop API's records: a waiting file, the listing page, and the discard, bulk-edit,
// pattern and finalize requests with their answers.

#include "platform/json/paged.hpp"
#include "platform/json/record.hpp"
#include "service/bookdrop/finalize.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::bookdrop {

// File size, status and both metadata documents may be unset, which keeps an unknown size apart
// from a size of 0. The metadata stays raw JSON, so this record says nothing about its inner
// members.
struct BookdropFileDto {
    std::int64_t id = 0;
    std::string file_path;
    std::string file_name;
    std::optional<std::int64_t> file_size;
    std::optional<std::string> status;
    std::optional<nlohmann::json> original_metadata;
    std::optional<nlohmann::json> fetched_metadata;
    std::string created_at;
    std::string updated_at;

    static constexpr auto json_record() {
        using S = BookdropFileDto;
        using namespace json;
        // A new member reaches the JSON through an entry here; without one it exists in C++ alone
        // and the compiler does not complain.
        return record("BookdropFileDto", required("id", &S::id), required("filePath", &S::file_path),
                      required("fileName", &S::file_name), optional("fileSize", &S::file_size),
                      optional("status", &S::status), optional("originalMetadata", &S::original_metadata),
                      optional("fetchedMetadata", &S::fetched_metadata), required("createdAt", &S::created_at),
                      required("updatedAt", &S::updated_at));
    }
};

// GET /api/v1/bookdrop/files.
using BookdropPage = json::PagedResponse<BookdropFileDto>;

// All three are optional, so an absent page can be told from page 0 and the fallback is left to
// the handler.
struct BookdropListQuery {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;
    std::optional<std::string> status;

    static constexpr auto json_record() {
        using S = BookdropListQuery;
        using namespace json;
        return record("BookdropListQuery", optional("page", &S::page), optional("size", &S::size),
                      optional("status", &S::status));
    }
};

// The selection of files: every pending file but the excluded ones, or the ids given.
struct Selection {
    // Discard, bulk edit and pattern extraction carry these same three members in their bodies.
    // For example, select_all with excluded_ids {4} means all pending files but 4, while
    // select_all false with selected_ids {4, 7} means those two.
    bool select_all = false;
    std::vector<std::int64_t> excluded_ids;
    std::vector<std::int64_t> selected_ids;
};

struct DiscardRequest {
    // The initial values select nothing: select_all is false and the id lists are empty, so a
    // default-built request does not stand for all files.
    bool select_all = false;
    std::vector<std::int64_t> excluded_ids;
    std::vector<std::int64_t> selected_ids;

    static constexpr auto json_record() {
        using S = DiscardRequest;
        using namespace json;
        return record("DiscardRequest", defaulted("selectAll", &S::select_all), defaulted("excludedIds", &S::excluded_ids),
                      defaulted("selectedIds", &S::selected_ids));
    }
};

struct BulkEditRequest {
    bool select_all = false;
    std::vector<std::int64_t> excluded_ids;
    std::vector<std::int64_t> selected_ids;
    bool merge_arrays = false;
    std::optional<nlohmann::json> fields;
    // An absent list and a list with no names are two different states here, so code reading it
    // has to test for presence before looking at the names.
    std::optional<std::vector<std::string>> enabled_fields;
    std::optional<nlohmann::json> metadata;

    static constexpr auto json_record() {
        using S = BulkEditRequest;
        using namespace json;
        return record("BulkEditRequest", defaulted("selectAll", &S::select_all),
                      defaulted("excludedIds", &S::excluded_ids), defaulted("selectedIds", &S::selected_ids),
                      defaulted("mergeArrays", &S::merge_arrays), defaulted("fields", &S::fields),
                      defaulted("enabledFields", &S::enabled_fields), defaulted("metadata", &S::metadata));
    }
};

struct BulkEditResult {
    std::int64_t total_files = 0;
    std::int64_t successfully_updated = 0;
    std::int64_t failed = 0;

    static constexpr auto json_record() {
        using S = BulkEditResult;
        using namespace json;
        return record("BulkEditResult", required("totalFiles", &S::total_files),
                      required("successfullyUpdated", &S::successfully_updated), required("failed", &S::failed));
    }
};

struct RescanAnswer {
    std::string message;

    static constexpr auto json_record() {
        using S = RescanAnswer;
        return json::record("RescanAnswer", json::required("message", &S::message));
    }
};

struct PatternExtractRequest {
    std::string pattern;
    std::vector<std::int64_t> selected_ids;
    std::vector<std::int64_t> excluded_ids;
    bool select_all = false;
    bool preview = false;

    static constexpr auto json_record() {
        using S = PatternExtractRequest;
        using namespace json;
        // The entries stand in another order than the members; that does no harm, since binding
        // goes by member pointer and not by position. The pattern is the one member marked
        // required.
        return record("PatternExtractRequest", required("pattern", &S::pattern),
                      defaulted("selectAll", &S::select_all), defaulted("excludedIds", &S::excluded_ids),
                      defaulted("selectedIds", &S::selected_ids), defaulted("preview", &S::preview));
    }
};

struct PatternExtractFileResult {
    std::int64_t file_id = 0;
    std::string file_name;
    bool success = false;
    std::optional<nlohmann::json> extracted_metadata;
    std::optional<std::string> error_message;

    static constexpr auto json_record() {
        using S = PatternExtractFileResult;
        using namespace json;
        // The id, the name and the success flag belong to each result, while the metadata and the
        // error text are left out of the JSON when unset.
        return record("PatternExtractFileResult", required("fileId", &S::file_id), required("fileName", &S::file_name),
                      required("success", &S::success),
                      optional("extractedMetadata", &S::extracted_metadata).omit_when_empty(),
                      optional("errorMessage", &S::error_message).omit_when_empty());
    }
};

// Nothing here derives the counts from results, so the code that fills the record has to keep them
// in step with the list.
struct PatternExtractResponse {
    std::uint64_t total_files = 0;
    std::uint64_t successfully_extracted = 0;
    std::uint64_t failed = 0;
    std::vector<PatternExtractFileResult> results;

    static constexpr auto json_record() {
        using S = PatternExtractResponse;
        using namespace json;
        return record("PatternExtractResponse", required("totalFiles", &S::total_files),
                      required("successfullyExtracted", &S::successfully_extracted), required("failed", &S::failed),
                      required("results", &S::results));
    }
};

// The finalize request's body is the service's selection.
using FinalizeFileEntry = service::bookdrop::FinalizeEntry;
using FinalizeRequest = service::bookdrop::FinalizeSelection;

// A result names its file by file_name alone, with no id. The message is a plain required string,
// so a success carries one too, even if it is empty.
struct FinalizeFileResult {
    std::string file_name;
    bool success = false;
    std::string message;

    static constexpr auto json_record() {
        using S = FinalizeFileResult;
        using namespace json;
        return record("FinalizeFileResult", required("fileName", &S::file_name), required("success", &S::success),
                      required("message", &S::message));
    }
};

// processed_at is already text when it gets here; the record does no date conversion.
struct FinalizeResponse {
    std::string processed_at;
    std::uint64_t total_files = 0;
    std::uint64_t successfully_imported = 0;
    std::uint64_t failed = 0;
    std::vector<FinalizeFileResult> results;

    static constexpr auto json_record() {
        using S = FinalizeResponse;
        using namespace json;
        return record("FinalizeResponse", required("processedAt", &S::processed_at),
                      required("totalFiles", &S::total_files),
                      required("successfullyImported", &S::successfully_imported), required("failed", &S::failed),
                      required("results", &S::results));
    }
};

}  // namespace folioark::api::bookdrop
