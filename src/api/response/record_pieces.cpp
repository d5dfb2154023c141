#include "api/response/record_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace folioark::api::response {

namespace {

struct PieceMeter {
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> most_held{0};
    std::atomic<std::size_t> most_held_by_one{0};
    std::atomic<std::size_t> largest_piece{0};
};

PieceMeter& piece_meter() {
    static PieceMeter m;
    return m;
}

void raise_piece_most(std::atomic<std::size_t>& most, std::size_t value) {
    std::size_t seen = most.load(std::memory_order_relaxed);
    while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Bytes one answer holds while a piece is written, counted in the meter for as long as it
// lives.
class PieceHolding {
public:
    ~PieceHolding() { set(0); }
    void set(std::size_t bytes) {
        PieceMeter& m = piece_meter();
        if (bytes >= bytes_) {
            raise_piece_most(m.most_held, m.held.fetch_add(bytes - bytes_, std::memory_order_relaxed) + (bytes - bytes_));
        } else {
            m.held.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
        }
        bytes_ = bytes;
        raise_piece_most(m.most_held_by_one, bytes);
    }

private:
    std::size_t bytes_ = 0;
};

}  // namespace

RecordPieceMeter record_piece_meter() {
    const PieceMeter& m = piece_meter();
    return {m.held.load(), m.most_held.load(), m.most_held_by_one.load(), m.largest_piece.load()};
}

void reset_record_piece_meter() {
    PieceMeter& m = piece_meter();
    m.most_held.store(m.held.load());
    m.most_held_by_one.store(0);
    m.largest_piece.store(0);
}

RecordFrame frame_around(std::string_view whole, std::string_view member) {
    const std::string marker = "\"" + std::string(member) + "\":[";
    // Inside a JSON string every quote is escaped, so the first match is the member itself.
    const std::size_t at = whole.find(marker + "]");
    if (at == std::string_view::npos) throw std::logic_error("the answer holds no empty member " + std::string(member));
    RecordFrame frame;
    frame.open = std::string(whole.substr(0, at + marker.size()));
    frame.close = std::string(whole.substr(at + marker.size()));
    return frame;
}

void count_record_piece(std::size_t bytes) {
    PieceHolding held_now;
    held_now.set(bytes);
    raise_piece_most(piece_meter().largest_piece, bytes);
}

struct RecordPieces::State {
    std::size_t records = 0;
    RecordTexts texts;
    RecordFrame frame;
    std::size_t piece_bytes;
    // Where each run ends among the records.
    std::vector<std::size_t> run_ends;

    std::size_t next = 0;
    std::size_t run = 0;
    bool run_open = false;
    std::size_t run_written = 0;
    std::size_t runs_started = 0;
    bool opened = false;
    bool closed = false;
    std::size_t written = 0;
    // The step before: how many records it built and the largest of them.
    std::size_t last_step = 0;
    std::size_t last_largest = 0;

    std::size_t step(std::size_t room) const {
        std::size_t count = 1;
        if (last_step) {
            // As many as it takes to fill the room at that size: the piece ends at the record
            // that fills it.
            const std::size_t size = std::max<std::size_t>(last_largest, 1);
            count = std::max<std::size_t>((room + size - 1) / size, 1);
            count = std::min(count, last_step * 4);
        }
        count = std::min(count, record_step_most);
        // A power of two: the statements a builder prepares for a step's ids are one text per
        // count, and a few counts keep them in the connection's cache.
        while (count & (count - 1)) count &= count - 1;
        return std::min(count, records - next);
    }

    void start_run(std::string& out) {
        if (runs_started++) out += frame.separator;
        if (frame.open_run) frame.open_run(run, out);
        run_open = true;
        run_written = 0;
    }
    void finish_run(std::string& out) {
        // A run all of whose records have gone is still written, empty.
        if (!run_open) start_run(out);
        if (frame.close_run) frame.close_run(run, out);
        run_open = false;
        ++run;
    }
    void write(std::string& out, const std::string& record) {
        while (run < run_ends.size() && run_ends[run] <= next) finish_run(out);
        if (!run_open) start_run(out);
        if (!record.empty()) {
            if (run_written++) out += frame.separator;
            out += record;
            ++written;
        }
        ++next;
    }
    void finish(std::string& out) {
        while (run < run_ends.size()) finish_run(out);
        if (frame.closing) frame.closing(written, out);
        else out += frame.close;
        closed = true;
    }
};

RecordPieces::RecordPieces(std::size_t records, RecordTexts texts, RecordFrame frame, std::size_t piece_bytes)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.records = records;
    s.texts = std::move(texts);
    s.frame = std::move(frame);
    s.piece_bytes = std::max<std::size_t>(piece_bytes, 1);
    if (s.frame.runs.empty() && !s.frame.open_run && !s.frame.close_run) {
        s.run_ends.push_back(s.records);
    } else {
        std::size_t end = 0;
        for (const std::size_t length : s.frame.runs) s.run_ends.push_back(end += length);
        // Records past the runs named belong to none; they would have no frame to be written in.
        s.records = std::min(s.records, end);
    }
}

namespace {

// The texts of positions of an answer of ids, from the texts of its ids.
RecordTexts texts_of_ids(std::shared_ptr<const std::vector<std::int64_t>> ids, IdRecordTexts texts) {
    return [ids = std::move(ids), texts = std::move(texts)](core::db::Connection& c, std::size_t first, std::size_t count) {
        return texts(c, std::span<const std::int64_t>(ids->data() + first, count));
    };
}

}  // namespace

RecordPieces::RecordPieces(std::vector<std::int64_t> ids, IdRecordTexts texts, RecordFrame frame, std::size_t piece_bytes)
    : RecordPieces(ids.size(), {}, std::move(frame), piece_bytes) {
    state_->texts = texts_of_ids(std::make_shared<const std::vector<std::int64_t>>(std::move(ids)), std::move(texts));
}

RecordPieces::RecordPieces(RecordPieces&&) noexcept = default;
RecordPieces& RecordPieces::operator=(RecordPieces&&) noexcept = default;
RecordPieces::~RecordPieces() = default;

bool RecordPieces::whole() const { return state_->closed; }

std::size_t RecordPieces::written() const { return state_->written; }

std::optional<std::string> RecordPieces::next_piece(core::db::Connection& c) {
    State& s = *state_;
    if (s.closed) return std::nullopt;
    PieceHolding held_now;
    // One snapshot for the piece: its records and the access they are judged by agree.
    std::optional<core::db::Transaction> snapshot;
    if (!c.in_transaction()) snapshot.emplace(c.begin(core::db::TransactionMode::Deferred));
    std::string out;
    if (!s.opened) {
        out += s.frame.open;
        s.opened = true;
    }
    while (s.next < s.records && out.size() < s.piece_bytes) {
        const std::size_t count = s.step(s.piece_bytes - out.size());
        std::vector<std::string> records = s.texts(c, s.next, count);
        records.resize(count);
        std::size_t built = 0;
        std::size_t largest = 0;
        for (const auto& record : records) {
            built += record.size();
            largest = std::max(largest, record.size());
        }
        held_now.set(out.size() + built);
        for (auto& record : records) {
            // What no longer fits is built again for the next piece.
            if (out.size() >= s.piece_bytes) break;
            s.write(out, record);
            built -= record.size();
            std::string().swap(record);
            held_now.set(out.size() + built);
        }
        s.last_step = count;
        // A step whose records had all gone says nothing of their size.
        if (largest) s.last_largest = largest;
    }
    if (s.next == s.records) s.finish(out);
    held_now.set(out.size());
    raise_piece_most(piece_meter().largest_piece, out.size());
    if (snapshot) snapshot->commit();
    return out;
}

namespace {

struct RecordAnswer {
    RecordAnswer(core::db::Database database, RecordPieces records) : db(std::move(database)), pieces(std::move(records)) {}
    core::db::Database db;
    RecordPieces pieces;
    std::optional<std::string> first;
};

runtime::Task<std::optional<std::string>> next_record_piece(std::shared_ptr<RecordAnswer> answer) {
    if (answer->first) co_return std::exchange(answer->first, std::nullopt);
    if (answer->pieces.whole()) co_return std::nullopt;
    // Named first: g++ 12 destroys twice what a co_await expression builds.
    auto reading = answer->db.heavy_read([answer](core::db::Connection& c) { return answer->pieces.next_piece(c); });
    co_return co_await std::move(reading);
}

http::Response streamed_records(std::shared_ptr<RecordAnswer> answer, std::string_view type = "application/json") {
    http::StreamBody body;
    body.next = [answer = std::move(answer)]() { return next_record_piece(answer); };
    return http::Response::stream(200, std::move(body), type);
}

}  // namespace

runtime::Task<http::Response> record_answer(core::db::Database db, RecordPieces pieces, std::string type) {
    db.keep_pages();
    auto answer = std::make_shared<RecordAnswer>(std::move(db), std::move(pieces));
    auto reading = answer->db.heavy_read([answer](core::db::Connection& c) { return answer->pieces.next_piece(c); });
    answer->first = co_await std::move(reading);
    co_return streamed_records(std::move(answer), type);
}

http::Response light_record_answer(core::db::Connection& c, RecordPieces pieces,
                                  const std::function<core::db::Database()>& claim) {
    std::optional<std::string> first = pieces.next_piece(c);
    if (pieces.whole()) return http::Response::json(200, std::move(first).value_or(std::string()));
    auto answer = std::make_shared<RecordAnswer>(claim(), std::move(pieces));
    answer->first = std::move(first);
    return streamed_records(std::move(answer));
}

}  // namespace folioark::api::response
