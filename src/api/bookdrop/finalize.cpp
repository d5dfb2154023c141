// The bookdrop finalize: each selected waiting file is copied to a spool file, ingested into
// its library, marked FINALIZED and taken out of the intake prefix; one result line per file.

#include "api/bookdrop/bookdrop.hpp"
#include "api/bookdrop/reviewed.hpp"
#include "api/upload/upload.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/library_path.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/ingest/spool.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <set>

namespace folioark::api::bookdrop {

using core::ApiError;
using core::models::enums::BookdropFileStatus;
namespace repo = core::repository::bookdrop_file;
namespace ingest = service::ingest;

namespace {

struct WorkItem {
    repo::BookdropFileRow row;
    std::optional<FinalizeFileEntry> entry;
};


// The object copied into a spool file, without a size limit.
runtime::Task<ingest::SpooledFile> copy_to_spool(const AppState& state, const std::string& key) {
    auto opening = state.blob->get_stream(key);
    auto object = co_await std::move(opening);
    auto spooling = ingest::spool_object_stream(object.stream, state.config.cache_dir());
    co_return co_await std::move(spooling);
}

struct ItemOutcome {
    bool success = false;
    std::string message;
};

// One file; a failure of steps before the ingest is a failure line, the FINALIZED status
// that cannot be written ends the request (thrown).
runtime::Task<ItemOutcome> import_bookdrop_file(const AppState& state, const Caller& caller, const FinalizeRequest& request,
                                                const WorkItem& item) {
    const auto library_id = item.entry ? std::optional(item.entry->library_id) : request.default_library_id;
    if (!library_id) co_return ItemOutcome{false, "No library assignment provided"};
    if (!caller.can_see_library(*library_id)) {
        co_return ItemOutcome{false, ApiError::forbidden("No access to this library").text()};
    }
    const auto lib = *library_id;
    std::vector<core::repository::library_path::LibraryPathRow> paths;
    try {
        paths = co_await state.db.read(
            [lib](core::db::Connection& c) { return core::repository::library_path::find_by_library(c, lib); });
    } catch (const std::exception&) {
    }
    if (paths.empty()) co_return ItemOutcome{false, "No library paths found"};
    const auto wanted_path = item.entry ? item.entry->path_id : request.default_path_id;
    std::int64_t path_id = paths.front().id;
    if (wanted_path) {
        const auto found = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.id == *wanted_path; });
        if (found == paths.end()) co_return ItemOutcome{false, "Library path not found"};
        path_id = found->id;
    }
    const auto key = object_key_of(item.row);
    if (!key) co_return ItemOutcome{false, "Bookdrop file has no storage object"};
    const std::string& name = item.row.file_name;
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    const auto type = core::models::enums::book_type_for_extension(extension);
    if (!type) co_return ItemOutcome{false, fmt::format("Unsupported format: .{}", extension)};

    std::optional<ingest::SpooledFile> spooled;
    {
        auto copying = copy_to_spool(state, *key);
        auto failure = std::exception_ptr();
        try {
            spooled = co_await std::move(copying);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return ItemOutcome{false, fmt::format("Source object not readable: {}", display_text(failure))};
    }
    const ingest::IngestRequest ingest_request{name, extension, std::string(core::models::enums::text(*type)), lib, path_id,
                                               true};
    const auto services = upload::ingest_services(state);
    std::int64_t book_id = 0;
    std::exception_ptr failure;
    try {
        auto ingesting = ingest::ingest_file(services, *spooled, ingest_request, *key);
        book_id = (co_await std::move(ingesting)).book_id;
    } catch (...) {
        failure = std::current_exception();
    }
    auto removal = ingest::remove_spool_file(spooled->path);
    co_await std::move(removal);
    if (failure) co_return ItemOutcome{false, fmt::format("Import failed: {}", display_text(failure))};

    auto deleting = state.blob->delete_if_exists(*key);
    if (auto refused = co_await runtime::failure_of(std::move(deleting))) {
        log::warn(kTarget, "Failed to delete bookdrop object after finalize", {{"key", *key}, {"error", display_text(refused)}});
    }
    const auto id = item.row.id;
    co_await state.db.write([id](core::db::Connection& c) { repo::update_status(c, id, BookdropFileStatus::Finalized); });
    ItemOutcome outcome{true, "Imported successfully"};
    // Before the announcement, so the book goes out with what the reviewer chose.
    if (item.entry && item.entry->metadata) {
        auto reviewing = apply_reviewed_metadata(state, book_id, id, name, *item.entry->metadata);
        if (auto replaced = co_await std::move(reviewing)) outcome.message = std::move(*replaced);
    }
    auto following = upload::after_new_book(state, book_id, lib);
    co_await std::move(following);
    co_return outcome;
}

}  // namespace

runtime::Task<http::Response> finalize_import(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<FinalizeRequest>(req);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    std::vector<WorkItem> items;
    if (body.select_all) {
        const auto rows = co_await state.db.read(
            [](core::db::Connection& c) { return repo::find_by_status(c, BookdropFileStatus::PendingReview); });
        const std::set<std::int64_t> excluded(body.excluded_ids.begin(), body.excluded_ids.end());
        for (const auto& row : rows) {
            if (excluded.contains(row.id)) continue;
            WorkItem item{row, std::nullopt};
            for (const auto& e : body.files) {
                if (e.file_id == row.id) {
                    item.entry = e;
                    break;
                }
            }
            items.push_back(std::move(item));
        }
    } else {
        const auto rows = co_await state.db.read([&body](core::db::Connection& c) {
            std::vector<std::optional<repo::BookdropFileRow>> out;
            for (const auto& e : body.files) out.push_back(repo::find_by_id(c, e.file_id));
            return out;
        });
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]) items.push_back({*rows[i], body.files[i]});
        }
    }
    FinalizeResponse answer;
    answer.total_files = items.size();
    for (const auto& item : items) {
        auto importing = import_bookdrop_file(state, caller, body, item);
        const auto outcome = co_await std::move(importing);
        answer.results.push_back({item.row.file_name, outcome.success, outcome.message});
        if (outcome.success) ++answer.successfully_imported;
        else ++answer.failed;
    }
    co_await broadcast_bookdrop_notification(state);
    answer.processed_at = fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::bookdrop
