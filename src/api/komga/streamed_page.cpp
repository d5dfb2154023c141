/*
 * Builds a page answer whose count fields come last, because the count is known only once the
 * records are written. streamed_page gives the piece writer an opening and a closing. The closing
 * passes the number written to the PageFields function and joins the result to the content array.
 */
#include "api/komga/streamed_page.hpp"

#include <utility>

namespace folioark::api::komga {

namespace {

constexpr std::string_view opening = "{\"content\":[";

template <class T>
nlohmann::json page_value(const KomgaPage<T>& page) {
    return answer_value(json::write_json(page), false);
}

}  // namespace

PageFields unpaged_fields() {
    return [](std::int64_t sent) { return page_value(unpaged_page_of<nlohmann::json>(sent)); };
}

PageFields paged_fields(const Paging& paging, std::int64_t total) {
    return [paging, total](std::int64_t sent) {
        auto page = make_page(std::vector<nlohmann::json>{}, paging, total);
        // With 20 keys read and 2 records gone since, this says 18, while `total` stays as
        // counted.
        page.number_of_elements = sent;
        page.empty = sent == 0;
        return page_value(page);
    };
}

runtime::Task<http::Response> streamed_page(const http::Request& req, std::size_t records, response::RecordTexts texts,
                                            PageFields fields, bool clean) {
    response::RecordFrame frame;
    frame.open = std::string(opening);
    frame.closing = [fields = std::move(fields), clean](std::size_t written, std::string& out) {
        nlohmann::json page = fields(static_cast<std::int64_t>(written));
        // If an earlier piece already took the opening away, `out` differs from it, and even an
        // empty page must be closed by the lines below.
        if (written == 0 && out == opening) {
            // Nothing sent, so nothing but the opening went out, in this piece: the whole page
            // instead, whose `content` a cleaned answer leaves out.
            if (clean) clean_json(page);
            out = json::write_json(page);
            return;
        }
        page.erase("content");
        if (clean) clean_json(page);
        std::string rest = json::write_json(page);
        // The object's first brace becomes the comma after the array: {"a":1} is appended as
        // ,"a":1} and its last brace closes the page.
        rest.front() = ',';
        out += ']';
        out += rest;
    };
    response::RecordPieces pieces(records, std::move(texts), std::move(frame));
    co_return co_await response::record_answer(app_state(req).db, std::move(pieces));
}

}  // namespace folioark::api::komga
