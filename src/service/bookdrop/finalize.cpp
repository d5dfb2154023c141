#include "service/bookdrop/finalize.hpp"

#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/stored_object.hpp"
#include "platform/log/log.hpp"
#include "service/bookdrop/intake_record.hpp"
#include "service/bookdrop/intake_turn.hpp"
#include "service/bookdrop/reviewed.hpp"
#include "service/ingest/ingest.hpp"
#include "service/ingest/spool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace folioark::service::bookdrop {

using core::ApiError;
using core::models::enums::BookdropFileStatus;
namespace repo = core::repository::bookdrop_file;

namespace {

struct WorkItem {
    repo::BookdropFileRow row;
    std::optional<FinalizeEntry> entry;
};

runtime::Task<std::vector<WorkItem>> work_list(const core::db::Database& db, const FinalizeSelection& selection) {
    std::vector<WorkItem> items;
    if (selection.select_all) {
        const auto rows =
            co_await db.read([](core::db::Connection& c) { return repo::find_by_status(c, BookdropFileStatus::PendingReview); });
        const std::set<std::int64_t> excluded(selection.excluded_ids.begin(), selection.excluded_ids.end());
        for (const auto& row : rows) {
            if (excluded.contains(row.id)) continue;
            WorkItem item{row, std::nullopt};
            const auto named = std::find_if(selection.files.begin(), selection.files.end(),
                                            [&](const FinalizeEntry& e) { return e.file_id == row.id; });
            if (named != selection.files.end()) item.entry = *named;
            items.push_back(std::move(item));
        }
        co_return items;
    }
    const auto rows = co_await db.read([&selection](core::db::Connection& c) {
        std::vector<std::optional<repo::BookdropFileRow>> out;
        for (const auto& e : selection.files) out.push_back(repo::find_by_id(c, e.file_id));
        return out;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]) items.push_back({*rows[i], selection.files[i]});
    }
    co_return items;
}

// The object copied into a spool file, held to the bytes its row names: no more bytes than it
// holds, the size, the tag and the SHA-256 the row recorded, so that a file replaced under its
// name since its review is refused rather than imported under that review.
runtime::Task<ingest::SpooledFile> copy_to_spool(const FinalizeServices& services, const std::string& key,
                                                 const core::repository::bookdrop_file::BookdropFileRow& row) {
    const auto record = intake_record(key, row);
    if (!record) throw ApiError::not_found("Bookdrop file has no storage object");
    auto opening = services.store->get_stream(*record);
    auto object = co_await std::move(opening);
    auto spooling = ingest::spool_object_stream(object.stream, services.cache_dir);
    co_return co_await std::move(spooling);
}

// Why a row named for a finalize is not imported: only a file waiting for review becomes a book.
std::string not_waiting_text(const repo::BookdropFileRow& row) {
    if (row.status == BookdropFileStatus::Finalized) return "Not waiting for review: the file was finalized already";
    if (row.status == BookdropFileStatus::Discarded) return "Not waiting for review: the file was discarded";
    return "Not waiting for review";
}

// One file, under its turn (intake_turn.hpp) from the look at its row to its FINALIZED status:
// a file finalized or discarded meanwhile (by a finalize beside this one) is a failure line,
// never a second book. A failure of the steps before the ingest is a failure line, the
// FINALIZED status that cannot be written ends the whole finalize (thrown).
runtime::Task<FinalizeFileOutcome> import_bookdrop_file(const FinalizeServices& services, const FinalizeSelection& selection,
                                                        const WorkItem& selected) {
    auto taking = take_intake_turn(selected.row.id);
    const IntakeTurn turn = co_await std::move(taking);
    const auto now = co_await services.db.read([id = selected.row.id](core::db::Connection& c) { return repo::find_by_id(c, id); });
    const std::string& name = now ? now->file_name : selected.row.file_name;
    const auto failed = [&name](std::string message) { return FinalizeFileOutcome{name, false, std::move(message)}; };
    if (!now) co_return failed("Bookdrop file not found: it was discarded");
    if (now->status != BookdropFileStatus::PendingReview) co_return failed(not_waiting_text(*now));
    const WorkItem item{*now, selected.entry};
    const auto library_id = item.entry ? std::optional(item.entry->library_id) : selection.default_library_id;
    if (!library_id) co_return failed("No library assignment provided");
    if (!services.may_use_library(*library_id)) co_return failed(ApiError::forbidden("No access to this library").text());
    const auto lib = *library_id;
    std::vector<core::repository::library_path::LibraryPathRow> paths;
    try {
        paths = co_await services.db.read(
            [lib](core::db::Connection& c) { return core::repository::library_path::find_by_library(c, lib); });
    } catch (const std::exception&) {
    }
    if (paths.empty()) co_return failed("No library paths found");
    const auto wanted_path = item.entry ? item.entry->path_id : selection.default_path_id;
    std::int64_t path_id = paths.front().id;
    if (wanted_path) {
        const auto found = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.id == *wanted_path; });
        if (found == paths.end()) co_return failed("Library path not found");
        path_id = found->id;
    }
    const auto key = object_key_of(item.row);
    if (!key) co_return failed("Bookdrop file has no storage object");
    const std::string extension(core::models::enums::format_extension(name));
    const auto type = core::models::enums::book_type_for_extension(extension);
    if (!type) co_return failed(fmt::format("Unsupported format: .{}", extension));

    std::optional<ingest::SpooledFile> spooled;
    std::exception_ptr failure;
    bool replaced = false;
    try {
        auto copying = copy_to_spool(services, *key, item.row);
        spooled = co_await std::move(copying);
    } catch (const ApiError& e) {
        replaced = e.storage_fault() == core::StorageFault::NotAsRecorded;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && replaced) {
        co_return failed(fmt::format("Source object not readable: the bookdrop holds other bytes under {} than the file "
                                     "reviewed (it was replaced since); a rescan offers them for review as a file of "
                                     "their own ({})",
                                     name, core::error_text(failure)));
    }
    if (failure) co_return failed(fmt::format("Source object not readable: {}", core::error_text(failure)));
    const ingest::IngestRequest request{name, extension, std::string(core::models::enums::text(*type)), lib, path_id, true,
                                        runtime::FileWorkFor({}, services.user)};
    const ingest::IngestServices ingest_services{services.db, services.store, {}};
    std::int64_t book_id = 0;
    try {
        auto ingesting = ingest::ingest_file(ingest_services, *spooled, request, *key);
        book_id = (co_await std::move(ingesting)).book_id;
    } catch (...) {
        failure = std::current_exception();
    }
    auto removal = ingest::remove_spool_file(spooled->path);
    co_await std::move(removal);
    if (failure) co_return failed(fmt::format("Import failed: {}", core::error_text(failure)));

    // The intake file is retired with its row's status, not deleted: a catalogue restored from
    // a backup of before, or an older build rolled back to, still lists it as waiting, and its
    // finalize must find the file. The orphan collection removes it after the retention window.
    const auto id = item.row.id;
    // The retirement names the bytes imported, so that a collection never takes other bytes
    // later dropped under the same name.
    core::repository::stored_object::RetiredBytes imported;
    imported.size = spooled->size;
    imported.e_tag = item.row.object_etag;
    imported.sha256 = spooled->hash;
    const bool finalized = co_await services.db.write([id, &key, &imported](core::db::Connection& c) {
        if (repo::update_status_from(c, id, BookdropFileStatus::PendingReview, BookdropFileStatus::Finalized) == 0) {
            return false;
        }
        core::repository::stored_object::retire_name(c, *key, imported);
        return true;
    });
    if (!finalized) {
        // Only a road that ignores the turn could have changed the row: the book stands, and the
        // intake file is left to whatever that road made of it.
        log::warn(log_target, "A finalized file's row changed during its import; its book is kept",
                  {{"bookdrop_file_id", id}, {"book_id", book_id}});
    }
    FinalizeFileOutcome outcome{name, true, "Imported successfully"};
    // Before the announcement, so the book goes out with what the reviewer chose.
    if (item.entry && item.entry->metadata) {
        auto reviewing = apply_reviewed_metadata(services, book_id, id, name, *item.entry->metadata);
        if (auto replaced = co_await std::move(reviewing)) outcome.message = std::move(*replaced);
    }
    if (services.after_new_book) {
        auto following = services.after_new_book(book_id, lib);
        co_await std::move(following);
    }
    co_return outcome;
}

}  // namespace

std::optional<std::string> object_key_of(const core::repository::bookdrop_file::BookdropFileRow& row) {
    if (row.object_key) return row.object_key;
    const auto prefix = core::blob::layout_prefix(core::blob::object_layout(core::blob::ObjectKind::Bookdrop));
    if (row.file_path.size() > prefix.size() && row.file_path.starts_with(prefix)) return row.file_path;
    return std::nullopt;
}

runtime::Task<std::vector<FinalizeFileOutcome>> finalize_import(const FinalizeServices& services,
                                                                const FinalizeSelection& selection) {
    auto listing = work_list(services.db, selection);
    const auto items = co_await std::move(listing);
    std::vector<FinalizeFileOutcome> outcomes;
    for (const auto& item : items) {
        auto importing = import_bookdrop_file(services, selection, item);
        outcomes.push_back(co_await std::move(importing));
    }
    co_return outcomes;
}

}  // namespace folioark::service::bookdrop
