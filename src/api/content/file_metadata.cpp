/*
 * Answers with the metadata found inside a book's main file. After the access check it reads the
 * book's file rows, picks the main one, finds the processor for its type, and runs that processor
 * on a local path of the payload. The result goes out as JSON through the DTO, joined with the
 * book's id, and no row is written here.
 */
#include "api/content/file_metadata.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "service/content/content_resolver.hpp"
#include "service/content/unreadable_file.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/file_work.hpp"

#include <fmt/format.h>

namespace folioark::api::content {

namespace file_repo = core::repository::book_file;
using core::ApiError;

runtime::Task<http::Response> get_book_file_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "id");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto files = co_await state.db.read([book_id](core::db::Connection& c) { return file_repo::find_by_book(c, book_id); });
    // Points into `files`, which stays in the coroutine's frame, so the pointer holds across the
    // awaits below. The first row with is_book set wins: flags false, true, true select the second
    // row.
    const file_repo::BookFileRow* main = nullptr;
    for (const auto& f : files) {
        if (f.is_book) {
            main = &f;
            break;
        }
    }
    if (!main) throw ApiError::not_found(fmt::format("Book {} has no file to read metadata from", book_id));
    const std::string key(core::models::enums::text(main->book_type));
    // Kept in the frame until the extraction has been awaited, since the processor is used through
    // a pointer obtained from this registry.
    auto registry = std::make_shared<folioark::media::processor::ProcessorRegistry>(folioark::media::processor::build_registry());
    const auto* processor = folioark::media::processor::lookup(*registry, key);
    if (!processor) throw ApiError::bad_request(fmt::format("No metadata reader for {} files", key));
    const auto path = co_await service::content::resolve_local_file(*blob, *main);
    folioark::media::processor::ExtractedMetadata extracted;
    try {
        auto extracting = folioark::media::processor::run_extract_metadata(*processor, path, main->file_name,
                                                                                runtime::FileWorkFor(req.client_gone(), caller.user_id));
        extracted = co_await std::move(extracting);
    } catch (const ApiError&) {
        throw;
    } catch (const runtime::Cancelled&) {
        // Refusals, cancellation and a full work queue keep their own type for the caller. These
        // handlers must stay ahead of the one for std::exception, which rewrites what reaches it.
        throw;
    } catch (const runtime::FileWorkBusy&) {
        throw;
    } catch (const std::exception& e) {
        // Throws its own error when the failure means an unreadable file; only when it returns
        // does the internal error below apply.
        service::content::throw_if_unreadable(e, fmt::format("metadata from {}", main->file_name));
        throw ApiError::internal(fmt::format("File metadata task panicked: {}", e.what()));
    }
    co_return http::Response::json(200, json::write_json(books::FileMetadataDto::from_extracted(std::move(extracted), book_id)));
}

}  // namespace folioark::api::content
