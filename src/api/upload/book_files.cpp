// A further file of an existing book (another format or a supplementary file), and moving
// books between libraries and library paths.

#include "api/upload/checks.hpp"
#include "api/upload/upload.hpp"
#include "api/auth/access.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "service/book_files/book_files.hpp"
#include "service/ingest/spool.hpp"

#include <fmt/format.h>

#include <set>

namespace folioark::api::upload {

using core::ApiError;
namespace ingest = service::ingest;
namespace book_files = service::book_files;

namespace {

struct AddedFileDto {
    std::int64_t id = 0;
    std::string file_name;
    std::string book_type;
    std::optional<std::int64_t> file_size_kb;

    static constexpr auto json_record() {
        using S = AddedFileDto;
        using namespace json;
        return record("AddedFileDto", required("id", &S::id), required("fileName", &S::file_name),
                      required("bookType", &S::book_type), optional("fileSizeKb", &S::file_size_kb));
    }
};

struct FileMoveEntry {
    std::int64_t book_id = 0;
    std::int64_t target_library_id = 0;
    std::int64_t target_library_path_id = 0;

    static constexpr auto json_record() {
        using S = FileMoveEntry;
        using namespace json;
        return record("FileMoveEntry", required("bookId", &S::book_id), required("targetLibraryId", &S::target_library_id),
                      required("targetLibraryPathId", &S::target_library_path_id));
    }
};

// Both lists must be present, and an entry of moves takes effect only when its bookId is also in
// bookIds: with bookIds [1, 2] and moves for 2 and 3, only book 2 is moved.
struct FileMoveRequest {
    std::vector<std::int64_t> book_ids;
    std::vector<FileMoveEntry> moves;

    static constexpr auto json_record() {
        using S = FileMoveRequest;
        using namespace json;
        return record("FileMoveRequest", required("bookIds", &S::book_ids), required("moves", &S::moves));
    }
};

// An empty result means the form has ended, which stops the caller's loop. The await sits inside
// the try so that a failure raised on resuming is translated too. A 413 keeps its status so the
// client can tell an oversized body from a malformed one; other reader failures become 400.
runtime::Task<std::optional<http::MultipartField>> next_part(http::Multipart& form) {
    try {
        co_return co_await form.next_field();
    } catch (const http::MultipartError& e) {
        if (e.status() == 413) throw ApiError::payload_too_large(e.what());
        throw ApiError::bad_request(fmt::format("Failed to read multipart field: {}", e.what()));
    }
}

runtime::Task<std::string> part_text(http::MultipartField& field, std::string_view what) {
    try {
        co_return co_await field.text();
    } catch (const http::MultipartError& e) {
        throw ApiError::bad_request(fmt::format("Failed to read {}: {}", what, e.what()));
    }
}

// What the form has delivered so far. Parts may come in any order, so nothing is judged until the
// form has ended; an unset optional means the part was not sent, or, for bookType and description,
// that it came empty.
struct AddFileForm {
    std::optional<ingest::SpooledFile> spooled;
    std::string file_name;
    std::optional<std::string> is_book;
    std::optional<std::string> book_type;
    std::optional<std::string> description;
};

// Everything after the form was read; the caller removes the spool file.
runtime::Task<AddedFileDto> add_spooled_file(const AppState& state, core::blob::BlobStoreHandle store, std::int64_t book_id,
                                             const AddFileForm& form, runtime::FileWorkFor requester) {
    // These tests come first because the code below dereferences both optionals. A form lacking
    // both parts is told about the file.
    if (!form.spooled) throw ApiError::bad_request("Missing file field");
    if (!form.is_book) throw ApiError::bad_request("Missing isBook field");
    if (form.spooled->size == 0) throw ApiError::bad_request("File is empty");
    // Only the exact text "true" counts. "True", "1" or an empty value makes the file a
    // supplementary one, which then gets the lenient name check.
    const bool is_book = *form.is_book == "true";
    // A book file needs an extension from the upload table; a supplementary "notes.txt" is
    // accepted here, though its name must still be valid for an object.
    const auto checked = is_book ? validate_file_name(form.file_name) : validate_file_name_lenient(form.file_name);
    book_files::NewBookFile file;
    file.book_id = book_id;
    file.file_name = checked.name;
    file.extension = checked.extension;
    file.is_book = is_book;
    file.requested_type = form.book_type;
    // Empty for an extension outside the table, which can happen only after the lenient check.
    file.extension_type = upload_book_type(checked.extension);
    file.description = form.description;
    file.requester = std::move(requester);
    const auto services = ingest_services(state, std::move(store));
    auto adding = book_files::add_file_to_book(services, *form.spooled, file);
    const auto added = co_await std::move(adding);
    co_return AddedFileDto{added.id, added.file_name, added.book_type, added.file_size_kb};
}

}  // namespace

// Access, the store and the size limit are settled before the form is read, so a refused caller
// causes no spooling. The form is then collected part by part, handed to add_spooled_file, and the
// spool file is removed whatever the outcome.
runtime::Task<http::Response> add_file_to_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    auto access = auth::check_book_access(state, caller.user_id, book_id);
    co_await std::move(access);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto reading_limit = upload_size_limit(req, state);
    const auto limit = co_await std::move(reading_limit);

    AddFileForm form;
    std::optional<AddedFileDto> added;
    // A coroutine may not await inside a catch handler, and removing the spool file needs an
    // await. The exception is therefore kept here and rethrown after the cleanup.
    std::exception_ptr failure;
    try {
        http::Multipart multipart(req);
        while (auto field = co_await next_part(multipart)) {
            if (field->name() == "file") {
                // A repeated file part replaces the earlier one. The old spool file goes first,
                // while its path is still known, and the reset keeps the final cleanup from
                // removing it again if the next spooling throws.
                if (form.spooled) {
                    auto removal = ingest::remove_spool_file(form.spooled->path);
                    co_await std::move(removal);
                    form.spooled.reset();
                }
                // The place is obtained before spooling starts and handed over with it, so a
                // refusal here leaves no new spool file.
                auto place = co_await answer_file_place(req, caller);
                auto spooling = ingest::spool_multipart_field(*field, state.config.cache_dir(), limit, std::move(place));
                form.spooled = co_await std::move(spooling);
                form.file_name = field->file_name().value_or("");
            } else if (field->name() == "isBook") {
                form.is_book = co_await part_text(*field, "isBook");
            } else if (field->name() == "bookType") {
                auto value = co_await part_text(*field, "bookType");
                // An empty value counts as not sent, and does not clear a value from an earlier
                // part of the same name.
                if (!value.empty()) form.book_type = std::move(value);
            } else if (field->name() == "description") {
                auto value = co_await part_text(*field, "description");
                if (!value.empty()) form.description = std::move(value);
            }
        }
        // Waits for the end of the form because isBook, which decides the name check, may follow
        // the file.
        auto adding = add_spooled_file(state, request_store(req, caller), book_id, form, work_for(req, caller));
        added = co_await std::move(adding);
    } catch (...) {
        failure = std::current_exception();
    }
    if (form.spooled) {
        auto removal = ingest::remove_spool_file(form.spooled->path);
        co_await std::move(removal);
    }
    // Past this line the add has completed, so added holds a value and can be dereferenced.
    if (failure) std::rethrow_exception(failure);
    co_return http::Response::json(200, json::write_json(*added));
}

// Entries are handled one after another in the order sent. An exception ends the loop: later
// entries are not tried, and this function does not undo earlier ones. Entries passed over are not
// reported, so the answer is 200 even when no book moved.
runtime::Task<http::Response> move_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<FileMoveRequest>(req);
    const std::set<std::int64_t> chosen(body.book_ids.begin(), body.book_ids.end());
    for (const auto& move : body.moves) {
        if (!chosen.contains(move.book_id)) continue;
        auto access = auth::check_book_access(state, caller.user_id, move.book_id);
        co_await std::move(access);
        // The check above concerns the book itself; this one covers the destination, so a caller
        // cannot move a book into a library they cannot see.
        if (!caller.can_see_library(move.target_library_id)) throw ApiError::forbidden("No access to this library");
        auto moving = book_files::move_book(state.db, {move.book_id, move.target_library_id, move.target_library_path_id});
        const auto moved = co_await std::move(moving);
        // A skipped move is not announced. For the others the former library comes from the move's
        // result, since the request names only the target.
        if (moved.skipped) continue;
        auto announcing =
            announce_moved_book(state, caller, move.book_id, moved.old_library_id, move.target_library_id);
        co_await std::move(announcing);
    }
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::upload
