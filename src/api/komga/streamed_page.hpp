#pragma once
// A Komga page whose records grow with the catalogue (the series listing, a series' books, the
// book listing; paged or unpaged), sent in pieces as it is read by the record piece writer
// (api/response/record_pieces.hpp): the handler finds where the records come from (the ids of
// a series' books, the rows of a page, where a walk of the series index starts), and each piece
// builds records a few at a time against the catalogue as it is then, until it holds about
// 256 KiB. So the answer holds its keys and one piece, never the page, however large its
// records are. A record whose rows are gone since the keys were read is left out, and the page
// fields, written after the content, count the records the answer actually sent. The answer is
// the page the client always read: its members in byte order (`content` first), each record as
// json_answer writes it, cleaned on request.
//
// The listing's route is heavy: its pages are claimed before the head and its first piece is
// read under the route's own heavy read, so a refusal or a failure there is still answered
// with its status; each later piece waits for a heavy read in the caller's share, in turn, and
// is never refused.

#include "api/app/app_state.hpp"
#include "api/komga/protocol.hpp"
#include "api/response/record_pieces.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/write.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace folioark::api::komga {

// The page fields of the answer once `sent` records have gone out, as the whole page holds
// them (its content empty).
using PageFields = std::function<nlohmann::json(std::int64_t sent)>;

// The fields of `unpaged=true`: one page from 0 holding every record sent.
PageFields unpaged_fields();
// The fields of the page `paging` of a listing of `total` records.
PageFields paged_fields(const Paging& paging, std::int64_t total);

// A record's JSON text as json_answer writes it (the text the piece writer takes).
template <class T>
std::string answer_text(const T& record, bool clean) {
    return json::write_json(answer_value(json::write_json(record), clean));
}

// The page of `records` records (`texts` gives those at a run of positions, each empty when its
// key is no longer one of the answer's). Throws runtime::ServerBusy past the shares of pages
// kept (429 or 503, before the head).
runtime::Task<http::Response> streamed_page(const http::Request& req, std::size_t records, response::RecordTexts texts,
                                            PageFields fields, bool clean);

}  // namespace folioark::api::komga
