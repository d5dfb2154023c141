#pragma once
// A Komga page whose records grow with the catalogue (the series listing, a series' books, the
// book listing; paged or unpaged), sent in pieces as it is read. The handler finds where the
// records come from (the keys of the rows in order, or where a walk of an index starts); each
// piece then builds records one at a time, in one read transaction, until it holds about
// `piece_bytes` of JSON, while the client takes the pieces before it: the answer holds its
// keys, one record being built and one piece, never the page, however large its records are. A
// record whose rows are gone since the keys were read is left out, and the page fields,
// written after the content, count the records the answer actually sent. The answer is the page
// the client always read: its members in byte order (`content` first), each record as
// json_answer writes it, cleaned on request.
//
// The listing's route is heavy: its claim on the pages read after its handler ends
// (Database::keep_pages) is taken here, before the head, and the first piece is read under the
// route's own heavy read, so a refusal or a failure there is still answered with its status;
// each later piece waits for a heavy read in the caller's share, in turn, and is never refused.

#include "api/app/app_state.hpp"
#include "api/komga/protocol.hpp"
#include "core/db/connection.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/write.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace folioark::api::komga {

inline constexpr std::size_t page_piece_bytes = 256 * 1024;

// Reads the list's next key on a connection inside a read transaction: false at the end of the
// list; otherwise true, with `record` set to the key's record as its JSON text, or left empty
// for a key whose rows are gone. Called again and again, one key after the other.
using NextRecord = std::function<bool(core::db::Connection& c, std::string& record)>;

// The page fields of the answer once `sent` records have gone out, as the whole page holds
// them (its content empty).
using PageFields = std::function<nlohmann::json(std::int64_t sent)>;

// The fields of `unpaged=true`: one page from 0 holding every record sent.
PageFields unpaged_fields();
// The fields of the page `paging` of a listing of `total` records.
PageFields paged_fields(const Paging& paging, std::int64_t total);

// Throws runtime::ServerBusy past the shares of pages kept (429 or 503, before the head).
runtime::Task<http::Response> streamed_page(const http::Request& req, NextRecord next, PageFields fields, bool clean,
                                            std::size_t piece_bytes = page_piece_bytes);

// The NextRecord of `read(c)`, which answers nothing at the end of the list, else the next key's
// record (a struct with its JSON declaration), or an empty one for a key whose rows are gone: a
// record is written as json_answer writes it.
template <class F>
NextRecord json_records(F read) {
    return [read = std::move(read)](core::db::Connection& c, std::string& record) mutable {
        auto next = read(c);
        if (!next) return false;
        if (*next) record = json::write_json(**next);
        return true;
    };
}

}  // namespace folioark::api::komga
