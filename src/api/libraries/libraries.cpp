/*
 * Answers requests on libraries: a handler reads its input, refuses what is malformed or outside
 * the caller's reach, works on the database through `state.db`, and usually builds its answer as a
 * LibraryDto from the row and its paths. Changes are committed first; events, audit entries,
 * queued scans and cover removals follow, so they speak of what really happened. A refresh also
 * holds a claim on its library in the shared `scanning_libraries`, which has to be given back on
 * every way out. Deletion has the strictest order: the books' turns, then the write transaction,
 * then the covers.
 */
#include "api/libraries/libraries.hpp"

#include "api/app/text_limits.hpp"
#include "api/books/records.hpp"
#include "api/libraries/records.hpp"
#include "api/libraries/scan_events.hpp"
#include "api/response/http_response.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/audit_log.hpp"
#include "core/repository/book.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/libraries/library_paths.hpp"
#include "service/health/library_health.hpp"
#include "media/cover/cover_store.hpp"
#include "media/scan/reconcile.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/tasks/task_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace folioark::api {

namespace library_repo = core::repository::library;
namespace path_repo = core::repository::library_path;

namespace {

// Splits a stored comma-separated list, dropping blank pieces: " EPUB, ,PDF " gives EPUB and PDF.
// Null or blank text gives no list at all, while text of commas alone, such as ",", gives a list
// that is present but empty.
std::optional<std::vector<std::string>> format_list(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    const std::string_view trimmed = text::trim(*stored);
    if (trimmed.empty()) return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last piece has no comma after it, so the missing find result is cut down to the text's
    // size and `start` ends at size + 1, which stops the loop. After a trailing comma `start`
    // equals the size; substr still accepts that position and yields an empty piece.
    while (start <= trimmed.size()) {
        const auto comma = std::min(trimmed.find(',', start), trimmed.size());
        const std::string_view piece = text::trim(trimmed.substr(start, comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Turns the stored forms into those of the answer: enumerations become their texts and the format
// columns become lists. `book_count` is not set here, since it takes a query of its own;
// list_libraries and get_library fill it in afterwards.
LibraryDto LibraryDto::from_row(const library_repo::LibraryRow& row, const std::vector<path_repo::LibraryPathRow>& paths) {
    LibraryDto dto;
    dto.id = row.id;
    dto.name = row.name;
    dto.sort = books::parse_sort_param(row.sort);
    dto.icon = row.icon;
    dto.icon_type = row.icon_type;
    dto.watch = row.watch;
    dto.file_naming_pattern = row.file_naming_pattern;
    dto.format_priority = format_list(row.format_priority);
    dto.allowed_formats = format_list(row.allowed_formats);
    dto.organization_mode = std::string(core::models::enums::text(row.organization_mode));
    dto.metadata_source = std::string(core::models::enums::text(row.metadata_source));
    dto.paths = paths;
    return dto;
}

namespace libraries {

using core::ApiError;
using core::models::enums::BookFileType;
using core::models::enums::LibraryOrganizationMode;
using core::models::enums::MetadataSource;
using core::repository::AuditEntry;
using core::repository::audit_log::insert_best_effort;

namespace {

// Joins the texts of an enumeration with ", " for the refusals in check_enumerations, so the names
// offered to the client follow the enumeration itself.
template <class E>
std::string names_of() {
    std::string out;
    for (const auto name : core::models::enums::json_enum_texts(E{})) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Decides from the caller alone and says nothing of whether the library exists. A handler that
// needs the row has to check for it separately.
void require_library_access(const Caller& caller, std::int64_t library_id) {
    if (!caller.can_see_library(library_id)) throw ApiError::forbidden("No access to this library");
}

AuditEntry audit_entry(const Caller& caller, std::string action, std::int64_t library_id, std::string description) {
    AuditEntry entry;
    entry.user_id = caller.user_id;
    entry.username = caller.username;
    entry.action = std::move(action);
    entry.entity_type = "Library";
    entry.entity_id = library_id;
    entry.description = std::move(description);
    return entry;
}

// Audit entries never fail the request that writes them.
runtime::Task<void> write_audit(const AppState& state, const AuditEntry& entry) {
    // Hands the task back without awaiting it, and the entry goes along by reference. Callers
    // therefore keep the entry in a local variable until their await is over.
    return core::repository::audit_log::record(state.db, entry, kTarget);
}

// Queues the library file synchronisation; a refusal (one already runs) or any failure is
// dropped: the library change stands without it.
runtime::Task<void> queue_library_sync(const AppState& state, std::int64_t user_id) {
    // With nothing to run tasks on, the library change still succeeds and no scan is queued.
    // refresh_library treats the same state as an error, because there the scan is the whole
    // request.
    if (!state.task_executor || !state.task_services) co_return;
    // Building the body, submitting it and awaiting the submission all sit inside the try, so a
    // refusal that comes out only at the await is dropped as well.
    try {
        auto body = service::tasks::api_task_body(*state.task_services, "SYNC_LIBRARY_FILES", std::nullopt, false, user_id);
        auto submission = state.task_executor->submit(core::models::enums::TaskType::SyncLibraryFiles, user_id,
                                                      std::nullopt, std::move(body));
        co_await std::move(submission);
    } catch (const std::exception&) {
    }
}

std::vector<path_repo::LibraryPathRow> paths_of(core::db::Connection& c, std::int64_t library_id) {
    return path_repo::find_by_library(c, library_id);
}

http::Response json_answer(int status, const LibraryDto& dto) { return http::Response::json(status, json::write_json(dto)); }

std::int64_t library_id_param(const http::Request& req) { return http::path_param<std::int64_t>(req, "id"); }

// Expects both texts to have passed check_enumerations, which is where a wrong one gets its bad
// request answer. A missing icon becomes "pi-book", so update_library has to fill in the stored
// icon first, or a body without one would reset it.
library_repo::LibrarySettings settings_of(const std::string& name, const std::optional<std::string>& icon,
                                          const std::optional<std::string>& icon_type, bool watch,
                                          const std::string& organization_mode, const std::string& metadata_source) {
    library_repo::LibrarySettings s;
    s.name = name;
    s.icon = icon.value_or("pi-book");
    s.icon_type = icon_type;
    s.watch = watch;
    s.organization_mode = core::models::enums::from_str<LibraryOrganizationMode>(organization_mode);
    s.metadata_source = core::models::enums::from_str<MetadataSource>(metadata_source);
    return s;
}

// Library names are unique.
std::string library_name_taken(std::string_view name) { return fmt::format("A library named {} already exists", name); }

// An absent list and an empty one both come out empty here. update_library therefore looks at
// `body.paths` itself to tell "leave unchanged" from "replace".
std::vector<std::string> texts_of(const std::optional<std::vector<PathEntry>>& paths) {
    std::vector<std::string> out;
    if (paths) {
        for (const auto& p : *paths) out.push_back(p.path);
    }
    return out;
}

// Runs the refresh's scan, then gives the library's claim back whatever the scan's outcome.
runtime::Task<std::string> refresh_scan_body(service::tasks::TaskBody scan,
                                             std::shared_ptr<scan_events::ScanningLibraries> scanning,
                                             std::int64_t library_id, runtime::CancellationToken token,
                                             service::tasks::TaskContext context) {
    // The failure is kept aside so that one release serves both outcomes, and it is rethrown only
    // after the release: whoever learns of the failed scan can start another at once. The
    // parameters are taken by value because they live in the coroutine's frame, which outlasts the
    // request that queued the scan.
    std::exception_ptr failure;
    std::string summary;
    try {
        summary = co_await scan(std::move(token), std::move(context));
    } catch (...) {
        failure = std::current_exception();
    }
    scanning->release(library_id);
    if (failure) std::rethrow_exception(failure);
    co_return summary;
}

}  // namespace

// Only checks; nothing is rewritten. The handlers pass the list on to storage as the client sent
// it, and an absent list passes.
void parse_allowed_formats(const std::optional<std::vector<std::string>>& allowed_formats) {
    if (!allowed_formats) return;
    for (const auto& entry : *allowed_formats) {
        const std::string_view trimmed = text::trim(entry);
        if (trimmed.empty()) continue;
        // The upper-cased copy serves the lookup alone: " epub " is found as EPUB, while a refusal
        // quotes the entry in the client's own case.
        if (!core::models::enums::try_from_str<BookFileType>(text::to_upper(trimmed))) {
            throw ApiError::bad_request(fmt::format(
                "Unknown format in allowedFormats: {} (expected one of PDF, EPUB, CBX, FB2, MOBI, AZW3, AZW, AUDIOBOOK)",
                trimmed));
        }
    }
}

// Neither trims nor changes case, unlike the check on formats. It must run before settings_of,
// which converts the same texts. When both are wrong, only the organization mode is reported.
void check_enumerations(const std::string& organization_mode, const std::string& metadata_source) {
    if (!core::models::enums::try_from_str<LibraryOrganizationMode>(organization_mode)) {
        throw ApiError::bad_request(fmt::format("Unknown organizationMode: {} (expected one of {})", organization_mode,
                                                names_of<LibraryOrganizationMode>()));
    }
    if (!core::models::enums::try_from_str<MetadataSource>(metadata_source)) {
        throw ApiError::bad_request(fmt::format("Unknown metadataSource: {} (expected one of {})", metadata_source,
                                                names_of<MetadataSource>()));
    }
}

// " /My Books/ " becomes "/My Books", and slashes inside the name stay, so "a/b" becomes "/a/b".
std::string default_library_path(const std::string& name) {
    std::string_view s = text::trim(name);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // Taking the slashes off can lay bare new blanks: "/ /" is down to a single blank here, and
    // only this second trim makes it empty and leads to "/books".
    s = text::trim(s);
    return s.empty() ? std::string("/books") : fmt::format("/{}", s);
}

runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto dtos = co_await state.db.read([&caller](core::db::Connection& c) {
        std::vector<LibraryDto> out;
        for (const auto& row : library_repo::find_all(c)) {
            // Hidden libraries are skipped before their paths and books are queried, so they cost
            // nothing beyond their row.
            if (!caller.can_see_library(row.id)) continue;
            auto dto = LibraryDto::from_row(row, paths_of(c, row.id));
            // This count leaves out books in the trash; delete_library depends on the same
            // difference when it tells live books from trashed ones.
            dto.book_count = core::repository::book::count_by_library(c, row.id);
            out.push_back(std::move(dto));
        }
        return out;
    });
    co_return http::Response::json(200, json::write_json(dtos));
}

// Access is checked before the database is asked, so a caller without access gets the same refusal
// whether or not the library exists. The empty optional carries "no such row" out of the read, to
// be answered as not found.
runtime::Task<http::Response> get_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = library_id_param(req);
    require_library_access(caller, id);
    auto dto = co_await state.db.read([id](core::db::Connection& c) -> std::optional<LibraryDto> {
        auto row = library_repo::find_by_id(c, id);
        if (!row) return std::nullopt;
        auto dto = LibraryDto::from_row(*row, paths_of(c, id));
        dto.book_count = core::repository::book::count_by_library(c, id);
        return dto;
    });
    if (!dto) throw ApiError::not_found("Library not found");
    co_return json_answer(200, *dto);
}

runtime::Task<http::Response> create_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<CreateLibraryRequest>(req);
    // The trim is for this test alone; the name is stored as it was sent. All checks come before
    // the transaction, so a refused body has written nothing.
    if (text::trim(body.name).empty()) throw ApiError::bad_request("Library name is required");
    check_name_length("Library name", body.name);
    check_name_length("Library icon", body.icon);
    check_name_length("Library icon type", body.icon_type);
    parse_allowed_formats(body.allowed_formats);
    check_enumerations(body.organization_mode, body.metadata_source);
    const auto settings =
        settings_of(body.name, body.icon, body.icon_type, body.watch, body.organization_mode, body.metadata_source);
    std::vector<std::string> paths;
    for (const auto& p : body.paths) paths.push_back(p.path);
    if (paths.empty()) paths.push_back(default_library_path(body.name));

    // One unit: a library is never left without the paths and formats it was created with.
    auto dto = co_await state.db.transaction([&](core::db::Connection& c) {
        // The name is not looked up beforehand. The insert itself runs into a name in use, and
        // that becomes the conflict answer, so two creations of the same name at one time cannot
        // both succeed.
        const auto id = core::conflict_if_taken([&] { return library_repo::create(c, settings); },
                                                library_name_taken(settings.name));
        auto row = library_repo::find_by_id(c, id);
        if (!row) throw ApiError::internal("Library not found after insert");
        path_repo::replace_for_library(c, id, paths);
        // One list is enough to write the formats. The row returned replaces the one read above,
        // which dates from before this write and would put the old formats into the answer.
        if (body.format_priority || body.allowed_formats) {
            row = library_repo::update_formats(c, id, body.format_priority, body.allowed_formats);
        }
        return LibraryDto::from_row(*row, paths_of(c, id));
    });
    const auto audit = audit_entry(caller, "LIBRARY_CREATED", dto.id, "Created library: " + dto.name);
    co_await write_audit(state, audit);
    co_await queue_library_sync(state, caller.user_id);
    co_return json_answer(201, dto);
}

namespace {

// Carries out of the transaction what is needed once it has committed: the answer, whether new
// paths call for a scan, and the books to announce as removed.
struct UpdateOutcome {
    LibraryDto dto;
    bool paths_added = false;
    std::vector<std::int64_t> removed_books;
};

}  // namespace

runtime::Task<http::Response> update_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = library_id_param(req);
    const auto body = co_await http::json_body<UpdateLibraryRequest>(req);
    // This early read supplies the values for fields the body omits. Existence is checked before
    // access here, the other way round from get_library, so a missing library is not found for
    // every caller.
    const auto existing = co_await state.db.read([id](core::db::Connection& c) { return library_repo::find_by_id(c, id); });
    if (!existing) throw ApiError::not_found("Library not found");
    require_library_access(caller, id);
    if (text::trim(body.name).empty()) throw ApiError::bad_request("Library name is required");
    // What the body leaves out keeps what the library has.
    const auto icon = body.icon ? *body.icon : std::optional<std::string>(existing->icon);
    const auto icon_type = body.icon_type ? *body.icon_type : existing->icon_type;
    // Stored enumerations are turned back into text so that kept and new values go through the
    // same checks and the same conversion in settings_of.
    const auto organization_mode =
        body.organization_mode.value_or(std::string(core::models::enums::text(existing->organization_mode)));
    const auto metadata_source =
        body.metadata_source.value_or(std::string(core::models::enums::text(existing->metadata_source)));
    check_name_length("Library name", body.name);
    check_name_length("Library icon", icon);
    check_name_length("Library icon type", icon_type);
    if (body.paths && body.paths->empty()) {
        throw ApiError::bad_request("Library paths must not be empty. Omit the field to leave paths unchanged.");
    }
    parse_allowed_formats(body.allowed_formats);
    check_enumerations(organization_mode, metadata_source);
    const auto settings = settings_of(body.name, icon, icon_type, body.watch.value_or(existing->watch), organization_mode,
                                      metadata_source);
    const auto requested = texts_of(body.paths);

    // One transaction: a refused rename (a name in use) leaves the paths and books as they were.
    auto outcome = co_await state.db.transaction([&](core::db::Connection& c) {
        UpdateOutcome out;
        // Deleted since the look above: nothing of the update is written for it.
        if (!library_repo::find_by_id(c, id)) throw ApiError::not_found("Library not found");
        if (body.paths) {
            auto change = service::libraries::replace_paths(c, id, requested);
            out.paths_added = change.paths_added;
            out.removed_books = std::move(change.removed_books);
        }
        core::conflict_if_taken([&] { library_repo::update_settings(c, id, settings); },
                                library_name_taken(settings.name));
        // Read again after the settings are written, so the answer shows the new name and icon
        // rather than those of `existing`.
        auto row = library_repo::find_by_id(c, id);
        if (!row) throw ApiError::not_found("Library not found");
        if (body.format_priority || body.allowed_formats) {
            row = library_repo::update_formats(c, id, body.format_priority, body.allowed_formats);
        }
        out.dto = LibraryDto::from_row(*row, paths_of(c, id));
        return out;
    });
    // Events report what is committed.
    if (!outcome.removed_books.empty()) {
        // The ids are moved out, which leaves `outcome.dto` intact for the audit entry and the
        // answer below.
        co_await state.events.notify_books_removed(id, std::move(outcome.removed_books), caller.user_id);
    }
    // Only added paths can bring in files not yet known; a rename or a removed path queues no
    // scan.
    if (outcome.paths_added) co_await queue_library_sync(state, caller.user_id);
    const auto audit = audit_entry(caller, "LIBRARY_UPDATED", id, "Updated library: " + outcome.dto.name);
    co_await write_audit(state, audit);
    co_return json_answer(200, outcome.dto);
}

runtime::Task<http::Response> delete_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto id = library_id_param(req);
    const auto query = http::query<DeleteLibraryQuery>(req);
    require_library_access(caller, id);
    struct Counted {
        std::string name;
        std::vector<std::int64_t> all;
        std::int64_t live = 0;
        bool found = false;
        bool unowned = false;  // a book came in after the turns were taken
    };
    // The count and the delete are one write transaction: an upload that commits between a
    // separate check and the delete would otherwise be destroyed by the cascade after it was
    // confirmed, and the refusal's two counts would come from two different moments.
    const bool delete_books = query.delete_books;
    // Ends in one of four ways: no row, so `found` stays false; a refusal thrown because books
    // remain and their deletion was not asked for; `unowned` set with nothing deleted; or the
    // library deleted. `owned` must be sorted.
    const auto remove = [id, delete_books](core::db::Connection& c, const std::vector<std::int64_t>& owned) {
        Counted out;
        auto row = library_repo::find_by_id(c, id);
        if (!row) return out;
        out.found = true;
        out.name = row->name;
        // `all` includes trashed books and `live` does not. With 12 in all and 10 live, the
        // refusal reads "10 book(s) plus 2 in the trash", so a library holding nothing but trash
        // is refused too.
        out.all = core::repository::book::find_all_ids_by_library(c, id);
        out.live = core::repository::book::count_by_library(c, id);
        const auto total = static_cast<std::int64_t>(out.all.size());
        if (total > 0 && !delete_books) {
            const std::string count = total == out.live
                                          ? fmt::format("{} book(s)", out.live)
                                          : fmt::format("{} book(s) plus {} in the trash", out.live, total - out.live);
            throw ApiError::bad_request(fmt::format(
                "Library '{}' still contains {}. Move them to another library first, or pass ?deleteBooks=true to "
                "delete the library and its books: their rows and covers go at once, their files stay in the book "
                "store until the orphan collection (`folioark gc` or the ORPHAN_GC task) removes them.",
                out.name, count));
        }
        // std::includes needs both ranges sorted. With turns for 3 and 5 and books 3, 5 and 9 in
        // the library, book 9 is not covered and nothing is deleted. A turn for a book that has
        // since left does no harm. Without `delete_books` both ranges are empty here and the test
        // passes.
        std::sort(out.all.begin(), out.all.end());
        if (!std::includes(owned.begin(), owned.end(), out.all.begin(), out.all.end())) {
            out.unowned = true;
            return out;
        }
        if (total > 0) {
            log::warn(kTarget, "Deleting library with books: cascade will hard-delete them",
                      {{"library_id", id}, {"library", out.name}, {"books", total}});
        }
        library_repo::delete_(c, id);
        return out;
    };
    // The books' turns come before the write transaction, as a book deletion takes them: a
    // running cover, sidecar or write-back of one of them ends first, and a later one finds
    // no rows, so none of their objects comes back after the delete. A book added while the
    // turns were taken sends the delete round again for the fuller set.
    constexpr int kRounds = 8;
    Counted counted;
    // Declared outside the loop so that the turns of the successful round are still held while the
    // covers are removed below.
    service::books::OwnedBooks owned;
    for (int round = 1;; ++round) {
        // The previous round's turns are let go before the larger set is asked for, so that this
        // request does not wait for turns it holds itself.
        owned.clear();
        std::vector<std::int64_t> ids;
        if (delete_books) {
            ids = co_await state.db.read(
                [id](core::db::Connection& c) { return core::repository::book::find_all_ids_by_library(c, id); });
            std::sort(ids.begin(), ids.end());
        }
        auto owning = service::books::own_book_objects(ids);
        owned = co_await std::move(owning);
        counted = co_await state.db.transaction([&](core::db::Connection& c) { return remove(c, ids); });
        // A missing library leaves the loop here as well, since `unowned` is set only after the
        // row was found; the check after the loop answers it.
        if (!counted.unowned) break;
        // After the eighth round that met a new book the request gives up. Each of those rounds
        // returned before the delete, so the library and its books are still there.
        if (round == kRounds) {
            throw ApiError::conflict(fmt::format("Books are being added to library '{}'; try again", counted.name));
        }
    }
    if (!counted.found) throw ApiError::not_found("Library not found");
    const auto total = static_cast<std::int64_t>(counted.all.size());
    // The covers go only once the rows are gone: a failed delete leaves the library whole.
    // One deletion round for all of them: with the store unreachable, the first failure leaves
    // the rest to the orphan collection and the answer does not wait on every key.
    if (blob) {
        core::blob::DeletionRound round(*blob);
        // These ids come from the transaction that deleted the rows, trashed books included, so
        // the covers removed match the books destroyed.
        for (const auto book_id : counted.all) {
            auto removal = folioark::media::cover::delete_book_covers(state.db, round, book_id);
            co_await std::move(removal);
        }
    }
    // The row is gone by now, so the name and the count come from what the transaction noted
    // before deleting it.
    const auto audit = audit_entry(caller, "LIBRARY_DELETED", id,
                                            fmt::format("Deleted library: {} ({} book(s) destroyed)", counted.name, total));
    co_await write_audit(state, audit);
    co_return response::to_http_response(
        response::json_reply(200, json::write_json(response::ApiResponseBody<bool>(200, "Library deleted"))));
}

runtime::Task<http::Response> get_format_counts(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = library_id_param(req);
    require_library_access(caller, id);
    const auto rows = co_await state.db.read([id](core::db::Connection& c) { return library_repo::format_counts(c, id); });
    // The ordered map puts the formats in the answer in sorted order, whatever order the rows came
    // in.
    std::map<std::string, std::int64_t> counts(rows.begin(), rows.end());
    co_return http::Response::json(200, json::write_json(counts));
}

runtime::Task<http::Response> refresh_library(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = library_id_param(req);
    require_library_access(caller, id);
    const auto row = co_await state.db.read([id](core::db::Connection& c) { return library_repo::find_by_id(c, id); });
    if (!row) throw ApiError::not_found("Library not found");
    // A shared pointer of its own, since the task built below may still need the claims after this
    // request has ended.
    auto scanning = state.scanning_libraries;
    // From here until the release, a second refresh of the same library is refused. The row is
    // checked first, so a missing library never takes a claim.
    if (!scanning->try_claim(id)) throw ApiError::bad_request(fmt::format("Library {} is already being scanned", row->name));
    if (!state.task_executor || !state.task_services) {
        // This exit lies outside the try below, so it has to give the claim back itself; otherwise
        // the library would count as being scanned from then on.
        scanning->release(id);
        throw ApiError::internal("Task executor not initialized");
    }
    try {
        // The scan reports its steps to the streams like every library scan (task services).
        auto scan = service::tasks::api_task_body(*state.task_services, "SYNC_LIBRARY_FILES", std::nullopt, false,
                                                  caller.user_id);
        // The lambda is not a coroutine itself. It passes copies of its captures to
        // refresh_scan_body as parameters, which stay alive in that coroutine's frame even if the
        // lambda is destroyed while the scan is suspended.
        service::tasks::TaskBody body = [scan, scanning, id](runtime::CancellationToken token,
                                                                   service::tasks::TaskContext context) {
            return refresh_scan_body(scan, scanning, id, std::move(token), std::move(context));
        };
        auto submission = state.task_executor->submit(core::models::enums::TaskType::SyncLibraryFiles, caller.user_id,
                                                      std::nullopt, std::move(body));
        co_await std::move(submission);
    } catch (...) {
        // A refused submission never runs the body, so the release inside refresh_scan_body would
        // not come; the claim is given back here before the error goes on.
        scanning->release(id);
        throw;
    }
    const auto audit = audit_entry(caller, "LIBRARY_SCANNED", id, "Scanned library: " + row->name);
    co_await write_audit(state, audit);
    co_return http::Response::empty(204);
}

// Counts the book objects in the caller's store as a whole, not those of one library. The body is
// parsed so that a malformed one is refused, but its content does not affect the count.
runtime::Task<http::Response> preview_scan(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    co_await http::json_body<ScanPreviewRequest>(req);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto listing = folioark::media::scan::list_book_objects(*blob);
    const auto objects = co_await std::move(listing);
    // The answer is a bare number, which is valid JSON by itself: 42 keys give the body 42.
    co_return http::Response::json(200, std::to_string(objects.keys.size()));
}

runtime::Task<http::Response> update_file_naming_pattern(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = library_id_param(req);
    const auto body = co_await http::json_body<FileNamingPatternRequest>(req);
    // The right alone would let a library manager rename files in libraries not assigned to them.
    require_library_access(caller, id);
    // The change and the read back share one write. A library that does not exist shows only in
    // the read back, where the missing row becomes not found, and no audit entry is written.
    auto dto = co_await state.db.write([&](core::db::Connection& c) -> std::optional<LibraryDto> {
        library_repo::update_file_naming_pattern(c, id, body.file_naming_pattern);
        auto row = library_repo::find_by_id(c, id);
        if (!row) return std::nullopt;
        return LibraryDto::from_row(*row, paths_of(c, id));
    });
    if (!dto) throw ApiError::not_found("Library not found");
    // A body without a pattern is passed on as no pattern, and the audit entry then says "(none)".
    const auto audit = audit_entry(caller, "NAMING_PATTERN_CHANGED", id,
                                            fmt::format("Changed naming pattern for library: {} to: {}", dto->name,
                                                        body.file_naming_pattern.value_or("(none)")));
    co_await write_audit(state, audit);
    co_return json_answer(200, *dto);
}

runtime::Task<http::Response> get_library_health(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    // Stays empty when there is no store, and the answer is then an empty object rather than an
    // error.
    std::map<std::int64_t, bool> health;
    if (blob) {
        auto compute = service::health::compute_library_health(state.db, *blob);
        health = co_await std::move(compute);
    }
    // Health is computed for all libraries and narrowed to the caller's here. JSON object keys are
    // text, so the ids become strings and sort as such: "10" comes before "2".
    std::map<std::string, bool> visible;
    for (const auto& [id, healthy] : health) {
        if (caller.can_see_library(id)) visible.emplace(std::to_string(id), healthy);
    }
    co_return http::Response::json(200, json::write_json(visible));
}

}  // namespace libraries
}  // namespace folioark::api
