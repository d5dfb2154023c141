// The ISBN check: which of a list of ISBNs, in any notation, the caller's catalogue already
// holds, so that a client can skip them before adding books from a list or a scan.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/handlers.hpp"
#include "api/books/isbn.hpp"
#include "api/books/records.hpp"
#include "api/books/write_records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_isbn.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace folioark::api::books {

using core::ApiError;

// Walks the text by code point but copies the original bytes, so multi-byte characters stay whole
// until the upper-casing at the end. For example "0-8044-2957-x" becomes "080442957X", and a text
// of hyphens and blanks alone becomes empty.
std::string normalise_isbn(std::string_view isbn) {
    std::string kept;
    kept.reserve(isbn.size());
    std::size_t i = 0;
    while (i < isbn.size()) {
        const std::size_t start = i;
        const int cp = text::next_code_point(isbn, i);
        // A negative value is no code point, so it is not cast; its bytes are kept like those of
        // an ordinary character.
        if (cp == '-' || (cp >= 0 && text::is_white_space(static_cast<char32_t>(cp)))) continue;
        kept.append(isbn.substr(start, i - start));
    }
    return text::to_upper(kept);
}

runtime::Task<http::Response> check_isbns(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<IsbnCheckRequest>(req);
    // The route takes at most max_isbns_per_check, counted as sent: the bound keeps the
    // statements a request can cause small, so a longer list is refused whole.
    if (body.library_id) co_await auth::check_library_access(state, caller.user_id, *body.library_id);
    const auto scope = co_await auth::accessible_library_ids(state, caller.user_id);

    std::vector<std::string> wanted;
    wanted.reserve(body.isbns.size());
    for (const auto& isbn : body.isbns) {
        auto normal = normalise_isbn(isbn);
        // Entries with nothing left after normalising are dropped, since they name no ISBN to look
        // up.
        if (!normal.empty()) wanted.push_back(std::move(normal));
    }
    // std::unique removes neighbours only, hence the sort. Without this step, one ISBN sent in two
    // notations could land in two batches and report the same book twice.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::vector<IsbnMatchDto> matches;
    // A caller who can reach no library skips the lookup and gets an empty list. The order of the
    // test matters: library_ids is dereferenced only when the scope is restricted.
    if (!wanted.empty() && (scope.unrestricted() || !scope.library_ids->empty())) {
        matches = co_await state.db.read([&](core::db::Connection& c) {
            std::optional<std::span<const std::int64_t>> libraries;
            // Left unset for an unrestricted caller, so "no limit" stays distinct from an empty
            // list. The span points into scope, which outlives the awaited read.
            if (!scope.unrestricted()) libraries = std::span<const std::int64_t>(*scope.library_ids);
            std::vector<IsbnMatchDto> out;
            for (std::size_t i = 0; i < wanted.size(); i += isbn_batch_size) {
                // The last batch is cut to what remains: 1,200 distinct ISBNs go out as 500, 500
                // and 200.
                const std::span<const std::string> batch(wanted.data() + i, std::min(isbn_batch_size, wanted.size() - i));
                const std::unordered_set<std::string_view> in_batch(batch.begin(), batch.end());
                for (auto& hit : core::repository::book_isbn::find_by_normalised_isbns(c, batch, body.library_id, libraries)) {
                    // A hit can carry two ISBNs although just one was asked for, so each is
                    // reported only if this batch holds it. A book whose ISBN-13 and ISBN-10 were
                    // both sent gives two entries.
                    if (hit.isbn_13 && in_batch.contains(*hit.isbn_13)) out.push_back({*hit.isbn_13, hit.book_id});
                    if (hit.isbn_10 && in_batch.contains(*hit.isbn_10)) out.push_back({*hit.isbn_10, hit.book_id});
                }
            }
            return out;
        });
    }

    std::vector<std::int64_t> ids;
    ids.reserve(matches.size());
    for (const auto& m : matches) ids.push_back(m.book_id);
    // Library scope alone does not settle visibility, so the matches are narrowed again book by
    // book before they are answered.
    const auto visible = co_await auth::filter_accessible_book_ids(state, caller.user_id, ids);
    const std::unordered_set<std::int64_t> kept(visible.begin(), visible.end());
    IsbnCheckResponse answer;
    for (auto& m : matches) {
        if (kept.contains(m.book_id)) answer.existing.push_back(std::move(m));
    }
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::books
