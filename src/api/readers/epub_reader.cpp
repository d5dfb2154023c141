// The EPUB reader's package description and single resources of the archive by their stored
// name. Both answer a matching If-None-Match with 304 once the file is local, before any
// archive work; the resource endpoint looks names up only inside the archive and refuses
// paths that try to climb out of it.

#include "api/auth/access.hpp"
#include "api/readers/reader_files.hpp"
#include "api/readers/readers.hpp"
#include "service/content/streaming.hpp"
#include "service/content/unreadable_file.hpp"
#include "media/readers/epub_entry_reader.hpp"
#include "media/readers/epub_package.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::readers {
namespace {

namespace epub = folioark::media::readers;
namespace resolver = service::content;
using core::ApiError;
using core::models::enums::BookFileType;

constexpr std::string_view kInfoCacheControl = "private, no-cache";
constexpr std::string_view kFileCacheControl = "private, max-age=3600";
constexpr std::size_t kEntryPiece = 256 * 1024;

struct EpubFile {
    std::filesystem::path path;
    std::optional<std::string> etag;
    std::string file_name;
};

runtime::Task<EpubFile> resolve_epub_file(const AppState& state, const Caller& caller, std::int64_t book_id) {
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto chosen = co_await find_reader_file(state, book_id, BookFileType::Epub, "No EPUB file found for this book");
    EpubFile out;
    out.path = co_await local_copy(state, caller.user_id, chosen.file);
    out.etag = resolver::book_file_etag(chosen.file);
    out.file_name = chosen.file.file_name;
    co_return out;
}

std::optional<http::Response> not_modified_response(const std::optional<std::string>& etag, const http::Request& req,
                                                    std::string_view cache_control) {
    if (!etag) return std::nullopt;
    const auto header = clean_header(req, "if-none-match");
    if (!header || !resolver::if_none_match_matches(*header, *etag)) return std::nullopt;
    http::Response reply(304);
    resolver::set_etag_headers(reply.headers(), *etag, cache_control);
    return reply;
}

}  // namespace

runtime::Task<http::Response> get_epub_info(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto file = co_await resolve_epub_file(state, caller, book_id);
    if (auto reply = not_modified_response(file.etag, req, kInfoCacheControl)) co_return std::move(*reply);
    auto job = [&file] { return epub::parse_epub(file.path); };
    const auto info =
        co_await as_file_work<epub::EpubParseError>(std::move(job), "EPUB parse error", file.file_name, work_for(req, caller));
    auto reply = http::Response::json(200, json::write_json(info));
    if (file.etag) resolver::set_etag_headers(reply.headers(), *file.etag, kInfoCacheControl);
    co_return reply;
}

runtime::Task<http::Response> get_epub_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto entry_path = http::path_param<std::string>(req, "path");
    // Names are only ever looked up in the archive's own directory, but a path that climbs,
    // starts at the root or hides a separator is refused outright rather than trusted to miss.
    if (!epub::is_safe_entry_path(entry_path)) throw ApiError::bad_request("Invalid path");
    const auto file = co_await resolve_epub_file(state, caller, book_id);
    if (auto reply = not_modified_response(file.etag, req, kFileCacheControl)) co_return std::move(*reply);

    // The first piece is read before answering: a resource that fits in it (most do) is
    // answered whole with its length, a larger one is streamed a piece at a time, so the
    // server never holds a whole inflated chapter however many readers ask for it.
    struct Opened {
        std::shared_ptr<epub::EpubEntryReader> reader;
        std::string first;
        bool whole = false;
    };
    // A resource streamed keeps its archive open while it goes out: its place is taken before
    // the archive is opened, and given back at once when the resource is answered whole.
    auto taken = co_await answer_file_place(req, caller);
    auto place = std::make_shared<const runtime::OpenFilePlace>(std::move(taken));
    auto job = [&] {
        auto reader = std::make_shared<epub::EpubEntryReader>(epub::open_epub_entry(file.path, entry_path));
        Opened out{reader, reader->next(kEntryPiece), false};
        out.whole = out.first.size() < kEntryPiece;
        return out;
    };
    Opened opened;
    try {
        opened = co_await runtime::file_work(std::move(job), work_for(req, caller));
    } catch (const runtime::GivenUp&) {
        throw;
    } catch (const epub::EpubEntryError& e) {
        if (e.kind() == epub::EpubEntryError::Kind::NotFound) throw ApiError::not_found(e.what());
        // The reader asked for more than is ever served: the client's limit, not a fault here.
        if (e.kind() == epub::EpubEntryError::Kind::TooLarge) throw ApiError::payload_too_large(e.what());
        resolver::throw_if_unreadable(e, file.file_name);
        throw ApiError::internal(fmt::format("EPUB file read error: {}", e.what()));
    } catch (const ApiError&) {
        throw;
    } catch (const std::exception& e) {
        throw ApiError::internal(fmt::format("Task join error: {}", e.what()));
    }
    epub::EpubEntry entry;
    entry.content_type = opened.reader->content_type();
    if (!http::is_visible_ascii(entry.content_type)) entry.content_type = "application/octet-stream";
    http::Response reply;
    if (opened.whole) {
        opened.reader.reset();
        place.reset();
        reply = http::Response::bytes(200, std::move(opened.first), entry.content_type);
    } else {
        http::StreamBody body;
        // Pieces of an answer under way: they wait their turn and are never refused.
        auto work = runtime::FileWorkFor::piece_of(*place, req.client_gone(), caller.user_id);
        body.next = [reader = opened.reader, first = std::move(opened.first), place,
                     work = std::move(work)]() mutable -> runtime::Task<std::optional<std::string>> {
            if (!first.empty()) co_return std::exchange(first, std::string());
            auto read = [&reader] { return reader->next(kEntryPiece); };
            auto piece = co_await runtime::file_work(std::move(read), work);
            if (piece.empty()) co_return std::nullopt;
            co_return piece;
        };
        reply = http::Response::stream(200, std::move(body), entry.content_type);
    }
    reply.headers().set("Cache-Control", kFileCacheControl);
    if (file.etag) resolver::set_etag_headers(reply.headers(), *file.etag, kFileCacheControl);
    // A resource opened as a page of its own must not run its scripts in the API's origin.
    resolver::add_served_file_headers(reply.headers(), entry.content_type);
    co_return reply;
}

}  // namespace folioark::api::readers
