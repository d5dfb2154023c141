#include "api/upload/upload.hpp"
#include "service/bookdrop/original_metadata.hpp"

#include "api/upload/checks.hpp"
#include "core/blob/content_type.hpp"
#include "core/blob/stored_check.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/sweep_rule.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/bookdrop_file.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/stored_object.hpp"
#include "service/kobo/auto_add.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/book_files/book_files.hpp"
#include "service/ingest/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace folioark::api::upload {

using core::ApiError;
namespace ingest = service::ingest;

namespace {

// The field reader's failure as the answer of a form that cannot be read.
[[noreturn]] void form_failure(const std::string& prefix, const http::MultipartError& e) {
    if (e.status() == 413) throw ApiError::payload_too_large(e.what());
    throw ApiError::bad_request(fmt::format("{}: {}", prefix, e.what()));
}

runtime::Task<std::optional<http::MultipartField>> next_field(http::Multipart& form) {
    try {
        co_return co_await form.next_field();
    } catch (const http::MultipartError& e) {
        form_failure("Failed to read multipart field", e);
    }
}

runtime::Task<std::string> field_text(http::MultipartField& field, std::string_view what) {
    try {
        co_return co_await field.text();
    } catch (const http::MultipartError& e) {
        form_failure(fmt::format("Failed to read {}", what), e);
    }
}

// Reads a local file through a descriptor it owns.
class SpoolReader : public core::blob::FileReader {
public:
    explicit SpoolReader(int fd) : fd_(fd) {}
    ~SpoolReader() override { ::close(fd_); }
    std::size_t read(char* buffer, std::size_t size) override { return core::blob::FdReader(fd_).read(buffer, size); }

private:
    int fd_;
};

runtime::Task<std::shared_ptr<core::blob::FileReader>> reopen_spool(const std::filesystem::path& path) {
    const auto opened = co_await runtime::blocking([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return std::pair<int, int>{fd, fd < 0 ? errno : 0};
    });
    if (opened.first < 0) {
        throw ApiError::storage(
            fmt::format("Failed to reopen spool: {}", std::system_category().message(opened.second)));
    }
    co_return std::make_shared<SpoolReader>(opened.first);
}

// The spool file of a request, removed when the request ends on any path.
struct SpoolHolder {
    std::optional<ingest::SpooledFile> file;

    runtime::Task<void> release() {
        if (!file) co_return;
        auto path = file->path;
        file.reset();
        auto removal = ingest::remove_spool_file(std::move(path));
        co_await std::move(removal);
    }
    runtime::Task<void> replace(ingest::SpooledFile next) {
        auto releasing = release();
        co_await std::move(releasing);
        file = std::move(next);
    }
};

// The field's bytes into a spool file, which holds an open-file place of the caller's from
// before it is made until the request lets it go.
runtime::Task<ingest::SpooledFile> spool(const http::Request& req, const Caller& caller, http::MultipartField& field,
                                         std::uint64_t limit) {
    auto place = co_await answer_file_place(req, caller);
    auto spooling = ingest::spool_multipart_field(field, app_state(req).config.cache_dir(), limit, std::move(place));
    co_return co_await std::move(spooling);
}

std::string safe_bookdrop_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '/' || c == '\\') c = '_';
    }
    return out;
}

// "bookdrop/{name}" when no row, object or write in flight holds it; otherwise the name with a
// unique suffix before its extension, so a drop never replaces a file waiting for review. The
// key is held as a write in flight (core/blob/sweep_rule.hpp) until the upload's row is written
// or it gave up: another upload never takes it, and no bookdrop scan or collection judges it.
runtime::Task<core::blob::WriteInFlight> claim_bookdrop_key(const AppState& state, const core::blob::BlobStore& store,
                                                            const std::string& safe_name) {
    const std::string plain = core::blob::layout_key(core::blob::ObjectKind::Bookdrop, safe_name);
    auto claim = core::blob::claim_write(plain);
    bool taken = !claim;
    if (!taken) {
        taken = co_await state.db.read(
            [&plain](core::db::Connection& c) { return core::repository::bookdrop_file::key_in_use(c, plain); });
    }
    if (!taken) {
        auto probe = store.exists(plain);
        taken = co_await std::move(probe);
    }
    if (!taken) co_return std::move(*claim);
    claim.reset();
    const auto extension = name_extension(safe_name);
    const std::string stem(name_stem(safe_name));
    const std::string unique = crypto::uuid_v4().substr(0, 8);
    using core::blob::ObjectKind;
    std::string key = core::blob::layout_key(ObjectKind::Bookdrop, extension ? fmt::format("{} ({}).{}", stem, unique, *extension)
                                                                             : fmt::format("{} ({})", safe_name, unique));
    if (auto suffixed = core::blob::claim_write(key)) co_return std::move(*suffixed);
    co_return core::blob::note_write(
        core::blob::layout_key(ObjectKind::Bookdrop, fmt::format("{} ({})", safe_name, crypto::uuid_v4())));
}

}  // namespace

std::optional<std::int64_t> parse_form_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign so that the smallest value fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

service::ingest::IngestServices ingest_services(const AppState& state, core::blob::BlobStoreHandle store) {
    return {state.db, std::move(store), {}};
}

runtime::Task<void> after_new_book(const AppState& state, std::int64_t book_id, std::int64_t library_id) {
    auto shelving = service::kobo::auto_add_to_kobo_shelves(state.db, book_id);
    co_await std::move(shelving);
    auto announcing = announce_new_book(state, book_id, library_id);
    co_await std::move(announcing);
}

runtime::Task<http::Response> upload_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto reading_limit = upload_size_limit(req, state);
    const auto limit = co_await std::move(reading_limit);

    SpoolHolder spooled;
    std::string client_name;
    std::optional<std::int64_t> library_id;
    std::optional<std::int64_t> path_id;
    std::int64_t book_id = 0;
    std::exception_ptr failure;
    try {
        http::Multipart form(req);
        while (auto field = co_await next_field(form)) {
            if (field->name() == "file") {
                auto next = co_await spool(req, caller, *field, limit);
                auto replacing = spooled.replace(std::move(next));
                co_await std::move(replacing);
                client_name = field->file_name().value_or("");
            } else if (field->name() == "libraryId") {
                library_id = parse_form_id(co_await field_text(*field, "libraryId"));
                if (!library_id) throw ApiError::bad_request("Invalid libraryId");
            } else if (field->name() == "pathId") {
                path_id = parse_form_id(co_await field_text(*field, "pathId"));
                if (!path_id) throw ApiError::bad_request("Invalid pathId");
            }
        }
        if (!spooled.file) throw ApiError::bad_request("Missing file field");
        if (!library_id) throw ApiError::bad_request("Missing libraryId");
        if (!path_id) throw ApiError::bad_request("Missing pathId");
        if (spooled.file->size == 0) throw ApiError::bad_request("File is empty");
        const auto checked = validate_file_name(client_name);
        const auto book_type = *upload_book_type(checked.extension);
        if (!caller.can_see_library(*library_id)) throw ApiError::forbidden("No access to this library");
        const auto lib = *library_id;
        // A library that is not there is named as such, not taken for a path it lacks.
        const auto paths = co_await state.db.read([lib](core::db::Connection& c) {
            if (!core::repository::library::find_by_id(c, lib)) throw ApiError::not_found(fmt::format("Library {} not found", lib));
            return core::repository::library_path::find_by_library(c, lib);
        });
        if (std::none_of(paths.begin(), paths.end(), [&](const auto& p) { return p.id == *path_id; })) {
            throw ApiError::not_found("Library path not found");
        }
        auto allowed = service::book_files::ensure_format_allowed(state.db, lib, book_type);
        co_await std::move(allowed);
        ingest::IngestRequest request{checked.name, checked.extension, book_type, lib, *path_id, true, work_for(req, caller)};
        const auto services = ingest_services(state, request_store(req, caller));
        auto ingesting = ingest::ingest_file(services, *spooled.file, request);
        book_id = (co_await std::move(ingesting)).book_id;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await spooled.release();
    if (failure) std::rethrow_exception(failure);
    co_await after_new_book(state, book_id, *library_id);
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> upload_to_bookdrop(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto reading_limit = upload_size_limit(req, state);
    const auto limit = co_await std::move(reading_limit);

    SpoolHolder spooled;
    std::string file_name;
    std::exception_ptr failure;
    try {
        http::Multipart form(req);
        while (auto field = co_await next_field(form)) {
            if (field->name() != "file") continue;
            file_name = field->file_name().value_or("unknown");
            // "bookdrop/" with an empty name, "." or ".." is no object of the bookdrop: refused
            // before a byte is spooled.
            require_object_name(safe_bookdrop_name(file_name));
            // Only what the bookdrop can import is taken, as by the upload into a library.
            validate_file_name(safe_bookdrop_name(file_name));
            auto next = co_await spool(req, caller, *field, limit);
            auto replacing = spooled.replace(std::move(next));
            co_await std::move(replacing);
            break;
        }
        // Bytes that already wait for review are kept once: the same file uploaded again (by
        // anyone, under any name) adds no row and no object. Two uploads of the same bytes at
        // once take turns over the look and the row.
        std::shared_ptr<void> same_bytes;
        std::optional<std::int64_t> waiting_already;
        if (spooled.file) {
            if (spooled.file->size == 0) throw ApiError::bad_request("Uploaded file is empty");
            auto locking = ingest::lock_content("bookdrop:" + spooled.file->hash);
            same_bytes = co_await std::move(locking);
            waiting_already = co_await state.db.read([&file = *spooled.file](core::db::Connection& c) {
                return core::repository::bookdrop_file::find_waiting_with_bytes(c, file.hash,
                                                                                static_cast<std::int64_t>(file.size));
            });
        }
        if (waiting_already) {
            log::info(kTarget, "Bookdrop upload holds the bytes of a file already waiting for review; kept once",
                      {{"bookdrop_file_id", *waiting_already}, {"file", file_name}, {"user_id", caller.user_id}});
        } else if (spooled.file) {
            const std::string safe = safe_bookdrop_name(file_name);
            const auto store = request_store(req, caller);
            const auto claim = co_await claim_bookdrop_key(state, *store, safe);
            const std::string& key = claim.key();
            const std::string stored_name = key.substr(key.rfind('/') + 1);
            std::optional<std::string> content_type;
            if (const auto ext = core::blob::file_extension(stored_name)) content_type = core::blob::content_type_for_extension(*ext);
            nlohmann::json metadata = nlohmann::json::object();
            const std::string_view known_by = core::models::enums::format_extension(stored_name);
            metadata["format"] = text::to_upper(known_by);
            metadata["title"] = known_by.empty()
                                    ? std::string(name_stem(stored_name))
                                    : stored_name.substr(0, static_cast<std::size_t>(known_by.data() - stored_name.data()) - 1);
            const auto size = static_cast<std::int64_t>(spooled.file->size);
            // The review starts from what the file says, read as an upload into a library reads it:
            // as file work within the uploader's share, and before anything is stored, so that
            // a refusal (the share full, the client gone) leaves no object behind.
            const std::string from_name = json::write_json(metadata);
            const auto& spool_path = spooled.file->path;
            auto read_job = [&] { return service::bookdrop::with_file_metadata(from_name, spool_path, stored_name); };
            const std::string original = co_await runtime::file_work(std::move(read_job), work_for(req, caller));
            auto reader = co_await reopen_spool(spooled.file->path);
            // Only what the store is seen to hold is named by a row: a write acknowledged and
            // not kept fails the upload (the check removes nothing a row names).
            std::optional<core::blob::StoredRecord> stored;
            std::exception_ptr refused;
            try {
                auto put = core::blob::put_reader_verified(*store, key, std::move(reader), content_type, "upload");
                stored = co_await std::move(put);
            } catch (...) {
                refused = std::current_exception();
            }
            if (refused) {
                co_await core::blob::remove_unclaimed_object(*store, key, "bookdrop upload");
                std::rethrow_exception(refused);
            }

            auto recording = state.db.write([&](core::db::Connection& c) {
                core::repository::bookdrop_file::create(c, key, stored_name, size, original, key, stored->e_tag,
                                                        stored->sha256.empty() ? std::nullopt
                                                                               : std::optional<std::string>(stored->sha256));
                core::repository::stored_object::put(c, *stored);
            });
            // A file whose row could not be written would wait unseen: it is taken back out
            // of the store and the upload is answered as failed.
            if (auto refused = co_await runtime::failure_of(std::move(recording))) {
                auto removal = store->delete_if_exists(key);
                co_await runtime::failure_of(std::move(removal));
                std::rethrow_exception(refused);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await spooled.release();
    if (failure) std::rethrow_exception(failure);
    co_return http::Response::empty(200);
}

RouteTable routes() {
    return {
        RouteSpec{http::Method::Post, "/upload", Access::permission(auth::Permission::Upload, "Upload permission required"),
                  upload_file}
            .refusing_other_libraries(),
        {http::Method::Post, "/upload/bookdrop", Access::permission(auth::Permission::Upload, "No permission to upload"),
         upload_to_bookdrop},
        RouteSpec{http::Method::Post, "/move",
                  Access::permission(auth::Permission::ManipulateLibrary, "No permission to move files"), move_files}
            .refusing_other_libraries(),
    };
}

RouteTable book_file_routes() {
    return {
        RouteSpec{http::Method::Post, "/books/{bookId}/files",
                  Access::permission(auth::Permission::Upload, "Upload permission required"), add_file_to_book}
            .refusing_other_libraries(),
    };
}

}  // namespace folioark::api::upload
