#include "api/komga/streamed_page.hpp"

#include "api/komga/protocol.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace folioark::api::komga {

namespace {

constexpr std::string_view opening = "{\"content\":[";

// The page members after `content` for `sent` records, as the whole page would write them:
// `,"empty":...}`.
std::string page_fields_after_content(std::int64_t sent, bool clean) {
    nlohmann::json fields = answer_value(json::write_json(unpaged_page_of<nlohmann::json>(sent)), false);
    fields.erase("content");
    if (clean) clean_json(fields);
    std::string text = json::write_json(fields);
    text.front() = ',';
    return text;
}

struct PageStream {
    SharedState state;
    std::size_t keys = 0;
    std::size_t per_batch = 1;
    ReadRecords read;
    bool clean = false;
    std::size_t piece_bytes = page_piece_bytes;
    std::size_t next = 0;
    std::int64_t sent = 0;
    bool closed = false;
    std::optional<std::string> first;

    // The next piece: batches from `next` until the piece is full, then the page fields.
    runtime::Task<std::optional<std::string>> piece() {
        std::string out;
        while (next < keys && out.size() < piece_bytes) {
            const std::size_t from = next;
            const std::size_t count = std::min(per_batch, keys - from);
            next += count;
            const auto records = co_await state->db.heavy_read([this, from, count](core::db::Connection& c) {
                return c.transaction([&](core::db::Connection& t) { return read(t, from, count); },
                                     core::db::TransactionMode::Deferred);
            });
            for (const auto& record : records) {
                if (sent++ == 0) out += opening;
                else out += ',';
                out += json::write_json(answer_value(record, clean));
            }
        }
        if (next == keys && !closed) {
            closed = true;
            // Nothing sent: the whole page, whose `content` a cleaned answer leaves out.
            if (sent == 0) out = json::write_json(answer_value(json::write_json(unpaged_page_of<nlohmann::json>(0)), clean));
            else out += "]" + page_fields_after_content(sent, clean);
        }
        if (out.empty()) co_return std::nullopt;
        co_return out;
    }
};

}  // namespace

runtime::Task<http::Response> streamed_unpaged_page(const http::Request& req, std::size_t keys, std::size_t per_batch,
                                                    ReadRecords read, bool clean, std::size_t piece_bytes) {
    const AppState& state = app_state(req);
    state.db.keep_pages();
    auto stream = std::make_shared<PageStream>();
    stream->state = shared_app_state(req);
    stream->keys = keys;
    stream->per_batch = std::max<std::size_t>(per_batch, 1);
    stream->read = std::move(read);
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
