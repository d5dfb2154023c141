#include "api/content/content.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/content/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/book_metadata.hpp"
#include "service/content/content_resolver.hpp"
#include "service/content/streaming.hpp"
#include "media/zip/stored_zip_writer.hpp"
#include "platform/http/extract.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace folioark::api::content {

namespace resolver = service::content;
namespace file_repo = core::repository::book_file;
using core::ApiError;

namespace {

constexpr std::string_view kReaderCacheControl = "private, no-cache";

// A request header's value when it holds only visible ASCII and tabs; otherwise it counts
// as absent.
std::optional<std::string_view> clean_header(const http::Request& req, std::string_view name) {
    auto value = req.header(name);
    if (value && !http::is_visible_ascii(*value)) return std::nullopt;
    return value;
}

// The file of the book named by the path, refused when it belongs to another book.
runtime::Task<file_repo::BookFileRow> book_file_of(const AppState& state, std::int64_t book_id, std::int64_t file_id) {
    auto file = co_await state.db.read([file_id](core::db::Connection& c) { return file_repo::find_by_id(c, file_id); });
    if (!file) throw ApiError::not_found("File not found");
    if (file->book_id != book_id) throw ApiError::not_found("File does not belong to this book");
    co_return std::move(*file);
}

// The bytes of an archive a piece goes out in: what an HTTP/2 stream reads ahead at most.
constexpr std::size_t kArchivePiece = 64 * 1024;

struct ArchiveBody {
    http::StreamBody body;
    std::uint64_t size = 0;
};

// The stored ZIP of the files, read once for their sizes and CRC-32s as file work in the
// user's share (refused before the head when it is full, stopped once the client has gone),
// then sent as it is read, a file open at a time: no copy of the book is written anywhere, so
// archives sent to slow clients hold no disk, only their answer files' places.
runtime::Task<ArchiveBody> archive_body(std::vector<folioark::media::zip::StoredEntry> entries,
                                        runtime::FileWorkFor requester) {
    namespace zip = folioark::media::zip;
    auto plan = std::make_shared<zip::StoredZipPlan>(std::chrono::system_clock::now());
    const std::function<void()> stop_point = [] { runtime::throw_if_file_work_stopped(); };
    try {
        for (const auto& entry : entries) {
            co_await runtime::file_work([&plan, &entry, &stop_point] { plan->add(entry, stop_point); }, requester);
        }
    } catch (const zip::ZipWriteError& e) {
        throw ApiError::internal(e.what());
    }
    ArchiveBody out;
    out.size = plan->size();
    auto reader = std::make_shared<zip::StoredZipReader>(plan);
    out.body.next = [reader]() -> runtime::Task<std::optional<std::string>> {
        // Held by the coroutine itself while its job runs, whatever becomes of the body.
        const auto held = reader;
        std::string piece;
        try {
            piece = co_await runtime::blocking([&held] { return held->next(kArchivePiece); });
        } catch (const zip::ZipWriteError& e) {
            // A file changed or went away after its header was sent: the client sees the
            // archive end short, never one whose entry is not what its header says.
            log::error("folioark_api::content", "A book's ZIP was cut: one of its files changed while it was sent",
                       {{"error", e.what()}});
            throw ApiError::internal(e.what());
        }
        if (piece.empty()) co_return std::nullopt;
        co_return piece;
    };
    co_return out;
}

}  // namespace

std::string safe_archive_name(std::string_view base_name) {
    std::string out;
    out.reserve(base_name.size());
    std::size_t i = 0;
    while (i < base_name.size()) {
        const std::size_t begin = i;
        const int cp = text::next_code_point(base_name, i);
        const bool keep = cp == ' ' || cp == '-' || cp == '_' || (cp >= 0 && text::is_alphanumeric(static_cast<char32_t>(cp)));
        if (keep) out.append(base_name.substr(begin, i - begin));
        else out += '_';
    }
    return out;
}

std::string archive_disposition(std::string_view safe_name) {
    return fmt::format("attachment; filename=\"{}.zip\"; filename*=UTF-8''{}.zip", safe_name,
                       resolver::percent_encode_filename(safe_name));
}

runtime::Task<http::Response> get_book_content(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<ContentQuery>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto file = co_await resolver::select_book_file(state.db, book_id, query.book_type);
    const auto etag = resolver::book_file_etag(file);
    if (etag) {
        // Revalidation costs no object-store traffic.
        if (auto inm = clean_header(req, "if-none-match"); inm && resolver::if_none_match_matches(*inm, *etag)) {
            http::Response not_modified(304);
            resolver::set_etag_headers(not_modified.headers(), *etag, kReaderCacheControl);
            co_return not_modified;
        }
    }
    auto place = co_await answer_file_place(req, caller);
    auto reply = co_await resolver::stream_book_file(*blob, file, {clean_header(req, "range"), clean_header(req, "if-range")},
                                                      true, std::move(place));
    if (etag) resolver::set_etag_headers(reply.headers(), *etag, kReaderCacheControl);
    co_return reply;
}

runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto file = co_await resolver::select_book_file(state.db, book_id, std::nullopt);
    if (auto url = co_await resolver::presigned_download_url(*blob, state.config.storage.presigned_downloads, file)) {
        http::Response redirect(307);
        redirect.headers().set("Location", *url);
        co_return redirect;
    }
    auto place = co_await answer_file_place(req, caller);
    co_return co_await resolver::stream_book_file(*blob, file, std::nullopt, false, std::move(place));
}

runtime::Task<http::Response> download_book_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto file_id = http::path_param<std::int64_t>(req, "fileId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto file = co_await book_file_of(state, book_id, file_id);
    auto place = co_await answer_file_place(req, caller);
    co_return co_await resolver::stream_book_file(*blob, file, std::nullopt, false, std::move(place));
}

runtime::Task<http::Response> download_all_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    auto files = co_await state.db.read([book_id](core::db::Connection& c) { return file_repo::find_by_book(c, book_id); });
    if (files.empty()) throw ApiError::not_found("No files found for this book");
    auto place = co_await answer_file_place(req, caller);
    if (files.size() == 1) {
        co_return co_await resolver::stream_book_file(*blob, files.front(), std::nullopt, false, std::move(place));
    }

    std::vector<folioark::media::zip::StoredEntry> entries;
    entries.reserve(files.size());
    for (const auto& file : files) {
        auto path = co_await resolver::resolve_local_file(*blob, file);
        entries.push_back({std::move(path), file.file_name});
    }
    auto archive = co_await archive_body(std::move(entries), work_for(req, caller));
    const auto metadata = co_await state.db.read(
        [book_id](core::db::Connection& c) { return core::repository::book_metadata::find_by_book_id(c, book_id); });
    const std::string base_name = metadata ? metadata->title : fmt::format("book-{}", book_id);

    http::Response reply = http::Response::stream(200, std::move(archive.body), "application/zip");
    reply.headers().set("Content-Length", std::to_string(archive.size));
    reply.hold(std::make_shared<const runtime::OpenFilePlace>(std::move(place)));
    reply.headers().set("Content-Disposition", archive_disposition(safe_archive_name(base_name)));
    resolver::add_served_file_headers(reply.headers(), "application/zip");
    co_return reply;
}

}  // namespace folioark::api::content
