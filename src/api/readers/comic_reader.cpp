// Comic pages: the page list (plain numbers, or numbers with display names) and one page
// image, sent exactly as stored in the archive. ZIP pages go out piece by piece as they are
// inflated; 7z and RAR pages are read whole (under the archive readers' cap) and sent. All of
// the archive work runs within the archive share of the blocking pool, so readers of many
// comics at once leave threads for the catalogue.

#include "api/auth/access.hpp"
#include "api/readers/page_lists.hpp"
#include "api/readers/reader_files.hpp"
#include "api/readers/readers.hpp"
#include "api/readers/records.hpp"
#include "media/readers/comic_pages.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::readers {
namespace {

namespace comic = folioark::media::readers;
using core::models::enums::BookFileType;

constexpr std::string_view kPageCacheControl = "public, max-age=3600";

struct ComicFile {
    std::filesystem::path path;
    std::string kind;
    std::string file_name;
    std::optional<std::string> version;
};

runtime::Task<ComicFile> find_cbx_file(http::Request& req, const Caller& caller, std::int64_t book_id) {
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto chosen = co_await find_reader_file(state, book_id, BookFileType::Cbx, "No CBX file found for this book");
    ComicFile out;
    out.path = co_await local_copy(state, caller.user_id, chosen.file);
    out.file_name = chosen.file.file_name;
    out.version = stored_version(chosen.file);
    auto job = [&out] { return comic::comic_archive_kind(out.path); };
    out.kind = co_await runtime::blocking(std::move(job));
    co_return out;
}

// The page list, kept per stored version of the file: a reader asks for it on every page.
runtime::Task<std::shared_ptr<const std::vector<std::string>>> list_comic_pages(const http::Request& req, const Caller& caller,
                                                                               const ComicFile& comic_file) {
    auto list = [&comic_file] { return comic::list_pages(comic_file.path, comic_file.kind); };
    co_return co_await kept_listing<comic::ComicPageError, comic::ComicPageListTooLong>(
        comic_page_lists(), comic_file.version, std::move(list), "CBX parse error", comic_file.file_name, work_for(req, caller));
}

http::Response page_response(http::Response reply, std::string_view content_type) {
    reply.headers().set("Content-Type", content_type);
    reply.headers().set("Cache-Control", kPageCacheControl);
    // A page's bytes are the uploader's: read as the type they are told, never sniffed as a document.
    reply.headers().set("X-Content-Type-Options", "nosniff");
    return reply;
}

}  // namespace

runtime::Task<http::Response> get_cbx_pages(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto comic_file = co_await find_cbx_file(req, caller, book_id);
    const auto pages = co_await list_comic_pages(req, caller, comic_file);
    std::vector<std::uint64_t> numbers(pages->size());
    for (std::size_t i = 0; i < pages->size(); ++i) numbers[i] = i + 1;
    co_return http::Response::json(200, json::write_json(numbers));
}

runtime::Task<http::Response> get_cbx_page_info(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto comic_file = co_await find_cbx_file(req, caller, book_id);
    const auto listed = co_await list_comic_pages(req, caller, comic_file);
    const auto& pages = *listed;
    std::vector<CbxPageInfo> infos;
    infos.reserve(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto slash = pages[i].rfind('/');
        infos.push_back({i + 1, slash == std::string::npos ? pages[i] : pages[i].substr(slash + 1)});
    }
    co_return http::Response::json(200, json::write_json(infos));
}

runtime::Task<http::Response> get_cbx_page(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto page_number = http::path_param<std::uint64_t>(req, "pageNumber");
    const auto comic_file = co_await find_cbx_file(req, caller, book_id);
    const auto pages = co_await list_comic_pages(req, caller, comic_file);

    if (comic_file.kind != "cbz") {
        auto job = [&] { return comic::read_page(comic_file.path, comic_file.kind, *pages, page_number); };
        auto page = co_await as_file_work<comic::ComicPageError>(std::move(job), "CBX page read error",
                                                                      comic_file.file_name, work_for(req, caller));
        co_return page_response(http::Response::bytes(200, std::move(page.bytes), page.content_type), page.content_type);
    }

    // The archive stays open while the page goes out: its place is taken before it is opened.
    auto taken = co_await answer_file_place(req, caller);
    const auto place = std::make_shared<const runtime::OpenFilePlace>(std::move(taken));
    auto open = [&] {
        return std::shared_ptr<comic::ZipPageReader>(comic::ZipPageReader::open(comic_file.path, *pages, page_number));
    };
    std::shared_ptr<comic::ZipPageReader> reader = co_await as_file_work<comic::ComicPageError>(
        std::move(open), "CBX page read error", comic_file.file_name, work_for(req, caller));
    const std::string content_type = reader->content_type();
    http::StreamBody body;
    // Each piece is inflated as file work only when the previous one is sent, so a slow
    // client holds back the reading and a page never sits whole in memory. The pieces are of
    // an answer under way: they wait their turn in the user's share and are never refused, so
    // the page is whole unless the archive itself fails.
    body.next = [reader, place, work = runtime::FileWorkFor::piece_of(*place, req.client_gone(), caller.user_id)]()
        -> http::Task<std::optional<std::string>> {
        auto job = [reader] { return reader->read_chunk(); };
        std::string piece = co_await runtime::file_work(std::move(job), work);
        if (piece.empty()) co_return std::nullopt;
        co_return piece;
    };
    co_return page_response(http::Response::stream(200, std::move(body), content_type), content_type);
}

}  // namespace folioark::api::readers
