/*
 * Three handlers check that the caller may use the book, then answer 200 with a JSON record or the
 * literal null. The read and the edit both end in read_comic, which assembles the stored answer on
 * the connection it is given, so an edit can return its result from within its own write. The
 * archive route uses no comic row: it picks one file of the book, runs the extractor on a local
 * copy and fills a different record. The FOLIOARK_COMIC lists drive the member-by-member copies,
 * so an entry added to a list must exist on both sides of each copy.
 */
#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/comic_metadata/records.hpp"
#include "api/comic_metadata/routes.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/comic_metadata.hpp"
#include "core/repository/metadata_bounds.hpp"
#include "media/processor/media_processor.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/file_work.hpp"
#include "platform/text/ascii.hpp"
#include "service/content/content_resolver.hpp"

namespace folioark::api::comic_metadata {

namespace {

namespace repo = core::repository::comic_metadata;
using core::db::Connection;

// The comic row decides: without one the result is empty and the name lists are not looked up.
// Everything is read on the caller's connection, which lets the edit call this before its write
// ends.
std::optional<ComicMetadataResponse> read_comic(Connection& c, std::int64_t book_id) {
    const auto row = repo::find_by_book_id(c, book_id);
    if (!row) return std::nullopt;
    ComicMetadataResponse r;
    r.book_id = book_id;
// Each list entry becomes one assignment between members of the same name. The macro is undefined
// right after use because records.hpp gives the same name another body.
#define FOLIOARK_CR_VALUE(member, camel, type) r.member = row->member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CR_VALUE)
#undef FOLIOARK_CR_VALUE
#define FOLIOARK_CR_LOCK(lock, camel) r.lock = row->lock;
    FOLIOARK_COMIC_RESPONSE_LOCKS(FOLIOARK_CR_LOCK)
#undef FOLIOARK_CR_LOCK
    for (auto& e : repo::find_characters(c, book_id)) r.characters.push_back(std::move(e.name));
    for (auto& e : repo::find_teams(c, book_id)) r.teams.push_back(std::move(e.name));
    for (auto& e : repo::find_locations(c, book_id)) r.locations.push_back(std::move(e.name));
    for (auto& m : repo::find_creator_mappings(c, book_id)) {
        auto name = repo::find_creator_name(c, m.creator_id);
        // One entry per mapping, so a creator credited in two roles appears twice, each time with
        // that mapping's id. A mapping whose creator name is not found is left out instead of
        // being answered with a blank name.
        if (name) r.creators.push_back({m.id, std::move(*name), std::move(m.role)});
    }
    return r;
}

// The request's texts and lists as an update payload, for the bounds every metadata edit keeps.
std::optional<std::string> bounds_violation(const ComicMetadataUpdateRequest& body) {
    core::repository::ComicMetadataUpdatePayload given;
#define FOLIOARK_CB_VALUE(member, camel, type) given.member = body.member;
    FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CB_VALUE)
#undef FOLIOARK_CB_VALUE
    given.characters = body.characters;
    given.teams = body.teams;
    given.locations = body.locations;
    if (body.creators) {
        // Engaging the list before filling it keeps an empty list distinct from one that was not
        // sent.
        given.creators.emplace();
        for (const auto& p : *body.creators) given.creators->emplace_back(p.name, p.role);
    }
    return core::repository::metadata_bounds::comic_violation(given);
}

std::string answer_of(const std::optional<ComicMetadataResponse>& r) { return r ? json::write_json(*r) : std::string("null"); }

// The extension that decides whether the archive is read: lower-cased, none for hidden names.
std::string extension_of(std::string_view name) {
    // "a/Vol.1.CBZ" is cut to "Vol.1.CBZ", whose last dot gives "cbz". In ".cbz" the dot is at 0,
    // so there is no extension; a directory's dots do not count because the path is cut first.
    const auto slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return text::ascii_lower(name.substr(dot + 1));
}

}  // namespace

runtime::Task<http::Response> get_comic_metadata(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto found = co_await state.db.read([book_id](Connection& c) { return read_comic(c, book_id); });
    co_return http::Response::json(200, answer_of(found));
}

runtime::Task<http::Response> update_comic_metadata(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    auto body = co_await http::json_body<ComicMetadataUpdateRequest>(req);
    // The route table leaves this permission to the handler, so this call is the gate for the
    // edit. It runs after the body is parsed, so an unreadable body is reported before a missing
    // permission.
    require_edit_metadata(caller);
    if (auto refused = bounds_violation(body)) throw core::ApiError::bad_request(*refused);
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // The lambda may hold body by reference because body lives in this coroutine's frame, which
    // outlasts the awaited write.
    const auto stored = co_await state.db.write([book_id, &body](Connection& c) {
        // Administrators pass the access check for any id: an id of no book is still unknown,
        // not a failed reference.
        if (!core::repository::book::find_by_id(c, book_id)) throw core::ApiError::not_found("Book not found");
        repo::ComicMetadataValues values;
// Values are passed on as sent, a left-out one as empty. For locks, left out, null and false all
// become false.
#define FOLIOARK_CU_VALUE(member, camel, type) values.member = body.member;
        FOLIOARK_COMIC_METADATA_VALUES(FOLIOARK_CU_VALUE)
#undef FOLIOARK_CU_VALUE
#define FOLIOARK_CU_LOCK(lock, camel) values.lock = body.lock.value_or(false);
        FOLIOARK_COMIC_METADATA_LOCKS(FOLIOARK_CU_LOCK)
#undef FOLIOARK_CU_LOCK
        repo::upsert(c, book_id, values);
        // Lists differ from values: one not sent leaves its stored names alone, while an empty one
        // is still handed to the replace call. With "characters" as [] and "teams" as null, only
        // the characters are replaced.
        if (body.characters) repo::replace_characters(c, book_id, *body.characters);
        if (body.teams) repo::replace_teams(c, book_id, *body.teams);
        if (body.locations) repo::replace_locations(c, book_id, *body.locations);
        if (body.creators) {
            std::vector<repo::CreatorPair> pairs;
            for (const auto& p : *body.creators) pairs.emplace_back(p.name, p.role);
            repo::replace_creators(c, book_id, pairs);
        }
        // Read after the replacements, so the answer shows the creator mappings with the ids they
        // have now.
        return read_comic(c, book_id);
    });
    co_return http::Response::json(200, answer_of(stored));
}

runtime::Task<http::Response> get_comicinfo_metadata(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto files =
        co_await state.db.read([book_id](Connection& c) { return core::repository::book_file::find_by_book(c, book_id); });
    if (files.empty() || !state.blob) co_return http::Response::json(200, "null");
    // The file with the lowest id stands for the book, whatever order the rows came in: of ids 9,
    // 4 and 7 it is 4. Only that file is considered, so a cbz with a higher id is not tried when
    // the first one is of another kind.
    const auto* first = &files.front();
    for (const auto& f : files) {
        if (f.id < first->id) first = &f;
    }
    const auto extension = extension_of(first->file_name);
    if (extension != "cbz" && extension != "cb7") co_return http::Response::json(200, "null");
    // Kept in a local for the rest of the request, since processor is a pointer looked up in this
    // registry and is used across the awaits below.
    auto registry = std::make_shared<folioark::media::processor::ProcessorRegistry>(folioark::media::processor::build_registry());
    const auto* processor = folioark::media::processor::lookup(*registry, "CBX");
    if (!processor) co_return http::Response::json(200, "null");
    std::optional<folioark::media::processor::ExtractedMetadata> extracted;
    std::string failure;
    try {
        const auto path = co_await service::content::resolve_local_file(*blob, *first);
        // Read from the cache copy: a title taken from a file name is the book file's own.
        auto extracting = folioark::media::processor::run_extract_metadata(*processor, path, first->file_name,
                                                                                runtime::FileWorkFor(req.client_gone(), caller.user_id));
        extracted = co_await std::move(extracting);
    } catch (const runtime::Cancelled&) {
        // This handler and the next must stand before the general one. Caught there, a cancelled
        // request or busy file workers would be logged as a failed extraction and answered with
        // null.
        throw;
    } catch (const runtime::FileWorkBusy&) {
        throw;
    } catch (const std::exception& e) {
        // Failing to obtain the local copy ends here too, as it is inside the same try.
        failure = e.what();
    }
    if (!extracted) {
        log::warn("folioark_api::comic_metadata", "Failed to extract ComicInfo.xml metadata",
                  {{"book_id", book_id}, {"error", failure}});
        co_return http::Response::json(200, "null");
    }
    ComicInfoMetadataDto dto;
    auto& m = *extracted;
    dto.title = m.title;
    dto.subtitle = m.subtitle;
    dto.publisher = m.publisher;
    dto.published_date = m.published_date;
    dto.description = m.description;
    dto.series_name = m.series_name;
    // The record holds a float: 1.5 stays exact, 1.1 becomes the nearest float.
    if (m.series_number) dto.series_number = static_cast<float>(*m.series_number);
    dto.isbn13 = m.isbn_13;
    dto.isbn10 = m.isbn_10;
    dto.page_count = m.page_count;
    dto.language = m.language;
    // An empty list leaves its optional unset, so the answer drops the key instead of showing [].
    if (!m.authors.empty()) dto.authors = m.authors;
    if (!m.categories.empty()) dto.categories = m.categories;
    if (!m.tags.empty()) dto.tags = m.tags;
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::comic_metadata
