/*
 * Serves, compares and writes the sidecar documents of books. Each handler checks the caller's
 * access to the book or library before it reads anything about it, and the exporting ones then
 * check the metadata-editing right. Reading and comparing go from the book to its primary file,
 * and the ids of both make the key the sidecar is looked up by. Exporting hands the same two ids
 * to the sidecar service, once for a single book or in a loop over a library.
 */
#include "api/sidecar/sidecar.hpp"

#include "api/auth/access.hpp"
#include "api/response/http_response.hpp"
#include "api/response/response.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/recorded_object.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "service/sidecar/sidecar.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <functional>

namespace folioark::api::sidecar {

namespace {

namespace repo = core::repository;
namespace sc = service::sidecar;
using core::ApiError;

constexpr std::string_view kImportNotBuilt = "Sidecar import not yet implemented";

// The sidecar document inside the envelope, written in the document's own compact form.
http::Response content(const sc::SidecarFile& file) {
    response::ApiResponseBody<bool> envelope(200, "Sidecar content");
    // The envelope's own writer cannot hold the document's fixed member order; the document
    // goes in as written text between the envelope's members.
    std::string head = json::write_json(envelope);
    // The document lands just before the timestamp member, as ,"data":{...},"timestamp":... in the
    // text. This relies on the envelope being written without spaces and with a member ahead of
    // the timestamp: if the marker is not found, insert gets npos and throws std::out_of_range.
    const auto message_end = head.find(",\"timestamp\"");
    head.insert(message_end, ",\"data\":" + file.serialize_compact());
    return http::Response::json(200, std::move(head));
}

std::string payload_key(const repo::book_file::BookFileRow& file) {
    return core::blob::payload_key_of(file);
}

// The most an unrecorded sidecar may hold to be taken on first use.
constexpr std::uint64_t kMaxAdoptedSidecarBytes = 4 * 1024 * 1024;

runtime::Task<repo::book_file::BookFileRow> primary_file(const AppState& state, std::int64_t book_id) {
    co_return co_await state.db.read([book_id](core::db::Connection& c) { return sc::primary_book_file(c, book_id); });
}

}  // namespace

runtime::Task<http::Response> get_sidecar(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "book_id");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto file = co_await primary_file(state, book_id);
    const std::string key = sc::sidecar_object_key(book_id, file.id);
    std::optional<std::string> read;
    // A recorded sidecar is read through its record; one without a record has to pass the size
    // limit and the parse test first. Either way an empty result ends in the same not-found
    // answer.
    if (const auto record = co_await core::blob::find_record(state.db, key)) {
        read = co_await core::blob::read_if_present(*blob, *record);
    } else {
        // A sidecar an older version wrote without a record: taken when it reads as one.
        std::function<bool(std::string_view)> accept = [](std::string_view data) {
            // Parsing serves only as a yes or no here and its result is dropped; the bytes handed
            // back are parsed again below for the answer.
            try {
                (void)sc::SidecarFile::parse(data);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        // Built under a name and then awaited, the same form as in get_shelf_books, where g++ 12
        // would destroy twice what a co_await expression builds.
        auto adopting = core::blob::adopt_unrecorded(state.db, *blob, key, kMaxAdoptedSidecarBytes, std::move(accept));
        read = co_await std::move(adopting);
    }
    if (!read) throw ApiError::not_found("Object not found");
    const std::string& bytes = *read;
    sc::SidecarFile document;
    try {
        // A recorded object has not been through the parse test above, so this is the first time
        // its content is checked. Only a SidecarError is reworded; other exceptions pass through
        // unchanged.
        document = sc::SidecarFile::parse(bytes);
    } catch (const sc::SidecarError& e) {
        throw ApiError::internal(fmt::format("Sidecar parse error: {}", e.what()));
    }
    co_return content(document);
}

// Settles the status in stages, each needing the one before: a digital book, a primary file, a
// stored sidecar, a readable payload, and last the two modification times. Neither object's
// content is opened.
runtime::Task<http::Response> get_sidecar_status(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "book_id");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto book = co_await state.db.read([book_id](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
    auto answer = [](std::string_view status) {
        return http::Response::json(200, fmt::format("{{\"status\":\"{}\"}}", status));
    };
    // A book with no value for is_physical counts as digital and goes on to the file checks.
    if (book->is_physical.value_or(false)) co_return answer("NOT_APPLICABLE");
    std::optional<repo::book_file::BookFileRow> file;
    try {
        file = co_await primary_file(state, book_id);
    } catch (const std::exception&) {
        co_return answer("NOT_APPLICABLE");
    }
    std::optional<core::blob::ObjectMetadata> sidecar;
    try {
        const std::string probe = co_await core::blob::served_key(state.db, sc::sidecar_object_key(book_id, file->id));
        sidecar = co_await blob->head(probe);
    } catch (const ApiError& e) {
        // Not found leaves the sidecar empty and becomes MISSING below. Any other error is thrown
        // on, because a store that fails to answer does not show that the sidecar is absent.
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
    }
    if (!sidecar) co_return answer("MISSING");
    std::optional<core::blob::ObjectMetadata> payload;
    try {
        payload = co_await blob->head(payload_key(*file));
    } catch (const std::exception&) {
        // Reached only when a sidecar exists, so this status means a sidecar whose payload could
        // not be looked up, whatever the reason.
        co_return answer("CONFLICT");
    }
    // Equal times count as in step: a sidecar and payload both of 10:00 give IN_SYNC, while a
    // payload of 10:01 gives OUTDATED.
    co_return answer(sidecar->last_modified >= payload->last_modified ? "IN_SYNC" : "OUTDATED");
}

runtime::Task<http::Response> export_sidecar(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "book_id");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // Comes after the book access check, so a caller without access to the book gets that refusal
    // whatever rights they hold.
    require_edit_metadata(caller);
    const auto file = co_await primary_file(state, book_id);
    co_await sc::write_book_sidecar(state.db, *blob, book_id, file.id);
    co_return response::message_response("Sidecar exported successfully");
}

runtime::Task<http::Response> import_sidecar(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "book_id");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    co_return response::message_response(std::string(kImportNotBuilt));
}

runtime::Task<http::Response> export_all(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto library_id = http::path_param<std::int64_t>(req, "libraryId");
    co_await auth::check_library_access(state, caller.user_id, library_id);
    require_edit_metadata(caller);
    // The list is read once, before any writing; each book then has its own file lookup and its
    // own write. Sidecars already written therefore stay when a later book fails.
    const auto books =
        co_await state.db.read([library_id](core::db::Connection& c) { return repo::book::find_by_library(c, library_id); });
    std::size_t exported = 0;
    for (const auto& book : books) {
        if (book.is_physical.value_or(false)) continue;
        try {
            const auto file = co_await primary_file(state, book.id);
            co_await sc::write_book_sidecar(state.db, *blob, book.id, file.id);
            // Counted only after the write has returned. With 10 books, 2 of them physical and 1
            // failing, the message says 7, and neither the skipped nor the failed ones are
            // mentioned.
            ++exported;
        } catch (const std::exception&) {
            // A book that cannot be written is left out of the count; the others go on.
        }
    }
    co_return response::message_response(fmt::format("Exported {} sidecar files", exported));
}

// Access to the library is still checked, so the fixed message goes only to callers who may reach
// it; no book is read and the store is not opened.
runtime::Task<http::Response> import_all(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto library_id = http::path_param<std::int64_t>(req, "libraryId");
    co_await auth::check_library_access(state, caller.user_id, library_id);
    co_return response::message_response(std::string(kImportNotBuilt));
}

}  // namespace folioark::api::sidecar
