// A record answer in pieces of a bounded size in bytes: each piece stops at the first record
// that fills it, the records built before they are written are a step the size of the piece's
// room at the last records' weight, the answer is the JSON it would be if built whole (runs of
// records in their own frames included), a record gone since its id was found is left out,
// its pages are claimed before its head, and a light answer that fits one piece is answered
// whole without a claim.

#include "api/response/record_pieces.hpp"

#include "../router/app_fixture.hpp"
#include "core/error/api_error.hpp"
#include "platform/runtime/busy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace folioark::api::testing {
namespace {

using response::RecordPieces;

// Rows of `kept` whose text is `size` bytes of one letter; the record of a row is
// {"id":N,"text":"..."}, as the writer of a whole answer writes it.
class Kept {
public:
    explicit Kept(AppFixture& app) : app_(app) {
        app.exec("CREATE TABLE IF NOT EXISTS kept (id INTEGER PRIMARY KEY, size INTEGER NOT NULL)");
        app.exec("DELETE FROM kept");
    }
    void add(std::int64_t id, std::size_t size) {
        app_.exec("INSERT INTO kept (id, size) VALUES (" + std::to_string(id) + ", " + std::to_string(size) + ")");
    }
    static std::string record(std::int64_t id, std::size_t size) {
        return R"({"id":)" + std::to_string(id) + R"(,"text":")" + std::string(size, 'x') + "\"}";
    }
    // The texts of a step, noting what each step built.
    response::IdRecordTexts texts() {
        return [this](core::db::Connection& c, std::span<const std::int64_t> ids) {
            std::vector<std::string> out;
            std::size_t bytes = 0;
            for (const std::int64_t id : ids) {
                const auto size = c.fetch_optional<std::int64_t>("SELECT size FROM kept WHERE id = ?", id);
                out.push_back(size ? record(id, static_cast<std::size_t>(*size)) : std::string());
                bytes += out.back().size();
                ++built_[id];
            }
            steps.push_back({ids.size(), bytes});
            return out;
        };
    }
    // How often a record was built.
    std::size_t built(std::int64_t id) const {
        const auto it = built_.find(id);
        return it == built_.end() ? 0 : it->second;
    }
    struct Step {
        std::size_t records;
        std::size_t bytes;
    };
    std::vector<Step> steps;

private:
    AppFixture& app_;
    std::map<std::int64_t, std::size_t> built_;
};

// Every piece of `pieces`, read as a heavy route's answer reads them.
std::vector<std::string> pieces_of(AppFixture& app, RecordPieces pieces) {
    auto response = [&] {
        const auto heavy = app.runtime().block_on(app.db().within_heavy_read(runtime::CancellationToken()));
        auto answer = app.runtime().block_on(response::record_answer(heavy, std::move(pieces)));
        heavy.finish_heavy_read();
        return answer;
    }();
    std::vector<std::string> out;
    auto& body = std::get<http::StreamBody>(response.body());
    while (auto piece = app.runtime().block_on(body.next())) out.push_back(std::move(*piece));
    return out;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

constexpr std::size_t piece_bytes = 16 * 1024;

TEST(RecordPieces, EachPieceStopsAtTheRecordThatFillsItAndTheAnswerIsTheWholeArray) {
    AppFixture app("*", 4000, false);
    const struct {
        const char* why;
        std::vector<std::pair<std::int64_t, std::size_t>> rows;  // id, text size
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> listed;
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"only ids that are gone", {}, {7, 8}, {}},
        {"in the ids' order, a gone one left out", {{1, 10}, {2, 20}, {3, 30}}, {3, 9, 1, 2}, {3, 1, 2}},
        {"ordinary records, many a piece", [] {
             std::vector<std::pair<std::int64_t, std::size_t>> rows;
             for (int i = 1; i <= 600; ++i) rows.push_back({i, 300});
             return rows;
         }(), {}, {}},
        {"records each larger than a piece", {{1, 40'000}, {2, 40'000}, {3, 10}, {4, 40'000}}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"thin records, then fat ones", [] {
             std::vector<std::pair<std::int64_t, std::size_t>> rows;
             for (int i = 1; i <= 200; ++i) rows.push_back({i, i <= 100 ? 20 : 9'000});
             return rows;
         }(), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Kept kept(app);
        std::vector<std::int64_t> ids = c.ids, listed = c.listed;
        std::map<std::int64_t, std::size_t> size_of;
        for (const auto& [id, size] : c.rows) {
            kept.add(id, size);
            size_of[id] = size;
        }
        if (ids.empty() && !c.rows.empty()) {
            for (const auto& [id, size] : c.rows) ids.push_back(id);
            listed = ids;
        }
        std::string expected = "[";
        std::size_t largest = 0;
        for (const auto id : listed) {
            expected += (expected.size() > 1 ? "," : "") + Kept::record(id, size_of[id]);
            largest = std::max(largest, Kept::record(id, size_of[id]).size());
        }
        expected += "]";

        response::reset_record_piece_meter();
        const auto pieces = pieces_of(app, RecordPieces(ids, kept.texts(), {}, piece_bytes));
        EXPECT_EQ(joined(pieces), expected);
        for (const auto& piece : pieces) EXPECT_LE(piece.size(), piece_bytes + largest + 2);
        EXPECT_GE(pieces.size(), expected.size() / (piece_bytes + largest + 2));
        EXPECT_EQ(response::record_piece_meter().held, 0u);
        EXPECT_LE(response::record_piece_meter().largest_piece, piece_bytes + largest + 2);
        // A step builds at most record_step_most records, and fat ones a few at a time once one
        // has been seen: no record is built more than twice (once in the step that found it too
        // large for the piece's room, once for the next piece).
        for (const auto& step : kept.steps) EXPECT_LE(step.records, response::record_step_most);
        for (const auto id : ids) EXPECT_LE(kept.built(id), 2u) << id;
    }
}

TEST(RecordPieces, FatRecordsAreBuiltAFewAtATimeAndOrdinaryOnesInFewSteps) {
    AppFixture app("*", 4000, false);
    const struct {
        const char* why;
        std::size_t size;
        // The most records a step after the first few may build, and the most steps a piece takes.
        std::size_t most_a_step;
        std::size_t most_steps_a_piece;
    } cases[] = {
        // 16 KiB of room and records of 9 KB: at most two at once.
        {"fat", 9'000, 2, 3},
        // Records of 300 bytes: fifty a piece, in steps of the most a step builds.
        {"ordinary", 300, response::record_step_most, piece_bytes / 320 / response::record_step_most + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Kept kept(app);
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= 300; ++i) {
            kept.add(i, c.size);
            ids.push_back(i);
        }
        response::reset_record_piece_meter();
        const auto pieces = pieces_of(app, RecordPieces(ids, kept.texts(), {}, piece_bytes));
        ASSERT_GE(kept.steps.size(), 4u);
        for (std::size_t i = 3; i < kept.steps.size(); ++i) EXPECT_LE(kept.steps[i].records, c.most_a_step) << i;
        EXPECT_LE(kept.steps.size(), pieces.size() * c.most_steps_a_piece);
        // What one answer held at once: a piece being written and one step's records.
        const std::size_t record = Kept::record(1, c.size).size();
        EXPECT_LE(response::record_piece_meter().most_held_by_one, piece_bytes + 2 * record + piece_bytes / 4);
    }
}

TEST(RecordPieces, RunsAreWrittenInTheirFramesEvenWhenTheirRecordsHaveGone) {
    AppFixture app("*", 4000, false);
    Kept kept(app);
    for (int i = 1; i <= 40; ++i) kept.add(i, i == 5 || i == 6 ? 0 : 2'000);
    app.exec("DELETE FROM kept WHERE id IN (5, 6, 30)");
    // Groups of 3, 2 (all gone), 25 and 10 records.
    const std::vector<std::size_t> runs{3, 2, 25, 10};
    std::vector<std::int64_t> ids{1, 2, 3, 5, 6};
    for (int i = 7; i <= 41; ++i) ids.push_back(i);
    response::RecordFrame frame;
    frame.runs = runs;
    frame.open_run = [](std::size_t run, std::string& out) { out += R"({"group":)" + std::to_string(run) + R"(,"records":[)"; };
    frame.close_run = [](std::size_t, std::string& out) { out += "]}"; };

    nlohmann::json expected = nlohmann::json::array();
    std::size_t at = 0;
    for (std::size_t run = 0; run < runs.size(); ++run) {
        nlohmann::json records = nlohmann::json::array();
        for (std::size_t i = 0; i < runs[run]; ++i, ++at) {
            const auto id = ids[at];
            if (id == 5 || id == 6 || id == 30 || id == 41) continue;
            records.push_back(nlohmann::json::parse(Kept::record(id, 2'000)));
        }
        expected.push_back({{"group", run}, {"records", records}});
    }
    const auto pieces = pieces_of(app, RecordPieces(ids, kept.texts(), std::move(frame), 8 * 1024));
    EXPECT_GE(pieces.size(), 8u);
    EXPECT_EQ(joined(pieces), expected.dump());

    // Keys the caller holds, read by position, and an end that counts what was written: a page
    // whose members follow its content.
    std::vector<std::int64_t> keys{4, 30, 8};
    response::RecordFrame page;
    page.open = R"({"content":[)";
    page.closing = [](std::size_t written, std::string& out) { out += R"(],"numberOfElements":)" + std::to_string(written) + "}"; };
    const auto by_position = [&keys, texts = kept.texts()](core::db::Connection& c, std::size_t first, std::size_t count) {
        return texts(c, std::span<const std::int64_t>(keys.data() + first, count));
    };
    EXPECT_EQ(joined(pieces_of(app, RecordPieces(keys.size(), by_position, std::move(page)))),
              R"({"content":[)" + Kept::record(4, 2'000) + "," + Kept::record(8, 2'000) + R"(],"numberOfElements":2})");

    // No runs at all is an empty array.
    response::RecordFrame none;
    none.runs = {};
    none.open_run = frame.open_run;
    EXPECT_EQ(joined(pieces_of(app, RecordPieces({}, kept.texts(), std::move(none)))), "[]");
}

TEST(RecordPieces, PagesAreClaimedBeforeTheHeadAndLetGoWithTheAnswer) {
    AppFixture app("*", 4000, false);
    Kept kept(app);
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 100; ++i) {
        kept.add(i, 1'000);
        ids.push_back(i);
    }
    const runtime::CallerKey reader = runtime::CallerKey::user(42);
    // One caller's share of claims, each an answer not yet taken; the next is refused before
    // anything is read, and another caller still gets one.
    std::vector<core::db::Database> held;
    for (;;) {
        try {
            held.push_back(app.db().paged_answer(runtime::CancellationToken(), reader));
        } catch (const runtime::ServerBusy& busy) {
            EXPECT_EQ(busy.status(), 429);
            break;
        }
        ASSERT_LE(held.size(), 64u);
    }
    EXPECT_GE(held.size(), 1u);
    const std::size_t share = held.size();
    const auto claimed = [&] { return app.db().paged_answer(runtime::CancellationToken(), reader); };
    const auto answer_of = [&](std::size_t piece) {
        return app.runtime().block_on(app.db().read([&](core::db::Connection& c) {
            return response::light_record_answer(c, RecordPieces(ids, kept.texts(), {}, piece), claimed);
        }));
    };
    // An answer that fits a piece needs no claim: answered whole.
    {
        auto whole = answer_of(1 << 20);
        ASSERT_TRUE(std::holds_alternative<std::string>(whole.body()));
        EXPECT_EQ(nlohmann::json::parse(std::get<std::string>(whole.body())).size(), 100u);
    }
    // A longer one is refused before its head while the caller's claims are all held.
    EXPECT_THROW(answer_of(8 * 1024), runtime::ServerBusy);
    held.pop_back();
    {
        auto streamed = answer_of(8 * 1024);
        EXPECT_EQ(app.db().pages_kept(), share);
        auto& body = std::get<http::StreamBody>(streamed.body());
        std::string whole;
        while (auto piece = app.runtime().block_on(body.next())) whole += *piece;
        EXPECT_EQ(nlohmann::json::parse(whole).size(), 100u);
    }
    EXPECT_EQ(app.db().pages_kept(), share - 1);
    held.clear();
    EXPECT_EQ(app.db().pages_kept(), 0u);
}

}  // namespace
}  // namespace folioark::api::testing
