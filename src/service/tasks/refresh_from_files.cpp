/*
 * Re-reads metadata from the books' own files, library by library and book by book, and merges it
 * into the database. For each book the path is to pick the primary file row, fetch a local copy,
 * run the processor registered for its type, store audio properties for an audiobook, then build a
 * payload and apply it. The counters are shared by the loop and two local lambdas, and feed both
 * the progress messages and the returned summary. A failure in fetching, extracting or applying
 * counts against that book alone, while a DatabaseError in listing libraries, books or files ends
 * the task as an ApiError.
 */
#include "service/tasks/refresh_from_files.hpp"

#include "core/blob/object_cache.hpp"
#include "service/content/content_resolver.hpp"
#include "core/blob/object_key.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/library.hpp"
#include "service/metadata_update/metadata_update.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "service/tasks/library_sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace folioark::service::tasks {

namespace repo = core::repository;
using core::repository::MetadataReplaceMode;

// The match is exact and case-sensitive, so "replace_missing" yields ReplaceAll just as an absent
// key does.
MetadataReplaceMode replace_mode_from_options(const std::optional<std::string>& options_json) {
    if (!options_json) return MetadataReplaceMode::ReplaceAll;
    // Exceptions are switched off, so malformed text gives a discarded value; that is not an
    // object and falls into the default below.
    const auto options = nlohmann::json::parse(*options_json, nullptr, false);
    if (!options.is_object()) return MetadataReplaceMode::ReplaceAll;
    const auto it = options.find("metadataReplaceMode");
    if (it == options.end() || !it->is_string()) return MetadataReplaceMode::ReplaceAll;
    const auto& text = it->get_ref<const std::string&>();
    if (text == "REPLACE_MISSING") return MetadataReplaceMode::ReplaceMissing;
    if (text == "REPLACE_WHEN_PROVIDED") return MetadataReplaceMode::ReplaceWhenProvided;
    return MetadataReplaceMode::ReplaceAll;
}

repo::MetadataUpdatePayload payload_from_extracted(const media::processor::ExtractedMetadata& extracted) {
    repo::MetadataUpdatePayload payload;
// Expanded once per entry of the shared field list. The entry's extract token is pasted into the
// name of the helper macro that receives the assignment, so the list, not this function, settles
// what becomes of each column.
#define FOLIOARK_FROM_FILE(column, camel, kind, lock, clear, extract) \
    FOLIOARK_BM_EXTRACTED_##extract(payload.column = extracted.column;)
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_FROM_FILE)
#undef FOLIOARK_FROM_FILE
    if (!extracted.authors.empty()) payload.authors = extracted.authors;
    if (!extracted.categories.empty()) payload.categories = extracted.categories;
    if (!extracted.moods.empty()) payload.moods = extracted.moods;
    if (!extracted.tags.empty()) payload.tags = extracted.tags;
    return payload;
}

// Each book counted in processed ends as exactly one of updated, skipped or errors, so the three
// add up to processed in the final text. Cancellation is polled before each library and each book;
// a book already begun is carried through.
runtime::Task<std::string> refresh_library_metadata(std::optional<std::string> options_json,
                                                    const core::db::Database& db, const core::blob::BlobStore& store,
                                                    runtime::CancellationToken cancel,
                                                    std::optional<service::tasks::TaskContext> context) {
    const auto mode = replace_mode_from_options(options_json);
    const auto registry = media::processor::build_registry();
    service::metadata_update::MetadataUpdateOptions apply_options{false, true, true, mode};
    const repo::MetadataClearFlags no_clearing{};

    std::vector<repo::library::LibraryRow> libraries;
    std::uint64_t total = 0, processed = 0, updated = 0, skipped = 0, errors = 0;
    try {
        // Only the sizes are kept here, to give progress a denominator before the first book. The
        // rows are read again when each library's turn comes.
        co_await db.read([&](core::db::Connection& c) {
            libraries = repo::library::find_all(c);
            for (const auto& library : libraries) total += repo::book::find_by_library(c, library.id).size();
        });
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
    // Captures by reference, so the text shows the counters as they stand at the moment of the
    // call.
    auto cancelled_text = [&] {
        return fmt::format("Cancelled after processing {} books ({} updated, {} skipped, {} errors)", processed, updated,
                           skipped, errors);
    };
    auto report = [&]() -> runtime::Task<void> {
        if (!context) co_return;
        // The divisor is at least 1, so an empty catalogue cannot divide by zero. With 50 of 200
        // books done the result is 5000 / 200 = 25; with 200 of 200 it is 100, cut to 99 because
        // the task is still running.
        const auto divisor = static_cast<std::int32_t>(std::max<std::uint64_t>(total, 1));
        const auto percentage = std::min<std::int32_t>(static_cast<std::int32_t>(processed) * 100 / divisor, 99);
        auto stored = context->executor->report_progress(
            *context, percentage, fmt::format("Refreshing metadata: {}/{} books ({} updated)", processed, total, updated));
        co_await std::move(stored);
    };

    for (const auto& library : libraries) {
        if (cancel.is_cancelled()) co_return cancelled_text();
        std::vector<repo::book::BookRow> books;
        try {
            // A fresh read, so books added since the total was taken are processed too. Processed
            // can then pass total, and the cap of 99 in the report absorbs it.
            books = co_await db.read([&](core::db::Connection& c) { return repo::book::find_by_library(c, library.id); });
        } catch (const core::DatabaseError& e) {
            throw core::ApiError::database(e);
        }
        for (const auto& book : books) {
            if (cancel.is_cancelled()) co_return cancelled_text();
            // Counted before any check, so books that are skipped further down are included.
            ++processed;
            std::vector<repo::book_file::BookFileRow> files;
            try {
                files = co_await db.read([&](core::db::Connection& c) { return repo::book_file::find_by_book(c, book.id); });
            } catch (const core::DatabaseError& e) {
                throw core::ApiError::database(e);
            }
            // Ordering by id makes the choice of primary file independent of the order the rows
            // came in. With ids 9 (book), 6 (book) and 4 (not a book), the search passes over 4
            // and picks 6.
            std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            const auto primary = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.is_book; });
            if (primary == files.end()) {
                log::debug(kTaskImplTarget, "No primary book file found, skipping", {{"book_id", book.id}});
                ++skipped;
                continue;
            }
            std::filesystem::path local;
            std::optional<std::string> fetch_error;
            bool missing = false;
            try {
                auto copy = content::resolve_local_file(store, *primary);
                local = co_await std::move(copy);
            } catch (const core::ApiError& e) {
                missing = e.kind() == core::ApiErrorKind::NotFound;
                fetch_error = e.text();
            } catch (const std::exception& e) {
                fetch_error = e.what();
            }
            // Must be tested before fetch_error, because a NotFound sets both: an object that is
            // gone counts as skipped, other fetch failures count as errors.
            if (missing) {
                log::debug(kTaskImplTarget, "Payload object missing, skipping", {{"book_id", book.id}});
                ++skipped;
                continue;
            }
            if (fetch_error) {
                log::warn(kTaskImplTarget, "Failed to fetch payload, skipping", {{"book_id", book.id}, {"error", *fetch_error}});
                ++errors;
                continue;
            }
            const std::string type_name(core::models::enums::text(primary->book_type));
            const auto* processor = media::processor::lookup(registry, type_name);
            if (!processor) {
                log::debug(kTaskImplTarget, "No processor for type, skipping", {{"book_id", book.id}, {"book_type", type_name}});
                ++skipped;
                continue;
            }
            std::optional<media::processor::ExtractedMetadata> extracted;
            // The failure is carried out of the handler as text because co_await is not allowed
            // inside a catch block, and the error branch below awaits a progress report.
            std::optional<std::string> extract_error;
            bool server_stops = false;
            try {
                auto extract = media::processor::run_extract_metadata(*processor, local, primary->file_name);
                extracted = co_await std::move(extract);
            } catch (const std::exception& e) {
                // A read cut short because the server stops says nothing of the file: the book
                // keeps its metadata, and the task ends as a cancellation does.
                server_stops = runtime::given_up(std::current_exception()) && runtime::file_work_stopping();
                extract_error = e.what();
            }
            if (server_stops) {
                // Takes back the increment for the interrupted book, which has no outcome. If the
                // 41st book is cut short, the text says 40 and still matches the sum of the other
                // three counters.
                --processed;
                co_return cancelled_text();
            }
            if (extract_error) {
                log::error(kTaskImplTarget, "Failed to process file for metadata refresh",
                           {{"book_id", book.id}, {"path", local.string()}, {"error", *extract_error}});
                ++errors;
                // The skips above do not report; their books show up in the next report that is
                // made.
                auto r = report();
                co_await std::move(r);
                continue;
            }
            if (primary->book_type == core::models::enums::BookFileType::Audiobook) {
                // Filled by position, so the order here has to follow the member order of
                // AudioProperties.
                repo::book_file::AudioProperties audio{extracted->duration_seconds, extracted->bitrate,
                                                       extracted->sample_rate,      extracted->channels,
                                                       extracted->codec,            extracted->chapter_count,
                                                       extracted->chapters_json};
                const auto file_id = primary->id;
                // The lambda refers to audio and file_id, so both must stay alive until the write
                // has been awaited. A failed write is only logged: no counter moves, and the
                // metadata below is still applied.
                auto write = db.write([&](core::db::Connection& c) { repo::book_file::update_audio_properties(c, file_id, audio); });
                if (auto failure = co_await runtime::failure_of(std::move(write))) {
                    log::warn(kTaskImplTarget, "Failed to update audio properties",
                              {{"book_id", book.id}, {"error", service::tasks::failure_text(failure)}});
                }
            }
            const auto payload = payload_from_extracted(*extracted);
            bool changed = false;
            std::optional<std::string> apply_error;
            // Catches everything, so one book that cannot be updated does not stop the rest of the
            // library.
            try {
                auto apply = service::metadata_update::apply_update(db, book.id, payload, no_clearing, apply_options);
                changed = (co_await std::move(apply)).second;
            } catch (...) {
                apply_error = service::tasks::failure_text(std::current_exception());
            }
            if (apply_error) {
                log::error(kTaskImplTarget, "Failed to update metadata from file", {{"book_id", book.id}, {"error", *apply_error}});
                ++errors;
                continue;
            }
            // A book whose file brought nothing new counts as skipped, together with those that
            // had no usable file.
            if (changed) ++updated;
            else ++skipped;
            log::debug(kTaskImplTarget, "Re-extracted metadata from file", {{"book_id", book.id}});
            auto r = report();
            co_await std::move(r);
        }
        log::info(kTaskImplTarget, "Library metadata refresh pass complete",
                  {{"library_id", library.id}, {"book_count", books.size()}});
    }
    co_return fmt::format("Library metadata refresh complete: {} books processed, {} updated, {} skipped, {} errors",
                          processed, updated, skipped, errors);
}

}  // namespace folioark::service::tasks
