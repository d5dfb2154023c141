#pragma once
// The books of the magic shelves one answer reads (a browse request naming a shelf in a facet or
// its scope, the mobile and OPDS lists of a shelf, a preview): each shelf's rule runs once, under
// the answer's ShelfBudget (the bounds the counts and the Kobo sync use), into the ids of its
// books, and the answer's statements read those ids, never the rule again. So what a rule costs
// a reader past that one bounded run is what its answer holds. A shelf left out refuses the
// answer with a clear text; a rule that cannot finish within what its readers allow is refused
// when it is saved or previewed (check_cost).
//
//   const auto books = magic_shelf_books::read_or_refuse(conn, caller.user_id, {{shelf.id, shelf.user_id, shelf.filter_json}});
//   ... id_in_list("b.id", *books[0].ids, false, binds) ...

#include "core/db/connection.hpp"
#include "core/query/magic_shelf_budget.hpp"
#include "core/query/sql_text.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::magic_shelf_books {

// The catalogue a rule is judged against when saved, at the least: a catalogue may grow to it.
inline constexpr std::uint64_t judged_books = 100'000;
// What the books of the shelves one answer reads may hold together: 8 MB of ids, ten whole
// catalogues of judged_books.
inline constexpr std::size_t max_answer_ids = 1'000'000;

// A shelf an answer reads; `id` 0 for a rule not saved (a preview).
struct Shelf {
    std::int64_t id = 0;
    std::int64_t owner = 0;
    std::string rule;
};

struct Books {
    // The books the rule selects, ascending, each once; none for a rule that compiles to no
    // condition (a browse facet selects no book with it, the mobile and OPDS lists every one,
    // as each road reads such a rule).
    std::shared_ptr<const std::vector<std::int64_t>> ids;
    // The rule reads the clock or chance: an answer made with it is not kept.
    bool reads_clock = false;
};

// Reads the books of each shelf for `viewer` under one ShelfBudget for the answer; each result
// in the order of `shelves` holds the books, or why the shelf was left out. Shelves holding more
// than max_answer_ids books together answer 422 as soon as they do. A stop because the client
// has gone or the answer's time is up, and any other failure, is thrown as it came.
std::vector<magic_shelf_budget::Evaluated<Books>> read(db::Connection& conn, std::int64_t viewer,
                                                       std::span<const Shelf> shelves);
// The same, every shelf read or the answer refused: a shelf left out for its cost answers 422
// "Magic shelf {id} could not be read: {why}" (logged as the counts log one they leave out), one
// left out because the answer's time was nearly up a time limit (503). No shelf is read past the
// first left out, nor any when one of them is remembered past its bound: a request naming many
// costly shelves costs at most one shelf's grant.
std::vector<Books> read_or_refuse(db::Connection& conn, std::int64_t viewer, std::span<const Shelf> shelves);

// What a saved rule's readers read it under at most: another user's bound for one shelf of a
// public one, its owner's bound for one of their own shelves otherwise.
magic_shelf_budget::ShelfCost readers_bound(bool is_public);

// Refuses (BadRequest) a rule, as validate_filter_json wrote it, whose steps_per_book over
// judged_books pass the steps of readers_bound: "Filter JSON costs too much to read: about {n}
// database steps a book, …".
void check_estimate(std::string_view rule, bool is_public);
// The rule's run for `owner` over the catalogue as it is now, within `bound`: one that does not
// finish is refused ("Filter JSON costs too much to read: it did not finish within …"). A stop
// because the client has gone or the answer's time is up is thrown as it came.
void check_run(db::Connection& conn, std::string_view rule, std::int64_t owner, bool is_public,
               const magic_shelf_budget::ShelfCost& bound);
// check_estimate, then check_run within readers_bound.
void check_cost(db::Connection& conn, std::string_view rule, std::int64_t owner, bool is_public);
// The refusal (BadRequest) of a preview whose own read was left out for `why`.
[[noreturn]] void refuse_preview(magic_shelf_budget::LeftOut why);

}  // namespace folioark::core::query::magic_shelf_books
