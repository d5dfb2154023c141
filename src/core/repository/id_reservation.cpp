/*
 * Draws ids from sqlite_sequence, the table in which SQLite keeps its AUTOINCREMENT counters, by
 * making sure the counter's row exists and then raising it.
 */
#include "core/repository/id_reservation.hpp"

namespace folioark::core::repository::id_reservation {
namespace {

struct Statements {
    const char* seed;
    // The inner MAX covers rows whose id lies above the counter: with seq 7 and a highest id of 9
    // the result is 10, with seq 12 it is 13.
    const char* advance;
};

// One fixed set of statements per table: no table name is ever built from input.
const Statements& statements(Table table) {
    static const Statements book{
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'book', 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'book')",
        "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT COALESCE(MAX(id), 0) FROM book)) + 1 "
        "WHERE name = 'book' RETURNING seq"};
    static const Statements book_file{
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'book_file', 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'book_file')",
        "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT COALESCE(MAX(id), 0) FROM book_file)) + 1 "
        "WHERE name = 'book_file' RETURNING seq"};
    return table == Table::Book ? book : book_file;
}

}  // namespace

std::int64_t reserve_next_id(db::Connection& writer, Table table) {
    const Statements& s = statements(table);
    // The advance only updates, so without a counter row it would return nothing to fetch; the
    // seed adds one at 0 and leaves an existing one alone.
    writer.execute(s.seed);
    return writer.fetch_one<std::int64_t>(s.advance);
}

}  // namespace folioark::core::repository::id_reservation
