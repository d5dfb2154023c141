// Book deletion: the live books named in `ids` leave the catalogue for good, with the stored
// objects of their own files and their covers (service::books::delete_books); the handler
// answers, announces and audits.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/records.hpp"
#include "api/books/query_records.hpp"
#include "core/repository/audit_log.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/books/book_deletion.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace folioark::api::books {

namespace repo = core::repository;

namespace {

constexpr std::string_view kDeletionTarget = "folioark_api::books";

// A piece of `ids`: Unicode blanks trimmed, then an optional sign and decimal digits only.
std::optional<std::int64_t> parse_id_piece(std::string_view piece) {
    piece = text::trim(piece);
    bool plus = false;
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        plus = true;
    }
    if (piece.empty() || (plus && piece.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Every piece between commas that reads as an id; the others are dropped without error.
std::vector<std::int64_t> parse_delete_ids(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        if (auto id = parse_id_piece(text.substr(start, comma == std::string_view::npos ? comma : comma - start))) {
            out.push_back(*id);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string audit_description(const std::vector<std::int64_t>& ids) {
    return fmt::format("Deleted {} book(s): [{}]", ids.size(), fmt::join(ids, ", "));
}

}  // namespace

runtime::Task<http::Response> delete_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto query = http::query<DeleteBooksQuery>(req);
    auto requested = parse_delete_ids(query.ids);
    http::check_distinct_list(req, "ids", requested);

    const auto working_set =
        co_await state.db.read([&requested](core::db::Connection& c) { return find_books_by_ids(c, requested); });
    std::vector<std::int64_t> ids;
    ids.reserve(working_set.size());
    for (const auto& b : working_set) ids.push_back(b.id);
    if (!ids.empty()) co_await auth::require_books_access(state, caller.user_id, ids);

    // Who may hear of each removed book is read while the rows still exist.
    std::map<std::int64_t, std::vector<std::int64_t>> by_library;
    for (const auto& b : working_set) by_library[b.library_id].push_back(b.id);
    std::vector<stomp::events::BookAudience> removals;
    for (auto& [library_id, book_ids] : by_library) {
        auto reading = state.events.book_audience(library_id, std::move(book_ids));
        removals.push_back(co_await std::move(reading));
    }

    auto deleting = service::books::delete_books(state.db, blob, ids);
    // The books are gone either way; those some of whose objects the store kept are named, so
    // that the caller knows the space was not given back (the orphan collection retries).
    const std::vector<std::int64_t> kept = co_await std::move(deleting);

    for (auto& audience : removals) {
        auto sending = state.events.notify_books_removed(std::move(audience), caller.user_id);
        co_await std::move(sending);
    }

    const repo::AuditEntry entry{caller.user_id, caller.username, "BOOK_DELETED", std::string("Book"), std::nullopt,
                                 audit_description(ids), std::nullopt, std::nullopt};
    auto auditing = repo::audit_log::record(state.db, entry, kDeletionTarget);
    co_await std::move(auditing);

    co_return http::Response::json(200, json::write_json(DeleteBooksResponse{ids, kept}));
}

}  // namespace folioark::api::books
