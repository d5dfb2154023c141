// A further file of an existing book (another format or a supplementary file), and moving
// books between libraries and library paths.

#include "api/upload/checks.hpp"
#include "api/upload/upload.hpp"
#include "api/auth/access.hpp"
#include "core/blob/content_type.hpp"
#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/metadata_relations.hpp"
#include "media/naming/naming.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/ingest/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

namespace folioark::api::upload {

using core::ApiError;
namespace ingest = service::ingest;
namespace file_repo = core::repository::book_file;
namespace bm = core::repository::book_metadata;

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

struct FileMoveRequest {
    std::vector<std::int64_t> book_ids;
    std::vector<FileMoveEntry> moves;

    static constexpr auto json_record() {
        using S = FileMoveRequest;
        using namespace json;
        return record("FileMoveRequest", required("bookIds", &S::book_ids), required("moves", &S::moves));
    }
};

class SpoolFileReader : public core::blob::FileReader {
public:
    explicit SpoolFileReader(int fd) : fd_(fd) {}
    ~SpoolFileReader() override { ::close(fd_); }
    std::size_t read(char* buffer, std::size_t size) override { return core::blob::FdReader(fd_).read(buffer, size); }

private:
    int fd_;
};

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

struct AddFileForm {
    std::optional<ingest::SpooledFile> spooled;
    std::string file_name;
    std::optional<std::string> is_book;
    std::optional<std::string> book_type;
    std::optional<std::string> description;
};

// Everything after the form was read; the caller removes the spool file.
runtime::Task<AddedFileDto> add_spooled_file(const AppState& state, std::int64_t book_id, const AddFileForm& form) {
    if (!form.spooled) throw ApiError::bad_request("Missing file field");
    if (!form.is_book) throw ApiError::bad_request("Missing isBook field");
    if (form.spooled->size == 0) throw ApiError::bad_request("File is empty");
    const bool is_book = *form.is_book == "true";
    const auto checked = is_book ? validate_file_name(form.file_name) : validate_file_name_lenient(form.file_name);
    const auto loaded = co_await state.db.read([book_id](core::db::Connection& c) {
        return std::pair{core::repository::book::find_by_id(c, book_id), file_repo::find_by_book(c, book_id)};
    });
    if (!loaded.first) throw ApiError::not_found("Book not found");
    const auto& book = *loaded.first;
    const file_repo::BookFileRow* primary = nullptr;
    for (const auto& f : loaded.second) {
        if (f.is_book) {
            primary = &f;
            break;
        }
    }
    std::string book_type;
    if (form.book_type) {
        const std::string upper = text::to_upper(*form.book_type);
        if (!core::models::enums::try_from_str<core::models::enums::BookFileType>(upper)) {
            throw ApiError::bad_request(fmt::format("Unsupported book type: {}", upper));
        }
        book_type = upper;
    } else if (auto from_extension = upload_book_type(checked.extension)) {
        book_type = *from_extension;
    } else {
        book_type = primary ? std::string(core::models::enums::text(primary->book_type)) : "EPUB";
    }

    std::optional<media::processor::ProcessedMedia> extracted;
    if (is_book) {
        auto allowed = ensure_format_allowed(state, book.library_id, book_type);
        co_await std::move(allowed);
        const auto hash = form.spooled->hash;
        const auto duplicate =
            co_await state.db.read([&hash](core::db::Connection& c) { return file_repo::find_by_hash(c, hash); });
        if (duplicate) throw ApiError::bad_request(ingest::duplicate_file_message(duplicate->id));
        const auto path = form.spooled->path;
        const auto extension = checked.extension;
        extracted = co_await runtime::blocking([&] { return ingest::run_extraction(path, extension); });
    }

    std::string sub_path;
    if (primary) sub_path = primary->file_sub_path;
    file_repo::NewBookFile file;
    file.book_id = book_id;
    file.file_name = checked.name;
    file.file_sub_path = sub_path;
    file.is_book = is_book;
    file.book_type = book_type;
    file.file_size_kb = static_cast<std::int64_t>((form.spooled->size + 1023) / 1024);
    file.initial_hash = form.spooled->hash;
    if (form.description) file.description = *form.description;
    file.file_size_bytes = static_cast<std::int64_t>(form.spooled->size);
    if (extracted) {
        const auto& m = extracted->metadata;
        file.fixed_layout = m.fixed_layout;
        file.duration_seconds = m.duration_seconds;
        file.bitrate = m.bitrate;
        file.sample_rate = m.sample_rate;
        file.channels = m.channels;
        if (m.codec) file.codec = *m.codec;
        file.chapter_count = m.chapter_count;
        if (m.chapters_json) file.chapters_json = *m.chapters_json;
    }
    const auto row = co_await state.db.write([&file](core::db::Connection& c) { return file_repo::create(c, file); });

    // The payload: a row whose payload could not be stored is taken back out, so the book
    // never lists a file it does not have.
    const std::string key = ingest::object_key_of(row);
    std::optional<std::string> content_type;
    if (const auto ext = core::blob::file_extension(checked.name)) content_type = core::blob::content_type_for_extension(*ext);
    auto storing = ingest::store_payload(*state.blob, key, checked.name, form.spooled->path, std::nullopt, form.spooled->size);
    std::exception_ptr stored_failure;
    std::optional<core::blob::ObjectMetadata> stored;
    try {
        stored = co_await std::move(storing);
    } catch (...) {
        stored_failure = std::current_exception();
    }
    if (stored_failure) {
        const auto id = row.id;
        co_await state.db.write([id](core::db::Connection& c) { file_repo::delete_(c, id); });
        std::rethrow_exception(stored_failure);
    }
    {
        const auto id = row.id;
        std::optional<std::string> etag = stored->e_tag;
        const auto size = static_cast<std::int64_t>(stored->size);
        co_await state.db.write([&](core::db::Connection& c) {
            std::optional<std::string_view> tag;
            if (etag) tag = *etag;
            file_repo::set_object_etag(c, id, tag, size);
        });
    }

    if (extracted) {
        const auto& m = extracted->metadata;
        auto applying = state.db.transaction([&](core::db::Connection& c) {
            const auto stored_meta = bm::find_by_book_id(c, book_id);
            // Without a title of its own the new file leaves the book's title alone.
            auto fields = ingest::metadata_from_extracted(m, m.title.value_or(stored_meta ? stored_meta->title : std::string()));
            if (!m.title) fields.title.reset();
            bm::apply_extracted_fields(c, book_id, fields);
            const auto replace = [&](bm::RelationKind kind, const std::vector<std::string>& names, bool locked) {
                if (!names.empty() && !locked) bm::replace_relation(c, book_id, kind, names);
            };
            replace(bm::RelationKind::Authors, m.authors, stored_meta && stored_meta->authors_locked);
            replace(bm::RelationKind::Categories, m.categories, stored_meta && stored_meta->categories_locked);
            replace(bm::RelationKind::Tags, m.tags, stored_meta && stored_meta->tags_locked);
            replace(bm::RelationKind::Moods, m.moods, stored_meta && stored_meta->moods_locked);
            bm::update_search_text(c, book_id);
        });
        if (auto failure = co_await runtime::failure_of(std::move(applying))) {
            std::string error = "unknown error";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
            }
            log::warn(kTarget, "Failed to update metadata from additional file", {{"book_id", book_id}, {"error", error}});
        }
        if (extracted->cover) {
            const auto services = ingest_services(state);
            auto saving = ingest::save_extracted_covers(services, *extracted->cover, book_id, book_type == "AUDIOBOOK");
            co_await std::move(saving);
        }
    }
    co_return AddedFileDto{row.id, row.file_name, std::string(core::models::enums::text(row.book_type)), row.file_size_kb};
}

}  // namespace

runtime::Task<http::Response> add_file_to_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    auto access = auth::check_book_access(state, caller.user_id, book_id);
    co_await std::move(access);
    if (!state.blob) throw ApiError::internal("Object store not initialized");
    auto reading_limit = ingest::max_upload_size_mb(state.db);
    const auto limit = co_await std::move(reading_limit);

    AddFileForm form;
    std::optional<AddedFileDto> added;
    std::exception_ptr failure;
    try {
        http::Multipart multipart(req);
        while (auto field = co_await next_part(multipart)) {
            if (field->name() == "file") {
                if (form.spooled) {
                    auto removal = ingest::remove_spool_file(form.spooled->path);
                    co_await std::move(removal);
                    form.spooled.reset();
                }
                auto spooling = ingest::spool_multipart_field(*field, state.config.cache_dir(), limit);
                form.spooled = co_await std::move(spooling);
                form.file_name = field->file_name().value_or("");
            } else if (field->name() == "isBook") {
                form.is_book = co_await part_text(*field, "isBook");
            } else if (field->name() == "bookType") {
                auto value = co_await part_text(*field, "bookType");
                if (!value.empty()) form.book_type = std::move(value);
            } else if (field->name() == "description") {
                auto value = co_await part_text(*field, "description");
                if (!value.empty()) form.description = std::move(value);
            }
        }
        auto adding = add_spooled_file(state, book_id, form);
        added = co_await std::move(adding);
    } catch (...) {
        failure = std::current_exception();
    }
    if (form.spooled) {
        auto removal = ingest::remove_spool_file(form.spooled->path);
        co_await std::move(removal);
    }
    if (failure) std::rethrow_exception(failure);
    co_return http::Response::json(200, json::write_json(*added));
}

runtime::Task<http::Response> move_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<FileMoveRequest>(req);
    const std::set<std::int64_t> chosen(body.book_ids.begin(), body.book_ids.end());
    for (const auto& move : body.moves) {
        if (!chosen.contains(move.book_id)) continue;
        auto access = auth::check_book_access(state, caller.user_id, move.book_id);
        co_await std::move(access);
        if (!caller.can_see_library(move.target_library_id)) throw ApiError::forbidden("No access to this library");
        const auto path_id = move.target_library_path_id;
        const auto path = co_await state.db.read(
            [path_id](core::db::Connection& c) { return core::repository::library_path::find_by_id(c, path_id); });
        if (!path) throw ApiError::not_found(fmt::format("Library path {} not found", path_id));
        // A book on another library's path would be deleted with that path later on.
        if (path->library_id != move.target_library_id) {
            throw ApiError::bad_request(
                fmt::format("Library path {} does not belong to library {}", path_id, move.target_library_id));
        }
        const auto book_id = move.book_id;
        const auto target = move.target_library_id;
        struct Moved {
            bool skipped = false;
            std::int64_t old_library = 0;
        };
        const auto moved = co_await state.db.transaction([&](core::db::Connection& c) {
            Moved out;
            const auto book = core::repository::book::find_by_id(c, book_id);
            if (!book) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
            out.old_library = book->library_id;
            const auto files = file_repo::find_by_book(c, book_id);
            if (files.empty() && !book->is_physical.value_or(false)) {
                log::warn(kTarget, "Book has no files to move, skipping", {{"book_id", book_id}});
                out.skipped = true;
                return out;
            }
            media::naming::NamingMetadata naming;
            if (const auto meta = bm::find_by_book_id(c, book_id)) {
                naming.title = meta->title;
                naming.subtitle = meta->subtitle;
                naming.series_name = meta->series_name;
                naming.series_number = meta->series_number;
                naming.published_date = meta->published_date;
                naming.language = meta->language;
                naming.publisher = meta->publisher;
                naming.isbn13 = meta->isbn_13;
                naming.isbn10 = meta->isbn_10;
            }
            std::vector<std::string> authors;
            for (const auto& a : bm::find_authors(c, book_id)) {
                if (a.name) authors.push_back(*a.name);
            }
            if (!authors.empty()) naming.authors = authors;
            const auto library = core::repository::library::find_by_id(c, target);
            const std::string pattern =
                library && library->file_naming_pattern ? *library->file_naming_pattern : std::string("{authors}/{title}");
            for (const auto& f : files) {
                const std::string expanded = media::naming::apply_naming_pattern(naming, pattern, f.file_name, f.is_folder_based);
                std::string name = f.file_name;
                std::string sub;
                std::string trimmed = expanded;
                while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
                const auto slash = trimmed.rfind('/');
                const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
                if (!last.empty() && last != "..") name = last;
                if (slash != std::string::npos) sub = trimmed.substr(0, slash);
                file_repo::update_location(c, f.id, name, sub);
            }
            core::repository::book::set_library(c, book_id, target, path_id);
            return out;
        });
        if (moved.skipped) continue;
        auto announcing = announce_moved_book(state, caller, book_id, moved.old_library, target);
        co_await std::move(announcing);
    }
    co_return http::Response::empty(200);
}

}  // namespace folioark::api::upload
