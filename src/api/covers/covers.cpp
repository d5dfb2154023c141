/*
 * Replaces book covers, one book at a time or in bulk, and searches the web for candidates. The
 * single-book handlers differ only in where the picture comes from: each runs guard, obtains a
 * CoverImage and hands it to apply, which stores it and then sends the update event. The bulk
 * handlers pass a picture source to for_each_book, which narrows the ids to reachable books,
 * stores one cover after another and sends a single event at the end. An audiobook flag runs
 * through the single-book path and picks the lock, the stored cover and the reply.
 */
#include "api/covers/covers.hpp"

#include "api/app/distinct_ids.hpp"
#include "api/app/picture_upload.hpp"
#include "api/auth/access.hpp"
#include "api/covers/records.hpp"
#include "api/response/http_response.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "metadata/providers/duckduckgo/duckduckgo.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/multipart.hpp"
#include "platform/json/write.hpp"
#include "platform/text/ascii.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/cover_download.hpp"
#include "service/covers/cover_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <variant>

namespace folioark::api::covers {

namespace {

namespace repo = core::repository;
namespace svc = service::covers;
using core::ApiError;

// "audiobook" in any letter case, and nothing else, asks for a square audiobook cover.
bool is_audiobook_kind(std::string_view cover_type) {
    // The lengths are compared first because std::equal takes its count from the word alone and
    // would read past a shorter cover_type. Only A to Z are folded, so "AudioBook" matches and
    // "audiobooks", one character longer, does not.
    constexpr std::string_view word = "audiobook";
    return cover_type.size() == word.size() && std::equal(word.begin(), word.end(), cover_type.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

svc::CoverServices services_of(const AppState& state, const core::blob::BlobStore& store) {
    return {state.db, store, state.events};
}

// The picture of a cover change: decoded from bytes, drawn, or one shared by many books.
using CoverImage = std::variant<folioark::media::image::DecodedImage, folioark::media::cover::Raster, const folioark::media::image::DecodedImage*>;

// Picks the store_cover_image call by the alternative the variant holds. The shared alternative is
// a pointer to a picture owned elsewhere: get_if yields a pointer to that pointer, hence the
// double dereference, and it must be neither null nor outlived by this task.
runtime::Task<void> store(const svc::CoverServices& services, std::int64_t book_id, const CoverImage& image, bool audiobook) {
    if (const auto* decoded = std::get_if<folioark::media::image::DecodedImage>(&image)) {
        co_await svc::store_cover_image(services, book_id, *decoded, audiobook);
    } else if (const auto* shared = std::get_if<const folioark::media::image::DecodedImage*>(&image)) {
        co_await svc::store_cover_image(services, book_id, **shared, audiobook);
    } else {
        co_await svc::store_cover_image(services, book_id, std::get<folioark::media::cover::Raster>(image), audiobook);
    }
}

// Through the store of the request's caller: its pictures and writes count in its shares.
runtime::Task<void> apply(const AppState& state, const core::blob::BlobStore& blob, std::int64_t book_id, const CoverImage& image,
                          bool audiobook) {
    // Stored first, announced second: if storing throws, no event goes out for a cover that did
    // not change.
    co_await store(services_of(state, blob), book_id, image, audiobook);
    std::vector<std::int64_t> changed{book_id};
    co_await svc::notify_cover_update(state.events, std::move(changed));
}

// The guards every single-book endpoint runs once its request has been taken apart.
runtime::Task<void> guard(const AppState& state, const Caller& caller, std::int64_t book_id, bool audiobook) {
    // The order decides which refusal a caller hears. Someone without the editing right is turned
    // away before anything tells whether the book exists or its cover is locked.
    require_edit_metadata(caller);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // The access check does not look an administrator's book up; a cover for a book that is
    // not there would be stored for nobody and reported as done.
    if (caller.is_admin) {
        const auto book =
            co_await state.db.read([book_id](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
        if (!book) throw ApiError::not_found("Book not found");
    }
    co_await ensure_cover_unlocked(state, book_id, audiobook);
}

// Gives the next field, or nothing at the end of the form. Only a MultipartError becomes a 400;
// other exceptions, a cancellation among them, pass through unchanged.
runtime::Task<std::optional<http::MultipartField>> next_cover_field(http::Multipart& form) {
    try {
        // The await has to stay inside the try, since the error surfaces when the awaited task is
        // resumed.
        co_return co_await form.next_field();
    } catch (const http::MultipartError& e) {
        throw ApiError::bad_request(fmt::format("Failed to read multipart field: {}", e.what()));
    }
}

// The spooled picture of the next "file" field; BadRequest for a form that cannot be read.
runtime::Task<service::ingest::SpooledFile> spool_file_field(const http::Request& req, const Caller& caller,
                                                    http::MultipartField& field) {
    try {
        co_return co_await spool_picture(req, caller, field);
    } catch (const http::MultipartError& e) {
        throw ApiError::bad_request(fmt::format("Failed to read file: {}", e.what()));
    }
}

// The uploaded picture of a single-book upload: the first field named exactly "file"; the
// fields after it are never read.
runtime::Task<folioark::media::image::DecodedImage> read_uploaded_image(const http::Request& req, const Caller& caller,
                                                                        http::Multipart& form,
                                                                        runtime::FileWorkFor requester) {
    // With the fields "note", "file", "file", the first is passed over, the second is spooled and
    // decoded, and the third is never asked for.
    while (auto field = co_await next_cover_field(form)) {
        if (field->name() != "file") continue;
        auto spooled = co_await spool_file_field(req, caller, *field);
        co_return co_await decode_spooled_picture(std::move(spooled), std::move(requester));
    }
    // Reached only when the form ends without a "file" field, so an empty form ends here too.
    throw ApiError::bad_request("No file provided");
}

// The name must match the "{bookId}" placeholder in the route paths.
std::int64_t book_id_of(const http::Request& req) { return http::path_param<std::int64_t>(req, "bookId"); }

runtime::Task<http::Response> upload(http::Request& req, const Caller& caller, bool audiobook) {
    const AppState& state = app_state(req);
    const auto book_id = book_id_of(req);
    http::Multipart form(req);
    co_await guard(state, caller, book_id, audiobook);
    const CoverImage image = co_await read_uploaded_image(req, caller, form, work_for(req, caller));
    // The handle stays in a local because apply receives only a reference to the store behind it
    // and uses that across its awaits.
    const auto blob = request_store(req, caller);
    co_await apply(state, *blob, book_id, image, audiobook);
    co_return response::message_response(audiobook ? "Audiobook cover uploaded" : "Cover uploaded");
}

runtime::Task<http::Response> from_url(http::Request& req, const Caller& caller, bool audiobook) {
    const AppState& state = app_state(req);
    const auto book_id = book_id_of(req);
    const auto body = co_await http::json_body<CoverFromUrlRequest>(req);
    co_await guard(state, caller, book_id, audiobook);
    // The address is the client's, so the state's remote URL policy goes along with it. Nothing is
    // fetched until the guard has passed.
    const CoverImage image =
        co_await svc::download_cover_with_fallback(state.db, remote_url_policy(state), body.url, work_for(req, caller));
    const auto blob = request_store(req, caller);
    co_await apply(state, *blob, book_id, image, audiobook);
    co_return response::message_response(audiobook ? "Audiobook cover updated from URL" : "Cover updated from URL");
}

runtime::Task<http::Response> regenerate(http::Request& req, const Caller& caller, bool audiobook) {
    const AppState& state = app_state(req);
    const auto book_id = book_id_of(req);
    co_await guard(state, caller, book_id, audiobook);
    // Taken before the picture here, unlike in upload and from_url: regenerate_from_book_file is
    // given the store as well, and the same one then receives the cover.
    const auto blob = request_store(req, caller);
    const CoverImage image = co_await svc::regenerate_from_book_file(state.db, *blob, book_id, work_for(req, caller));
    co_await apply(state, *blob, book_id, image, audiobook);
    co_return response::message_response(audiobook ? "Audiobook cover regenerated" : "Cover regenerated");
}

runtime::Task<http::Response> generate(http::Request& req, const Caller& caller, bool audiobook) {
    const AppState& state = app_state(req);
    const auto book_id = book_id_of(req);
    co_await guard(state, caller, book_id, audiobook);
    // Drawing takes the database and the book id but no store, so the store is asked for only
    // afterwards. The result is not const, because the ordinary cover is moved into the variant
    // while the audiobook one is cropped from it.
    auto drawn = co_await svc::render_custom_cover(state.db, book_id);
    // An audiobook cover is square: the top of the generated cover, where the title sits.
    const CoverImage image = audiobook ? svc::crop_to_square(drawn) : std::move(drawn);
    const auto blob = request_store(req, caller);
    co_await apply(state, *blob, book_id, image, audiobook);
    co_return response::message_response(audiobook ? "Custom audiobook cover generated" : "Custom cover generated");
}

// The shared course of the bulk operations: the reachable ids one after the other, each
// book's failure skipped, then one event for the books that changed.
template <class Source>
runtime::Task<std::size_t> for_each_book(const AppState& state, const core::blob::BlobStore& blob, const Caller& caller,
                                         const std::vector<std::int64_t>& ids,
                                         Source source) {
    // A book named again is drawn once.
    auto reachable = distinct_ids(co_await auth::filter_accessible_book_ids(state, caller.user_id, ids));
    // An administrator's ids pass the filter unchecked: ids of no live book are left out here,
    // so that nothing is stored for them.
    if (caller.is_admin && !reachable.empty()) {
        const auto live = co_await state.db.read([&](core::db::Connection& c) { return repo::book::find_by_ids(c, reachable); });
        // For the ids 7, 7, 9 with book 9 gone, distinct_ids leaves 7 and 9, the lookup finds only
        // 7, and one cover is made.
        std::erase_if(reachable, [&](std::int64_t id) {
            return std::none_of(live.begin(), live.end(), [id](const auto& book) { return book.id == id; });
        });
    }
    // An id enters this list only after its cover has been stored, so both the count and the event
    // speak of finished books alone.
    std::vector<std::int64_t> changed;
    const auto services = services_of(state, blob);
    bool abandoned = false;
    for (const auto book_id : reachable) {
        try {
            // Obtaining the picture sits inside the try along with storing it, so a failure in
            // either skips just this book. The picture lives for one pass of the loop, which keeps
            // pictures made per book from piling up in memory.
            const CoverImage image = co_await source(book_id);
            // The flag is fixed to false: bulk operations replace the ordinary cover and never the
            // audiobook one.
            co_await store(services, book_id, image, false);
            changed.push_back(book_id);
        } catch (const runtime::Cancelled&) {
            // The client is gone: the books not reached yet are left as they are.
            abandoned = true;
            // Leaving the loop instead of rethrowing lets the books already stored get their event
            // below, which cannot be awaited inside a handler.
            break;
        } catch (const std::exception&) {
            // One book's failure leaves the others to be done.
        }
    }
    // Counted before the move on the next line, after which the vector's size can no longer be
    // relied on.
    const auto count = changed.size();
    co_await svc::notify_cover_update(state.events, std::move(changed));
    // Raised again only after the event, so the caller still sees a cancelled request and not a
    // count.
    if (abandoned) throw runtime::Cancelled();
    co_return count;
}

}  // namespace

runtime::Task<void> ensure_cover_unlocked(const AppState& state, std::int64_t book_id, bool audiobook) {
    const auto row = co_await state.db.read(
        [book_id](core::db::Connection& c) { return repo::book_metadata::find_by_book_id(c, book_id); });
    if (!row) co_return;
    // Each lock covers its own kind only: with cover_locked set and audiobook_cover_locked clear,
    // an audiobook cover may still be replaced.
    if (!audiobook && row->cover_locked) throw ApiError::bad_request("Cover is locked");
    if (audiobook && row->audiobook_cover_locked) throw ApiError::bad_request("Audiobook cover is locked");
}

// The text " 12, +7,x,,-3" gives 12, 7 and -3: "x" and the empty piece are dropped. Order and
// duplicates are kept; for_each_book removes the duplicates later.
std::vector<std::int64_t> parse_book_id_list(std::string_view text) {
    // A UTF-8 byte order mark would otherwise stick to the first number and cause that id to be
    // dropped.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    // The bound includes the end, so "5," takes a second pass with start at 2, sees an empty last
    // piece and stops for want of a comma. Empty text makes one such pass and yields no ids.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        auto piece = text::trim_ascii_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // std::from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        // The whole piece must be consumed: "12a" stops at the "a" and is dropped, as is a number
        // outside the 64-bit range, which sets ec.
        if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) ids.push_back(id);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return ids;
}

// These wrappers are not coroutines themselves; they return the inner task, which keeps the
// references, so req and caller must live until that task is done.
runtime::Task<http::Response> upload_cover(http::Request& req, const Caller& caller) { return upload(req, caller, false); }
runtime::Task<http::Response> upload_audiobook_cover(http::Request& req, const Caller& caller) {
    return upload(req, caller, true);
}
runtime::Task<http::Response> cover_from_url(http::Request& req, const Caller& caller) { return from_url(req, caller, false); }
runtime::Task<http::Response> audiobook_cover_from_url(http::Request& req, const Caller& caller) {
    return from_url(req, caller, true);
}
runtime::Task<http::Response> regenerate_cover(http::Request& req, const Caller& caller) {
    return regenerate(req, caller, false);
}
runtime::Task<http::Response> regenerate_audiobook_cover(http::Request& req, const Caller& caller) {
    return regenerate(req, caller, true);
}
runtime::Task<http::Response> generate_custom_cover(http::Request& req, const Caller& caller) {
    return generate(req, caller, false);
}
runtime::Task<http::Response> generate_custom_audiobook_cover(http::Request& req, const Caller& caller) {
    return generate(req, caller, true);
}

runtime::Task<http::Response> search_covers(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = book_id_of(req);
    const auto body = co_await http::json_body<CoverFetchRequest>(req);
    // The search reads nothing of the book, but a book id the caller may not see is refused
    // like everywhere else under /books.
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // A title that is present wins over the ISBN, which is used only when the body has no title.
    const std::string text = body.title ? *body.title : body.isbn.value_or(std::string{});
    // With nothing to look for, the answer is an empty list and no search is sent out.
    if (text.empty()) co_return http::Response::json(200, "[]");
    const bool audiobook = body.cover_type && is_audiobook_kind(*body.cover_type);
    const metadata::providers::duckduckgo::DuckDuckGoProvider provider(state.config.metadata.endpoints);
    const auto found = co_await provider.search_covers(text, body.author, audiobook);
    co_return http::Response::json(200, json::write_json(found));
}

runtime::Task<http::Response> regenerate_covers(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto query = http::query<RegenerateCoversQuery>(req);
    require_edit_metadata(caller);
    const bool missing_only = query.missing_only.value_or(false);
    const auto ids =
        co_await state.db.read([missing_only](core::db::Connection& c) { return repo::book::find_live_ids(c, missing_only); });
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame.
    // for_each_book holds the lambda by value and awaits each task before the next, and the
    // captured locals outlive it because it is awaited here.
    const auto count = co_await for_each_book(state, *blob, caller, ids, [&](std::int64_t id) -> runtime::Task<CoverImage> {
        co_return co_await svc::regenerate_from_book_file(state.db, *blob, id, work_for(req, caller));
    });
    // The count is of covers actually stored: of ten ids with two failures, eight are reported.
    co_return response::message_response(missing_only ? fmt::format("Regenerated {} missing covers", count)
                                   : fmt::format("Regenerated covers for {} books", count));
}

runtime::Task<http::Response> bulk_regenerate_covers(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto body = co_await http::json_body<BulkBookIdsRequest>(req);
    require_edit_metadata(caller);
    // The returned count is not used, as the reply names no number.
    co_await for_each_book(state, *blob, caller, body.book_ids, [&](std::int64_t id) -> runtime::Task<CoverImage> {
        co_return co_await svc::regenerate_from_book_file(state.db, *blob, id, work_for(req, caller));
    });
    co_return response::message_response("Covers regenerated for selected books");
}

runtime::Task<http::Response> bulk_generate_custom_covers(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto body = co_await http::json_body<BulkBookIdsRequest>(req);
    require_edit_metadata(caller);
    // Drawing needs only the database; the store passed to for_each_book is where the finished
    // covers go.
    co_await for_each_book(state, *blob, caller, body.book_ids, [&](std::int64_t id) -> runtime::Task<CoverImage> {
        co_return co_await svc::render_custom_cover(state.db, id);
    });
    co_return response::message_response("Custom covers generated for selected books");
}

runtime::Task<http::Response> bulk_upload_cover(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    http::Multipart form(req);
    require_edit_metadata(caller);
    // Declared outside the try so that a picture already spooled can still be discarded when a
    // later field fails.
    std::optional<service::ingest::SpooledFile> file;
    std::vector<std::int64_t> ids;
    std::exception_ptr failure;
    try {
        // Unlike a single-book upload, this reads the form to its end, since "bookIds" may come
        // before or after "file".
        while (auto field = co_await next_cover_field(form)) {
            if (field->name() == "file") {
                auto spooled = co_await spool_file_field(req, caller, *field);
                // The last "file" wins. The exchange puts the new picture in place before the old
                // one is discarded, so if discarding throws, the cleanup below still finds the new
                // one.
                auto replacing = discard_spooled_picture(std::exchange(file, std::move(spooled)));
                co_await std::move(replacing);
            } else if (field->name() == "bookIds") {
                std::string text;
                try {
                    text = co_await field->text();
                } catch (const http::MultipartError& e) {
                    throw ApiError::bad_request(fmt::format("Failed to read bookIds: {}", e.what()));
                }
                // Assigned, not appended: "1,2" followed by a second field "3" leaves only 3.
                ids = parse_book_id_list(text);
            }
        }
    } catch (...) {
        // Kept for later because the cleanup must be awaited, which a handler does not allow.
        failure = std::current_exception();
    }
    if (failure) {
        auto removal = discard_spooled_picture(std::move(file));
        co_await std::move(removal);
        std::rethrow_exception(failure);
    }
    if (!file) throw ApiError::bad_request("No file provided");
    // Decoded once, outside the per-book try, so a picture that fails to decode ends the request
    // before any book is touched.
    const auto decoded = co_await decode_spooled_picture(std::move(*file), work_for(req, caller));
    // Each CoverImage made below carries this pointer, not a copy of the picture, so decoded must
    // stay alive until for_each_book has finished.
    const auto* shared = &decoded;
    co_await for_each_book(state, *blob, caller, ids, [shared](std::int64_t) -> runtime::Task<CoverImage> { co_return shared; });
    co_return response::message_response("Cover uploaded for selected books");
}

}  // namespace folioark::api::covers
