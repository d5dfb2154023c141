/*
 * Serves a list of row ids as a streamed JSON array through one shared Listing, whose cursor and
 * bracket flags carry over from piece to piece. streamed_array claims the pages, awaits the first
 * piece, then gives the stream a closure that returns that piece and afterwards calls piece()
 * until it yields nothing. The closure's shared_ptr keeps the Listing and its database handle
 * alive once streamed_array has returned.
 */
#include "api/response/streamed_list.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace folioark::api::response {

namespace {

struct Listing {
    // A size of 0 becomes 1, since with 0 neither loop of piece() would run and a non-empty list
    // would end without any text.
    Listing(core::db::Database database, std::vector<std::int64_t> row_ids, AppendRow append_row, std::size_t bytes)
        : db(std::move(database)), ids(std::move(row_ids)), append(std::move(append_row)),
          piece_bytes(std::max<std::size_t>(bytes, 1)) {}

    core::db::Database db;
    std::vector<std::int64_t> ids;
    AppendRow append;
    std::size_t piece_bytes;
    std::size_t next = 0;
    bool opened = false;
    bool closed = false;
    std::optional<std::string> first;

    // The next piece: rows from `next` until the piece is full, then the closing bracket.
    runtime::Task<std::optional<std::string>> piece() {
        std::string out;
        while (next < ids.size() && out.size() < piece_bytes) {
            co_await db.read([this, &out](core::db::Connection& c) {
                while (next < ids.size() && out.size() < piece_bytes) {
                    // The separator goes in before the row is known to exist, so a gone row is
                    // undone by cutting back to here: rows a, gone, c give [a,c.
                    const std::size_t mark = out.size();
                    out += opened ? ',' : '[';
                    if (append(c, ids[next++], out)) {
                        opened = true;
                    } else {
                        out.resize(mark);
                    }
                }
            });
        }
        if (next == ids.size() && !closed) {
            closed = true;
            out += opened ? "]" : "[]";
        }
        if (out.empty()) co_return std::nullopt;
        co_return out;
    }
};

}  // namespace

runtime::Task<http::Response> streamed_array(core::db::Database db, std::vector<std::int64_t> ids, AppendRow append,
                                             std::size_t piece_bytes) {
    db.keep_pages();
    auto listing = std::make_shared<Listing>(std::move(db), std::move(ids), std::move(append), piece_bytes);
    listing->first = co_await listing->piece();
    http::StreamBody body;
    body.next = [listing]() -> runtime::Task<std::optional<std::string>> {
        if (listing->first) co_return std::exchange(listing->first, std::nullopt);
        co_return co_await listing->piece();
    };
    co_return http::Response::stream(200, std::move(body), "application/json");
}

}  // namespace folioark::api::response
