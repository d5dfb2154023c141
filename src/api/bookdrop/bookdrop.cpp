/*
 * Serves the bookdrop routes, from the request body to the stored rows, the objects in the store
 * and the answer. The bulk handlers share one path: the body becomes a Selection,
 * resolve_selection turns it into ids, and the rows are then read again one by one, since a file
 * may have changed or gone in between. Metadata edits meet in metadata_object, which gives the
 * stored JSON as an object for the patch or the extracted fields to be laid over. Rescan and
 * discard end by sending the new counters, and a failure there does not change the answer.
 */
#include "api/bookdrop/bookdrop.hpp"

#include "api/auth/login_handlers.hpp"
#include "api/bookdrop/pattern.hpp"
#include "api/response/record_pieces.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/stored_object.hpp"
#include "service/tasks/bookdrop_scan.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/bookdrop/finalize.hpp"
#include "service/bookdrop/intake_record.hpp"
#include "service/bookdrop/intake_turn.hpp"
#include "service/tasks/task_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

namespace folioark::api::bookdrop {

using core::ApiError;
using core::models::enums::BookdropFileStatus;
namespace repo = core::repository::bookdrop_file;

namespace {

// Gives no value both for missing text and for text that cannot be read as JSON, so callers need
// one check for the two cases.
std::optional<nlohmann::json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return json::try_read_json<nlohmann::json>(*text);
}

}  // namespace

// The metadata columns hold JSON as text; parsing them here lets the answer carry nested JSON and
// not quoted strings.
BookdropFileDto to_dto(const repo::BookdropFileRow& row) {
    BookdropFileDto dto;
    dto.id = row.id;
    dto.file_path = row.file_path;
    dto.file_name = row.file_name;
    dto.file_size = row.file_size;
    if (row.status) dto.status = std::string(core::models::enums::text(*row.status));
    dto.original_metadata = parsed(row.original_metadata);
    dto.fetched_metadata = parsed(row.fetched_metadata);
    dto.created_at = row.created_at;
    dto.updated_at = row.updated_at;
    return dto;
}

// A text that is no alias comes back upper-cased and unchecked: "foo" gives "FOO". list_files then
// tries it against the enum.
std::string status_of_query(std::string_view status) {
    std::string upper = text::to_upper(status);
    if (upper == "PENDING") return "PENDING_REVIEW";
    if (upper == "ACCEPTED") return "FINALIZED";
    if (upper == "REJECTED") return "DISCARDED";
    return upper;
}

// The ids are a snapshot: nothing holds the files between this read and the caller's work, so
// callers look each row up again. Given ids are passed on without a check for status, existence or
// repeats. With select_all, pending ids 9, 7 and 4 with 7 excluded give 9 and 4.
runtime::Task<std::vector<std::int64_t>> resolve_selection(const AppState& state, const Selection& selection) {
    if (!selection.select_all) co_return selection.selected_ids;
    const auto rows = co_await state.db.read(
        [](core::db::Connection& c) { return repo::find_by_status(c, BookdropFileStatus::PendingReview); });
    const std::set<std::int64_t> excluded(selection.excluded_ids.begin(), selection.excluded_ids.end());
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        if (!excluded.contains(row.id)) ids.push_back(row.id);
    }
    co_return ids;
}

runtime::Task<void> broadcast_bookdrop_notification(const AppState& state) {
    if (!state.events.active()) co_return;
    auto notify = service::tasks::bookdrop_notifier(state.events, state.db);
    auto sending = notify();
    // failure_of hands back the task's exception as a value, which is dropped here: the callers
    // have done their work by now and must still answer when the counters cannot be sent.
    co_await runtime::failure_of(std::move(sending));
}

nlohmann::json metadata_object(const std::optional<std::string>& stored) {
    auto value = parsed(stored);
    if (!value || !value->is_object()) return nlohmann::json::object();
    return std::move(*value);
}

// With both fields and enabled_fields present, metadata is not looked at, even when the patch
// comes out empty. Fields {"title":"Dune","language":null} with both names enabled give
// {"title":"Dune"}.
nlohmann::json bulk_edit_patch(const BulkEditRequest& request) {
    nlohmann::json patch = nlohmann::json::object();
    if (request.fields && request.enabled_fields) {
        if (request.enabled_fields->empty() || !request.fields->is_object()) return patch;
        for (const auto& name : *request.enabled_fields) {
            const auto found = request.fields->find(name);
            if (found == request.fields->end() || found->is_null()) continue;
            // Null and an empty array count as not filled in, so an edit by fields cannot clear a
            // member with them; an empty string passes and is set.
            if (found->is_array() && found->empty()) continue;
            patch[name] = *found;
        }
        return patch;
    }
    // Taken whole: nulls and empty arrays are not filtered out as they are above.
    if (request.metadata && request.metadata->is_object()) return *request.metadata;
    return patch;
}

// Both values must be JSON objects. Arrays merge only when both sides are arrays; otherwise the
// patch's value replaces the stored one. With merging, ["A","B"] and a patch of ["B","C"] give
// ["A","B","C"]; without it, ["B","C"].
void apply_patch(nlohmann::json& current, const nlohmann::json& patch, bool merge_arrays) {
    for (const auto& [name, value] : patch.items()) {
        const auto existing = current.find(name);
        if (merge_arrays && existing != current.end() && existing->is_array() && value.is_array()) {
            nlohmann::json merged = *existing;
            for (const auto& element : value) {
                // Value equality: 1 and 1.0 are different values here.
                const bool present = std::any_of(merged.begin(), merged.end(), [&](const nlohmann::json& m) {
                    // The library's == takes 1 as equal to 1.0, so the types are compared first.
                    // This reaches only the elements themselves; numbers nested inside them are
                    // compared by == alone.
                    return m.type() == element.type() && m == element;
                });
                if (!present) merged.push_back(element);
            }
            current[name] = std::move(merged);
        } else {
            current[name] = value;
        }
    }
}

runtime::Task<http::Response> get_notification(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto notification = co_await state.db.read([](core::db::Connection& c) {
        service::tasks::BookdropFileNotification n;
        n.pending_count = repo::count_by_status(c, BookdropFileStatus::PendingReview);
        n.total_count = repo::count_all(c);
        n.last_updated_at = repo::last_updated_at(c);
        return n;
    });
    co_return http::Response::json(200, json::write_json(notification));
}

runtime::Task<http::Response> list_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<BookdropListQuery>(req);
    // Pages count from 0, and a missing, zero or negative page gives the first. The size is held
    // to 1..200, so the division further down never meets a zero.
    const std::int64_t page = query.page && *query.page >= 1 ? *query.page : 0;
    const std::int64_t size = query.size ? std::clamp<std::int64_t>(*query.size, 1, 200) : 50;
    // Without a status the pending files are listed; an unknown one leaves this empty, which ends
    // as a page without rows and not as an error.
    const auto status = core::models::enums::try_from_str<BookdropFileStatus>(status_of_query(query.status.value_or("pending")));
    // A file's metadata is what its reader found in it (a hundred creators of 1,000
    // characters, a 64 KiB description): a page of 200 of them is written a piece of about
    // 256 KiB at a time (response/record_pieces.hpp), each piece reading its files again, and
    // one reviewed or discarded since the page was found left out.
    const std::int64_t user_id = caller.user_id;
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&](core::db::Connection& c) {
        BookdropPage answer;
        answer.page.number = page;
        answer.page.size = size;
        std::vector<std::int64_t> ids;
        if (status) {
            // A page far past the end asks for no rows rather than an offset that overflows.
            const std::int64_t offset = page > std::numeric_limits<std::int64_t>::max() / size ? -1 : page * size;
            // Page 2 of size 50 starts at offset 100. The totals are counted even for a page past
            // the end, so the client still learns how many pages there are.
            answer.page.total_elements = repo::count_by_status(c, *status);
            answer.page.total_pages = json::total_pages(answer.page.total_elements, size);
            if (offset >= 0) {
                for (const auto& row : repo::find_page_by_status(c, *status, size, offset)) ids.push_back(row.id);
            }
        }
        auto texts = response::records_by_id<BookdropFileDto>([status](core::db::Connection& c, std::span<const std::int64_t> batch) {
            std::vector<BookdropFileDto> files;
            for (const std::int64_t id : batch) {
                const auto row = repo::find_by_id(c, id);
                // With no status the id list is empty too, so two empty statuses are never
                // compared here. A row deleted since the page was found is skipped like one whose
                // status changed.
                if (row && row->status == status) files.push_back(to_dto(*row));
            }
            return files;
        });
        // The answer is written once without its files, and the pieces fill its "content". The
        // totals stay those of the first read even when a piece leaves a file out.
        response::RecordPieces pieces(std::move(ids), std::move(texts), response::frame_around(json::write_json(answer), "content"));
        return response::light_record_answer(c, std::move(pieces), claim);
    });
}

runtime::Task<http::Response> rescan(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto scanning = service::tasks::scan_bookdrop(state.db, *blob, state.config.cache_dir(), work_for(req, caller));
    const auto counts = co_await std::move(scanning);
    co_await broadcast_bookdrop_notification(state);
    co_return http::Response::json(200, json::write_json(RescanAnswer{service::tasks::bookdrop_summary(counts)}));
}

// Works in three steps: the rows go in one transaction, then the objects and covers go one by one,
// then what the store still holds is recorded for the collection. The store is reached only after
// the transaction, so a failed delete leaves an object behind and not a waiting row whose object
// is gone. The store, cover and recording failures handled below are logged, and the answer is
// still 200.
runtime::Task<http::Response> discard_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto body = co_await http::json_body<DiscardRequest>(req);
    // Only files waiting for review are discarded, whichever way they are selected: a finalized
    // file's row and its bytes stay for the retention window (a catalogue put back from a backup
    // of before still finds them), and a discarded one's history stays too.
    const Selection selection{body.select_all, body.excluded_ids, body.selected_ids};
    auto resolving = resolve_selection(state, selection);
    std::vector<std::int64_t> ids = co_await std::move(resolving);
    std::sort(ids.begin(), ids.end());
    // unique drops only equal neighbours, hence the sort: ids 5, 3, 5 become 3, 5, and each file
    // is asked for one turn.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Each file under its turn: one a finalize is importing now is left to it.
    std::vector<service::bookdrop::IntakeTurn> turns;
    turns.reserve(ids.size());
    for (const auto id : ids) {
        // A file whose turn is taken is passed over without an error. The turns gathered live
        // until the handler returns, so they cover the store work as well as the transaction.
        if (auto turn = service::bookdrop::try_intake_turn(id)) turns.push_back(std::move(*turn));
    }
    const auto cache = state.config.cache_dir();
    struct Cleanup {
        std::filesystem::path cover;
        std::optional<std::string> key;
        repo::BookdropFileRow row;
    };
    std::vector<Cleanup> cleanups;
    if (!turns.empty()) {
        // The rows are read again where they are deleted: what is discarded is what waits now.
        cleanups = co_await state.db.transaction([&turns, &cache](core::db::Connection& c) {
            std::vector<Cleanup> out;
            std::vector<std::int64_t> waiting;
            for (const auto& turn : turns) {
                auto row = repo::find_by_id(c, turn.file_id());
                if (!row || row->status != BookdropFileStatus::PendingReview) continue;
                waiting.push_back(row->id);
                // A braced list is evaluated left to right, so the path and the key are taken from
                // the row before it is moved into the cleanup.
                out.push_back({cache / "bookdrop_covers" / fmt::format("{}.jpg", row->id),
                               service::bookdrop::object_key_of(*row), std::move(*row)});
            }
            // The rows go before key_waiting is asked; otherwise a file could find its own row
            // still waiting under the key and keep its object.
            repo::delete_by_ids(c, waiting);
            for (auto& cleanup : out) {
                if (!cleanup.key) continue;
                // A file waiting under the same name keeps its object and its record. A finalized
                // or discarded row of the name does not: the bytes there now are the discarded
                // file's (the removal checks them first), which no scan may offer again.
                if (repo::key_waiting(c, *cleanup.key)) {
                    // Without a key the loop below leaves the store alone for this file; its cover
                    // is still removed.
                    cleanup.key.reset();
                    continue;
                }
                core::repository::stored_object::remove(c, *cleanup.key);
            }
            return out;
        });
    }
    // One deletion round for the discard: with the store unreachable the first failure leaves
    // the other objects unsent instead of each waiting out its retries.
    std::optional<core::blob::DeletionRound> round;
    // Without an object store there is no round: rows and covers still go, and objects are neither
    // deleted nor retired.
    if (blob) round.emplace(*blob);
    // What the store did not remove is retired with the bytes the discarded rows named: no scan
    // offers those bytes again, and the collection takes them (and no others dropped under the
    // name since) once the retention window has passed.
    std::vector<std::pair<std::string, core::repository::stored_object::RetiredBytes>> left;
    const auto bytes_of = [](const repo::BookdropFileRow& row) {
        core::repository::stored_object::RetiredBytes bytes;
        // A negative size would turn into a huge unsigned number, so it is left unset like a
        // missing one.
        if (row.file_size && *row.file_size >= 0) bytes.size = static_cast<std::uint64_t>(*row.file_size);
        bytes.e_tag = row.object_etag;
        bytes.sha256 = row.object_sha256;
        return bytes;
    };
    for (const auto& cleanup : cleanups) {
        // A stopped round sends nothing more, so the object is retired without a look at its
        // bytes.
        if (cleanup.key && round && round->stopped()) left.emplace_back(*cleanup.key, bytes_of(cleanup.row));
        if (cleanup.key && round && !round->stopped()) {
            // Only the bytes the discarded row names go, looked at just before: a file put under
            // the name since is another, which the next scan offers for review.
            bool same = false;
            std::exception_ptr failure;
            // The outcome is sorted out after the try, in three ways: the bytes could not be
            // looked at, so the object is retired; they are others, so it stays; they are the
            // discarded ones, so it is removed.
            try {
                auto looking = service::bookdrop::holds_intake_bytes(*blob, *cleanup.key, cleanup.row);
                same = co_await std::move(looking);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                log::warn(kTarget, "Failed to delete bookdrop object",
                          {{"key", *cleanup.key}, {"error", runtime::error_text(failure)}});
                left.emplace_back(*cleanup.key, bytes_of(cleanup.row));
            } else if (!same) {
                log::info(kTarget, "Kept a bookdrop object: it holds other bytes than the discarded file",
                          {{"key", *cleanup.key}});
            } else {
                auto removing = round->remove(*cleanup.key);
                const auto removal = co_await std::move(removing);
                // A removal that was not tried gets no warning of its own, but its object is
                // retired all the same.
                if (!removal.done) {
                    if (removal.tried) {
                        log::warn(kTarget, "Failed to delete bookdrop object", {{"key", *cleanup.key}, {"error", removal.error}});
                    }
                    left.emplace_back(*cleanup.key, bytes_of(cleanup.row));
                }
            }
        }
        const auto path = cleanup.cover;
        const auto error = co_await runtime::blocking([&path] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return ec;
        });
        if (error && error != std::errc::no_such_file_or_directory) {
            log::warn(kTarget, "Failed to delete bookdrop temp cover", {{"path", path.string()}, {"error", error.message()}});
        }
    }
    if (!left.empty()) {
        auto releasing = state.db.write([&left](core::db::Connection& c) {
            for (const auto& [key, bytes] : left) core::repository::stored_object::retire_bytes(c, key, bytes);
        });
        // The rows are already gone at this point, so a failure is logged and does not fail the
        // request.
        if (auto failure = co_await runtime::failure_of(std::move(releasing))) {
            log::warn(kTarget, "Could not record the bookdrop objects the store kept for the next collection",
                      {{"count", static_cast<std::int64_t>(left.size())}, {"error", runtime::error_text(failure)}});
        }
    }
    co_await broadcast_bookdrop_notification(state);
    co_return http::Response::empty(200);
}

// Each file is read, patched and written on its own, not in one transaction: a write that throws
// ends the request, and the files before it keep their edits.
runtime::Task<http::Response> bulk_edit(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<BulkEditRequest>(req);
    const Selection selection{body.select_all, body.excluded_ids, body.selected_ids};
    auto resolving = resolve_selection(state, selection);
    const auto ids = co_await std::move(resolving);
    const auto patch = bulk_edit_patch(body);
    BulkEditResult result;
    // Counted per id as given: ids 4, 4 and 99, with no file 99, give a total of 3, 2 updated and
    // 1 failed.
    result.total_files = static_cast<std::int64_t>(ids.size());
    for (const auto id : ids) {
        std::optional<repo::BookdropFileRow> row;
        try {
            // A failed read leaves row empty, so the file counts as failed and the rest go on.
            row = co_await state.db.read([id](core::db::Connection& c) { return repo::find_by_id(c, id); });
        } catch (const std::exception&) {
        }
        if (!row) continue;
        auto current = metadata_object(row->original_metadata);
        apply_patch(current, patch, body.merge_arrays);
        const auto text = json::write_json(current);
        co_await state.db.write([id, &text](core::db::Connection& c) { repo::update_original_metadata(c, id, text); });
        ++result.successfully_updated;
    }
    result.failed = std::max<std::int64_t>(0, result.total_files - result.successfully_updated);
    co_return http::Response::json(200, json::write_json(result));
}

runtime::Task<http::Response> extract_pattern(http::Request& req, const Caller&) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<PatternExtractRequest>(req);
    // Compiled before the ids are resolved, so a bad pattern is refused with no file touched.
    const auto compiled = bookdrop_pattern::compile_pattern(body.pattern);
    const Selection selection{body.select_all, body.excluded_ids, body.selected_ids};
    auto resolving = resolve_selection(state, selection);
    const auto ids = co_await std::move(resolving);
    PatternExtractResponse answer;
    answer.total_files = ids.size();
    for (const auto id : ids) {
        std::optional<repo::BookdropFileRow> row;
        try {
            row = co_await state.db.read([id](core::db::Connection& c) { return repo::find_by_id(c, id); });
        } catch (const std::exception&) {
        }
        // A file that is gone gets no entry in results but still counts as failed, since that
        // figure is the total less the successes.
        if (!row) continue;
        PatternExtractFileResult result;
        result.file_id = row->id;
        result.file_name = row->file_name;
        auto fields = bookdrop_pattern::extract_fields(compiled, row->file_name);
        if (!fields) {
            result.error_message =
                "Pattern did not match filename structure. Check if the pattern aligns with the filename format.";
            answer.results.push_back(std::move(result));
            continue;
        }
        if (!body.preview) {
            auto current = metadata_object(row->original_metadata);
            // Extracted members replace the stored ones, arrays such as authors included; the
            // other stored members stay.
            for (const auto& [name, value] : fields->items()) current[name] = value;
            const auto text = json::write_json(current);
            co_await state.db.write([id, &text](core::db::Connection& c) { repo::update_original_metadata(c, id, text); });
        }
        result.success = true;
        // Moved only now, after the stored metadata has taken its copies.
        result.extracted_metadata = std::move(*fields);
        ++answer.successfully_extracted;
        answer.results.push_back(std::move(result));
    }
    answer.failed = answer.total_files > answer.successfully_extracted ? answer.total_files - answer.successfully_extracted : 0;
    co_return http::Response::json(200, json::write_json(answer));
}

// The four routes whose bodies select files by id take lists of max_bulk_ids; a new bulk route
// needs the same call.
RouteTable routes() {
    const auto access = Access::permission(auth::Permission::AccessBookdrop, "No permission to access bookdrop");
    return {
        {http::Method::Get, "/notification", access, get_notification},
        {http::Method::Get, "/files", access, list_files},
        RouteSpec{http::Method::Post, "/files/discard", access, discard_files}.taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/imports/finalize", access, finalize_import}.taking_lists_of(max_bulk_ids),
        {http::Method::Post, "/rescan", access, rescan},
        RouteSpec{http::Method::Post, "/files/extract-pattern", access, extract_pattern}.taking_lists_of(max_bulk_ids),
        RouteSpec{http::Method::Post, "/files/bulk-edit", access, bulk_edit}.taking_lists_of(max_bulk_ids),
    };
}

}  // namespace folioark::api::bookdrop
