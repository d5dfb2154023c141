#pragma once
// A JSON array of kept records answered piece by piece, whatever its length: the ids of its
// rows, in the answer's order, are read first (a request holds them and one piece, never the
// rows), then each piece is read in one reader trip, row by row, until it holds about
// `piece_bytes` of JSON, while the client takes the pieces before it. The first piece is read
// before the head goes out, so a failure there is still answered with its status; a row removed
// since the ids were read is left out. The answer is the array the client expects, unchanged.
//
// Such a list grows with its owner's history, so its route is heavy: `db` is the route's heavy
// read, whose claim on the pages read after its handler ends (Database::keep_pages) is taken
// here, before the head, and the pieces then wait their turn for a reader rather than fail.

#include "core/db/database.hpp"
#include "platform/http/response.hpp"
#include "platform/json/write.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace folioark::api::response {

inline constexpr std::size_t streamed_piece_bytes = 256 * 1024;

// Appends the JSON of the row `id` to `out` and returns true, or returns false when the row is
// no longer one of the list's (removed, or no longer the caller's).
using AppendRow = std::function<bool(core::db::Connection& c, std::int64_t id, std::string& out)>;

// Throws runtime::ServerBusy past the shares of pages kept (429 or 503, before the head).
runtime::Task<http::Response> streamed_array(core::db::Database db, std::vector<std::int64_t> ids, AppendRow append,
                                             std::size_t piece_bytes = streamed_piece_bytes);

// The rows of one user and one book, found by id and written as `to_dto` makes them: a row that
// is gone, or is another user's or book's now, is left out.
template <class Row, class Dto>
AppendRow own_rows_of_book(std::optional<Row> (*find)(core::db::Connection&, std::int64_t), Dto (*to_dto)(Row),
                           std::int64_t user_id, std::int64_t book_id) {
    return [find, to_dto, user_id, book_id](core::db::Connection& c, std::int64_t id, std::string& out) {
        auto row = find(c, id);
        if (!row || row->user_id != user_id || row->book_id != book_id) return false;
        json::append_json(out, to_dto(std::move(*row)));
        return true;
    };
}

}  // namespace folioark::api::response
