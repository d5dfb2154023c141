#include "service/book_files/book_files.hpp"
#include "service/koreader/document_id.hpp"

#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/blob/object_key.hpp"
#include "core/blob/stored_check.hpp"
#include "core/repository/book.hpp"
#include "core/repository/id_reservation.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/library.hpp"
#include "core/repository/library_path.hpp"
#include "core/repository/metadata_relations.hpp"
#include "media/naming/naming.hpp"
#include "service/books/book_object_turns.hpp"
#include "media/scan/scan_helpers.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

namespace folioark::service::book_files {

using core::ApiError;
namespace file_repo = core::repository::book_file;
namespace bm = core::repository::book_metadata;

namespace {

constexpr std::string_view kBookFilesTarget = "folioark_api::upload";

// The new file's type: the one asked for, else the extension's, else the primary file's.
std::string book_type_of(const NewBookFile& file, const file_repo::BookFileRow* primary) {
    if (file.requested_type) {
        const std::string upper = text::to_upper(*file.requested_type);
        if (!core::models::enums::try_from_str<core::models::enums::BookFileType>(upper)) {
            throw ApiError::bad_request(fmt::format("Unsupported book type: {}", upper));
        }
        return upper;
    }
    if (file.extension_type) return *file.extension_type;
    return primary ? std::string(core::models::enums::text(primary->book_type)) : "EPUB";
}

// The metadata a book file brings to its book; a failure is logged and the file stays.
runtime::Task<void> apply_file_metadata(const core::db::Database& db, std::int64_t book_id,
                                        const media::processor::ExtractedMetadata& m) {
    auto applying = db.transaction([&](core::db::Connection& c) {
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
        log::warn(kBookFilesTarget, "Failed to update metadata from additional file",
                  {{"book_id", book_id}, {"error", runtime::error_text(failure)}});
    }
}

// The file's new name and folder from the expanded pattern: its last component names the
// file (unless empty or ".."), the rest is the folder.
std::pair<std::string, std::string> location_of(const std::string& expanded, const std::string& file_name) {
    std::string name = file_name;
    std::string sub;
    std::string trimmed = expanded;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (!last.empty() && last != "..") name = last;
    if (slash != std::string::npos) sub = trimmed.substr(0, slash);
    return {name, sub};
}

media::naming::NamingMetadata naming_of(core::db::Connection& c, std::int64_t book_id) {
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
    return naming;
}

}  // namespace

runtime::Task<void> ensure_format_allowed(const core::db::Database& db, std::int64_t library_id, std::string book_type) {
    const auto library = co_await db.read(
        [library_id](core::db::Connection& c) { return core::repository::library::find_by_id(c, library_id); });
    if (!library) throw ApiError::not_found("Library not found");
    const auto allowed = media::scan::library_allowed_formats(library->allowed_formats);
    if (!allowed) co_return;
    const std::string wanted = text::to_upper(book_type);
    if (allowed->contains(wanted)) co_return;
    std::string list;
    for (const auto& f : *allowed) {  // a std::set: ascending byte order
        if (!list.empty()) list += ", ";
        list += f;
    }
    throw ApiError::bad_request(
        fmt::format("Format {} is not allowed in library \"{}\" (allowed: {})", book_type, library->name, list));
}

runtime::Task<AddedBookFile> add_file_to_book(const ingest::IngestServices& services, const ingest::SpooledFile& spooled,
                                              const NewBookFile& file) {
    const auto book_id = file.book_id;
    const auto loaded = co_await services.db.read([book_id](core::db::Connection& c) {
        return std::pair{core::repository::book::find_by_id(c, book_id), file_repo::find_by_book(c, book_id)};
    });
    if (!loaded.first) throw ApiError::not_found("Book not found");
    // Before the file is read: checked again where its row is written.
    if (static_cast<std::int64_t>(loaded.second.size()) >= file_repo::max_files_per_book) {
        throw ApiError::conflict(file_repo::files_per_book_text());
    }
    const auto& book = *loaded.first;
    const file_repo::BookFileRow* primary = nullptr;
    for (const auto& f : loaded.second) {
        if (f.is_book) {
            primary = &f;
            break;
        }
    }
    const std::string book_type = book_type_of(file, primary);

    std::optional<media::processor::ProcessedMedia> extracted;
    if (file.is_book) {
        auto allowed = ensure_format_allowed(services.db, book.library_id, book_type);
        co_await std::move(allowed);
        const auto hash = spooled.hash;
        const auto duplicate =
            co_await services.db.read([&hash, library = book.library_id](core::db::Connection& c) {
                return file_repo::find_by_hash(c, hash, library);
            });
        if (duplicate) throw ApiError::bad_request(ingest::duplicate_file_message(duplicate->id));
        const auto path = spooled.path;
        const auto extension = file.extension;
        const auto& shown_as = file.file_name;
        auto extraction = [&] { return ingest::run_extraction(path, extension, shown_as); };
        extracted = co_await runtime::file_work(std::move(extraction), file.requester);
    }
    std::optional<std::string> partial_md5;
    {
        const auto path = spooled.path;
        partial_md5 = co_await runtime::blocking([&] { return koreader::try_partial_md5_of_file(path); });
    }

    file_repo::NewBookFile row_values;
    row_values.book_id = book_id;
    row_values.file_name = file.file_name;
    if (primary) row_values.file_sub_path = primary->file_sub_path;
    row_values.is_book = file.is_book;
    row_values.book_type = book_type;
    row_values.file_size_kb = static_cast<std::int64_t>((spooled.size + 1023) / 1024);
    row_values.initial_hash = spooled.hash;
    if (partial_md5) row_values.partial_md5 = *partial_md5;
    if (file.description) row_values.description = *file.description;
    row_values.file_size_bytes = static_cast<std::int64_t>(spooled.size);
    if (extracted) {
        const auto& m = extracted->metadata;
        row_values.fixed_layout = m.fixed_layout;
        row_values.duration_seconds = m.duration_seconds;
        row_values.bitrate = m.bitrate;
        row_values.sample_rate = m.sample_rate;
        row_values.channels = m.channels;
        if (m.codec) row_values.codec = *m.codec;
        row_values.chapter_count = m.chapter_count;
        if (m.chapters_json) row_values.chapters_json = *m.chapters_json;
    }
    // The content's lock comes before the book's share, in the order an ingest takes them, and
    // is held until the row is in: of two adds of the same bytes the second sees the first's
    // row in its own check, as an upload of them would.
    std::shared_ptr<void> content_lock;
    if (file.is_book) {
        auto locking = ingest::lock_content(spooled.hash);
        content_lock = co_await std::move(locking);
    }
    // Held from here to the answer, as every writer of a book's objects holds it: a deletion of
    // the book waits for the row, the payload, the metadata and the covers and then removes them
    // with the book, and one that came first leaves no book, so nothing is written for it.
    auto sharing = books::share_live_book_objects(services.db, book_id);
    const auto share = co_await std::move(sharing);
    if (!share) throw ApiError::not_found("Book not found");
    // The file's id first, then its payload, and only then its row with the payload's size and
    // tag: no reader is given a row whose payload is not stored, and a failure or a kill in
    // between leaves at most an object no row names (which the orphan collection takes).
    const auto checks = [&book, &file, &spooled, book_id](core::db::Connection& c) {
        // A book moved to the trash since (the scan does so without a turn) takes no new file.
        if (!core::repository::book::find_by_id(c, book_id)) throw ApiError::not_found("Book not found");
        if (file_repo::count_of_book(c, book_id) >= file_repo::max_files_per_book) {
            throw ApiError::conflict(file_repo::files_per_book_text());
        }
        if (file.is_book) {
            if (const auto duplicate = file_repo::find_by_hash(c, spooled.hash, book.library_id)) {
                throw ApiError::bad_request(ingest::duplicate_file_message(duplicate->id));
            }
        }
    };
    const auto reserve = [&services, &checks, &row_values, book_id, &file]() -> runtime::Task<std::string> {
        const std::int64_t file_id = co_await services.db.transaction([&checks](core::db::Connection& c) {
            checks(c);
            return core::repository::id_reservation::reserve_next_id(c, core::repository::id_reservation::Table::BookFile);
        });
        row_values.id = file_id;
        co_return core::blob::object_key_for_book_file(book_id, file_id, file.file_name);
    };
    std::string first_key = co_await reserve();
    auto storing = ingest::store_payload_under_free_key(*services.store, std::move(first_key), reserve, file.file_name,
                                                        spooled.path, std::nullopt, spooled.size);
    auto payload = co_await std::move(storing);
    const std::string key = std::move(payload.key);
    const core::blob::ObjectMetadata stored = std::move(payload.stored);
    std::optional<file_repo::BookFileRow> created;
    std::exception_ptr refused;
    try {
        created = co_await services.db.transaction([&](core::db::Connection& c) {
            checks(c);
            auto made = file_repo::create(c, row_values);
            std::optional<std::string_view> tag;
            if (stored.e_tag) tag = *stored.e_tag;
            file_repo::set_object_etag(c, made.id, tag, static_cast<std::int64_t>(stored.size));
            return made;
        });
    } catch (...) {
        refused = std::current_exception();
    }
    content_lock.reset();
    if (refused) {
        auto removal = core::blob::remove_unclaimed_object(*services.store, key, "payload of a refused file");
        co_await std::move(removal);
        std::rethrow_exception(refused);
    }
    const auto& row = *created;

    if (extracted) {
        auto applying = apply_file_metadata(services.db, book_id, extracted->metadata);
        co_await std::move(applying);
        if (extracted->cover) {
            auto saving = ingest::save_extracted_covers(services, *extracted->cover, share, book_type == "AUDIOBOOK");
            co_await std::move(saving);
        }
    }
    co_return AddedBookFile{row.id, row.file_name, std::string(core::models::enums::text(row.book_type)), row.file_size_kb};
}

runtime::Task<MovedBook> move_book(const core::db::Database& db, BookMove move) {
    const auto path_id = move.target_library_path_id;
    const auto book_id = move.book_id;
    const auto target = move.target_library_id;
    const auto moved = co_await db.transaction([&](core::db::Connection& c) {
        // Looked up where the book is moved, so a path removed while the move waited is refused.
        const auto path = core::repository::library_path::find_by_id(c, path_id);
        if (!path) throw ApiError::not_found(fmt::format("Library path {} not found", path_id));
        // A book on another library's path would be deleted with that path later on.
        if (path->library_id != target) {
            throw ApiError::bad_request(fmt::format("Library path {} does not belong to library {}", path_id, target));
        }
        MovedBook out;
        const auto book = core::repository::book::find_by_id(c, book_id);
        if (!book) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
        out.old_library_id = book->library_id;
        const auto files = file_repo::find_by_book(c, book_id);
        if (files.empty() && !book->is_physical.value_or(false)) {
            log::warn(kBookFilesTarget, "Book has no files to move, skipping", {{"book_id", book_id}});
            out.skipped = true;
            return out;
        }
        const auto naming = naming_of(c, book_id);
        const auto library = core::repository::library::find_by_id(c, target);
        const std::string pattern =
            library && library->file_naming_pattern ? *library->file_naming_pattern : std::string("{authors}/{title}");
        for (const auto& f : files) {
            const std::string expanded = media::naming::apply_naming_pattern(naming, pattern, f.file_name, f.is_folder_based);
            const auto [name, sub] = location_of(expanded, f.file_name);
            file_repo::update_location(c, f.id, name, sub);
        }
        core::repository::book::set_library(c, book_id, target, path_id);
        return out;
    });
    co_return moved;
}

}  // namespace folioark::service::book_files
