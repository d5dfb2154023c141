// A streamed array of kept rows: read a piece at a time of about its size (one row past at
// most), in the order of its ids, a row gone since the ids were read left out, and whole; its
// pages are claimed before its head, and the claim is let go with the answer.

#include "api/response/streamed_list.hpp"

#include "../router/app_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

TEST(StreamedList, PiecesHoldAboutTheirSizeAndTheArrayIsWhole) {
    AppFixture app("*", 4000, false);
    app.exec("CREATE TABLE kept (id INTEGER PRIMARY KEY, text TEXT NOT NULL)");
    app.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
             "INSERT INTO kept (id, text) SELECT i, hex(zeroblob(500 * i)) FROM n");
    const auto append = [](core::db::Connection& c, std::int64_t id, std::string& out) {
        const auto text = c.fetch_optional<std::string>("SELECT text FROM kept WHERE id = ?", id);
        if (!text) return false;
        out += nlohmann::json{{"id", id}, {"size", text->size()}, {"text", *text}}.dump();
        return true;
    };
    std::vector<std::int64_t> every;
    for (int i = 30; i >= 1; --i) every.push_back(i);
    const struct {
        const char* why;
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> listed;
        std::size_t least_pieces;
    } cases[] = {
        {"in the ids' order, not the table's", {30, 2, 17, 1}, {30, 2, 17, 1}, 2},
        {"a row gone since is left out", {5, 999, 6}, {5, 6}, 1},
        {"only rows that are gone", {998, 999}, {}, 1},
        {"nothing", {}, {}, 1},
        // 465,000 bytes of text.
        {"every row, in pieces", every, every, 10},
    };
    constexpr std::size_t piece_bytes = 16 * 1024;
    for (const auto& c : cases) {
        // As a heavy route's handler does: the first piece within its heavy read, the rest after.
        auto response = [&] {
            const auto heavy = app.runtime().block_on(app.db().within_heavy_read(runtime::CancellationToken()));
            auto answer = app.runtime().block_on(response::streamed_array(heavy, c.ids, append, piece_bytes));
            heavy.finish_heavy_read();
            return answer;
        }();
        auto& body = std::get<http::StreamBody>(response.body());
        std::string whole;
        std::size_t pieces = 0;
        while (auto piece = app.runtime().block_on(body.next())) {
            // A piece stops at the first row that fills it: the rows are at most 30,000 bytes.
            EXPECT_LE(piece->size(), piece_bytes + 30'100) << c.why;
            whole += *piece;
            ++pieces;
        }
        const auto array = nlohmann::json::parse(whole);
        std::vector<std::int64_t> listed;
        for (const auto& item : array) {
            listed.push_back(item["id"]);
            EXPECT_EQ(item["text"].get<std::string>().size(), item["size"].get<std::size_t>());
        }
        EXPECT_EQ(listed, c.listed) << c.why;
        EXPECT_GE(pieces, c.least_pieces) << c.why;
        EXPECT_EQ(app.db().pages_kept(), 1u) << c.why;
        response = http::Response::empty(200);
        EXPECT_EQ(app.db().pages_kept(), 0u) << c.why;
    }
}

}  // namespace
}  // namespace folioark::api::testing
