#pragma once
// The Komga page of a listing that grows with the catalogue (an unpaged listing of series or
// of a series' books), sent in pieces as it is read. The handler reads the keys of the rows in
// order (a request holds them and one piece, never the records); each piece then reads batches
// of records in turn, each batch in one read transaction, until it holds about `piece_bytes`
// of JSON, while the client takes the pieces before it. A record whose rows are gone since the
// keys were read is left out, and the page fields, written after the content, count the
// records the answer actually sent. The answer is the page the client always read: its members
// in byte order (`content` first), each record as json_answer writes it, cleaned on request.
//
// The listing's route is heavy: its claim on the pages read after its handler ends
// (Database::keep_pages) is taken here, before the head, and the first piece is read under the
// route's own heavy read, so a refusal or a failure there is still answered with its status;
// each later batch waits for a heavy read in the caller's share, in turn, and is never refused.

#include "api/app/app_state.hpp"
#include "core/db/connection.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/write.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace folioark::api::komga {

inline constexpr std::size_t page_piece_bytes = 256 * 1024;

// The records of the keys `first` .. `first + count - 1`, each as its JSON text, read on a
// connection inside one read transaction; a key whose rows are gone gives no record.
using ReadRecords = std::function<std::vector<std::string>(core::db::Connection& c, std::size_t first, std::size_t count)>;

// `keys` keys read `per_batch` at a time. Throws runtime::ServerBusy past the shares of pages
// kept (429 or 503, before the head).
runtime::Task<http::Response> streamed_unpaged_page(const http::Request& req, std::size_t keys, std::size_t per_batch,
                                                    ReadRecords read, bool clean,
                                                    std::size_t piece_bytes = page_piece_bytes);

// The batch reader of streamed_unpaged_page for one that builds records: `read(c, first, count)`
// answers a vector of them, each written as json_answer writes it.
template <class F>
ReadRecords json_records(F read) {
    return [read = std::move(read)](core::db::Connection& c, std::size_t first, std::size_t count) mutable {
        auto records = read(c, first, count);
        std::vector<std::string> texts;
        texts.reserve(records.size());
        for (const auto& record : records) texts.push_back(json::write_json(record));
        return texts;
    };
}

}  // namespace folioark::api::komga
