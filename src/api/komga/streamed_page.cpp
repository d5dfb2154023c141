#include "api/komga/streamed_page.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace folioark::api::komga {

namespace {

constexpr std::string_view opening = "{\"content\":[";

struct PageStream {
    SharedState state;
    NextRecord next;
    PageFields fields;
    bool clean = false;
    std::size_t piece_bytes = page_piece_bytes;
    std::int64_t sent = 0;
    bool ended = false;
    bool closed = false;
    std::optional<std::string> first;

    // The page members after `content`, as the whole page writes them: `,"empty":...}`.
    std::string fields_after_content() const {
        nlohmann::json page = fields(sent);
        page.erase("content");
        if (clean) clean_json(page);
        std::string text = json::write_json(page);
        text.front() = ',';
        return text;
    }

    // The next piece: records until the piece is full or the list ends, then the page fields.
    runtime::Task<std::optional<std::string>> piece() {
        std::string out;
        if (!ended) {
            co_await state->db.heavy_read([this, &out](core::db::Connection& c) {
                c.transaction(
                    [&](core::db::Connection& t) {
                        std::string record;
                        while (out.size() < piece_bytes) {
                            record.clear();
                            if (!next(t, record)) {
                                ended = true;
                                return;
                            }
                            if (record.empty()) continue;
                            out += sent++ == 0 ? opening : std::string_view(",");
                            out += json::write_json(answer_value(record, clean));
                        }
                    },
                    core::db::TransactionMode::Deferred);
            });
        }
        if (ended && !closed) {
            closed = true;
            if (sent == 0) {
                // Nothing sent: the whole page, whose `content` a cleaned answer leaves out.
                nlohmann::json page = fields(0);
                if (clean) clean_json(page);
                out = json::write_json(page);
            } else {
                out += "]" + fields_after_content();
            }
        }
        if (out.empty()) co_return std::nullopt;
        co_return out;
    }
};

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
        page.number_of_elements = sent;
        page.empty = sent == 0;
        return page_value(page);
    };
}

runtime::Task<http::Response> streamed_page(const http::Request& req, NextRecord next, PageFields fields, bool clean,
                                            std::size_t piece_bytes) {
    const AppState& state = app_state(req);
    state.db.keep_pages();
    auto stream = std::make_shared<PageStream>();
    stream->state = shared_app_state(req);
    stream->next = std::move(next);
    stream->fields = std::move(fields);
    stream->clean = clean;
    stream->piece_bytes = std::max<std::size_t>(piece_bytes, 1);
    stream->first = co_await stream->piece();
    http::StreamBody body;
    body.next = [stream]() -> runtime::Task<std::optional<std::string>> {
        if (stream->first) co_return std::exchange(stream->first, std::nullopt);
        co_return co_await stream->piece();
    };
    co_return http::Response::stream(200, std::move(body), "application/json");
}

}  // namespace folioark::api::komga
