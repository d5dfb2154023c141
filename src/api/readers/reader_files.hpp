#pragma once
// What every reader endpoint does before its own work: pick the book's file of the reader's
// format, have it as a local file, and run the archive or document work as file work
// with its failures worded for the log.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "core/error/api_error.hpp"
#include "core/models/enums.hpp"
#include "core/repository/book_file.hpp"
#include "platform/http/request.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/file_work.hpp"
#include "service/content/unreadable_file.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace folioark::api::readers {

using core::repository::book_file::BookFileRow;

// The first file of `type` flagged as the book's main file, else the first of that type.
std::optional<BookFileRow> choose_file_of_type(const std::vector<BookFileRow>& files, core::models::enums::BookFileType type);

// The book's files in id order, the chosen one of `type`; 404 `not_found` when there is none.
struct ReaderFile {
    std::vector<BookFileRow> files;
    BookFileRow file;
};
runtime::Task<ReaderFile> find_reader_file(const AppState& state, std::int64_t book_id,
                                           core::models::enums::BookFileType type, std::string_view not_found);

// The chosen file's local copy in the content cache.
runtime::Task<std::filesystem::path> local_copy(const AppState& state, std::int64_t user, const BookFileRow& file);

// Awaits `running`, a reader's job over the stored file `file_name`. A failure that says the
// file's bytes cannot be read becomes the shared client error naming the file; the reader's
// other failures (`Error`) become Internal "{failure}: {message}"; runtime::Cancelled (the
// client left, before the job started or while it read) and runtime::FileWorkBusy go up as they
// are; anything else that escapes the job, Internal "Task join error: {}".
template <class Error, class R>
runtime::Task<R> reader_job(runtime::Task<R> running, std::string_view failure, std::string_view file_name) {
    try {
        co_return co_await std::move(running);
    } catch (const core::ApiError&) {
        throw;
    } catch (const runtime::Cancelled&) {
        throw;
    } catch (const runtime::FileWorkBusy&) {
        throw;
    } catch (const std::exception& e) {
        service::content::throw_if_unreadable(e, file_name);
        if (dynamic_cast<const Error*>(&e)) throw core::ApiError::internal(fmt::format("{}: {}", failure, e.what()));
        throw core::ApiError::internal(fmt::format("Task join error: {}", e.what()));
    }
}

// `job` run as file work (runtime::file_work), as reader_job describes.
template <class Error, class F>
auto as_file_work(F job, std::string_view failure, std::string_view file_name, runtime::FileWorkFor requester)
    -> runtime::Task<std::invoke_result_t<F&>> {
    return reader_job<Error>(runtime::file_work(std::move(job), std::move(requester)), failure, file_name);
}

// A request header's value when it holds only visible ASCII and tabs; otherwise absent.
std::optional<std::string_view> clean_header(const http::Request& req, std::string_view name);

}  // namespace folioark::api::readers
