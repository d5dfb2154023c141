#pragma once
// Record answers in pieces of a bounded size in bytes, whatever their records hold.
//
// A record's size is chosen by whoever wrote its texts: a book whose file names 100 creators
// of 1,000 characters, 100 subjects and a 64 KiB description is a record of about 290 KB, a
// hundred times an ordinary one. So an answer of records is never built whole, nor a fixed
// count of records at a time: its ids are found first (the answer holds them, 8 bytes each),
// then its records are built a few at a time on a reader connection and their JSON appended
// to the piece until it holds `piece_bytes` (about 256 KiB), when it is handed to the client.
// A piece therefore holds at most `piece_bytes` plus one record, and the records built and not
// yet written are one step of them: a step builds as many as fill the piece's room at the
// size of the largest record of the step before (one at the start of an answer, at most four
// times the step before, never more than `record_step_most`, and a power of two, so that the
// statements a builder prepares for a step's ids stay few), so fat records are built one or
// two at a time and ordinary ones a few dozen. A step's records that no longer fit are dropped
// and built again for the next piece: between pieces an answer holds its ids alone. Each
// piece is read in one snapshot (unless its reader is in a transaction already).
//
// The answer's JSON is what it always was: `open`, the records separated by commas (in runs
// with their own texts around them, for an answer of groups), then `close`. An answer of
// another kind (an Atom feed: its head, its entries, its closing tag) sets its own separator
// and media type.
//
//   RecordPieces pieces(std::move(ids), records_by_id<BookDto>([user](Connection& c, auto ids) {
//       return build_book_dtos(c, repo::book::find_in_order(c, auth::accessible_book_ids(c, user, ids)), user);
//   }));
//   co_return co_await record_answer(app_state(req).db, std::move(pieces));
//
// record_answer claims the answer's pages before its head (the "paged-answers" row of the
// places table: a refusal is a 429 or 503, never a 200 cut short), reads its first piece before
// the head, and every later piece as a heavy read in the caller's share while the client takes
// the pieces before it. Each piece reads its records again, so a record gone or moved out of
// the caller's reach since the ids were found is left out (its builder says so).

#include "core/db/database.hpp"
#include "platform/http/response.hpp"
#include "platform/json/write.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::api::response {

inline constexpr std::size_t record_piece_bytes = 256 * 1024;
// The most records one step builds: what a step holds before it is written is this many
// records at most, whatever the records before them weighed (eight records of 290 KB when thin
// records come before fat ones). A step costs a few statements a kind of related row: at this
// size the whole list of 100,000 ordinary books takes about 7% longer than at 256 a step.
inline constexpr std::size_t record_step_most = 8;

// The JSON texts of the records at positions `first` .. `first + count - 1` of an answer's
// keys (which the caller holds), one per position in order, each empty when its key is no
// longer one of the answer's. Runs on a reader connection; must not keep it.
using RecordTexts = std::function<std::vector<std::string>(core::db::Connection&, std::size_t first, std::size_t count)>;
// The same for an answer whose keys are ids, which the pieces hold: the texts of a step's ids.
using IdRecordTexts = std::function<std::vector<std::string>(core::db::Connection&, std::span<const std::int64_t>)>;

// The texts of the records `build` makes for a step's ids (each with an `id`, in any order, a
// gone one left out), written as JSON one at a time and freed as they are.
template <class Record, class Build>
IdRecordTexts records_by_id(Build build) {
    return [build = std::move(build)](core::db::Connection& c, std::span<const std::int64_t> ids) {
        std::vector<std::string> out(ids.size());
        std::vector<Record> records = build(c, ids);
        for (auto& record : records) {
            // A step holds at most record_step_most ids: a scan of them is no cost.
            for (std::size_t at = 0; at < ids.size(); ++at) {
                if (ids[at] != record.id || !out[at].empty()) continue;
                json::append_json(out[at], record);
                break;
            }
            record = Record{};
        }
        return out;
    };
}

// The texts around an answer's records. `runs` splits the records into consecutive runs (the
// books of one group), each written between `open_run` and `close_run`, the runs separated by
// `separator` as the records of a run are; without runs the records are one run with nothing
// around it. `closing`, when set, writes the answer's end instead of `close`, knowing how many
// records were written (a page whose counts follow its content).
struct RecordFrame {
    std::string open = "[";
    std::string close = "]";
    std::string separator = ",";
    std::vector<std::size_t> runs;
    std::function<void(std::size_t run, std::string& out)> open_run;
    std::function<void(std::size_t run, std::string& out)> close_run;
    std::function<void(std::size_t written, std::string& out)> closing;
};

// The frame of an answer whose records are one array member of an object (a page's
// `content`, a search's `books`): `whole` is the answer written with that member an empty
// array, split there, so that the rest of it stays exactly as its writer writes it. Throws
// std::logic_error when `whole` holds no such member.
RecordFrame frame_around(std::string_view whole, std::string_view member);

// What the record answers of this process hold, in bytes of JSON: the pieces being written
// and the records built for them and not yet written. Pieces handed to the client are the
// transport's.
struct RecordPieceMeter {
    std::size_t held = 0;              // now, every answer together
    std::size_t most_held = 0;         // the most `held` was, since the last reset
    std::size_t most_held_by_one = 0;  // the most one answer held at once, since the last reset
    std::size_t largest_piece = 0;     // the largest piece written, since the last reset
};
RecordPieceMeter record_piece_meter();
// Starts the three maxima again from what is held now.
void reset_record_piece_meter();
// A piece of a record answer written by a road of its own (the icons' contents), counted in
// the meter's maxima as one answer holding it.
void count_record_piece(std::size_t bytes);

// One answer's records, written a piece at a time.
class RecordPieces {
public:
    // An answer of `records` keys, which the caller holds.
    RecordPieces(std::size_t records, RecordTexts texts, RecordFrame frame = {},
                 std::size_t piece_bytes = record_piece_bytes);
    // An answer of ids, which the pieces hold.
    RecordPieces(std::vector<std::int64_t> ids, IdRecordTexts texts, RecordFrame frame = {},
                 std::size_t piece_bytes = record_piece_bytes);
    RecordPieces(RecordPieces&&) noexcept;
    RecordPieces& operator=(RecordPieces&&) noexcept;
    ~RecordPieces();

    // The next piece, its records read on `c`, or nothing once the answer has been written
    // whole. The last piece closes the answer.
    std::optional<std::string> next_piece(core::db::Connection& c);
    // Whether the answer has been written to its end.
    bool whole() const;
    // Records written so far.
    std::size_t written() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The answer of a heavy route, or of a handle of Database::paged_answer: its pages claimed on
// `db` (a heavy read's handle) before the head, its first piece read before the head within
// the heavy read, the rest each as a heavy read in the caller's share as the client takes the
// pieces. Throws runtime::ServerBusy past the claims' shares (429 or 503). The answer is sent
// as `type`.
runtime::Task<http::Response> record_answer(core::db::Database db, RecordPieces pieces,
                                            std::string type = "application/json");

// The answer of a light route, whose reads are bounded by the ids it is given but whose
// records are as large as their texts: its first piece read on `c`, the reader the route's
// handler holds (in the same snapshot as what found the ids, when the handler holds one). An
// answer that fits one piece is answered whole, as it always was; a longer one calls `claim`
// for a handle whose pages are claimed (Database::paged_answer, or one claimed before a write)
// and sends the rest from it as record_answer does. So a batch of a few ordinary books never
// waits for a heavy read, and one of many fat books holds a piece at a time in its caller's
// share. Blocking: called on the reader's thread, inside its db.read.
http::Response light_record_answer(core::db::Connection& c, RecordPieces pieces,
                                   const std::function<core::db::Database()>& claim);

// The claim for light_record_answer on the handle of a heavy route's own heavy read (a
// reading route declared heavy): its pages, claimed on that handle.
inline std::function<core::db::Database()> claim_on(core::db::Database heavy) {
    return [heavy = std::move(heavy)] {
        heavy.keep_pages();
        return heavy;
    };
}

// The pages of a write's record answer, claimed once: before anything is written (claim_now)
// when the answer is likely to need them, so that a caller past its share is refused with
// nothing changed rather than after its change; else by light_record_answer (claim), only when
// the answer is longer than a piece.
class WriteAnswerPages {
public:
    WriteAnswerPages(core::db::Database db, runtime::CancellationToken gone, runtime::CallerKey caller)
        : db_(std::move(db)), gone_(std::move(gone)), caller_(std::move(caller)) {}
    WriteAnswerPages(const WriteAnswerPages&) = delete;
    WriteAnswerPages& operator=(const WriteAnswerPages&) = delete;

    void claim_now() { (void)pages(); }
    // For light_record_answer; it refers to this, which outlives the answer's first read.
    std::function<core::db::Database()> claim() {
        return [this] { return pages(); };
    }

private:
    core::db::Database pages() {
        if (!pages_) pages_ = db_.paged_answer(gone_, caller_);
        return *pages_;
    }

    core::db::Database db_;
    runtime::CancellationToken gone_;
    runtime::CallerKey caller_;
    std::optional<core::db::Database> pages_;
};

}  // namespace folioark::api::response
